/*
 * Drives CmdChan directly, without starting the service, as neither the debug switches nor the
 * look-up of a code needs the application.
 */
#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

#include <gtest/gtest.h>

#include "ziv/core/logs/logs.h"

using namespace mgmt::wcfg::worker::cfg;
namespace logs = ziv::core::logs;

TEST(Wcfg, DebugSwitchTable) {
  CmdChan c;
  struct Case {
    std::string payload;
    bool proc, stat;
  } cases[] = {
      {R"({"debug_process":1,"debug_staticfile":1})", true, true},
      {R"({"debug_process":2,"debug_staticfile":1})", false, true},
      {R"({"debug_process":1})", true, false},
      {R"({"debug_process":"1","debug_staticfile":1})", true, false},  // refused whole: unchanged
      {R"({"debug_process":1.0})", true, false},                         // refused whole: unchanged
      {R"(not json)", true, false},
      {R"({"debug_process":0,"debug_staticfile":0})", false, false},
  };
  // The switches are process-wide and carry over from case to case, so a refused payload must show
  // the values of the case before it.
  for (auto& k : cases) {
    EXPECT_FALSE(c.ReceiveAndResponse(k.payload, "DEBU")) << k.payload;
    EXPECT_EQ(logs::DebugSwitch(0), k.proc) << k.payload;
    EXPECT_EQ(logs::DebugSwitch(1), k.stat) << k.payload;
  }
}

TEST(Wcfg, UnknownAndWrongCaseCodesGiveNoAnswer) {
  CmdChan c;
  logs::SetDebugSwitch(0, false);
  // "DEBU" gives no reply either, so the missing reply alone proves little; the switch staying off
  // shows that no handler ran.
  for (auto code : {"debu", "XXXX", "055F", "2CC5"}) {
    EXPECT_FALSE(c.ReceiveAndResponse(R"({"debug_process":1})", code));
  }
  EXPECT_FALSE(logs::DebugSwitch(0));
  EXPECT_EQ(c.ChanType(), 1);
}
