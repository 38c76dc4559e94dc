/*
 * Runs the plug-in service and the exported C helpers against stub libraries copied into a
 * temporary directory. SetUp passes the output and trace paths through environment variables; the
 * tests then call Start, load_auth_plugin or a helper and check return values, the files written
 * and the captured log. The candidate list, the environment and the log are shared by the whole
 * process, so the fixture sets or clears them around its tests.
 */
#include "wplugin/plugin_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "wplugin/aaa/auth_plugin.h"
#include "ziv/core/logs/capture.h"

namespace {

namespace fs = std::filesystem;
using ziv::core::logs::testing::Capture;
using wplugin::aaa::AuthPluginCandidates;

// A missing file reads as an empty string, so the caller's search fails with a plain assertion
// instead of an exception.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A directory of this test's own (mode 0755) with copies of the test plug-ins.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/wplugin-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    for (const char* name : {"libauth_stub.so", "libauth_stub_noinit.so"}) {
      fs::copy_file(fs::path(AUTH_STUB_DIR) / name, fs::path(dir) / name);
      ::chmod((dir + "/" + name).c_str(), 0755);
    }
    // Neither file exists yet. Tests rely on that: the presence of one shows that the stub or the
    // agent really ran.
    out = dir + "/out.json";
    trace = dir + "/agent.trace";
    ::setenv("AUTH_STUB_OUT", out.c_str(), 1);
    ::setenv("INFAGENT_TRACE", trace.c_str(), 1);
    ::setenv("DEVM_SELF_BOARD_IP", "192.0.2.44", 1);
    ::unsetenv("INFAGENT_FAIL");
    Capture().Clear();
  }
  void TearDown() override {
    // The list outlives the fixture and would otherwise carry paths from the removed directory
    // into the next test.
    AuthPluginCandidates().clear();
    ::unsetenv("INFAGENT_FAIL");
    fs::remove_all(dir);
  }
  // Uses a record and an application of its own, so the process-wide configuration stays
  // untouched. The application is never initialised, which is enough because the service ignores
  // it.
  ziv::Error Start(std::vector<int> types) {
    wplugin::PluginConfig c;
    c.LoadTypes = std::move(types);
    wplugin::PluginService svc;
    ziv::Application app;
    return svc.Start(&c, app);
  }
  std::string dir, out, trace;
};

// The plugin lines from the last one on. A background task may log meanwhile (the task runner says when it
// starts): its lines are not the plugins'.
std::vector<std::string> LastPluginLines() {
  auto lines = Capture().Since("[plugin]");
  std::erase_if(lines, [](const std::string& l) { return !l.starts_with("[plugin]"); });
  return lines;
}

TEST_F(Plugins, TypesAreLoadedInOrderAndAMissingOneIsOnlyLogged) {
  // Type 0 is registered but its candidate list is empty, so nothing is loaded and nothing is
  // logged.
  EXPECT_FALSE(Start({0}));
  EXPECT_TRUE(LastPluginLines().empty());
  // The unknown type 1 comes first, to show that the loop goes on to type 0; the single expected
  // line shows that type 0 adds none.
  EXPECT_FALSE(Start({1, 0}));
  EXPECT_EQ(LastPluginLines(), std::vector<std::string>{"[plugin]failure to find plugin, type=1"});
  EXPECT_EQ(Capture().LevelOf("[plugin]failure to find plugin, type=1"), "Warn");
  EXPECT_FALSE(Start({}));
  wplugin::PluginService svc;
  ziv::Application app;
  EXPECT_EQ(svc.Start(nullptr, app).Text(), "failure to init conf");
  EXPECT_TRUE(Capture().Has("[plugin]failure to init conf"));
}

