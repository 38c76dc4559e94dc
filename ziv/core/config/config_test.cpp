/*
 * Checks configuration loading from JSON text to committed values. Fixture registers a record with
 * fields, one without and a null one, then applies texts through the same path as a real file.
 * Since assignment reports its outcome only in the log, the tests read it from Capture, a sink
 * shared by the whole program, and clear it before the step they check. The later tests cover file
 * errors, the typed reads of Configer and the copying of described records.
 */
#include "ziv/core/config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "ziv/core/config/configer.h"
#include "ziv/core/logs/logs.h"

using namespace ziv::core::config;
namespace logs = ziv::core::logs;

namespace {

// Collects the lines written while a test runs. Other threads write too (the run manager's thread,
// started when the program loads, writes its start line at any moment), so every use of the lines
// takes the lock.
class Capture : public logs::LogInterface {
 public:
  // The single place where lines are added; the four log levels all land here, so a test can't
  // tell a warning from an error except by its text.
  void Add(const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(l);
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu);
    lines.clear();
  }
  void Debug(const std::string& l) override { Add(l); }
  void Error(const std::string& l) override { Add(l); }
  void Info(const std::string& l) override { Add(l); }
  void Warn(const std::string& l) override { Add(l); }
  // Matches any part of a line, so expected texts may leave out a prefix or an ending.
  bool Has(std::string_view s) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};
Capture& Cap() {
  // Installed as the sink on the first call and never deleted, since other threads may still log
  // while the program ends.
  static Capture* c = [] {
    auto* c = new Capture;
    logs::SetSink(c);
    return c;
  }();
  return *c;
}

// Holds one field for each kind of value the assignment rules treat differently. Limit, Name, List
// and Ratio start with non-zero or non-empty defaults, so a record that was wrongly overwritten
// can be told from an untouched one.
struct SvcConfig : DescribedRecord<SvcConfig> {
  int64_t Limit = 5;
  int8_t Small = 0;
  uint8_t Byte = 0;
  uint64_t Big = 0;
  bool On = false;
  std::string Name = "n";
  std::vector<std::string> List{"a"};
  std::vector<int> Types;
  double Ratio = 0.5;
  std::map<std::string, boost::json::value> Any;
  std::map<std::string, int> Ints;
  std::shared_ptr<MonitorConfig> Mon;
};
BOOST_DESCRIBE_STRUCT(SvcConfig, (), (Limit, Small, Byte, Big, On, Name, List, Types, Ratio, Any, Ints, Mon))

struct Fixture : testing::Test {
  // Holds raw pointers to the two records below, which live exactly as long as the fixture.
  Configuration conf;
  SvcConfig svc;
  ConfigRecord plain;  // a service without fields
  void SetUp() override {
    // Makes sure the sink is in place before the first line is logged.
    Cap();
    conf.RegServiceConfig("Svc", &svc);
    conf.RegServiceConfig("Plain", &plain);
    // Registered without a record, so a section under this name is skipped with a warning.
    conf.RegServiceConfig("NoRec", nullptr);
  }
  void Apply(const std::string& text) {
    std::shared_ptr<Configer> cfg;
    // Parsing must succeed here; a failed assertion leaves only Apply, not the calling test.
    ASSERT_FALSE(NewConfigFromText(text, cfg)) << text;
    conf.AssignConfigFrom(*cfg);
  }
  static std::string File(const std::string& web, const std::string& svc = "{}", const std::string& active = "[]") {
    // The arguments are raw JSON pieces: File("{}") gives
    // {"WebConf":{},"ServiceConf":{},"Active":[]}, the smallest file that is accepted.
    return R"({"WebConf":)" + web + R"(,"ServiceConf":)" + svc + R"(,"Active":)" + active + "}";
  }
};

