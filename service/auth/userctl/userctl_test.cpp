#include "service/auth/userctl/userctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/rt/duration.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/provider.h"

using namespace service::auth::userctl;
namespace sessions = ziv::core::sessions;

using ziv::core::logs::testing::Capture;

namespace {

// An online list over sessions of its own, on a clock the test sets.
struct UserctlFixture {
  std::atomic<int64_t> now{0};
  std::shared_ptr<sessions::provider> store = std::make_shared<sessions::provider>(
      std::make_shared<sessions::db::MemDB>(), [] { return int64_t{0}; }, std::array<int64_t, 3>{60, 600, 60});
  service::auth::config::AuthServiceConfig cfg;
  std::unique_ptr<OnlineList> list;
  std::atomic<int> sid{0};

  explicit UserctlFixture(uint16_t max) {
    Capture();
    cfg.StoreTotalMaxOnlineNum(max);
    OnlineList::Options o;
    o.clock = [this] { return now.load(); };
    o.visit = [this](const std::function<bool(const sessions::SessionPtr&)>& fn) { store->Visit(fn); };
    o.localTime = [](int64_t t) { return std::string("L").append(std::to_string(t)); };
    list = std::make_unique<OnlineList>(std::move(o));
    list->SetConfig(&cfg);
  }
  // Ends the store as a session manager does (a session keeps its provider alive).
  ~UserctlFixture() { store->Clear(); }
  // A live session of the login (src, dest).
  sessions::SessionPtr Live(uint32_t src, uint32_t dest) {
    auto s = store->New(std::string("s").append(std::to_string(++sid)));
    s->Set("srcIndex", sessions::Value::Uint32(src));
    s->Set("destIndex", sessions::Value::Uint32(dest));
    return s;
  }
  void Add(const std::string& name, uint32_t src, uint32_t dest) {
    list->AddOnlineUserCtl({0, 0, src, dest, 0, name, 3, "10.0.0.1", 1700000000});
  }
  std::vector<std::string> Names() {
    std::vector<std::string> r;
    for (auto& e : list->GetOnlineUsers()) r.push_back(e.UserName);
    return r;
  }
};

TEST(OnlineList, LimitAndLocalReconciliation) {
  // Three entries under a limit of 3; "b" has no live session.
  UserctlFixture f(3);
  f.Add("a", 1, 101);
  f.Add("b", 2, 102);
  f.Add("c", 3, 103);
  f.Live(1, 101);
  f.Live(3, 103);
  auto wrong = f.store->New("wrong-kind");  // indexes stored as another kind do not count
  wrong->Set("srcIndex", sessions::Value::Int(2));
  wrong->Set("destIndex", sessions::Value::Int(102));
  f.now = 5;  // never reconciled: the first run happens at once, whatever the uptime
  EXPECT_FALSE(f.list->IsUserNumExpireLimit());
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Capture().Count("[auth]begin to exec reconciliation"), 1);

  // Full again, with a stale entry, within 30 s of the last run: nothing is removed.
  const int64_t period = LocalReconcilePeriod();
  ASSERT_EQ(period, 30 / common::rt::kTimeScale);
  f.Add("d", 4, 104);
  f.now = 5 + period - 1;
  EXPECT_TRUE(f.list->IsUserNumExpireLimit());
  EXPECT_EQ(f.list->Len(), 3u);
  EXPECT_EQ(Capture().Count("[auth]begin to exec reconciliation"), 1);
  EXPECT_GE(Capture().Count("expired total online max num."), 1);
  // 30 s after it: "d" goes.
  f.now = 5 + period;
  EXPECT_FALSE(f.list->IsUserNumExpireLimit());
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"a", "c"}));

  // All live: the limit holds.
  f.Live(4, 104);
  f.Add("d", 4, 104);
  f.now = 5 + 2 * period;
  EXPECT_TRUE(f.list->IsUserNumExpireLimit());
  EXPECT_EQ(f.list->Len(), 3u);

  // Limit 0: never a limit; a limit above the count: no reconciliation.
  f.cfg.StoreTotalMaxOnlineNum(0);
  EXPECT_FALSE(f.list->IsUserNumExpireLimit());
  f.cfg.StoreTotalMaxOnlineNum(5);
  f.Add("e", 5, 105);  // stale, but one more login stays within the limit
  f.now = 5000;
  EXPECT_FALSE(f.list->IsUserNumExpireLimit());
  EXPECT_EQ(f.list->Len(), 4u);
}

TEST(OnlineList, NoConfigurationRefuses) {
  Capture();
  OnlineList l;
  EXPECT_TRUE(l.IsUserNumExpireLimit());
  EXPECT_FALSE(l.ReserveOnlinePlace());
  EXPECT_GE(Capture().Count("cfg not init"), 2);
}

