/*
 * Tests the relay's table setup, its input and access checks, and the refusals of Process that
 * come before a request is sent. The fixture runs Init with the same small configuration before
 * each test, so the shared tables start out equal. Most cases are tables of inputs with the
 * expected verdict, and the captured log confirms which branch was taken where the result alone
 * does not show it.
 */
#include "service/wrpc/netconf/netconf.h"

#include <gtest/gtest.h>

#include "common/fex/fex.h"
#include "common/rpc/testing.h"
#include "ziv/core/sessions/session.h"

namespace service::wrpc::netconf {
namespace {

namespace rpct = common::rpc::testing;
using Value = ziv::core::sessions::Value;

NFConfig Conf() {
  NFConfig c;
  c.YangWhiteList = {"urn:public:yang:system", R"(<interfaces\b)"};
  c.XPathList = {R"(<vsys-name>([^<]*)</vsys-name>)", R"(vsys\[name='([^']*)'\])", R"(<vrf>(x)?([^<]*)</vrf>)"};
  c.XPathVsysIndexes = {"1", "1", "3"};  // the third names a group it lacks: never used
  return c;
}

// SetUp calls Init again for every test in the same process, so the fixture itself depends on a
// repeated Init succeeding.
class Netconf : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Init(Conf())); }
  // Initialized when the fixture is constructed, which is before SetUp, so the messages of Init
  // are captured too.
  rpct::CaptureLog& log = rpct::InstallLog();
};

TEST_F(Netconf, InitRefusesBadTables) {
  NFConfig bad = Conf();
  // An unclosed group does not compile. There are now four expressions for three indexes, but
  // compiling comes first, so the log shows the compile error.
  bad.XPathList.push_back("(");
  EXPECT_TRUE(Init(bad));
  EXPECT_TRUE(log.Has("Error regexp yang/xpath compile error"));
  bad = Conf();
  bad.XPathVsysIndexes = {"1", "x", "1"};  // a word is skipped: three expressions, two numbers
  EXPECT_EQ(Init(bad).Text(), "xpath index err");
  EXPECT_TRUE(log.Has("Error xpath index err, xpath len=3, index len=2"));
  // The counts agree here, so the negative number alone causes the error.
  bad.XPathVsysIndexes = {"1", "-1", "1"};
  EXPECT_EQ(Init(bad).Text(), "xpath index err");
  // The pool exists from the first Init: a second one goes on.
  EXPECT_FALSE(Init(Conf()));
  EXPECT_NE(common::fex::GetPool(common::fex::NetConf), nullptr);
}

TEST_F(Netconf, OperationIsTheOnlyChildOfTheOnlyRoot) {
  const std::pair<std::string, bool> cases[] = {
      {"<rpc><get/></rpc>", true},
      {"<nc:rpc xmlns:nc='x'><nc:get-config><source/></nc:get-config></nc:rpc>", true},
      {"<?xml version='1.0'?><!-- c --><rpc message-id='1'>\n <action><a><b/></a></action>\n</rpc>", true},
      {"<rpc><get/></rpc>]]>]]>", true},  // the end marker is not part of the document
      {"<rpc><edit-config/></rpc>", false},
      {"<rpc><get/><edit-config/></rpc>", false},
      {"<rpc><get/></rpc><rpc><edit-config/></rpc>", false},
      {"<rpc></rpc>", false},
      {"<get/>", false},
      {"<rpc><get-configuration/></rpc>", false},
      {"<rpc><!-- <get/> --><edit-config/></rpc>", false},
  };
  for (const auto& [xml, ok] : cases) {
    Error err = checkOperaPermission(xml);
    EXPECT_EQ(!err, ok) << xml << " " << err.Text();
  }
  EXPECT_EQ(checkOperaPermission("<rpc><edit-config/></rpc>").Text(), "operation without permission");
  // The unclosed get makes the XML malformed, so the parser's own error comes back and not the
  // denial above.
  EXPECT_EQ(checkOperaPermission("<rpc><get></rpc>").Text(), "parsing netconf xml failed");
}

TEST_F(Netconf, VirtualSystemNamesAndTheWhiteList) {
  // The name contains an ampersand, so a request can only match it after its &amp; has been
  // replaced.
  const vsysInfo red{5, "r&d"};
  struct Case {
    std::string xml;
    std::vector<std::string> names;
    std::string err;
  } cases[] = {
      {"<rpc><get><filter><vsys-name>r&amp;d</vsys-name></filter></get></rpc>", {"r&d"}, ""},
      {"<rpc><get><filter><vsys-name>&lt;&#40;x&#41;&gt;&#47;&quot;&#39;</vsys-name></filter></get></rpc>",
       {"<(x)>/\"'"}, "vsys name verification failed"},
      // Every match counts: the own name first and another one later is refused.
      {"<rpc><get><filter><vsys-name>r&amp;d</vsys-name><vsys-name>blue</vsys-name></filter></get></rpc>",
       {"r&d", "blue"}, "vsys name verification failed"},
      {"<rpc><get><filter><!-- <vsys-name>r&amp;d</vsys-name> --><vsys-name>blue</vsys-name></filter></get></rpc>",
       {"r&d", "blue"}, "vsys name verification failed"},
      {"<rpc><get><filter>/a/vsys[name='r&amp;d']/b</filter></get></rpc>", {"r&d"}, ""},
      // No name: the white list decides, on the lower-cased request.
      {"<rpc><get><filter xmlns='URN:PUBLIC:YANG:SYSTEM'/></get></rpc>", {}, ""},
      {"<rpc><get><filter><Interfaces/></filter></get></rpc>", {}, ""},
      {"<rpc><get><filter><routes/></filter></get></rpc>", {}, "check yang whitelist fail"},
      {"<rpc><get><filter><vrf>x1</vrf></filter></get></rpc>", {}, "check yang whitelist fail"},
      {"<rpc><edit-config><vsys-name>r&amp;d</vsys-name></edit-config></rpc>", {"r&d"}, "operation without permission"},
  };
  // The names and the verdict are tested apart: the edit-config case finds the right name and is
  // still refused, because the operation is checked before the names.
  for (const auto& c : cases) {
    EXPECT_EQ(getVsysNames(c.xml), c.names) << c.xml;
    EXPECT_EQ(checkNfSchema(red, c.xml).Text(), c.err) << c.xml;
    EXPECT_FALSE(checkNfSchema({0, "public"}, c.xml)) << c.xml;  // the root system is not checked
  }
  // The vrf expression has two groups, which with the whole match makes the logged length 3, while
  // group 3 would need 4. The vrf case therefore finds no name and falls through to the white
  // list.
  EXPECT_TRUE(log.Has("Debug unexpected xpath len=3, index=3"));
}

