// The password change against scripted AAA replies: the whole dialogue, each failing step, the
// input errors, the refusal and the logout after a change. The test plays the AAA send task: it takes
// every record from the send queue and delivers the scripted replies.
#include "service/auth/processreq/modifypwd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rt/eventually.h"
#include "service/auth/processreq/transport.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/manager.h"

namespace pr = service::auth::processreq;
namespace sessions = ziv::core::sessions;
namespace ht = ziv::core::http::testing;
using common::rt::Error;
using sessions::SessionPtr;
using sessions::Value;
using namespace std::chrono_literals;

namespace {

auto& Cap() { return ziv::core::logs::testing::Capture(); }

// Brings up the session manager once for the whole program; a failure here is fatal, since the
// tests start real sessions.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    Cap();
    ASSERT_FALSE(sessions::InitSession(conf, manager));
  }
  static inline ziv::core::config::SessionConfig conf;
  static inline sessions::SessionManagerPtr manager;
};
// Registered during static initialisation, which is before the tests run. GoogleTest takes
// ownership of the object, so it is not deleted here.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Every scripted message carries the same transaction id, which is what leads a reply to the
// waiting call; the two indexes differ so that a missing swap shows.
constexpr uint32_t kTransId = 7001, kAaaIndex = 4100, kWorkerIndex = 900;

// A session with a pending change, as the opening leaves it.
SessionPtr PendingSession() {
  // A session comes only from a request, so one is made up here; its response is not looked at.
  ht::TestRequest r("POST", "/modifypwd");
  ht::RecordingWriter w;
  SessionPtr s;
  EXPECT_FALSE(Env::manager->Start(w, r.req, s));
  s->Set("vrId", Value::Uint32(0));
  s->Set("vsysID", Value::Uint32(3));
  s->Set("taskID", Value::Uint32(kAaaIndex));
  // No scripted prompt uses 50, so an answer with this number must have been built from the
  // session.
  s->Set("transNumber", Value::Uint32(50));
  s->Set("srcIndex", Value::Uint32(kAaaIndex));
  s->Set("destIndex", Value::Uint32(kWorkerIndex));
  s->Set("InteractReason", Value::Uint32(1));
  s->Set("transID", Value::Uint32(kTransId));
  s->Set("loginStatus", Value::Int(2));
  return s;
}

// Addressed from the AAA side to the worker, so a correct answer has the two indexes the other way
// round.
std::shared_ptr<pr::UserInteractReqMsg> Prompt(const std::string& text, uint32_t transNumber) {
  auto p = std::make_shared<pr::UserInteractReqMsg>();
  p->TransID = kTransId;
  p->TransNumber = transNumber;
  p->SourceIndex = kAaaIndex;
  p->DestIndex = kWorkerIndex;
  p->InteractPrompt = text;
  return p;
}

// Serves both as the final message of a good change and, in the failing cases, as a reply of the
// wrong type.
std::shared_ptr<pr::AdminAuthenAckMsg> Verdict() {
  auto a = std::make_shared<pr::AdminAuthenAckMsg>();
  a->TransID = kTransId;
  return a;
}

// A flat copy of the fields under test, taken when the record arrives, so the checks do not depend
// on the record's later life.
struct Sent {
  std::string kind, input;
  uint32_t transNumber = 0, transId = 0, src = 0, dest = 0, result = 0, downReason = 0;
};

// The scripted AAA service: for the n-th record received (from 0), the replies to deliver.
class FakeAaa {
 public:
  using Script = std::function<std::vector<pr::AuthMsgPtr>(size_t n, const Sent&)>;
  // The thread polls the send queue in slices of 20 ms, so it notices the stop flag soon even when
  // nothing is sent.
  explicit FakeAaa(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto m = pr::SendQueue().RecvFor(20ms);
        if (!m || !*m) continue;
        Sent got;
        if (auto a = std::dynamic_pointer_cast<pr::UserInteractAckMsg>(*m)) {
          got = {"ack", a->UserInput, a->TransNumber, a->TransID, a->SourceIndex, a->DestIndex, a->Result, 0};
        } else if (auto d = std::dynamic_pointer_cast<pr::AdminDownReqMsg>(*m)) {
          got = {"down", "", d->TransNumber, d->TransID, d->SourceIndex, d->DestIndex, 0, d->DownReason};
        }
        size_t n;
        {
          std::lock_guard<std::mutex> lk(mu_);
          n = sent_.size();
          // Stored before the replies go out: once the code under test has seen a reply, the
          // record that caused it is already in the list.
          sent_.push_back(got);
        }
        // Runs outside the lock, so Records() is not held up by the script or the delivery.
        for (const auto& r : script_(n, got)) pr::produceMsg(r);
      }
    });
  }
  // The join must come before the members go, because the thread uses the script, the list and the
  // mutex.
  ~FakeAaa() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Sent> Records() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::thread thread_;
};

