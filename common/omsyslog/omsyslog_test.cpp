/*
 * Checks the operation log from single functions up to the running sender. Tests on the Capture
 * fixture route the logger into one shared sink, emptied before each test, and count lines there
 * to prove that a refusal was reported. Most call the encoder, table or session reader directly;
 * the last test alone starts the resident sender, with a channel writer that blocks on demand, so
 * the queue can be filled to an exact level.
 */
#include "common/omsyslog/omsyslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/debuglog/debuglog.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/provider.h"

namespace logs = ziv::core::logs;
namespace sessions = ziv::core::sessions;
using namespace common::omsyslog;
using namespace std::chrono_literals;

namespace {

struct OmsyslogSink : logs::LogInterface {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& level, const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    // Keeps only what follows the first ": ", so expected lines consist of the level and the
    // message, as in "Error nil Session".
    lines.push_back(level + " " + l.substr(l.find(": ") + 2));
  }
  void Debug(const std::string& l) override { Add("Debug", l); }
  void Error(const std::string& l) override { Add("Error", l); }
  void Info(const std::string& l) override { Add("Info", l); }
  void Warn(const std::string& l) override { Add("Warn", l); }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

// Background tasks (the sender, the watchdog) may log at any time: the sink outlives every test.
OmsyslogSink& TheSink() {
  static auto* s = new OmsyslogSink;
  return *s;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // Locked because a background task may still be logging from an earlier test.
      std::lock_guard<std::mutex> lk(sink.mu);
      sink.lines.clear();
    }
    logs::SetSink(&sink);
  }
  void TearDown() override { logs::SetSink(nullptr); }
  OmsyslogSink& sink = TheSink();
};

const Option kOp{"admin", "10.1.1.1", "", 3};
const std::string kOpJson = R"({"username":"admin","ipv4":"10.1.1.1","ipv6":"","vsysid":3})";

// Encodes directly, without the queue or the sender. The mnemonic must be in the table, since the
// lookup result is dereferenced unchecked; "<dropped>" stands for a refused event and can't equal
// a JSON record.
std::string Enc(const char* mnemonic, std::vector<Arg> args) {
  auto r = EncodeOmSysLog(*LookupMnemonic(mnemonic), args);
  return r ? *r : "<dropped>";
}

TEST_F(Capture, RecordsAreWrittenByteExact) {
  struct Case {
    const char* mnemonic;
    std::vector<Arg> args;
    std::string json;
  } cases[] = {
      {"UNLOCK_IP", {"10.1.1.1", kOp},
       R"({"logType":2,"infoId":252776480,"msgOption":)" + kOpJson +
           R"(,"msgContent":[{"msgType":0,"msgString":"10.1.1.1","msgInt":0}]})"},
      {"LOGINSUCC", {kOp}, R"({"logType":2,"infoId":252776473,"msgOption":)" + kOpJson + R"(,"msgContent":[]})"},
      {"WEB_MAX_USERS", {int64_t{-7}, "x", Option{}},
       R"({"logType":1,"infoId":252776478,"msgOption":{"username":"","ipv4":"","ipv6":"","vsysid":0},)"
       R"("msgContent":[{"msgType":1,"msgString":"","msgInt":-7},{"msgType":0,"msgString":"x","msgInt":0}]})"},
      {"LOGINFAIL", {"a\r\nb", std::string("n\0u\x1b" "l\x7f", 6), "\\\\\\", Option{"u", "", "fe80::1", 4294967295}},
       R"({"logType":2,"infoId":252776470,"msgOption":{"username":"u","ipv4":"","ipv6":"fe80::1","vsysid":4294967295},)"
       R"("msgContent":[{"msgType":0,"msgString":"a__b","msgInt":0},{"msgType":0,"msgString":"n_u_l_","msgInt":0},)"
       R"({"msgType":0,"msgString":"_\\","msgInt":0}]})"},
      {"ILLEGAL_SESSION", {"<a&b>", "\xff", kOp},
       R"({"logType":1,"infoId":252776462,"msgOption":)" + kOpJson +
           R"(,"msgContent":[{"msgType":0,"msgString":"\u003ca\u0026b\u003e","msgInt":0},)"
           R"({"msgType":0,"msgString":"\ufffd","msgInt":0}]})"},
  };
  for (auto& c : cases) EXPECT_EQ(Enc(c.mnemonic, c.args), c.json) << c.mnemonic;
}

