/*
 * Drives an Exporter through its hooks: a clock the test moves by hand, a sleep that only moves
 * that clock, tasks on real threads and a collector that blocks at a gate. The export tests build
 * a Rig, send commands through run() and compare the answer text. An export stays at "[continue]"
 * until the test closes the gate of its collector or a cancel closes it, which lets a test choose
 * the moment at which it ends. The last two tests need no Rig and call ErrorText, StateText and
 * NewestFiles directly.
 */
#include "module/diagnose/diagnose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/rt/duration.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/provider.h"
#include "ziv/core/sessions/session.h"

namespace module::diagnose {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A collector whose collection waits until it is released or cancelled.
class FakeCollector : public diagnosticCollector {
 public:
  explicit FakeCollector(std::string n, bool fails = false) : n_(std::move(n)), fails_(fails) {}
  // Closing the gate is what lets a waiting collect return. The gate can be closed again later by
  // the test or by ~Rig.
  Error cancel() override {
    cancels++;
    gate.Close();
    return {};
  }
  Error clean(const CollectCtx&) override { return {}; }
  // No test sends a value, so Recv returns only once the gate is closed. With fails_ set the wait
  // is the same and the error comes after it.
  Error collect(const CollectCtx& c) override {
    sessionSeen = c.session != nullptr;
    (void)gate.Recv();
    return fails_ ? Error("broken pipe") : Error();
  }
  Error fileList(std::vector<std::string>& out) override {
    out = files;
    return {};
  }
  std::string name() const override { return n_; }
  common::rt::Chan<int> gate{0};
  // Atomic because the exporter's tasks run on their own threads while the test thread reads
  // these.
  std::atomic<int> cancels{0};
  std::atomic<bool> sessionSeen{false};
  std::vector<std::string> files;

 private:
  std::string n_;
  bool fails_;
};

struct Rig {
  // Starts at 1000 s rather than at zero. Atomic, as tasks may read the clock while the test
  // advances it.
  std::atomic<int64_t> nowNs{1'000'000'000'000};
  std::vector<std::chrono::nanoseconds> slept;
  // Held by the hooks while they append to slept, tasks and made.
  std::mutex mu;
  std::vector<std::thread> tasks;
  std::vector<std::shared_ptr<FakeCollector>> made;
  std::string dir;
  std::unique_ptr<Exporter> e;
  // Read each time the collectors hook runs, so a change affects only collectors made afterwards.
  bool failing = false;

  // The hooks capture this, so the Rig must outlive its exporter. The input file goes to in/ of a
  // fresh directory; out/ is not created here, because a test checks the mode the exporter gives
  // it.
  Rig() {
    char t[] = "/tmp/diag-XXXXXX";
    dir = ::mkdtemp(t);
    Exporter::Hooks h;
    h.now = [this] { return std::chrono::nanoseconds(nowNs.load()); };
    // Takes no real time: the wait is recorded and the clock jumps past it.
    h.sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lk(mu);
      slept.push_back(d);
      nowNs += d.count();
    };
    h.spawn = [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> lk(mu);
      tasks.emplace_back(std::move(fn));
      return true;
    };
    // Makes a new collector per call, so last() is the one of the latest export.
    h.collectors = [this] {
      auto c = std::make_shared<FakeCollector>("c1", failing);
      c->files = {dir + "/in/a.log"};
      std::lock_guard<std::mutex> lk(mu);
      made.push_back(c);
      return Collectors{c};
    };
    h.archiveDir = dir + "/out";
    h.archivePath = dir + "/out/diagnose.zip";
    e = std::make_unique<Exporter>(std::move(h));
    fs::create_directories(dir + "/in");
    std::ofstream(dir + "/in/a.log") << "log";
  }
  // The order matters: a collect still waiting would make join hang, so the gates are closed
  // first, and the directory goes only when no task can write to it.
  ~Rig() {
    for (auto& c : made) c->gate.Close();
    for (auto& t : tasks) t.join();
    fs::remove_all(dir);
  }
  void advance(std::chrono::nanoseconds d) { nowNs += d.count(); }
  // Needs a started export, as back() on an empty vector is undefined.
  std::shared_ptr<FakeCollector> last() {
    std::lock_guard<std::mutex> lk(mu);
    return made.back();
  }
  // Folds an error's text and a normal answer into one string, so that tests compare both in the
  // same way.
  std::string run(const SessionPtr& s, const char* method, const char* op = "") {
    std::string answer;
    if (Error err = e->Export(s, {method, op}, answer)) return err.Text();
    return answer;
  }
};