const char* kQuestions[] = {"The password needs to be changed. Change now? [Y/N]:", "Please enter old password:",
                            "Please enter new password:", "Please confirm new password:"};

// The AAA service of a good change: each answer gets the next question, the confirmation the
// success prompt and the verdict.
std::vector<pr::AuthMsgPtr> GoodChange(size_t n, const Sent&) {
  // Record 0 is the empty answer and gets question 0 with number 11; record 3, the new password,
  // gets question 3 with number 14.
  if (n < 4) return {Prompt(kQuestions[n], 11 + static_cast<uint32_t>(n))};
  // Both messages are delivered for the one confirmation, which needs a queue that outlasts the
  // first reply. The logout, record 5, falls through and gets nothing.
  if (n == 4) return {Prompt("The password has been changed successfully.", 20), Verdict()};
  return {};
}

Error Input(pr::PwdChangeInput& in, const char* o, const char* n, const std::string& c) {
  in.Old = o;
  in.New = n;
  in.Confirm = c;
  return {};
}

// Long enough for a scripted reply to arrive, short enough that the unanswered cases do not slow
// the run.
const auto kWait = 300ms;

TEST(PwdChange, WholeDialogueThenLogout) {
  auto s = PendingSession();
  FakeAaa aaa(&GoodChange);
  ASSERT_FALSE(pr::runPwdChange(s, [](auto& in) { return Input(in, "Old@12345", "New@12345", "New@12345"); }, 5s));
  // The logout is queued without waiting for a reply, so it may reach the list only after
  // runPwdChange has returned.
  ASSERT_TRUE(common::rt::Eventually([&] { return aaa.Records().size() == 6; }));
  auto got = aaa.Records();
  const char* inputs[] = {"", "Y", "Old@12345", "New@12345", "New@12345"};
  // 50 comes from the session, 11 to 14 from the prompts: each answer must carry the number of the
  // question before it.
  const uint32_t numbers[] = {50, 11, 12, 13, 14};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, "ack");
    EXPECT_EQ(got[i].input, inputs[i]);
    EXPECT_EQ(got[i].transNumber, numbers[i]);
    EXPECT_EQ(got[i].transId, kTransId);
    EXPECT_EQ(got[i].src, kWorkerIndex);  // the indexes of the prompt, swapped
    EXPECT_EQ(got[i].dest, kAaaIndex);
    EXPECT_EQ(got[i].result, 0u);
  }
  EXPECT_EQ(got[5].kind, "down");
  EXPECT_EQ(got[5].downReason, 1u);
  // A logout is a transaction of its own and uses one new number for both fields.
  EXPECT_EQ(got[5].transNumber, got[5].transId);
  EXPECT_EQ(got[5].src, kWorkerIndex);
  EXPECT_EQ(got[5].dest, kAaaIndex);
}

