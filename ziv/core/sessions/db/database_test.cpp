/*
 * Exercises the in-memory session store, the tagged values it keeps, the masking done by Anonymize
 * and the process-wide table of stores. Each MemDB test makes its own store, so only the
 * StoreTable test touches the shared table. The usual order is Acquire to make an entry, Set or
 * SetMany to fill it, Renew to move it and Release to end it. A returned Error counts as true on
 * failure, hence EXPECT_FALSE for success.
 */
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/utils/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace db = ziv::core::sessions::db;
using db::Value;
using db::ValueKind;

namespace {

// An id as sessions have them: random hex text.
std::string NewId() {
  std::string id;
  EXPECT_FALSE(ziv::core::utils::RandomHexString(32, id));
  return id;
}

// Copies an entry out through Visit, so that it can be counted and compared once the store's read
// lock is gone.
std::map<std::string, Value> Entry(db::Database& d, const std::string& sid) {
  std::map<std::string, Value> m;
  d.Visit(sid, [&](const std::string& k, const Value& v) { m.emplace(k, v); });
  return m;
}

}  // namespace

TEST(MemDB, GetDistinguishesValueAbsentKeyAndMissingEntry) {
  db::MemDB d;
  d.Acquire("s1");
  d.Set("s1", "userName", Value::Text("admin"));

  auto v = d.Get("s1", "userName");
  ASSERT_TRUE(v);
  std::string name;
  EXPECT_FALSE(v->ReadText(name));
  EXPECT_EQ(name, "admin");

  EXPECT_FALSE(d.Get("s1", "token").has_value());  // live entry, absent key: nothing

  auto gone = d.Get("never", "userName");  // no entry: the store's error value, present
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Kind(), ValueKind::kError);
  EXPECT_TRUE(gone->AsError().Is(db::ErrNotExistSid()));
  EXPECT_EQ(gone->AsError().Text(), "DB not exist the sid");
  // A reader asking for a type treats the error value as a value of the wrong type.
  EXPECT_TRUE(gone->ReadText(name).Is(db::ErrDataTypeAssert()));
  EXPECT_EQ(name, "admin");
}

TEST(MemDB, SetWithoutEntryStoresNothing) {
  db::MemDB d;
  d.Set("never-acquired", "k", Value::Int(1));
  EXPECT_EQ(d.Size(), 0);
  d.Acquire("s");
  d.Release("s");
  // A Set that comes after Release must not bring the entry back.
  d.Set("s", "k", Value::Int(1));
  EXPECT_EQ(d.Size(), 0);
  EXPECT_TRUE(d.Get("s", "k")->IsError());
}

TEST(MemDB, AcquireEmptiesRenewMovesSizeCountsEntries) {
  db::MemDB d;
  d.Acquire("a");
  d.Set("a", "x", Value::Int(1));
  d.Set("a", "y", Value::Bool(true));
  d.Acquire("b");
  EXPECT_EQ(d.Size(), 2);  // entries, not values

  d.Renew("a", "c");
  // An error value, not an empty result: the old id has lost its entry, not just the key.
  EXPECT_TRUE(d.Get("a", "x")->IsError());
  EXPECT_EQ(Entry(d, "c").size(), 2u);
  EXPECT_EQ(*d.Get("c", "y"), Value::Bool(true));
  EXPECT_EQ(d.Size(), 2);

  d.Renew("nobody", "d");  // the new id gets an empty entry
  EXPECT_EQ(d.Size(), 3);
  EXPECT_TRUE(Entry(d, "d").empty());

  d.Acquire("c");  // an existing entry is emptied
  EXPECT_TRUE(Entry(d, "c").empty());
  EXPECT_FALSE(d.Get("c", "x").has_value());

  d.Set("b", "k", Value::Int(7));
  d.Delete("b", "k");
  d.Delete("nobody", "k");
  EXPECT_FALSE(d.Get("b", "k").has_value());

  EXPECT_FALSE(d.Reset());
  EXPECT_EQ(d.Size(), 0);
}

