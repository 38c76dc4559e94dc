#include "service/auth/lockip/lockip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "common/debuglog/debuglog.h"
#include "common/omsyslog/omsyslog.h"
#include "common/rt/eventually.h"
#include "common/rt/go.h"

using namespace service::auth::lockip;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Tables on a clock the test sets; lock times read "T<seconds>" (zero-padded, so they sort as numbers);
// every "UNLOCK_IP" is collected.
struct Fixture {
  std::atomic<int64_t> now{1000};
  std::mutex mu;
  std::vector<std::string> unlocks;
  // When set, the clock blocks the reading task until the test releases it.
  std::atomic<bool> hold{false};
  std::promise<void> reached, release;
  std::unique_ptr<LockIpTables> t;

  explicit Fixture(std::chrono::nanoseconds interval = 0ns) {
    LockIpTables::Options o;
    o.clock = [this] {
      if (hold.exchange(false)) {
        reached.set_value();
        release.get_future().wait();
      }
      return now.load();
    };
    o.localTime = [this] {
      char b[32];
      std::snprintf(b, sizeof b, "T%012lld", static_cast<long long>(now.load()));
      return std::string(b);
    };
    o.unlockRecord = [this](const std::string& ip) {
      std::lock_guard<std::mutex> lk(mu);
      unlocks.push_back(ip);
    };
    o.cleanInterval = interval;
    t = std::make_unique<LockIpTables>(std::move(o));
  }
  std::vector<std::string> Unlocks() {
    std::lock_guard<std::mutex> lk(mu);
    return unlocks;
  }
};

// One step of a scenario.
struct Step {
  enum Op { At, Fail, Fails, Locked, Enable, Disable, Clean, Success, Infos, Counts } op = At;
  std::string ip;
  int64_t a = 0, b = 0, c = 0;  // At: time; Fails: count; Enable: the three values; Counts: locked, lists
  bool want = false;            // Fail, Fails (the last failure), Locked
  std::string json;             // Infos
};
Step Make(Step::Op op, std::string ip = {}, int64_t a = 0, int64_t b = 0, int64_t c = 0, bool want = false) {
  Step s;
  s.op = op;
  s.ip = std::move(ip);
  s.a = a;
  s.b = b;
  s.c = c;
  s.want = want;
  return s;
}
Step At(int64_t t) { return Make(Step::At, {}, t); }
Step Fail(std::string ip, bool locks) { return Make(Step::Fail, std::move(ip), 0, 0, 0, locks); }
// n failures; only the last may lock.
Step Fails(std::string ip, int64_t n, bool lastLocks) { return Make(Step::Fails, std::move(ip), n, 0, 0, lastLocks); }
Step Locked(std::string ip, bool locked) { return Make(Step::Locked, std::move(ip), 0, 0, 0, locked); }
Step Enable(int64_t window, int64_t count, int64_t block) { return Make(Step::Enable, {}, window, count, block); }
Step Disable() { return Make(Step::Disable); }
Step Clean() { return Make(Step::Clean); }
Step Success(std::string ip) { return Make(Step::Success, std::move(ip)); }
Step Infos(std::string json) {
  Step s = Make(Step::Infos);
  s.json = std::move(json);
  return s;
}
Step Counts(int64_t locked, int64_t lists) { return Make(Step::Counts, {}, locked, lists); }

const char* A = "10.0.0.1";
const char* B = "10.0.0.2";

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> unlocks;  // the "UNLOCK_IP" records, in order
};