TEST_F(Netconf, InputAndListChecks) {
  std::vector<NFInputModel> list;
  ASSERT_FALSE(buildInputModels(R"(  {"funcName":"a","xmlRequest":"<x/>"} )", list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Xml, "<x/>");
  // The unknown member x is ignored, whatever its type.
  ASSERT_FALSE(buildInputModels(R"([{"funcName":"a","xmlRequest":"1"},{"funcName":"b","xmlRequest":"2","x":[]}])", list));
  EXPECT_EQ(list.size(), 2u);
  ASSERT_FALSE(buildInputModels("[]", list));
  EXPECT_TRUE(list.empty());
  // Covers empty and broken text, valid JSON of the wrong kind, a list element that is no object,
  // a funcName that is no string, and a second value after the first.
  for (const char* bad : {"", "x", "\"text\"", "5", "null", "[1]", R"({"funcName":1})", R"([{"funcName":"a"},)", "{} {}"})
    EXPECT_TRUE(buildInputModels(bad, list)) << bad;

  rpct::SessionTransaction t;
  auto req = [](std::string f, std::string x) { return NFInputModel{std::move(f), std::move(x)}; };
  // An empty list passes, and 64 and 65 requests sit on both sides of the limit. The string with
  // the NUL byte is built with its length, 5 + 6 + 1 + 6 = 18, because a plain C string would end
  // at that byte.
  const std::pair<std::vector<NFInputModel>, bool> cases[] = {
      {{}, true},
      {{req("a", "<rpc><get/></rpc>]]>]]>")}, true},
      {{req("a", "<rpc><get/></rpc>")}, true},
      {{req("", "<x/>")}, false},
      {{req("a", "")}, false},
      {{req("a", "<rpc><get/></rpc>]]>]]><rpc><edit-config/></rpc>")}, false},
      {{req("a", "<rpc><get/></rpc>]]>]]>]]>]]>")}, false},
      {{req("a", std::string("<rpc><get/>\0</rpc>", 18))}, false},
      {std::vector<NFInputModel>(64, req("a", "<x/>")), true},
      {std::vector<NFInputModel>(65, req("a", "<x/>")), false},
  };
  for (const auto& [l, ok] : cases) {
    Error err = check(t.get(), l);
    EXPECT_EQ(!err, ok) << l.size() << " " << (l.empty() ? "" : l[0].Xml);
    if (err) {
      EXPECT_EQ(err.Text(), "invalid params");
    }
  }
}

TEST_F(Netconf, ProcessRefusesBeforeSending) {
  rpct::SessionTransaction t;
  const std::string one = R"({"funcName":"a","xmlRequest":"<rpc><get/></rpc>"})";
  // The session is filled one value at a time, and each error names the next value that
  // getVsysInfo misses, which fixes the order of its lookups.
  EXPECT_EQ(Process(t.get(), one).Text(), "session is not logged in");
  t.session->Set("loginStatus", Value::Int(1));
  EXPECT_EQ(Process(t.get(), one).Text(), "get vsysID from session failed");
  t.session->Set("vsysID", Value::Uint32(3));
  EXPECT_EQ(Process(t.get(), one).Text(), "get vsysName from session failed");
  t.session->Set("vsysName", Value::Text("red"));
  // The session is complete now and its ID is not 0, so the request gets as far as the operation
  // check.
  EXPECT_EQ(Process(t.get(), R"({"funcName":"a","xmlRequest":"<rpc><edit-config/></rpc>"})").Text(),
            "operation without permission");
  EXPECT_TRUE(log.Has("Error [netconf]check schema mount err=operation without permission"));
  // Starts as true to show that Process resets it even when there is nothing to send.
  bool wrote = true;
  EXPECT_FALSE(Process(t.get(), "[]", &wrote));
  EXPECT_FALSE(wrote);
  EXPECT_EQ(replaceEntities("&lt;&#40;x&#41;&gt;&nbsp;&#47;&quot;&#39;"), "<(x)> /\"'");
  EXPECT_EQ(replaceEntities("&amp;lt;"), "&lt;");  // each replacement once, in their order
}

}  // namespace
}  // namespace service::wrpc::netconf