// Ids as sessions have them (random text), a few hundred: they fall in every shard, and renewals
// move entries between shards and within one.
TEST(MemDB, EntriesKeepTheirValuesWhereverTheirIdsFall) {
  db::MemDB d;
  std::vector<std::string> ids;
  std::set<size_t> shards;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(NewId());
    shards.insert(db::MemDB::ShardOf(ids.back()));
  }
  // 300 random ids over 16 shards give about 19 to each, so an empty shard points at ShardOf
  // rather than at chance.
  ASSERT_EQ(shards.size(), db::MemDB::kShards);
  for (size_t i = 0; i < ids.size(); ++i) {
    d.Acquire(ids[i]);
    // Built anew for each id, as SetMany may move the values out. Both values name the first
    // owner, so a mix-up after the renewals shows.
    std::pair<std::string, Value> kv[] = {{"n", Value::Int(static_cast<int64_t>(i))}, {"t", Value::Text(ids[i])}};
    d.SetMany(ids[i], kv);
  }
  EXPECT_EQ(d.Size(), 300);
  // Every id renewed to a fresh one; then every tenth (not yet renewed) onto the next one's new id,
  // whose entry it replaces.
  std::vector<std::string> renewed(ids.size());
  std::map<std::string, size_t> want;  // id -> whose values it holds
  for (size_t i = 0; i < ids.size(); ++i) {
    // Skips 9, 19 and so on up to 289, which makes 29 ids; 299 has no successor and is renewed
    // here, so this loop renews 271.
    if (i % 10 == 9 && i + 1 < ids.size()) continue;
    renewed[i] = NewId();
    d.Renew(ids[i], renewed[i]);
    want[renewed[i]] = i;
  }
  for (size_t i = 9; i + 1 < ids.size(); i += 10) {
    // Id 9 takes over the new id of id 10, whose entry must then hold n = 9. Each such move costs
    // one entry, so 300 become 271.
    renewed[i] = renewed[i + 1];
    d.Renew(ids[i], renewed[i]);
    want[renewed[i]] = i;
  }
  for (const auto& id : ids) EXPECT_TRUE(d.Get(id, "n")->IsError()) << id;
  for (const auto& [id, i] : want) {
    const auto e = Entry(d, id);
    ASSERT_EQ(e.size(), 2u) << i;
    EXPECT_EQ(e.at("n"), Value::Int(static_cast<int64_t>(i)));
    EXPECT_EQ(e.at("t"), Value::Text(ids[i]));
  }
  EXPECT_EQ(d.Size(), static_cast<int64_t>(want.size()));
  // The 29 ids taken over occur twice in renewed, so their second Release finds no entry and must
  // do nothing.
  for (const auto& id : renewed) d.Release(id);
  EXPECT_EQ(d.Size(), 0);
}