// The provider is created once and never deleted, so sessions of all tests share it. Its clock
// stands at 0 and is independent of the Rig's.
SessionPtr Session(const std::string& id) {
  namespace sessions = ziv::core::sessions;
  static auto* p = new std::shared_ptr<sessions::provider>(std::make_shared<sessions::provider>(
      sessions::db::Lookup("memory"), [] { return int64_t{0}; }, std::array<int64_t, sessions::kStateNum>{60, 600, 0}));
  return (*p)->New(id);
}

// Durations as the build scales them.
std::chrono::nanoseconds S(int seconds) { return common::rt::Seconds(seconds); }

constexpr const char* kStart = "asynchronousExport";
constexpr const char* kState = "get_asynchronous_export_state";

// A stranger gets "unauthorized" for a query or a stop, but "[busy]" for a start, since a start is
// open to everyone and only the running export prevents it.
TEST(DiagnosticExport, OwnershipQueryAndEnd) {
  Rig r;
  auto a = Session("sessionAAAAAAAAAAAAAAAAAAAAAAAAAA"), b = Session("sessionBBBBBBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_EQ(r.run(a, kState), "unauthorized");  // before any start
  EXPECT_EQ(r.run(a, kStart, "start"), "[continue]");
  EXPECT_EQ(r.run(a, kState), "[continue]");
  EXPECT_EQ(r.run(b, kState), "unauthorized");
  EXPECT_EQ(r.run(b, kStart, "stop"), "unauthorized");
  EXPECT_EQ(r.run(b, kStart, "start"), "[busy]");  // queried within 20 s
  EXPECT_EQ(r.run(a, kStart, "other"), "[error]invalid method");
  r.last()->gate.Close();
  // Without this wait the next query could still read "[continue]", as collect ends on another
  // thread.
  r.e->WaitIdle();
  EXPECT_EQ(r.run(a, kState), "[succeed]");
  EXPECT_TRUE(r.last()->sessionSeen);
  EXPECT_TRUE(fs::exists(r.dir + "/out/diagnose.zip"));
  EXPECT_EQ(fs::status(r.dir + "/out").permissions() & fs::perms::all, fs::perms::owner_all);
  // Downloaded once.
  std::string served;
  EXPECT_FALSE(r.e->Download(a, [&](const std::string& p) { served = p; }));
  EXPECT_EQ(served, r.dir + "/out/diagnose.zip");
  EXPECT_FALSE(fs::exists(served));
  EXPECT_EQ(r.run(a, kState), "[download finish]");
  // A stop after the end answers at once: no wait beyond the early-stop rule.
  r.advance(S(10));
  // Measured on the real clock, because the rig's sleep returns at once and only a true block
  // would show.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.run(a, kStart, "stop"), "[succeed]");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The stop has replaced the finished state, so a second stop reports the cancel instead of
  // "[succeed]".
  EXPECT_EQ(r.run(a, kState), "[error]canceled");
  EXPECT_EQ(r.run(a, kStart, "stop"), "[error]canceled");
}

// Whoever reads that the export or its download has ended finds the export free at once: a browser downloads
// as soon as it reads "[succeed]", and may start again as soon as the download has ended.
TEST(DiagnosticExport, AnEndThatCanBeReadHasFreedTheExport) {
  Rig r;
  auto a = Session("sessionAAAAAAAAAAAAAAAAAAAAAAAAAA");
  // The race is between a state becoming readable and the export becoming free; many rounds make a
  // wrong order likely to show.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(r.run(a, kStart, "start"), "[continue]") << i;
    r.last()->gate.Close();
    std::string st;
    // Polls instead of calling WaitIdle, which would hide an end that is readable too early.
    while ((st = r.run(a, kState)) == "[continue]") {
    }
    ASSERT_EQ(st, "[succeed]") << i;
    // The end of the download is run by the connection once the answer is out: here on a thread of its
    // own, which the test only sees through the export's state.
    std::thread end;
    Error err = r.e->Download(a, [](const std::string&) {}, [&](std::function<void()> fn) { end = std::thread(std::move(fn)); });
    ASSERT_FALSE(err) << i << ": " << err.Text();
    while ((st = r.run(a, kState)) == "[downloading]") {
    }
    EXPECT_EQ(st, "[download finish]") << i;
    // The thread running the end may not have returned yet, and still the start must not answer
    // "[busy]".
    EXPECT_EQ(r.run(a, kStart, "start"), "[continue]") << i;
    // A joinable std::thread must be joined before it is destroyed, or the process terminates.
    end.join();
    r.last()->gate.Close();
    r.e->WaitIdle();
  }
}