TEST(LockIp, EdgeCases) {
  const Case cases[] = {
      {"defaults: the 16th failure within 15 minutes locks for 5 minutes",
       {Fails(A, 15, false), Locked(A, false), Counts(0, 1), Fail(A, true), Counts(1, 0), Locked(A, true),
        Locked(B, false), At(1000 + 299), Locked(A, true), At(1300), Locked(A, false), Counts(0, 0), Locked(A, false)},
       {A}},
      {"a failure older than the window no longer counts",
       {Fails(A, 15, false), At(1000 + 900), Fail(A, false), At(1000 + 901), Fails(A, 14, false), Fail(A, true)},
       {}},
      {"expired failures are dropped by the clean-up; an emptied list goes",
       {Fails(A, 3, false), Fails(B, 1, false), At(1000 + 900), Clean(), Counts(0, 0)},
       {}},
      {"retry time 0 or less locks at the first failure",
       {Enable(15, 0, 5), Fail(A, true), Enable(15, -3, 5), Fail(B, true), Counts(2, 0)},
       {}},
      {"window 0 drops each failure at once: only a retry time of 0 or less can lock",
       {Enable(0, 1, 5), Fails(A, 40, false), Enable(0, 0, 5), Fail(A, true)},
       {}},
      {"exactly at the unlock time the lock has run out",
       {Enable(15, 1, 2), Fail(A, true), At(1119), Locked(A, true), At(1120), Locked(A, false)},
       {A}},
      {"remaining minutes round up; run-out locks are skipped, not removed; sorted by lock time",
       {Enable(15, 1, 2), Fail(B, true), At(1001), Fail(A, true), At(1000 + 59), Infos(R"([{"LockIp":"10.0.0.2","LockTime":"T000000001000","RemainTime":2},{"LockIp":"10.0.0.1","LockTime":"T000000001001","RemainTime":2}])"),
        At(1060), Infos(R"([{"LockIp":"10.0.0.2","LockTime":"T000000001000","RemainTime":1},{"LockIp":"10.0.0.1","LockTime":"T000000001001","RemainTime":2}])"),
        At(1120), Infos(R"([{"LockIp":"10.0.0.1","LockTime":"T000000001001","RemainTime":1}])"), Counts(2, 0),
        At(1121), Infos("null"), Clean(), Counts(0, 0)},
       {B, A}},
      {"disable ends every lock once, forgets failures and puts the defaults back",
       {Enable(15, 1, 5), Fail(A, true), Fail(B, true), Fail(A, true), Enable(15, 3, 5), Fails("10.0.0.3", 2, false),
        Disable(), Counts(0, 0), Locked(A, false), Fails("10.0.0.3", 15, false), Fail("10.0.0.3", true)},
       {A, B}},
      {"a policy change leaves recorded locks and failures alone",
       {Fails(A, 10, false), Enable(1, 11, 1), Fail(A, true), Enable(15, 1, 60), At(1000 + 59), Locked(A, true),
        At(1060), Locked(A, false)},
       {A}},
      {"a successful login forgets the address's failures",
       {Fails(A, 15, false), Success(A), Counts(0, 0), Fails(A, 15, false), Success(B), Counts(0, 1), Fail(A, true)},
       {}},
      {"huge values never run out; huge negative ones run out at once",
       {Enable(kMax, 1, kMax), Fail(A, true),
        Infos(R"([{"LockIp":"10.0.0.1","LockTime":"T000000001000","RemainTime":153722867280912914}])"),
        At(kMax - 1), Locked(A, true), Enable(-kMax, 0, -kMax), Fail(B, true), Locked(B, false), Counts(1, 0)},
       {B}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    int i = 0;
    for (const auto& s : k.steps) {
      SCOPED_TRACE(i++);
      switch (s.op) {
        case Step::At: f.now = s.a; break;
        case Step::Fail: EXPECT_EQ(f.t->ProcessLockIp(s.ip), s.want); break;
        case Step::Fails:
          for (int64_t n = 1; n <= s.a; ++n) EXPECT_EQ(f.t->ProcessLockIp(s.ip), n == s.a && s.want) << n;
          break;
        case Step::Locked: EXPECT_EQ(f.t->IsIpLocked(s.ip), s.want); break;
        case Step::Enable: f.t->EnableLockIp(s.a, s.b, s.c); break;
        case Step::Disable: f.t->DisableLockIp(); break;
        case Step::Clean: f.t->CleanData(); break;
        case Step::Success: f.t->DeleteLoginFailList(s.ip); break;
        case Step::Infos: EXPECT_EQ(LockIpInfosJson(f.t->GetLockIpInfos()), s.json); break;
        case Step::Counts:
          EXPECT_EQ(f.t->LockedCount(), static_cast<size_t>(s.a));
          EXPECT_EQ(f.t->LoginFailCount(), static_cast<size_t>(s.b));
          break;
      }
    }
    // The walks of the tables have no fixed order.
    auto got = f.Unlocks(), want = k.unlocks;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(LockIp, PolicySettersAndDefaults) {
  Fixture f;
  Policy p = f.t->GetPolicy();
  EXPECT_TRUE(p.LockIpEnable);
  EXPECT_EQ(p.RetryInterval, 15);
  EXPECT_EQ(p.RetryTime, 16);
  EXPECT_EQ(p.BlockTime, 5);
  EXPECT_FALSE(f.t->CronJobRunning());  // not from start
  f.t->EnableLockIp(-1, 0, 99);
  p = f.t->GetPolicy();
  EXPECT_EQ(std::make_tuple(p.LockIpEnable, p.RetryInterval, p.RetryTime, p.BlockTime), std::make_tuple(true, int64_t{-1}, int64_t{0}, int64_t{99}));
  f.t->DisableLockIp();
  p = f.t->GetPolicy();
  EXPECT_EQ(std::make_tuple(p.LockIpEnable, p.RetryInterval, p.RetryTime, p.BlockTime), std::make_tuple(false, int64_t{15}, int64_t{16}, int64_t{5}));
}

std::string Addr(int n) { return "10.9." + std::to_string(n / 256) + "." + std::to_string(n % 256); }

TEST(LockIp, FullLockTableUnlocksTheOldestLock) {
  Fixture f;
  f.t->EnableLockIp(15, 1, 60);
  for (int n = 0; n < 2048; ++n) {
    f.now = 1000 + n % 7;  // the oldest lock is not the first made
    ASSERT_TRUE(f.t->ProcessLockIp(Addr(n)));
  }
  EXPECT_EQ(f.t->LockedCount(), 2048u);
  EXPECT_TRUE(f.Unlocks().empty());
  f.now = 2000;
  EXPECT_TRUE(f.t->ProcessLockIp(Addr(0)));  // a lock of a held address replaces it
  EXPECT_TRUE(f.Unlocks().empty());
  EXPECT_TRUE(f.t->ProcessLockIp("10.8.0.1"));
  EXPECT_EQ(f.t->LockedCount(), 2048u);
  ASSERT_EQ(f.Unlocks().size(), 1u);
  std::string gone = f.Unlocks()[0];
  EXPECT_NE(gone, Addr(0));
  int n = 0;
  while (Addr(n) != gone) ++n;
  EXPECT_EQ(n % 7, 0);  // locked at 1000, the earliest time
  EXPECT_FALSE(f.t->IsIpLocked(gone));
  EXPECT_TRUE(f.t->IsIpLocked("10.8.0.1"));
}

TEST(LockIp, FullFailureTableEvictsSilently) {
  // With times: the address whose earliest failure expires first goes.
  {
    Fixture f;
    for (int n = 0; n < 2048; ++n) {
      f.now = 1000 + (n + 5) % 2048;  // Addr(2043) failed first
      ASSERT_FALSE(f.t->ProcessLockIp(Addr(n)));
    }
    f.now = 1500;
    for (int k = 0; k < 14; ++k) ASSERT_FALSE(f.t->ProcessLockIp(Addr(2043)));  // 15 failures, the earliest kept
    EXPECT_FALSE(f.t->ProcessLockIp("10.8.0.1"));
    EXPECT_EQ(f.t->LoginFailCount(), 2048u);
    // Addr(2043) lost its 15 failures: a 16th does not lock it.
    EXPECT_FALSE(f.t->ProcessLockIp(Addr(2043)));
    EXPECT_TRUE(f.Unlocks().empty());
  }
  // Without times (window 0): every list is empty, and an empty one goes, so the cap holds.
  {
    Fixture f;
    f.t->EnableLockIp(0, 16, 5);
    for (int n = 0; n < 2048 + 100; ++n) ASSERT_FALSE(f.t->ProcessLockIp(Addr(n)));
    EXPECT_EQ(f.t->LoginFailCount(), 2048u);
  }
}

// A run-out check that meets a fresh lock of the same address ends nothing: the fresh lock stays and
// no "UNLOCK_IP" is written for it.
TEST(LockIp, RunOutCheckNeverRemovesAFreshLock) {
  Fixture f;
  f.t->EnableLockIp(15, 1, 5);
  ASSERT_TRUE(f.t->ProcessLockIp(A));
  f.now = 1300;  // run out
  f.hold = true;  // the next clock reading (the check's) waits
  auto checker = std::async(std::launch::async, [&] { return f.t->IsIpLocked(A); });
  f.reached.get_future().wait();  // the check holds the old record
  ASSERT_TRUE(f.t->ProcessLockIp(A));  // a fresh lock, 1300..1600
  f.release.set_value();
  EXPECT_FALSE(checker.get());
  EXPECT_TRUE(f.Unlocks().empty());
  EXPECT_TRUE(f.t->IsIpLocked(A));
  f.now = 1600;
  f.t->CleanData();
  EXPECT_EQ(f.Unlocks(), std::vector<std::string>{A});
}

// Many tasks meeting one run-out lock at once (checks and clean-up passes) write one "UNLOCK_IP".
TEST(LockIp, ConcurrentRunOutChecksWriteOneRecord) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    f.t->EnableLockIp(15, 1, 5);
    ASSERT_TRUE(f.t->ProcessLockIp(A));
    f.now = 1300;
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int k = 0; k < 8; ++k) {
      ts.emplace_back([&, k] {
        while (!go) std::this_thread::yield();
        if (k % 4 == 0) f.t->CleanData();
        else EXPECT_FALSE(f.t->IsIpLocked(A));
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(f.Unlocks(), std::vector<std::string>{A});
  }
}

// Failures of one address from many tasks all count: exactly one of them locks.
TEST(LockIp, ConcurrentFailuresLockOnce) {
  Fixture f;
  std::atomic<int> locked{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k) {
    ts.emplace_back([&] {
      for (int n = 0; n < 2; ++n) locked += f.t->ProcessLockIp(A) ? 1 : 0;
    });
  }
  std::thread cleaner([&] {
    for (int n = 0; n < 50; ++n) f.t->CleanData();
  });
  for (auto& t : ts) t.join();
  cleaner.join();
  EXPECT_EQ(locked, 1);
  EXPECT_TRUE(f.t->IsIpLocked(A));
}

int CronTasks() {
  auto m = common::rt::RunningTasks();
  auto it = m.find("LockIpCronJob");
  return it == m.end() ? 0 : it->second;
}

TEST(LockIp, CleanUpJobRunsOnlyWhileEnabled) {
  Fixture f(5ms);
  ASSERT_TRUE(f.t->ProcessLockIp(A) == false);
  f.t->EnableLockIp(15, 1, 1);
  f.t->EnableLockIp(15, 1, 1);  // a started job is not started again
  EXPECT_TRUE(f.t->CronJobRunning());
  EXPECT_EQ(CronTasks(), 1);  // a task is counted from its start
  ASSERT_TRUE(f.t->ProcessLockIp(B));
  f.now = 1060;  // B's lock runs out: the job ends it without any check
  ASSERT_TRUE(common::rt::Eventually([&] { return f.Unlocks() == std::vector<std::string>{B}; }));
  EXPECT_EQ(f.t->LoginFailCount(), 1u);  // A's failure has not expired yet
  f.now = 1000 + 900;
  ASSERT_TRUE(common::rt::Eventually([&] { return f.t->LoginFailCount() == 0; }));
  f.t->DisableLockIp();
  EXPECT_FALSE(f.t->CronJobRunning());
  ASSERT_TRUE(common::rt::Eventually([] { return CronTasks() == 0; }));
  f.t->DisableLockIp();  // stopping a stopped job does nothing
  f.t->EnableLockIp(15, 1, 1);
  EXPECT_EQ(CronTasks(), 1);
  f.t.reset();  // the tables' end stops the job and waits for its task
  ASSERT_TRUE(common::rt::Eventually([] { return CronTasks() == 0; }));
}

// The record written for an ended lock, through the operation log.
struct Recorder : common::debuglog::SendToMaster {
  std::mutex mu;
  std::vector<std::string> recs;
  void SendLogMessage(std::string_view text) override {
    std::lock_guard<std::mutex> lk(mu);
    recs.emplace_back(text);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return recs.size();
  }
};

TEST(LockIp, UnlockRecordOnTheOperationLog) {
  static auto* rec = new Recorder;  // the sender task may write at any time
  common::debuglog::SetLogChannelWriter(rec);
  common::omsyslog::InitOmsyslog();
  std::atomic<int64_t> now{0};
  LockIpTables::Options o;
  o.clock = [&] { return now.load(); };
  LockIpTables t(std::move(o));
  t.EnableLockIp(15, 1, 1);
  ASSERT_TRUE(t.ProcessLockIp("fe80::1"));
  now = 60;
  EXPECT_FALSE(t.IsIpLocked("fe80::1"));
  ASSERT_TRUE(common::rt::Eventually([] { return rec->Size() == 1; }));
  std::lock_guard<std::mutex> lk(rec->mu);
  EXPECT_EQ(rec->recs[0],
            R"({"logType":2,"infoId":252776480,"msgOption":{"username":"","ipv4":"","ipv6":"","vsysid":0},)"
            R"("msgContent":[{"msgType":0,"msgString":"fe80::1","msgInt":0}]})");
  t.DisableLockIp();
}

}  // namespace