TEST_F(Plugins, ThePluginIsLoadedAndCallsEveryHelper) {
  // The absent path is skipped without being tried, and the second candidate is loaded.
  AuthPluginCandidates() = {dir + "/absent.so", dir + "/libauth_stub.so"};
  EXPECT_FALSE(Start({0}));
  EXPECT_TRUE(Capture().Has("[plugin]load libauth_stub.so success"));
  EXPECT_NE(g_auth_handle, nullptr);
  const std::string got = ReadFile(out);
  EXPECT_NE(got.find("\"time\":0"), std::string::npos) << got;
  EXPECT_NE(got.find("\"report\":0,\"obj\":true,\"act\":\"090200c0\",\"agent\":true,\"board\":\"2c0200c0\""),
            std::string::npos)
      << got;
  const std::string calls = ReadFile(trace);
  EXPECT_NE(calls.find("{\"op\":\"report\",\"a\":3,\"id\":77,\"text\":\"stub up\"}"), std::string::npos) << calls;
  EXPECT_NE(calls.find("{\"op\":\"init\",\"name\":\"authstub\",\"number\":9,\"time\":\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("{\"op\":\"mainboard\",\"ip\":\"090200c0\"}"), std::string::npos) << calls;
  EXPECT_NE(calls.find("{\"op\":\"local\",\"ip\":\"090200c0\"}"), std::string::npos) << calls;
}

TEST_F(Plugins, WithoutEntryNothingStaysLoaded) {
  // This copy passes the ownership checks and opens, but has no auth_stub_init, so the handle is
  // closed and cleared again.
  EXPECT_EQ(load_auth_plugin((dir + "/libauth_stub_noinit.so").c_str()), 1);
  EXPECT_EQ(g_auth_handle, nullptr);
  AuthPluginCandidates() = {dir + "/libauth_stub_noinit.so"};
  EXPECT_EQ(wplugin::aaa::AuthPluginModule().LoadPlugin().Text(), "failure to load so");
  // The service still reports success here, because a failed module is only logged.
  EXPECT_FALSE(Start({0}));
  EXPECT_TRUE(Capture().Has("[plugin]failure to load plugin, type=0"));
  // Not a library at all.
  std::ofstream(dir + "/junk.so") << "junk";
  ::chmod((dir + "/junk.so").c_str(), 0644);
  // Mode 0644 satisfies the ownership check, so this failure comes from dlopen itself.
  EXPECT_EQ(load_auth_plugin((dir + "/junk.so").c_str()), 1);
  EXPECT_EQ(g_auth_handle, nullptr);
}

TEST_F(Plugins, UnsafeFilesAndDirectoriesAreRefused) {
  const std::string lib = dir + "/libauth_stub.so";
  ::chmod(lib.c_str(), 0777);
  EXPECT_EQ(load_auth_plugin(lib.c_str()), 1);
  EXPECT_TRUE(Capture().Has("[plugin]refuse unsafe plugin " + lib));
  // No output file means the refused library's entry function never ran.
  EXPECT_FALSE(fs::exists(out));
  ::chmod(lib.c_str(), 0755);
  ::chmod(dir.c_str(), 0777);
  // The file's mode is good again, so the writable directory alone causes this refusal.
  EXPECT_EQ(load_auth_plugin(lib.c_str()), 1);
  ::chmod(dir.c_str(), 0755);
  // A directory is no plug-in; a link is judged by what it resolves to.
  EXPECT_EQ(load_auth_plugin(dir.c_str()), 1);
  fs::create_symlink(lib, dir + "/link.so");
  EXPECT_EQ(load_auth_plugin((dir + "/link.so").c_str()), 0);
  EXPECT_TRUE(fs::exists(out));
}

TEST(Helpers, SysTimeAndAddresses) {
  uint8_t rec[7] = {};
  ASSERT_EQ(wplugin::aaa::getSysTimeAt(1767225598, rec), 0);  // 2025-12-31 23:59:58 UTC
  // The year's low byte comes first on a little-endian machine: 2025 is 0x07E9, stored as E9 07.
  EXPECT_EQ(rec[0] | rec[1] << 8, 2025);
  EXPECT_EQ((std::vector<int>{rec[2], rec[3], rec[4], rec[5], rec[6]}), (std::vector<int>{12, 31, 23, 59, 58}));
  EXPECT_EQ(getSysTime(nullptr), -1);
  EXPECT_EQ(getActMpuIpAddr("not an address"), 0xFFFFFFFFu);
  ::unsetenv("DEVM_SELF_BOARD_IP");
  EXPECT_EQ(GetSelfBoardIP(), 0u);
}

TEST_F(Plugins, AgentFailuresAnswerNone) {
  // With the terminating zero, 32 characters need 33 bytes and are refused, while 31 just fit. The
  // refused call has to come first, since the accepted one creates the trace file.
  EXPECT_EQ(initImLib(std::string(32, 'm').c_str(), "192.0.2.9", 1), nullptr);
  EXPECT_FALSE(fs::exists(trace));  // the agent was not asked
  EXPECT_NE(initImLib(std::string(31, 'm').c_str(), "192.0.2.9", 1), nullptr);
  EXPECT_EQ(initImLib("m", "no address", 1), nullptr);
  struct Case {
    const char* fail;
    bool agent, obj, report;
  };
  // Each row makes one agent operation fail and says which helpers still succeed. The first three
  // all break initImLib, which needs init, mainboard and local in turn.
  for (const Case& c : {Case{"init", false, true, true}, Case{"mainboard", false, true, true},
                        Case{"local", false, true, true}, Case{"obj", true, false, true},
                        Case{"report", true, true, false}}) {
    ::setenv("INFAGENT_FAIL", c.fail, 1);
    EXPECT_EQ(initImLib("m", "192.0.2.9", 1) != nullptr, c.agent) << c.fail;
    EXPECT_EQ(getObjectHandle(1, 2, 3) != nullptr, c.obj) << c.fail;
    EXPECT_EQ(tolvReportLogById(1, 2, "x") == 0, c.report) << c.fail;
  }
}

}  // namespace