// Stopped 2 s after the start, the export makes the stop sleep another 2 s, seen as the single
// entry in slept.
TEST(DiagnosticExport, EarlyStopWaitsAsLongAsTheExportRan) {
  Rig r;
  auto a = Session("sessionAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_EQ(r.run(a, kStart, "start"), "[continue]");
  r.advance(S(2));
  EXPECT_EQ(r.run(a, kStart, "stop"), "[succeed]");
  ASSERT_EQ(r.slept.size(), 1u);
  EXPECT_EQ(r.slept[0], S(2));
  EXPECT_EQ(r.last()->cancels.load(), 1);
  EXPECT_EQ(r.run(a, kState), "[error]canceled");
  // No archive is kept for a stopped export.
  r.e->WaitIdle();
  EXPECT_FALSE(fs::exists(r.dir + "/out/diagnose.zip"));
  // A stop 6 s after the start does not wait.
  ASSERT_EQ(r.run(a, kStart, "start"), "[continue]");
  r.advance(S(6));
  EXPECT_EQ(r.run(a, kStart, "stop"), "[succeed]");
  // Still the one entry of the first stop.
  EXPECT_EQ(r.slept.size(), 1u);
}

// Timeline from a's start: a queries at 15 s, b is refused at 30 s (15 s of silence) and accepted
// at 36 s (21 s).
TEST(DiagnosticExport, TakeOverAfterTwentySecondsWithoutQuery) {
  Rig r;
  auto a = Session("sessionAAAAAAAAAAAAAAAAAAAAAAAAAA"), b = Session("sessionBBBBBBBBBBBBBBBBBBBBBBBBBB");
  ASSERT_EQ(r.run(a, kStart, "start"), "[continue]");
  // Kept because last() returns b's collector after the takeover.
  auto first = r.last();
  r.advance(S(15));
  EXPECT_EQ(r.run(a, kState), "[continue]");
  r.advance(S(15));
  EXPECT_EQ(r.run(b, kStart, "start"), "[busy]");  // 15 s since the query
  r.advance(S(6));
  EXPECT_EQ(r.run(b, kStart, "start"), "[continue]");
  EXPECT_EQ(first->cancels.load(), 1);
  EXPECT_EQ(r.run(a, kState), "unauthorized");  // the export is b's now
  EXPECT_EQ(r.run(b, kState), "[continue]");
  // The archive of an owner whose session ended goes when its export finishes.
  r.e->SessionEnded(b->SessionID());
  r.last()->gate.Close();
  r.e->WaitIdle();
  EXPECT_FALSE(fs::exists(r.dir + "/out/diagnose.zip"));
}

TEST(DiagnosticExport, FailedCollectionsAreListedInErrorText) {
  // Entries are numbered from 1, with the ideographic comma U+3001 between number and text and a
  // line break after each.
  EXPECT_EQ(ErrorText({"a collect with error: x", "b collect with error: y"}),
            "some diagnostic information fails to be collected: \n1\u3001a collect with error: x\n"
            "2\u3001b collect with error: y\n");
  EXPECT_EQ(StateText(kNoSpace), "[error]no space left on device");
  EXPECT_EQ(StateText(9), "");
}

TEST(DiagnosticExport, NewestSixMatchingFiles) {
  char t[] = "/tmp/newest-XXXXXX";
  const std::string d = ::mkdtemp(t);
  // The time is set after the write, which would otherwise leave the current time on the file.
  auto make = [&](const std::string& n, time_t mtime) {
    std::ofstream(d + "/" + n) << n;
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes((d + "/" + n).c_str(), tv);
  };
  for (int i = 0; i < 8; ++i) make("log_" + std::to_string(i) + ".zip", 1000 + i * 10);
  make("log.log", 2000);
  make("xlog.log", 3000);    // does not start so
  make("diag.log", 4000);    // another pattern
  // Its name matches and its time is the newest of all, so it would head the list if folders were
  // not left out.
  fs::create_directories(d + "/log_dir");
  std::vector<std::string> out;
  ASSERT_FALSE(NewestFiles(d, R"(^log[\.|_])", 6, out));
  // log.log (2000) comes first, then log_7 (1070) down to log_3 (1030), which makes six.
  std::vector<std::string> want = {d + "/log.log"};
  for (int i = 7; i >= 3; --i) want.push_back(d + "/log_" + std::to_string(i) + ".zip");
  EXPECT_EQ(out, want);
  // Equal seconds: any order, but the same set of six.
  for (int i = 0; i < 8; ++i) make("log_" + std::to_string(i) + ".zip", 5000);
  ASSERT_FALSE(NewestFiles(d, R"(^log[\.|_])", 6, out));
  EXPECT_EQ(out.size(), 6u);
  // All eight archives now carry 5000, so log.log with 2000 must have dropped out.
  for (const auto& p : out) EXPECT_NE(p.find("/log_"), std::string::npos) << p;
  EXPECT_TRUE(NewestFiles(d + "/none", "x", 6, out));
  fs::remove_all(d);
}

}  // namespace
}  // namespace module::diagnose