// Threads storing and reading their own sessions while others are renewed, released and counted.
TEST(MemDB, SessionsOfManyThreadsAtOnce) {
  db::MemDB d;
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = "own-" + std::to_string(t);
      d.Acquire(mine);
      for (int r = 0; r < kRounds; ++r) {
        std::pair<std::string, Value> kv[] = {{"sourcePort", Value::Text(std::to_string(r))}};
        d.SetMany(mine, kv);
        const auto v = d.Get(mine, "sourcePort");
        // No other thread writes under this id, so the value just stored must come back whatever
        // the others do.
        if (!v || *v != Value::Text(std::to_string(r))) wrong.fetch_add(1);
        // Thread and round numbers keep the ids of all threads and rounds apart: thread 2 in round
        // 7 renews a-2-7 to b-7-2.
        const std::string a = "a-" + std::to_string(t) + "-" + std::to_string(r), b = "b-" + std::to_string(r) + "-" + std::to_string(t);
        d.Acquire(a);
        d.Set(a, "k", Value::Int(r));
        d.Renew(a, b);
        const auto moved = d.Get(b, "k");
        if (!moved || *moved != Value::Int(r) || !d.Get(a, "k")->IsError()) wrong.fetch_add(1);
        d.Release(b);
        if (d.Size() < 1) wrong.fetch_add(1);  // its own entry at least
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The renewed sessions were released as they went, which leaves one entry for each thread.
  EXPECT_EQ(d.Size(), kThreads);
  EXPECT_FALSE(d.Reset());
  EXPECT_EQ(d.Size(), 0);
}

TEST(Value, EachReaderAcceptsOnlyItsOwnKind) {
  auto m = std::make_shared<db::ConcurrentMap>();
  const std::vector<Value> values{Value::Int(-5),     Value::Uint32(7),   Value::Int64(1LL << 40),
                                  Value::Text("t"),   Value::Bool(true),  Value::Map(m),
                                  Value::Err(db::ErrNotExistSid())};
  // Tries 7 values against 6 readers. A reader's Error is false on success, so its negation must
  // equal the kind test; the error value has to fail all six.
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    int64_t i64 = 0;
    uint32_t u32 = 0;
    std::string s;
    bool b = false;
    std::shared_ptr<db::ConcurrentMap> mp;
    EXPECT_EQ(!v.ReadInt(i64), v.Kind() == ValueKind::kInt) << i;
    EXPECT_EQ(!v.ReadUint32(u32), v.Kind() == ValueKind::kUint32) << i;
    EXPECT_EQ(!v.ReadInt64(i64), v.Kind() == ValueKind::kInt64) << i;
    EXPECT_EQ(!v.ReadText(s), v.Kind() == ValueKind::kText) << i;
    EXPECT_EQ(!v.ReadBool(b), v.Kind() == ValueKind::kBool) << i;
    EXPECT_EQ(!v.ReadMap(mp), v.Kind() == ValueKind::kMap) << i;
  }
  int64_t out = 42;
  EXPECT_EQ(Value::Int64(3).ReadInt(out).Text(), "data type assert failed");
  EXPECT_EQ(out, 42);  // unchanged on a refusal
  uint32_t u = 0;
  EXPECT_FALSE(Value::Uint32(65535).ReadUint32(u));
  EXPECT_EQ(u, 65535u);
}

TEST(ConcurrentMap, SharedBetweenCopiesOfTheValue) {
  auto m = std::make_shared<db::ConcurrentMap>();
  Value v = Value::Map(m);
  std::shared_ptr<db::ConcurrentMap> got;
  ASSERT_FALSE(v.ReadMap(got));
  // Stored through the pointer read back and looked up through the first one: both must lead to
  // the same map.
  got->Store("k", "v");
  std::string s;
  EXPECT_TRUE(m->Load("k", s));
  EXPECT_EQ(s, "v");
  m->Clear();
  EXPECT_EQ(got->Len(), 0u);
}

TEST(Anonymize, KeepsLengthAndMasksTheMiddle) {
  // keep is the number of characters left readable at each end. In the rows from 24 up at least 24
  // characters are masked: 26 shows 1 at each end, 30 shows 3.
  struct Case {
    size_t len, keep;
  } cases[] = {{0, 0}, {24, 0}, {25, 0}, {26, 1}, {27, 1}, {30, 3}, {32, 3}, {44, 4}, {64, 6}, {100, 10}, {256, 25}};
  for (const auto& c : cases) {
    std::string s(c.len, 'x');
    // Running letters make the two ends differ, so swapped or shifted ends are noticed: length 32
    // must give abc, 26 stars, then def.
    for (size_t i = 0; i < c.len; ++i) s[i] = static_cast<char>('a' + i % 26);
    std::string a = ziv::core::utils::Anonymize(s);
    ASSERT_EQ(a.size(), c.len);
    EXPECT_EQ(a.substr(0, c.keep), s.substr(0, c.keep)) << c.len;
    EXPECT_EQ(a.substr(c.len - c.keep), s.substr(c.len - c.keep)) << c.len;
    EXPECT_EQ(a.substr(c.keep, c.len - 2 * c.keep), std::string(c.len - 2 * c.keep, '*')) << c.len;
  }
}

TEST(StoreTable, MemoryIsRegisteredOnceAndOtherNamesAreUnknown) {
  auto mem = db::Lookup("memory");
  ASSERT_TRUE(mem);
  EXPECT_TRUE(std::dynamic_pointer_cast<db::MemDB>(mem));
  auto err = db::Register("memory", std::make_shared<db::MemDB>());
  EXPECT_EQ(err.Text(), "session: called twice for provider memory");
  EXPECT_EQ(db::Lookup("memory"), mem);  // left alone
  EXPECT_EQ(db::Lookup("redis"), nullptr);
}