// Field-by-field outcomes of the rules, through a service record.
TEST_F(Fixture, AssignmentRulesTable) {
  // Narrow integers are first clamped to 64 bits and then cut to their own width. Small 300
  // becomes 300 - 256 = 44 and -129 becomes -129 + 256 = 127. Byte 257.7 is cut to 257 and then to
  // 1, while -5 is already 0 after the unsigned conversion. A null value leaves the field at its
  // default, as Limit shows by staying 5.
  struct Case {
    std::string section;  // the object under "Svc"
    std::string err;      // expected error text in the log ("" = accepted)
    // Left null in refused cases; it is called only when err is empty.
    std::function<void(const SvcConfig&)> check;
  } cases[] = {
      {R"({"On":"ON"})", "", [](auto& s) { EXPECT_TRUE(s.On); }},
      {R"({"On":"yEs"})", "", [](auto& s) { EXPECT_TRUE(s.On); }},
      {R"({"On":"y"})", "", [](auto& s) { EXPECT_TRUE(s.On); }},
      {R"({"On":true})", "", [](auto& s) { EXPECT_TRUE(s.On); }},
      {R"({"On":"Off"})", "", [](auto& s) { EXPECT_FALSE(s.On); }},
      {R"({"On":1})", "wrong config item value : On", nullptr},
      {R"({"On":"1"})", "wrong config item value : On", nullptr},
      {R"({"On":"0"})", "wrong config item value : On", nullptr},
      {R"({"On":"yess"})", "wrong config item value : On", nullptr},
      {R"({"Limit":443.9})", "", [](auto& s) { EXPECT_EQ(s.Limit, 443); }},
      {R"({"Limit":-7.9})", "", [](auto& s) { EXPECT_EQ(s.Limit, -7); }},
      {R"({"Limit":1e300})", "", [](auto& s) { EXPECT_EQ(s.Limit, INT64_MAX); }},
      {R"({"Limit":-1e300})", "", [](auto& s) { EXPECT_EQ(s.Limit, INT64_MIN); }},
      {R"({"Limit":"5"})", "wrong config item value : Limit", nullptr},
      {R"({"Limit":null})", "", [](auto& s) { EXPECT_EQ(s.Limit, 5); }},
      {R"({"Small":300})", "", [](auto& s) { EXPECT_EQ(s.Small, 44); }},
      {R"({"Small":-129})", "", [](auto& s) { EXPECT_EQ(s.Small, 127); }},
      {R"({"Byte":-5})", "", [](auto& s) { EXPECT_EQ(s.Byte, 0); }},
      {R"({"Byte":257.7})", "", [](auto& s) { EXPECT_EQ(s.Byte, 1); }},
      {R"({"Big":1e30})", "", [](auto& s) { EXPECT_EQ(s.Big, UINT64_MAX); }},
      {R"({"Big":18446744073709551615})", "", [](auto& s) { EXPECT_EQ(s.Big, UINT64_MAX); }},
      {R"({"Name":"x"})", "", [](auto& s) { EXPECT_EQ(s.Name, "x"); }},
      {R"({"Name":3})", "wrong config item value : Name", nullptr},
      {R"({"List":[]})", "", [](auto& s) { EXPECT_TRUE(s.List.empty()); }},
      {R"({"List":["p","q"]})", "", [](auto& s) { EXPECT_EQ(s.List, (std::vector<std::string>{"p", "q"})); }},
      {R"({"List":["p",1]})", "wrong config item value : List", nullptr},
      {R"({"List":{}})", "wrong config item value : List", nullptr},
      {R"({"Types":[1]})", "non-support config object field : Types type is 5", nullptr},
      {R"({"Ratio":1})", "non-support config object field : Ratio", nullptr},
      {R"({"Any":{"k":[1,{"z":null}]}})", "", [](auto& s) { EXPECT_EQ(boost::json::serialize(s.Any.at("k")), R"([1,{"z":null}])"); }},
      {R"({"Any":[1]})", "non-existent config item : Any", nullptr},
      {R"({"Ints":{"a":1}})", "non-support config object field : Ints, the field is not a map from text to any value", nullptr},
      {R"({"Mon":{"MemGCThreshold":7}})", "", [](auto& s) { ASSERT_TRUE(s.Mon); EXPECT_EQ(s.Mon->MemGCThreshold, 7); }},
      {R"({"Mon":{"Nope":7}})", "non-support config item : Nope", nullptr},
      {R"({"Mon":3})", "non-existent config item : Mon", nullptr},
      {R"({"limit":1})", "non-support config item : limit", nullptr},
  };
  for (auto& c : cases) {
    SvcConfig fresh;
    // Resets the registered object in place, because conf keeps the address of svc.
    svc = fresh;
    Cap().Clear();
    Apply(File("{}", R"({"Svc":)" + c.section + "}"));
    if (c.err.empty()) {
      // The other two services have no section here and log a warning, but those lines do not
      // contain "config error".
      EXPECT_FALSE(Cap().Has("config error")) << c.section;
      EXPECT_TRUE(Cap().Has("[Assign Configuration] Success assign Svc")) << c.section;
      c.check(svc);
    } else {
      EXPECT_TRUE(Cap().Has("[Assign Configuration] Assign service(Svc) config error:" + c.err)) << c.section;
      // Refused: the record keeps every default.
      EXPECT_EQ(svc.Limit, 5) << c.section;
      EXPECT_FALSE(svc.On) << c.section;
      EXPECT_EQ(svc.Name, "n") << c.section;
      EXPECT_FALSE(svc.Mon) << c.section;
    }
  }
}

