#pragma once
// The session store: a second copy of every session's values, reached through Database so that
// another kind of store could replace the in-memory one. Stores are registered by name in a
// process-wide table; "memory" (MemDB) is entered before the first look-up.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/rt/error.h"
#include "ziv/core/sessions/db/value.h"

namespace ziv::core::sessions::db {


// "DB not exist the sid": returned by Get, as a kError value, for an id without an entry.
const common::rt::Error& ErrNotExistSid();

class Database {
 public:
  virtual ~Database() = default;
  virtual void Acquire(const std::string& sid) = 0;
  virtual void Delete(const std::string& sid, const std::string& key) = 0;
  // The value, nothing for an absent key, or Value::Err(ErrNotExistSid()) for an id without an entry.
  virtual std::optional<Value> Get(const std::string& sid, const std::string& key) = 0;
  virtual void Release(const std::string& sid) = 0;
  virtual void Renew(const std::string& oldSid, const std::string& newSid) = 0;
  virtual common::rt::Error Reset() = 0;
  virtual void Set(const std::string& sid, const std::string& key, Value value) = 0;
  // Set for each pair, in order (the values may be moved from). A store that can takes its lock once.
  virtual void SetMany(const std::string& sid, std::span<std::pair<std::string, Value>> values) {
    for (auto& [k, v] : values) Set(sid, k, std::move(v));
  }
  virtual int64_t Size() = 0;
  // The visitor runs with the store's read lock held: it must not call an operation that writes.
  virtual void Visit(const std::string& sid, const std::function<void(const std::string&, const Value&)>& visitor) = 0;
};

// Everything in memory, in shards by session id, each under a read/write lock of its own: the
// requests of different sessions store their values without meeting on one lock.
class MemDB : public Database {
 public:
  void Acquire(const std::string& sid) override;
  void Delete(const std::string& sid, const std::string& key) override;
  std::optional<Value> Get(const std::string& sid, const std::string& key) override;
  void Release(const std::string& sid) override;
  void Renew(const std::string& oldSid, const std::string& newSid) override;
  common::rt::Error Reset() override;
  void Set(const std::string& sid, const std::string& key, Value value) override;
  void SetMany(const std::string& sid, std::span<std::pair<std::string, Value>> values) override;
  int64_t Size() override;
  void Visit(const std::string& sid, const std::function<void(const std::string&, const Value&)>& visitor) override;

  static constexpr size_t kShards = 16;
  // The shard of a session id (ids are random text: a few of its bytes spread them).
  static size_t ShardOf(std::string_view sid);

 private:
  using Entries = std::unordered_map<std::string, std::unordered_map<std::string, Value>>;
  struct alignas(64) Shard {
    std::shared_mutex lock;
    Entries values;
  };
  Shard& shardOf(const std::string& sid) { return shards_[ShardOf(sid)]; }
  std::array<Shard, kShards> shards_;
};

// Enters a store under a name; the error "session: called twice for provider <name>" when the name
// is taken (the table is left alone).
common::rt::Error Register(const std::string& name, std::shared_ptr<Database> db);
// The store registered under name, or nullptr.
std::shared_ptr<Database> Lookup(const std::string& name);

}  // namespace ziv::core::sessions::db
