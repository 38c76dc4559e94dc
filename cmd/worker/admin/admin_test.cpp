/*
 * Feeds a table of command lines to ParseOptions and checks the returned status, which the parser
 * only reports, so help and bad options can run in-process.
 */
#include "cmd/worker/admin/admin.h"

#include <gtest/gtest.h>

using cmd::worker::admin::ParseOptions;

TEST(Options, Table) {
  struct Case {
    // Element 0 is the program name, which parsing skips.
    std::vector<std::string> args;
    int status;
    std::string config;
  } cases[] = {
      {{"w"}, -1, ""},
      {{"w", "-config=/a.json", "3", "4", "5"}, -1, "/a.json"},
      {{"w", "--config=/b.json", "3"}, -1, "/b.json"},
      {{"w", "-config=", "3"}, -1, ""},
      {{"w", "3", "-bogus"}, -1, ""},       // stops at the first non-option
      {{"w", "-h"}, 0, ""},
      {{"w", "-help"}, 0, ""},
      {{"w", "-bogus=1", "3"}, 2, ""},
      {{"w", "-config"}, 2, ""},           // option without its value
      {{"w", "-config", "/c.json", "3"}, -1, "/c.json"},
  };
  for (auto& c : cases) {
    auto o = ParseOptions(c.args);
    EXPECT_EQ(o.exitStatus, c.status) << c.args.size();
    // On 0 or 2 AppRun exits before using config, so it is compared only for -1.
    if (c.status < 0) {
      EXPECT_EQ(o.config, c.config);
    }
  }
}
