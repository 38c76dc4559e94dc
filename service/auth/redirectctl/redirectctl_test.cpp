// The redirect decisions of the three pages, row by row.
#include "service/auth/redirectctl/redirectctl.h"

#include <gtest/gtest.h>

namespace rd = service::auth::redirectctl;
using rd::Redirect;

namespace {

// The rows pin the order of the tests: pavo wins over status 1 and 2, while cloud spares status 1
// but not status 3.
TEST(Redirect, LoginPageRowsInOrder) {
  service::auth::config::AuthServiceConfig cfg;
  cfg.LoginPage = "/login.html";
  cfg.DefaultPage = "/default.html";
  cfg.MailDecodePage = "/maildecode.html";
  struct Case {
    int status;
    bool pavo, cloud;
    Redirect want;
  } cases[] = {
      {1, true, false, Redirect::kNothing},  {2, true, false, Redirect::kNothing},
      {1, false, true, Redirect::kNothing},  {1, false, false, Redirect::kToDefault},
      {0, false, false, Redirect::kNothing}, {0, false, true, Redirect::kNothing},
      {2, false, false, Redirect::kResetStatus}, {3, false, true, Redirect::kResetStatus},
      {9, false, false, Redirect::kResetStatus},
  };
  for (const auto& c : cases) {
    // A failing row prints its values run together: status 3, no pavo, cloud set reads "301".
    EXPECT_EQ(rd::loginPageDecision(cfg, c.status, c.pavo, c.cloud), c.want) << c.status << c.pavo << c.cloud;
  }
  // With both pages equal, statuses 1 and 2 now give kNothing, where the rows above gave
  // kToDefault and kResetStatus for the same flags.
  cfg.MailDecodePage = cfg.LoginPage;
  for (int status : {0, 1, 2, 3}) EXPECT_EQ(rd::loginPageDecision(cfg, status, false, false), Redirect::kNothing);
}

// The root page tells only status 1 from the rest. The default page also looks at the method, so
// status 2 with PUT reaches the last branch, kNotFound.
TEST(Redirect, RootAndDefaultPages) {
  EXPECT_EQ(rd::rootPageDecision(1), Redirect::kToDefault);
  for (int status : {0, 2, 3}) EXPECT_EQ(rd::rootPageDecision(status), Redirect::kToLogin);
  struct Case {
    int status;
    const char* method;
    Redirect want;
  } cases[] = {
      {1, "GET", Redirect::kNothing},  {1, "POST", Redirect::kToDefault}, {1, "PUT", Redirect::kToDefault},
      {0, "POST", Redirect::kNothing}, {0, "GET", Redirect::kToLogin},    {3, "GET", Redirect::kToLogin},
      {2, "PUT", Redirect::kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::defaultPageDecision(c.status, c.method), c.want) << c.status << c.method;
}

}  // namespace