TEST_F(Fixture, WebSectionValuesAndUnknownKeys) {
  // Port loses its fraction, 443.9 to 443, and TLSVersion is 16 bits wide, so 65537 - 65536 leaves
  // 1.
  Apply(File(R"({"ListenConf":{"IdleTimeout":60,"EnableTLS":"on","HTTPConf":{"Port":443.9,"TLSVersion":65537}}})"));
  // An untouched record to compare with: fields the file leaves out must still equal its defaults.
  WebConfig def;
  EXPECT_EQ(conf.WebConf.ListenConf.IdleTimeout, 60);
  EXPECT_TRUE(conf.WebConf.ListenConf.EnableTLS);
  EXPECT_EQ(conf.WebConf.ListenConf.HTTPConf.Port, 443);
  EXPECT_EQ(conf.WebConf.ListenConf.HTTPConf.TLSVersion, 1);
  EXPECT_EQ(conf.WebConf.ListenConf.ReadHeaderTimeOut, def.ListenConf.ReadHeaderTimeOut);
  EXPECT_EQ(conf.WebConf.SessionConf.UpdateExcludeURLs, def.SessionConf.UpdateExcludeURLs);
  EXPECT_EQ(conf.WebConf.ListenConf.HTTPConf.Addr, "/tmp/web_server.sock");

  struct Case {
    std::string web, line;
  } refused[] = {
      {R"({"ListenConf":{"EnableTLS":1}})", "[Assign Configuration] assign web server config error:wrong config item value : EnableTLS"},
      {R"({"enableSession":true})", "[Assign Configuration] assign web server config error:non-support config item : enableSession"},
      {R"({"ListenConf":[]})", "[Assign Configuration] assign web server config error:non-existent config item : ListenConf"},
      {R"({"ListenConf":{"HTTPConf":{"TLSPersistence":{}}}})", "non-support config item : TLSPersistence"},
  };
  for (auto& c : refused) {
    // A new object for each case, so a value committed by one case could not hide in the next.
    Configuration fresh;
    Cap().Clear();
    std::shared_ptr<Configer> cfg;
    ASSERT_FALSE(NewConfigFromText(File(c.web), cfg));
    fresh.AssignConfigFrom(*cfg);
    EXPECT_TRUE(Cap().Has(c.line)) << c.web;
    EXPECT_EQ(fresh.WebConf.ListenConf.IdleTimeout, 30);
    EXPECT_FALSE(fresh.WebConf.ListenConf.EnableTLS);
  }
  // The lines are cleared in each round, so this looks only at the last case, whose key is a real
  // member of HTTPConfig but is not described.
  EXPECT_TRUE(Cap().Has("ConfigBlock has item not matches the configuration structure."));
}