// The ids are repeated in decimal, as they appear in the records, while the table holds them in
// hexadecimal: 0x0F111019 is 252776473.
TEST_F(Capture, MnemonicTable) {
  struct Row {
    const char* name;
    int64_t type, id;
    const char* pattern;
  } rows[] = {
      {"LOGINSUCC", 2, 252776473, "%s %s"},       {"WEB_USER_LOGOUT", 2, 252776475, "%s %s"},
      {"CUTDOWN", 2, 252776469, "%s %s"},         {"LOGINFAIL", 2, 252776470, "%s %s %s"},
      {"WEB_MAX_USERS", 1, 252776478, "%s %s"},   {"COMM_FAIL", 2, 252776451, "%s %s %s"},
      {"COMM_SUCC", 2, 252776460, "%s %s %s"},    {"DOWNLOADFAIL", 2, 252776452, "%s %s %s %s"},
      {"DOWNLOADSUCC", 2, 252776456, "%s %s %s %s"}, {"IMPORTFAIL", 2, 252776454, "%s %s %s %s"},
      {"IMPORTSUCC", 2, 252776458, "%s %s %s %s"}, {"ILLEGAL_SESSION", 1, 252776462, "%s %s"},
      {"LOCK_IP", 2, 252776479, "%s %s"},         {"UNLOCK_IP", 2, 252776480, "%s"},
      {"SESSION_TIMEOUT", 2, 252776481, "%s %s"},
  };
  for (auto& r : rows) {
    const Mnemonic* m = LookupMnemonic(r.name);
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(m->logType, r.type) << r.name;
    EXPECT_EQ(m->infoId, r.id) << r.name;
    EXPECT_EQ(m->pattern, r.pattern) << r.name;
  }
  // Lookup is exact: another letter case finds nothing.
  EXPECT_EQ(LookupMnemonic("loginsucc"), nullptr);
  EXPECT_EQ(LookupMnemonic(""), nullptr);
}

TEST_F(Capture, RefusedArgumentsDropTheEvent) {
  EXPECT_EQ(Enc("LOCK_IP", {kOp, "x", kOp}), "<dropped>");
  EXPECT_EQ(Enc("LOCK_IP", {"x", "y"}), "<dropped>");
  EXPECT_EQ(Enc("LOCK_IP", {}), "<dropped>");
  // Only the first call has an Option before the last place, and it returns there without reaching
  // the option check; the other two calls fail that check, hence one line and two.
  EXPECT_EQ(sink.Count("Error omsys unknown data type."), 1u);
  EXPECT_EQ(sink.Count("Error omsys option set fail"), 2u);
}

// Runs of backslashes are paired from the left without overlap, so four give two underscores and a
// single one stays as it is.
TEST(LogConvert, ControlsAndBackslashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\tb\vc\fd\be", "a_b_c_d_e"},
      {std::string("\0\x01\x1f\x7f", 4), "____"},
      {"\\", "\\"},
      {"\\\\", "_"},
      {"\\\\\\", "_\\"},
      {"\\\\\\\\", "__"},
      {"a\\\nb", "a\\_b"},  // the control goes first, so no new pair appears
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // bytes of UTF-8 stay
  };
  for (auto& c : cases) EXPECT_EQ(logConvert(c.in), c.out) << c.in;
}

// All sessions share one provider, and the counter gives each a new id ("sid0", "sid1" and so on),
// so values set for one case can't show up in the next.
sessions::SessionPtr NewLogSession() {
  static auto prov = std::make_shared<sessions::provider>(std::make_shared<sessions::db::MemDB>(),
                                                          [] { return int64_t{0}; }, std::array<int64_t, 3>{60, 60, 60});
  static int n = 0;
  return prov->New("sid" + std::to_string(n++));
}