// Breaks the dialogue at one record per case and checks the error, the log line and how far the
// exchange got. With failAt 2 the records 0, 1 and 2 are sent and no more, hence a count of 3.
TEST(PwdChange, EachFailingStep) {
  struct Case {
    const char* name;
    size_t failAt;        // the record whose reply is scripted otherwise
    int reply;            // 0: another type, 1: nothing, 2: a refusal prompt, 3: the success prompt alone
    const char* err;      // "" for success
    size_t records;       // records sent in all (a logout included)
    const char* logLine;
  } cases[] = {
      {"empty answer not followed by a prompt", 0, 0, "bad request", 1,
       "[auth] recv no request : The password needs to be changed. Change now."},
      {"Y not followed by a prompt", 1, 0, "bad request", 2, "[auth] recv no request : Please enter old password."},
      {"old password not followed by a prompt", 2, 0, "bad request", 3,
       "[auth] recv no request : Please enter new password."},
      {"new password not followed by a prompt", 3, 0, "bad request", 4,
       "[auth] recv no request : Please confirm new password."},
      {"confirmation answered by another type", 4, 0, "last req type assert failed", 5,
       "[auth] modify password failed"},
      {"empty answer unanswered", 0, 1, "wait timeout", 1, "[auth] send modify pwd ack error=wait timeout"},
      {"Y unanswered", 1, 1, "wait timeout", 2, "[auth] send confirm pwd error=wait timeout"},
      {"old password unanswered", 2, 1, "wait timeout", 3, "[auth] send old pwd ack error=wait timeout"},
      {"new password unanswered", 3, 1, "wait timeout", 4, "[auth] send new pwd error"},
      {"confirmation unanswered", 4, 1, "wait timeout", 5, "[auth] wait last res err"},
      {"confirmation refused", 4, 2, "change pwd failed", 5, "[auth] modify failed, aaa ret is : Error: too weak"},
      {"success prompt without the verdict", 4, 3, "", 6, "[auth] wait auth ack err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a log line from an earlier case could satisfy the check of a later one.
    Cap().Clear();
    // runPwdChange only writes this text on a refusal and does not reset it, so the test does what
    // ModifyPwd does before a change.
    pr::LastChangeMessage() = "fail";
    auto s = PendingSession();
    FakeAaa aaa([&c](size_t n, const Sent& got) -> std::vector<pr::AuthMsgPtr> {
      // Up to the chosen record the service behaves well, so each case reaches its step through
      // the normal dialogue.
      if (n != c.failAt) return GoodChange(n, got);
      switch (c.reply) {
        case 0: return {Verdict()};
        case 1: return {};
        case 2: return {Prompt("Error: too weak", 20)};
        default: return {Prompt("The password has been changed successfully.", 20)};
      }
    });
    Error err = pr::runPwdChange(s, [](auto& in) { return Input(in, "Old@12345", "New@12345", "New@12345"); }, kWait);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_TRUE(Cap().Has(c.logLine)) << c.logLine;
    // Waits for the expected number first; the pause after it gives a surplus record time to show,
    // and the exact count then catches it.
    EXPECT_TRUE(common::rt::Eventually([&] { return aaa.Records().size() >= c.records; }));
    std::this_thread::sleep_for(50ms);
    auto got = aaa.Records();
    EXPECT_EQ(got.size(), c.records);
    // A logout may end the list only when the change succeeded; the lost verdict is the one case
    // here that still counts as a success.
    EXPECT_EQ(got.back().kind == "down", *c.err == 0);
    // Only a refusal by the service leaves its text; timeouts and wrong types keep "fail".
    EXPECT_EQ(pr::LastChangeMessage(), c.reply == 2 ? "Error: too weak" : "fail");
  }
}

// Input is checked after the first reply, so each case must leave exactly one record, the empty
// answer, and no password. In the third case new and confirmation are equal, so it is the test for
// empty values that stops it.
TEST(PwdChange, InputErrorsAfterTheEmptyAnswerOnly) {
  struct Case {
    const char *o, *n;
    // A std::string and not a pointer, so that a value with a NUL inside keeps its full 11
    // characters.
    std::string c;
    const char* err;
  } cases[] = {
      {"Old@12345", "New@12345", "New@12345x", "bad request"},
      {"", "New@12345", "New@12345", "bad request"},
      {"Old@12345", "", "", "bad request"},
      {"Old@12345", "New@12345", std::string("New@12345\0x", 11), "bad request"},
  };
  for (const auto& c : cases) {
    auto s = PendingSession();
    FakeAaa aaa(&GoodChange);
    Cap().Clear();
    EXPECT_EQ(pr::runPwdChange(s, [&](auto& in) { return Input(in, c.o, c.n, c.c); }, kWait).Text(), c.err);
    EXPECT_TRUE(Cap().Has("[auth] input error."));
    // Time for a wrongly sent second record to arrive before the count is taken.
    std::this_thread::sleep_for(50ms);
    auto got = aaa.Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].input, "");
  }
  // A reader's error ends the change with it.
  auto s = PendingSession();
  // The reader's own text must come back unchanged, not replaced by "bad request".
  FakeAaa aaa(&GoodChange);
  EXPECT_EQ(pr::runPwdChange(s, [](auto&) { return Error("[auth]data type assert failed"); }, kWait).Text(),
            "[auth]data type assert failed");
}

TEST(PwdChange, RefusalAndMissingSessionValues) {
  auto s = PendingSession();
  {
    // Lives only for this block; the prompt it sends back for the refusal has no one waiting for
    // it.
    FakeAaa aaa(&GoodChange);
    ASSERT_FALSE(pr::refusePwdChange(s));
    ASSERT_TRUE(common::rt::Eventually([&] { return aaa.Records().size() == 1; }));
    auto got = aaa.Records()[0];
    EXPECT_EQ(got.result, 4u);
    EXPECT_EQ(got.input, "");
    // The refusal answers the parked prompt itself, so it carries the session's number 50.
    EXPECT_EQ(got.transNumber, 50u);
  }
  // The value is present but of the wrong type, which must fail just as a missing one does.
  s->Set("InteractReason", Value::Text("one"));
  EXPECT_EQ(pr::refusePwdChange(s).Text(), "get InteractReason form session failed");
  // No AAA service is running now: the error has to come before the first record is sent,
  // otherwise the result would be a timeout.
  EXPECT_EQ(pr::runPwdChange(s, [](auto& in) { return Input(in, "a", "b", "b"); }, kWait).Text(),
            "get InteractReason form session failed");
}

}  // namespace
