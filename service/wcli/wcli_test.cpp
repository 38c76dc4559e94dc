/*
 * Checks the web command line without a device: requests built by hand go through script building,
 * and literal device output goes through the cleaning, cutting and error-tolerance functions.
 * Placeholder replacement and the early exits of sending run on a test session transaction. The
 * service tests load a configuration record from JSON and call Start only with input that it
 * refuses, so no route or channel pool is needed. Most tests are tables whose case name or input
 * is printed when a case fails.
 */
#include <gtest/gtest.h>

#include "common/fex/errno.h"
#include "common/rpc/testing.h"
#include "common/tolvutils/ctx_values.h"
#include "service/wcli/wcli.h"
#include "service/wcli/wcli_service.h"

namespace service::wcli {
namespace {

using common::rpc::testing::SessionTransaction;
namespace fex = common::fex;

// Fills the record directly, without the form reader: the view must be given in its resolved form,
// such as "system-view?AAA", since no template is looked up here.
wcliRequestCmdData Cmd(std::string cmd, std::string view = "", std::string vsys = "", std::string excepterr = "",
                       std::vector<std::string> confirm = {}) {
  wcliRequestCmdData d;
  d.cmd = std::move(cmd);
  d.view = std::move(view);
  d.vsysName = std::move(vsys);
  d.exceptionErr = std::move(excepterr);
  d.confirmInfo = std::move(confirm);
  return d;
}

wcliRequestData Req(std::string vsys, std::vector<wcliRequestCmdData> cmds) {
  wcliRequestData r;
  r.vsysName = std::move(vsys);
  // Sets the flag as the form reader would, from any command with a non-empty list. It has to run
  // before the commands are moved into the record on the next line.
  for (auto& c : cmds) r.includeExceptionErr = r.includeExceptionErr || !c.exceptionErr.empty();
  r.cmdDataList = std::move(cmds);
  r.cmdCount = static_cast<uint32_t>(r.cmdDataList.size());
  return r;
}

// The scripts show when a view has to be entered again. Commands in an unchanged view follow each
// other directly, while a new view starts with "return". When the virtual system differs from the
// session's, each such return is followed by "system" and "switch vsys NAME", because returning
// also leaves the switched system.
TEST(WcliScript, WholeScriptsOverViewsAndVirtualSystems) {
  struct Case {
    const char* name;
    wcliRequestData req;
    std::string sessionVsys;
    std::string script;
  };
  // In the third case "interface x" run in "system-view" leads into "system-view?interface x",
  // which is just the view that "shutdown" asks for, so no return is written between them. In the
  // fourth, "c" has an empty view and stays in diagnose.
  const Case cases[] = {
      {"one view for two commands", Req("public", {Cmd("a", "system-view?AAA"), Cmd("b", "system-view?AAA")}), "public",
       "return\nsystem-view\nAAA\na\nb\n"},
      {"no view", Req("public", {Cmd("display version")}), "public", "return\ndisplay version\n"},
      {"view entered by the previous command",
       Req("public", {Cmd("interface x", "system-view"), Cmd("shutdown", "system-view?interface x")}), "public",
       "return\nsystem-view\ninterface x\nshutdown\n"},
      {"a changed view returns first",
       Req("public", {Cmd("a", "system-view?AAA"), Cmd("b", "system-view?diagnose"), Cmd("c")}), "public",
       "return\nsystem-view\nAAA\na\nreturn\nsystem-view\ndiagnose\nb\nc\n"},
      {"another virtual system than the session's",
       Req("red", {Cmd("a", "system-view?AAA"), Cmd("b", "system-view?AAA"), Cmd("c", "system-view?diagnose")}),
       "public",
       "return\nsystem\nswitch vsys red\nsystem-view\nAAA\na\nb\n"
       "return\nsystem\nswitch vsys red\nsystem-view\ndiagnose\nc\n"},
      {"the session's own virtual system needs no switch", Req("red", {Cmd("a", "system-view"), Cmd("b", "system-view")}),
       "red", "return\nsystem-view\na\nb\n"},
      {"a command's own virtual system",
       Req("public", {Cmd("a"), Cmd("b", "", "red"), Cmd("c", "", "red"), Cmd("d", "", "public")}), "public",
       "return\na\nreturn\nsystem\nswitch vsys red\nb\nc\nreturn\nsystem\nswitch vsys public\nd\n"},
      {"a return for a new view leaves the switched virtual system",
       Req("public", {Cmd("a", "system-view?AAA", "blue"), Cmd("b", "system-view", "blue"), Cmd("c", "system-view?diagnose"),
                      Cmd("d", "system-view?diagnose", "public")}),
       "public",
       "return\nsystem\nswitch vsys blue\nsystem-view\nAAA\na\nreturn\nsystem\nswitch vsys blue\nsystem-view\nb\n"
       "return\nsystem-view\ndiagnose\nc\nd\n"},
      {"confirmation answers follow their command", Req("public", {Cmd("reset", "", "", "", {"y", "n"}), Cmd("x")}),
       "public", "return\nreset\ny\nn\nx\n"},
  };
  for (const auto& c : cases) {
    CmdScript s = buildCmdScript(c.req, c.sessionVsys);
    EXPECT_EQ(s.whole, c.script) << c.name;
    // No command here tolerates errors, so the script must come whole, with no groups beside it.
    EXPECT_TRUE(s.groups.empty()) << c.name;
  }
}

// A tolerating command gets a group of its own, so that its list covers no other command's
// failure. With "echo a", "fail 3 boom" and "echo c" this makes three groups, and only the middle
// one carries the list.
TEST(WcliScript, GroupsAtEveryToleratingCommand) {
  struct Case {
    const char* name;
    wcliRequestData req;
    std::vector<std::pair<std::string, std::string>> groups;
  };
  // In the second case the lines that enter the view form a separate group with an empty list, so
  // a failure to enter it is not tolerated, while the answer "y" stays with its command. In the
  // last case "[]" tolerates nothing but is still a non-empty text, so it cuts a group too.
  const Case cases[] = {
      {"between two commands", Req("public", {Cmd("echo a"), Cmd("fail 3 boom", "", "", R"(["*"])"), Cmd("echo c")}),
       {{"return\necho a\n", ""}, {"fail 3 boom\n", R"(["*"])"}, {"echo c\n", ""}}},
      {"first command, with its view and answers",
       Req("public", {Cmd("a", "system-view?AAA", "", R"(["x"])", {"y"}), Cmd("b", "system-view")}),
       {{"return\nsystem-view\nAAA\n", ""}, {"a\ny\n", R"(["x"])"}, {"return\nsystem-view\nb\n", ""}}},
      {"last command", Req("public", {Cmd("a"), Cmd("b", "", "", "[]")}), {{"return\na\n", ""}, {"b\n", "[]"}}},
  };
  for (const auto& c : cases) {
    CmdScript s = buildCmdScript(c.req, "public");
    std::vector<std::pair<std::string, std::string>> got;
    // Copied into pairs, which can be compared and printed as a whole.
    for (const auto& g : s.groups) got.emplace_back(g.Cmd, g.ExceptionErr);
    EXPECT_EQ(got, c.groups) << c.name;
    EXPECT_EQ(s.whole, "") << c.name;
  }
}

// "ftp" must match exactly, as the trailing blank in "ftp " already prevents it, while "rsa
// peer-public-key" counts at the start of a command with more text after it, but not in the
// middle.
TEST(WcliScript, AutoCloseCommands) {
  for (auto [cmd, close] : std::vector<std::pair<std::string, bool>>{{"ftp", true},
                                                                     {"ftp ", false},
                                                                     {"cd slave#flash:/", true},
                                                                     {"cd slave#flash:", false},
                                                                     {"rsa peer-public-key k1", true},
                                                                     {"display rsa peer-public-key", false}}) {
    // The command under test comes second, so the flag must be found beyond the first command.
    EXPECT_EQ(buildCmdScript(Req("public", {Cmd("x"), Cmd(cmd)}), "public").autoClose, close) << cmd;
  }
}

// Covers the two steps from raw output to reply: removing the cursor sequences, then cutting what
// the device printed before the first command's echo.
TEST(WcliOutput, CleaningAndCutting) {
  const std::string esc = "\x1b[1D";
  EXPECT_EQ(removeSpecialChar("c " + esc + "u " + esc + "r" + esc + "s" + esc + "or"), "cursor");
  // The five-byte sequence goes first: removing the four-byte one first would leave the blanks.
  EXPECT_EQ(removeSpecialChar("a  " + esc + "b"), "a b");
  // Only the complete "ESC[1D" is removed; a sequence with another number and one broken off at
  // the end stay.
  EXPECT_EQ(removeSpecialChar("\x1b[2Dx\x1b[1"), "\x1b[2Dx\x1b[1");
  EXPECT_EQ(wrapperResponse("return\r\n<sim>system-view\r\n[sim]echo a\r\na\r\n", "echo a"), "echo a\r\na\r\n");
  EXPECT_EQ(wrapperResponse("no such text", "echo a"), "no such text");
  // The cut is made at the first occurrence, here at position 0, so nothing is lost.
  EXPECT_EQ(wrapperResponse("echo a echo a", "echo a"), "echo a echo a");
  // The reply is made in the output's own buffer: the flag takes the place of what is cut.
  struct Case {
    std::string out;
    bool ok;
    std::string reply;
  } cases[] = {{"return\r\n<sim>echo a\r\na", true, "1\r\necho a\r\na"},
               {"echo a\r\n", false, "0\r\necho a\r\n"},
               {"no such text", true, "1\r\nno such text"},
               {"", false, "0\r\n"}};
  for (auto& k : cases) {
    std::string out = k.out;
    // Room for the three bytes of flag and line end: "echo a\r\n" grows from 8 to 11 bytes.
    // Without the reserve, growth could move the buffer and the address check below would fail. In
    // the first case 13 bytes before the echo give way to those three.
    out.reserve(64);
    const char* buf = out.data();
    flagAndCut(out, k.ok, "echo a");
    EXPECT_EQ(out, k.reply) << k.out;
    EXPECT_EQ(out.data(), buf) << k.out;
  }
}

// A list passes a failure when one of its texts occurs in the output or is exactly "*". A list
// that cannot be read as an array of texts passes nothing.
TEST(WcliOutput, ExceptionListRule) {
  struct Case {
    const char* list;
    const char* out;
    bool tolerated;
  };
  // In the eighth case "boom" would match by itself, but the number beside it makes the whole list
  // invalid. "**" is no wildcard, just a text that the output does not contain.
  const Case cases[] = {
      {R"(["*"])", "anything", true},
      {R"(["boom"])", "fail\r\nboom\r\n", true},
      {R"(["nomatch","boom"])", "boom", true},
      {R"(["nomatch"])", "boom", false},
      {"[]", "boom", false},
      {"", "boom", false},              // a group without a list
      {"not json", "boom", false},
      {R"(["boom",1])", "boom", false},  // not a list of texts
      {R"({"a":"boom"})", "boom", false},
      {R"(["**"])", "boom", false},
  };
  for (const auto& c : cases) EXPECT_EQ(includeExceptionErr(c.list, c.out), c.tolerated) << c.list << " " << c.out;
}

TEST(WcliOutput, StatusOfErrors) {
  // The table holds pointers because the error functions return references to lasting objects.
  // Only the first, the full pool, maps to 570.
  const std::pair<const Error*, int> cases[] = {
      {&fex::ErrOverMaxConn(), 570},       {&fex::ErrGetConnTimeout(), 572},       {&fex::ErrNewConn(), 572},
      {&fex::ErrRecvConnectedTimeout(), 572}, {&fex::ErrRecvConnectedUnexpected(), 572}, {&fex::ErrCliNotEnable(), 572},
      {&fex::ErrInvalidCtx(), 572},        {&fex::ErrSend(), 572},                 {&fex::ErrRecvTimeout(), 572},
      {&fex::ErrConnClosed(), 572},        {&fex::ErrPoolNotInitialized(), 572},
  };
  for (const auto& [err, status] : cases) EXPECT_EQ(errorStatus(*err), status) << err->Text();
  // An error without a channel code gets 572 as well, and so does a channel error whose text was
  // filled in with FormatErrno.
  EXPECT_EQ(errorStatus(Error("failure to parse response")), 572);
  EXPECT_EQ(errorStatus(fex::FormatErrno(fex::ErrSend(), "3")), 572);
}

TEST(WcliRequest, PlaceholdersFromTheLoginData) {
  SessionTransaction st;
  common::tolvutils::SaveLoginExtendData(st.get(), "uid", "alice");
  // Two rules are live; "num" and "text" have values other than the text "session" and must leave
  // their commands alone.
  ReplaceCmdMap rules{{"local-user", boost::json::value("session")},
                      {"other", boost::json::value("session")},
                      {"num", boost::json::value(1)},
                      {"text", boost::json::value("static")}};
  // Two equal placeholders on one line stay unreplaced, whereas the same two on separate lines
  // both become "alice". An unknown name leaves the command as it was.
  const std::pair<std::string, std::string> cases[] = {
      {"local-user <placeholder>uid</placeholder> level 3", "local-user alice level 3"},
      {"local-user <placeholder>uid</placeholder> x <placeholder>uid</placeholder>", "local-user <placeholder>uid</placeholder> x <placeholder>uid</placeholder>"},
      {"local-user <placeholder>nobody</placeholder>", "local-user <placeholder>nobody</placeholder>"},
      {"echo <placeholder>uid</placeholder>", "echo <placeholder>uid</placeholder>"},          // no rule
      {"num <placeholder>uid</placeholder>", "num <placeholder>uid</placeholder>"},            // not a text
      {"text <placeholder>uid</placeholder>", "text <placeholder>uid</placeholder>"},          // not "session"
      {"local-user a\n<placeholder>uid</placeholder>", "local-user a\nalice"},                  // another line
      {"local-user <placeholder>uid</placeholder>\n<placeholder>uid</placeholder>", "local-user alice\nalice"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(replacePlaceholder(st.get(), rules, in), out) << in;
}

// The session has no "vsysID", which makes the order of steps visible: a request without commands
// succeeds with the bare reply "1" before that value is needed, and one with commands fails on it.
TEST(WcliRequest, NothingToSendAndSessionsWithoutVirtualSystem) {
  SessionTransaction st;
  std::string reply;
  ASSERT_FALSE(wcliSubmitCmdRequest(Req("public", {}), st.get(), reply));
  EXPECT_EQ(reply, "1");
  // The session's "vsysID" is read before any channel is taken.
  Error err = wcliSubmitCmdRequest(Req("public", {Cmd("a")}), st.get(), reply);
  EXPECT_EQ(err.Text(), "nil value to key");
  // A tolerated-error list selects grouped sending, which reports the same missing value with a
  // text of its own.
  err = wcliSubmitCmdRequest(Req("public", {Cmd("a", "", "", R"(["*"])")}), st.get(), reply);
  EXPECT_EQ(err.Text(), "[webcli]failure to get vsysId");
  EXPECT_EQ(errorStatus(err), 572);
}

TEST(WcliService, ConfigurationRecordAndRefusedStarts) {
  WCLIServiceConfig c;
  // The rule values are a text, a nested array and a number, to show that the record keeps JSON of
  // any kind; values other than "session" only lose their effect when a command is replaced.
  boost::json::object file = boost::json::parse(R"({"WCliServePath": ["/webcli.cgi", "/cli/*"], "CliServerAddr": "unused",
      "ReplaceCmdMap": {"local-user": "session", "x": [1, {"y": null}], "n": 2.5}, "MaxConcurrency": 3})").as_object();
  ASSERT_FALSE(c.AssignJson(file));
  EXPECT_EQ(c.WCliServePath, (std::vector<std::string>{"/webcli.cgi", "/cli/*"}));
  EXPECT_EQ(c.CliServerAddr, "unused");
  EXPECT_EQ(c.ReplaceCmdMap.size(), 3u);
  EXPECT_EQ(c.ReplaceCmdMap["x"], boost::json::parse(R"([1, {"y": null}])"));
  EXPECT_EQ(c.MaxConcurrency, 3);
  // Refusals come before the application is touched.
  ziv::Application app;
  WCLIService s;
  EXPECT_EQ(s.Start(nullptr, app).Text(), "[webcli]config is nil");
  // A record of another type makes the dynamic_cast in Start give null, which is reported as a
  // format error.
  struct Other : ziv::core::config::ConfigRecord {} other;
  EXPECT_EQ(s.Start(&other, app).Text(), "[webcli]config format error");
  // The type is right this time, so the refusal comes from the negative number alone.
  c.MaxConcurrency = -1;
  EXPECT_EQ(s.Start(&c, app).Text(), "[webcli]config format error");
}

}  // namespace
}  // namespace service::wcli
