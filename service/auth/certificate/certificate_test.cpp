#include "service/auth/certificate/certificate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/rt/eventually.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"

using namespace service::auth::certificate;
namespace ht = ziv::core::http::testing;
using namespace std::chrono_literals;

namespace {

std::string Cert(const std::string& body) {
  return std::string("-----BEGIN CERTIFICATE-----\n").append(body).append("\n-----END CERTIFICATE-----");
}

TEST(RootCa, LastCertificateOfAPemText) {
  const std::string a = Cert("AAA"), b = Cert("BBB"), c = Cert("CCC");
  struct Case {
    std::string pem, want;
  } cases[] = {
      {a + "\n" + b + "\n" + c + "\n", std::string("\n").append(c)},  // chain sent root last: the root
      {a + "\n" + b + "\n" + c, std::string("\n").append(c)},
      {a, a},
      {c + "\n\n \r\n\t\n", c},  // trailing blank lines are no certificate
      {"", ""},
      {" \n\t", ""},
      {"no certificate here", "no certificate here"},
      {a + "\ntrailing text", "\ntrailing text"},
      {a + b, b},  // no line break between them
      {"-----END CERTIFICATE-----", "-----END CERTIFICATE-----"},
  };
  for (const auto& k : cases) EXPECT_EQ(getLastCa(k.pem), k.want) << k.pem;
}

TEST(RootCa, CaNameList) {
  EXPECT_TRUE(GetCaCertFiles().empty());
  EXPECT_FALSE(AddCaCert("ca1"));
  EXPECT_FALSE(AddCaCert("ca2"));
  EXPECT_FALSE(AddCaCert("ca1"));  // held: one entry
  EXPECT_FALSE(AddCaCert("CA1"));  // compared byte for byte
  EXPECT_EQ(GetCaCertFiles(), (std::vector<std::string>{"ca1", "ca2", "CA1"}));
  EXPECT_FALSE(DeleteCaCert("nope"));
  EXPECT_FALSE(DeleteCaCert("ca1"));
  EXPECT_EQ(GetCaCertFiles(), (std::vector<std::string>{"ca2", "CA1"}));
  EXPECT_FALSE(DeleteCaCert("ca2"));
  EXPECT_FALSE(DeleteCaCert("CA1"));
  EXPECT_TRUE(GetCaCertFiles().empty());
}

// One download over an in-memory request.
struct Get {
  ht::TestRequest tr{"GET", "/rootca"};
  ht::RecordingWriter w;
  ziv::core::config::WebConfig conf;
  std::unique_ptr<ziv::core::context::Transaction> t = ziv::core::context::NewTransaction();
  Get() {
    w.conn = &tr.conn;
    t->Init(w, tr.req, conf);
  }
};

// The master of these tests: counts the requests and answers through the hook the test sets.
struct Master {
  std::atomic<int> asked{0};
  std::function<void(RootCaDownload&)> onAsk;
  std::unique_ptr<RootCaDownload> d;
  explicit Master(std::chrono::nanoseconds wait) {
    RootCaDownload::Options o;
    o.ask = [this] {
      ++asked;
      if (onAsk) onAsk(*d);
    };
    o.wait = wait;
    d = std::make_unique<RootCaDownload>(std::move(o));
  }
};

TEST(RootCa, DownloadAnswers) {
  const std::string chain = Cert("A") + "\n" + Cert("B") + "\n" + Cert("C") + "\n";
  struct Case {
    std::string answer;  // "-" for none
    int status;
    std::string type, body;
  } cases[] = {
      {chain, 200, "application/x-x509-ca-cert", std::string("\n").append(Cert("C"))},
      {"ERR", 200, "", "get root ca file failed."},
      {"", 200, "application/x-x509-ca-cert", ""},
      {" \n", 200, "application/x-x509-ca-cert", ""},
      {"-", 500, "", "get ca timeout."},
  };
  for (const auto& k : cases) {
    Master m(k.answer == "-" ? 50ms : 30s);
    if (k.answer != "-") m.onAsk = [&](RootCaDownload& d) { d.OnAnswer(k.answer); };
    Get g;
    m.d->GetRootCert(*g.t);
    g.w.Finish();
    EXPECT_EQ(m.asked, 1);
    EXPECT_EQ(g.w.status, k.status) << k.answer;
    EXPECT_EQ(g.w.body, k.body) << k.answer;
    EXPECT_EQ(g.w.sentHeader.Get("Content-Type"), k.type) << k.answer;
  }
}

// Answers that nobody waits for: the newer replaces the older at once, and the next download drops it
// before asking.
TEST(RootCa, LateAnswersNeverBlockAndAreDropped) {
  Master m(30s);
  m.d->OnAnswer("old-1");
  m.d->OnAnswer("old-2");  // does not wait
  m.onAsk = [](RootCaDownload& d) { d.OnAnswer("fresh"); };
  Get g;
  m.d->GetRootCert(*g.t);
  EXPECT_EQ(g.w.body, "fresh");
}

// A second download waits for the first and then sends its own request.
TEST(RootCa, DownloadsOneAtATime) {
  Master m(30s);
  std::promise<void> firstAsked, answerFirst;
  auto answerFirstFuture = answerFirst.get_future();
  m.onAsk = [&](RootCaDownload& d) {
    if (m.asked == 1) {
      firstAsked.set_value();
      answerFirstFuture.wait();
      d.OnAnswer("one");
    } else {
      d.OnAnswer("two");
    }
  };
  Get g1, g2;
  auto first = std::async(std::launch::async, [&] { m.d->GetRootCert(*g1.t); });
  firstAsked.get_future().wait();
  auto second = std::async(std::launch::async, [&] { m.d->GetRootCert(*g2.t); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m.asked, 1);  // the second has not asked while the first runs
  answerFirst.set_value();
  first.get();
  second.get();
  EXPECT_EQ(m.asked, 2);
  EXPECT_EQ(g1.w.body, "one");
  EXPECT_EQ(g2.w.body, "two");
}

}  // namespace