// The address decides the result: without a readable one, a valid user name and vsysID are dropped
// too. The other two values fall back on their own, so a vsysID stored as Int instead of Uint32
// reads as 0 while the address is kept.
TEST_F(Capture, OptionOfASession) {
  using V = sessions::Value;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, V>> values;
    Option want;
  } cases[] = {
      {"IPv4", {{"userName", V::Text("admin")}, {"sourceIp", V::Text("10.0.0.9")}, {"vsysID", V::Uint32(7)}},
       {"admin", "10.0.0.9", "", 7}},
      {"IPv6", {{"userName", V::Text("a")}, {"sourceIp", V::Text("::1")}}, {"a", "", "::1", 0}},
      {"no user name", {{"sourceIp", V::Text("1.2.3.4")}}, {"unknown", "1.2.3.4", "", 0}},
      {"no source address", {{"userName", V::Text("admin")}, {"vsysID", V::Uint32(7)}}, {}},
      {"source address of another kind", {{"userName", V::Text("admin")}, {"sourceIp", V::Int(1)}}, {}},
      {"values of other kinds", {{"userName", V::Int(5)}, {"sourceIp", V::Text("1.2.3.4")}, {"vsysID", V::Int(7)}},
       {"unknown", "1.2.3.4", "", 0}},
  };
  for (auto& c : cases) {
    auto s = NewLogSession();
    for (auto& [k, v] : c.values) s->Set(k, v);
    EXPECT_EQ(SetOptionBySession(s), c.want) << c.name;
  }
  // A bare nullptr picks the raw pointer overload, because that conversion ranks above building a
  // shared_ptr.
  EXPECT_EQ(SetOptionBySession(nullptr), Option{});
  EXPECT_EQ(sink.Count("Error nil Session"), 1u);
}

// A log channel whose writes block until released.
struct StalledWriter : common::debuglog::SendToMaster {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> got;
  std::atomic<int> entered{0};
  void SendLogMessage(std::string_view text) override {
    // Counted before the lock and the wait, so the test can tell that the sender is inside while
    // it is still blocked.
    ++entered;
    std::unique_lock<std::mutex> lk(mu);
    // Waiting releases the mutex, which lets Open and WaitFor take it in the meantime.
    cv.wait(lk, [&] { return open; });
    got.emplace_back(text);
    // Open and this call share one condition variable, so this wakes a test thread sitting in
    // WaitFor.
    cv.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 20s, [&] { return got.size() >= n; });
  }
};

TEST_F(Capture, PrintNeverWaitsAndDropsBeyondTheQueue) {
  StalledWriter w;
  // Set before the sender starts, because an event sent with no writer attached is lost.
  common::debuglog::SetLogChannelWriter(&w);
  InitOmsyslog();
  Print("UNLOCK_IP", "%s", "first", kOp);
  // Polls for up to 10 s (2000 times 5 ms) until the sender has taken the first event off the
  // queue.
  for (int i = 0; i < 2000 && w.entered == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(w.entered, 1);  // the sender holds the first event in the stalled channel
  // An unknown mnemonic is turned away before the queue, so it uses up none of the 1024 places
  // counted below.
  Print("NO_SUCH_EVENT", "%s", "x", kOp);
  EXPECT_EQ(sink.Count("Error mnemonic not register"), 1u);
  // With the first event held by the sender, the queue is empty and these fill it exactly. Had
  // that event still been queued, the last of them would be dropped.
  for (int i = 0; i < 1024; ++i) Print("LOCK_IP", "%s %s", "queued", int64_t{i}, kOp);
  EXPECT_EQ(sink.Count("Warn channel is full."), 0u);
  Print("LOCK_IP", "%s %s", "dropped", 1024, kOp);  // the 1025th queued event
  EXPECT_EQ(sink.Count("Warn channel is full."), 1u);
  w.Open();
  // 1025 records are the one held by the sender plus the 1024 queued.
  ASSERT_TRUE(w.WaitFor(1025));
  // Leaves time for a surplus record to arrive, which the exact count below would then catch.
  std::this_thread::sleep_for(50ms);
  // The sender outlives this test, so the writer is detached before the local object goes away.
  common::debuglog::SetLogChannelWriter(nullptr);
  std::lock_guard<std::mutex> lk(w.mu);
  ASSERT_EQ(w.got.size(), 1025u);
  EXPECT_NE(w.got[0].find(R"("msgString":"first")"), std::string::npos);
  // The last record carries 1023, the final loop value, so the queue kept its order and lost
  // nothing.
  EXPECT_NE(w.got[1024].find(R"("msgInt":1023)"), std::string::npos);
  for (auto& g : w.got) EXPECT_EQ(g.find("dropped"), std::string::npos);
}

}  // namespace