// A refusal anywhere undoes everything: web section, records assigned before, Active; the services
// keep the very records they registered.
TEST_F(Fixture, RefusalKeepsDefaultsAndOneRecordPerService) {
  conf.Active = {"Keep"};
  SvcConfig* before = &svc;
  Cap().Clear();
  // Services are visited in name order: NoRec, Plain, Svc. The copy of the web section already
  // holds 7 when Plain refuses X, and that copy is dropped.
  Apply(R"({"WebConf":{"PostMaxMemory":7},"ServiceConf":{"Svc":{"Limit":9},"Plain":{"X":1}},"Active":["A"]})");
  EXPECT_TRUE(Cap().Has("[Assign Configuration] Assign service(Plain) config error:non-support config item : X"));
  EXPECT_EQ(conf.WebConf.PostMaxMemory, 1048576);
  EXPECT_EQ(svc.Limit, 5);
  EXPECT_EQ(conf.Active, std::vector<std::string>{"Keep"});
  EXPECT_EQ(conf.GetServiceConfig("Svc"), before);

  // Without "Active" the whole file is refused, after the sections were assigned.
  Cap().Clear();
  // Plain has no section now and is merely skipped, so the copy of Svc does reach 9 before the
  // missing list stops the commit.
  Apply(R"({"WebConf":{"PostMaxMemory":7},"ServiceConf":{"Svc":{"Limit":9}}})");
  EXPECT_TRUE(Cap().Has("Assign Active config error:non-existent config item : Active"));
  EXPECT_EQ(conf.WebConf.PostMaxMemory, 1048576);
  EXPECT_EQ(svc.Limit, 5);

  // Each text breaks one part: WebConf missing, WebConf not an object, ServiceConf missing, Active
  // not an array, and an Active element that is not text.
  for (auto text : {R"({"ServiceConf":{},"Active":[]})", R"({"WebConf":[],"ServiceConf":{},"Active":[]})",
                    R"({"WebConf":{},"Active":["A"]})", R"({"WebConf":{},"ServiceConf":{},"Active":"A"})",
                    R"({"WebConf":{},"ServiceConf":{},"Active":["A",2]})"}) {
    Apply(text);
    EXPECT_EQ(conf.Active, std::vector<std::string>{"Keep"}) << text;
  }
  // Comes from the third text, the only one that passes the web section and then lacks
  // ServiceConf; the loop does not clear the lines.
  EXPECT_TRUE(Cap().Has("[Assign Configuration] ServiceConf Assign Failure"));

  // Accepted: committed into the same objects.
  Cap().Clear();
  // Accepted although NoRec has no record, Other is not registered and Extra is an unknown
  // top-level member; none of these refuses a file.
  Apply(R"({"WebConf":{"PostMaxMemory":7},"ServiceConf":{"Svc":{"Limit":9},"NoRec":{},"Other":{"x":1}},"Active":["A"],"Extra":1})");
  EXPECT_EQ(conf.WebConf.PostMaxMemory, 7);
  EXPECT_EQ(svc.Limit, 9);
  // The commit writes into the registered record, so pointers handed out earlier see the new
  // values.
  EXPECT_EQ(conf.GetServiceConfig("Svc"), before);
  EXPECT_EQ(conf.Active, std::vector<std::string>{"A"});
  EXPECT_TRUE(Cap().Has("[Assign Configuration] NoRec config from Configuration is nil"));
  EXPECT_TRUE(Cap().Has("[Assign Configuration] Plain non-existent config item"));
  // Unregistered sections are not looked at, so not even a warning names them.
  EXPECT_FALSE(Cap().Has("Other"));
}

