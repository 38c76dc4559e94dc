#include "ziv/core/sessions/db/database.h"

#include <cmath>
#include <mutex>

#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/utils.h"

namespace ziv::core::sessions::db {

const common::rt::Error& ErrNotExistSid() {
  static const common::rt::Error e("DB not exist the sid");
  return e;
}

namespace {
// Stores the value under key; a key already there is found without hashing it while the entry is
// small, and the new one is entered only when it is not.
void Put(std::unordered_map<std::string, Value>& entry, const std::string& key, Value&& value) {
  auto it = entry.find(key);
  if (it != entry.end()) it->second = std::move(value);
  else entry.emplace(key, std::move(value));
}
}  // namespace

void MemDB::Acquire(const std::string& sid) {
  std::unique_lock lk(lock_);
  values_[sid].clear();
}

void MemDB::Delete(const std::string& sid, const std::string& key) {
  std::unique_lock lk(lock_);
  auto it = values_.find(sid);
  if (it != values_.end()) it->second.erase(key);
}

std::optional<Value> MemDB::Get(const std::string& sid, const std::string& key) {
  std::shared_lock lk(lock_);
  auto it = values_.find(sid);
  if (it == values_.end()) return Value::Err(ErrNotExistSid());
  auto v = it->second.find(key);
  if (v == it->second.end()) return std::nullopt;
  return v->second;
}

void MemDB::Release(const std::string& sid) {
  std::unique_lock lk(lock_);
  values_.erase(sid);
}

void MemDB::Renew(const std::string& oldSid, const std::string& newSid) {
  std::unique_lock lk(lock_);
  auto it = values_.find(oldSid);
  if (it == values_.end()) {
    values_[newSid].clear();
    return;
  }
  if (oldSid == newSid) return;
  values_.erase(newSid);
  auto node = values_.extract(it);  // moves the entry without copying its values
  node.key() = newSid;
  values_.insert(std::move(node));
}

common::rt::Error MemDB::Reset() {
  std::unique_lock lk(lock_);
  values_.clear();
  return {};
}

void MemDB::Set(const std::string& sid, const std::string& key, Value value) {
  std::unique_lock lk(lock_);
  auto it = values_.find(sid);
  if (it == values_.end()) {
    lk.unlock();
    logs::Warn("DB can not insert the sid key= %s %s", utils::Anonymize(sid), key);
    return;
  }
  Put(it->second, key, std::move(value));
}

void MemDB::SetMany(const std::string& sid, std::span<std::pair<std::string, Value>> values) {
  std::unique_lock lk(lock_);
  auto it = values_.find(sid);
  if (it == values_.end()) {
    lk.unlock();
    for (const auto& kv : values) logs::Warn("DB can not insert the sid key= %s %s", utils::Anonymize(sid), kv.first);
    return;
  }
  for (auto& [k, v] : values) Put(it->second, k, std::move(v));
}

int64_t MemDB::Size() {
  std::shared_lock lk(lock_);
  return static_cast<int64_t>(values_.size());
}

void MemDB::Visit(const std::string& sid, const std::function<void(const std::string&, const Value&)>& visitor) {
  std::shared_lock lk(lock_);
  auto it = values_.find(sid);
  if (it == values_.end()) return;
  for (const auto& [k, v] : it->second) visitor(k, v);
}

namespace {

struct StoreTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Database>> stores;
};

StoreTable& Table() {
  // The in-memory store is entered when the table is first used, before any manager exists.
  static StoreTable* t = [] {
    auto* tbl = new StoreTable;
    tbl->stores["memory"] = std::make_shared<MemDB>();
    return tbl;
  }();
  return *t;
}

}  // namespace

common::rt::Error Register(const std::string& name, std::shared_ptr<Database> db) {
  auto& t = Table();
  std::lock_guard lk(t.mu);
  if (t.stores.count(name)) {
    common::rt::Error err("session: called twice for provider " + name);
    logs::Error("session db register fail, error is %s", err);
    return err;
  }
  t.stores[name] = std::move(db);
  return {};
}

std::shared_ptr<Database> Lookup(const std::string& name) {
  auto& t = Table();
  std::lock_guard lk(t.mu);
  auto it = t.stores.find(name);
  return it == t.stores.end() ? nullptr : it->second;
}

}  // namespace ziv::core::sessions::db