// A login keeps its place from its limit check to its end: logins under way side by side never pass
// the limit together. A pass turns the place into its entry; any other end gives it back.
TEST(OnlineList, PlacesOfLoginsUnderWayCountAsEntries) {
  UserctlFixture f(2);
  f.Live(1, 101);
  f.Add("a", 1, 101);
  OnlinePlacePtr first = f.list->ReserveOnlinePlace();
  ASSERT_TRUE(first);
  EXPECT_FALSE(f.list->ReserveOnlinePlace());  // one entry and one login under way: full
  EXPECT_TRUE(f.list->IsUserNumExpireLimit());
  EXPECT_EQ(f.list->Len(), 1u);  // a place is no entry of the displays and the health answer
  first.reset();                 // that login failed
  EXPECT_EQ(f.list->Reserved(), 0u);
  OnlinePlacePtr second = f.list->ReserveOnlinePlace();
  ASSERT_TRUE(second);
  f.Live(2, 102);
  f.list->AddOnlineUserCtl({0, 0, 2, 102, 0, "b", 3, "10.0.0.2", 1700000000}, second);  // it passed
  EXPECT_EQ(f.list->Reserved(), 0u);
  second.reset();  // its end gives nothing back twice
  EXPECT_EQ(f.list->Reserved(), 0u);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(f.list->ReserveOnlinePlace());
  // No limit: places are kept all the same, and never refused.
  f.cfg.StoreTotalMaxOnlineNum(0);
  std::vector<OnlinePlacePtr> many;
  for (int n = 0; n < 10; ++n) many.push_back(f.list->ReserveOnlinePlace());
  EXPECT_TRUE(std::all_of(many.begin(), many.end(), [](const OnlinePlacePtr& p) { return p != nullptr; }));
  many.clear();
  EXPECT_EQ(f.list->Reserved(), 0u);
}

// Many logins at once for the last free places: exactly as many pass as there were places.
TEST(OnlineList, ConcurrentReservationsNeverPassTheLimit) {
  UserctlFixture f(5);
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k) {
    ts.emplace_back([&, k] {
      for (uint32_t n = 0; n < 50; ++n) {
        OnlinePlacePtr p = f.list->ReserveOnlinePlace();
        if (!p) continue;
        const uint32_t idx = static_cast<uint32_t>(k) * 1000 + n;
        f.Live(idx, idx);
        f.list->AddOnlineUserCtl({0, 0, idx, idx, 0, "u", 3, "10.0.0.1", 0}, p);
        ++passed;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 5);
  EXPECT_EQ(f.list->Len(), 5u);
  EXPECT_EQ(f.list->Reserved(), 0u);
}

// At 65535 entries and a limit of 65535 one more login passes the limit (a 16-bit count would wrap
// to 0 and let everything in).
TEST(OnlineList, CountIsNotTruncated) {
  UserctlFixture f(65535);
  f.Live(7, 7);
  for (int n = 0; n < 65534; ++n) f.Add("x", 7, 7);
  EXPECT_FALSE(f.list->IsUserNumExpireLimit());
  f.Add("x", 7, 7);
  EXPECT_TRUE(f.list->IsUserNumExpireLimit());
  EXPECT_EQ(f.list->Len(), 65535u);
}

TEST(OnlineList, DeleteRemovesTheFirstOfEqualIndexes) {
  UserctlFixture f(0);
  f.Add("a", 1, 9);
  f.Add("b", 2, 8);
  f.Add("c", 3, 9);
  f.list->DelOnlineUserByIndex(9);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"b", "c"}));
  f.list->DelOnlineUserByIndex(77);  // no match
  f.list->DelOnlineUserByIndex(1);   // a source index is not a match
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"b", "c"}));
  f.list->DelOnlineUserByIndex(9);
  f.list->DelOnlineUserByIndex(8);
  EXPECT_EQ(f.list->Len(), 0u);
}

TEST(OnlineList, DisplayRows) {
  UserctlFixture f(0);
  EXPECT_EQ(UserDetailInfosJson(f.list->GetUserDetailInfo()), "[]");
  EXPECT_EQ(UserBriefInfosJson(f.list->GetUserBriefInfo()), "[]");
  f.list->AddOnlineUserCtl({1, 2, 10, 20, 3, "audit", 1, "fe80::1", 1700000001});
  f.list->AddOnlineUserCtl({0, 0, 11, 21, 0, "admin", 3, "10.0.0.1", 1700000002});
  f.list->AddOnlineUserCtl({0, 0, 12, 22, 0, "admin", 3, "10.0.0.2", 1700000003});
  EXPECT_EQ(UserBriefInfosJson(f.list->GetUserBriefInfo()),
            R"([{"UserName":"audit","OnlineNum":1,"TotalOnline":3},{"UserName":"admin","OnlineNum":2,"TotalOnline":3}])");
  EXPECT_EQ(UserDetailInfosJson(f.list->GetUserDetailInfo()),
            R"([{"UserName":"audit","Level":1,"UserIP":"fe80::1","LoginTime":"L1700000001"},)"
            R"({"UserName":"admin","Level":3,"UserIP":"10.0.0.1","LoginTime":"L1700000002"},)"
            R"({"UserName":"admin","Level":3,"UserIP":"10.0.0.2","LoginTime":"L1700000003"}])");
  EXPECT_EQ(Capture().Count("online user src=11, dest=21"), 1);
  EXPECT_EQ(UserBriefInfosJson({{"<a&b>", 1, 1}}), R"([{"UserName":"\u003ca\u0026b\u003e","OnlineNum":1,"TotalOnline":1}])");
}

// Logins, logouts, limit checks and displays at once keep the list whole.
TEST(OnlineList, ConcurrentUse) {
  UserctlFixture f(50);
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k) {
    ts.emplace_back([&, k] {
      for (uint32_t n = 0; n < 300; ++n) {
        uint32_t idx = static_cast<uint32_t>(k) * 1000 + n;
        f.Add(std::string("u").append(std::to_string(k)), idx, idx);
        (void)f.list->IsUserNumExpireLimit();
        (void)f.list->GetUserBriefInfo();
        f.list->DelOnlineUserByIndex(idx);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.list->Len(), 0u);
}

}  // namespace