TEST_F(Fixture, FileErrorsChangeNothing) {
  // Must be a writable array, because mkstemp replaces the X characters with the name it picked.
  char path[] = "/tmp/cfgtestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = R"({"WebConf":{"PostMaxMemory":9},"ServiceConf":{},"Active":["ModService"]})";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  conf.AssignConfigFile(path);
  EXPECT_EQ(conf.WebConf.PostMaxMemory, 9);
  EXPECT_EQ(conf.Active, std::vector<std::string>{"ModService"});
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // file is read again. It is valid JSON but not an object.
  std::ofstream(path) << "[1,2]";
  Cap().Clear();
  conf.AssignConfigFile(path);
  EXPECT_TRUE(Cap().Has(std::string("[Assign Configuration] New Config from ") + path + " error:"));
  // Cut off in the middle, so this one fails in the parser.
  std::ofstream(path) << "{\"WebConf\":";
  conf.AssignConfigFile(path);
  unlink(path);
  Cap().Clear();
  conf.AssignConfigFile(path);
  // The system's text for a missing file, passed on from the failed open.
  EXPECT_TRUE(Cap().Has("No such file or directory"));
  // Still the value from the first, valid load, after three failed ones.
  EXPECT_EQ(conf.WebConf.PostMaxMemory, 9);
}

TEST(Configer, TypedReadsAndBlocks) {
  std::shared_ptr<Configer> c;
  // An Error counts as true when something failed, so EXPECT_FALSE on a read means that it
  // succeeded.
  ASSERT_FALSE(NewConfigFromText(R"({"b":"No","i":-3.7,"u":-3,"s":"x","l":["a"],"n":null,"o":{"p":{"q":1}},"e":""})", c));
  bool b = true;
  EXPECT_FALSE(c->Bool("b", b));
  EXPECT_FALSE(b);
  int64_t i = 0;
  EXPECT_FALSE(c->Int64("i", i));
  // Cut towards zero, not rounded down to -4.
  EXPECT_EQ(i, -3);
  uint64_t u = 9;
  EXPECT_FALSE(c->Uint64("u", u));
  EXPECT_EQ(u, 0u);
  // A null member reads as missing, not as a wrong value.
  EXPECT_EQ(c->Bool("n", b).Text(), "non-existent config item : n");
  EXPECT_EQ(c->Bool("", b).Text(), "non-existent config item : ");
  EXPECT_EQ(c->Int64("s", i).Text(), "wrong config item value : s");
  EXPECT_FALSE(c->Contains("n"));
  EXPECT_FALSE(c->Contains(""));
  EXPECT_TRUE(c->Contains("e"));
  EXPECT_EQ(c->DefaultString("zz", "d"), "d");
  EXPECT_EQ(c->DefaultStrings("l", {}), std::vector<std::string>{"a"});
  // The fallback also covers a member of the wrong type, not just a missing one.
  EXPECT_EQ(c->DefaultInt64("s", 4), 4);
  std::shared_ptr<Configer> blk;
  // White space around the whole path is trimmed before it is split.
  EXPECT_FALSE(c->ConfigBlock("  o::p ", blk));
  EXPECT_EQ(blk->DefaultInt64("q", 0), 1);
  // The four refused paths: empty, an unknown last step, a member that is not an object, and a
  // trailing separator that leaves an empty step.
  EXPECT_TRUE(c->ConfigBlock("", blk));
  EXPECT_TRUE(c->ConfigBlock("o::x", blk));
  EXPECT_TRUE(c->ConfigBlock("s", blk));
  EXPECT_TRUE(c->ConfigBlock("o::", blk));
  // All eight members count, including n, although Contains reports it as absent.
  EXPECT_EQ(c->GetSections().size(), 8u);
}

TEST(Configer, DeepCopyCarriesDescribedFields) {
  WebConfig src;
  // Sits two records deep in a vector, so the copy has to follow nested records; dst starts with
  // an empty list and a CookieSameSite of 3.
  src.ListenConf.HTTPConf.ClientCaFile = {"ca1"};
  src.SessionConf.CookieSameSite = 2;
  WebConfig dst;
  DeepCopy(dst, src);
  EXPECT_EQ(dst.ListenConf.HTTPConf.ClientCaFile, src.ListenConf.HTTPConf.ClientCaFile);
  EXPECT_EQ(dst.SessionConf.CookieSameSite, 2);
}

}  // namespace
