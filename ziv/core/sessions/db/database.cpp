#include "ziv/core/sessions/db/database.h"

#include <cmath>
#include <cstring>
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

size_t MemDB::ShardOf(std::string_view sid) {
  // The last eight bytes (fewer in a shorter id), mixed by one multiplication.
  uint64_t h = sid.size();
  if (sid.size() >= 8) {
    std::memcpy(&h, sid.data() + sid.size() - 8, 8);
  } else {
    for (char c : sid) h = (h << 8) | static_cast<unsigned char>(c);
  }
  h *= 0x9e3779b97f4a7c15ull;
  static_assert(kShards <= 256);
  return static_cast<size_t>(h >> 56) % kShards;
}

void MemDB::Acquire(const std::string& sid) {
  Shard& sh = shardOf(sid);
  std::unique_lock lk(sh.lock);
  sh.values[sid].clear();
}

void MemDB::Delete(const std::string& sid, const std::string& key) {
  Shard& sh = shardOf(sid);
  std::unique_lock lk(sh.lock);
  auto it = sh.values.find(sid);
  if (it != sh.values.end()) it->second.erase(key);
}

std::optional<Value> MemDB::Get(const std::string& sid, const std::string& key) {
  Shard& sh = shardOf(sid);
  std::shared_lock lk(sh.lock);
  auto it = sh.values.find(sid);
  if (it == sh.values.end()) return Value::Err(ErrNotExistSid());
  auto v = it->second.find(key);
  if (v == it->second.end()) return std::nullopt;
  return v->second;
}

void MemDB::Release(const std::string& sid) {
  Shard& sh = shardOf(sid);
  std::unique_lock lk(sh.lock);
  sh.values.erase(sid);
}

void MemDB::Renew(const std::string& oldSid, const std::string& newSid) {
  Shard& from = shardOf(oldSid);
  Shard& to = shardOf(newSid);
  // Both shards at once (one lock when they are the same), so that no reader sees the entry under
  // neither id or under both.
  std::unique_lock<std::shared_mutex> first(from.lock, std::defer_lock), second;
  if (&from == &to) {
    first.lock();
  } else {
    second = std::unique_lock<std::shared_mutex>(to.lock, std::defer_lock);
    std::lock(first, second);
  }
  auto it = from.values.find(oldSid);
  if (it == from.values.end()) {
    to.values[newSid].clear();
    return;
  }
  if (oldSid == newSid) return;
  to.values.erase(newSid);
  auto node = from.values.extract(it);  // moves the entry without copying its values
  node.key() = newSid;
  to.values.insert(std::move(node));
}

common::rt::Error MemDB::Reset() {
  // Every shard at once, taken in order: the store is empty at one moment.
  std::array<std::unique_lock<std::shared_mutex>, kShards> all;
  for (size_t i = 0; i < kShards; ++i) all[i] = std::unique_lock(shards_[i].lock);
  for (auto& sh : shards_) sh.values.clear();
  return {};
}

void MemDB::Set(const std::string& sid, const std::string& key, Value value) {
  Shard& sh = shardOf(sid);
  std::unique_lock lk(sh.lock);
  auto it = sh.values.find(sid);
  if (it == sh.values.end()) {
    lk.unlock();
    logs::Warn("DB can not insert the sid key= %s %s", utils::Anonymize(sid), key);
    return;
  }
  Put(it->second, key, std::move(value));
}

void MemDB::SetMany(const std::string& sid, std::span<std::pair<std::string, Value>> values) {
  Shard& sh = shardOf(sid);
  std::unique_lock lk(sh.lock);
  auto it = sh.values.find(sid);
  if (it == sh.values.end()) {
    lk.unlock();
    for (const auto& kv : values) logs::Warn("DB can not insert the sid key= %s %s", utils::Anonymize(sid), kv.first);
    return;
  }
  for (auto& [k, v] : values) Put(it->second, k, std::move(v));
}

int64_t MemDB::Size() {
  // Every shard at once, as Reset.
  std::array<std::shared_lock<std::shared_mutex>, kShards> all;
  for (size_t i = 0; i < kShards; ++i) all[i] = std::shared_lock(shards_[i].lock);
  size_t n = 0;
  for (const auto& sh : shards_) n += sh.values.size();
  return static_cast<int64_t>(n);
}

void MemDB::Visit(const std::string& sid, const std::function<void(const std::string&, const Value&)>& visitor) {
  Shard& sh = shardOf(sid);
  std::shared_lock lk(sh.lock);
  auto it = sh.values.find(sid);
  if (it == sh.values.end()) return;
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
