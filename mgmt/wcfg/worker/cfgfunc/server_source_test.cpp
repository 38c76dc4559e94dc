/*
 * Runs add and delete sequences against the process-wide lists and compares the error texts, the
 * remaining entries and the log levels. The fixture empties the lists and the captured log before
 * each test, so each sequence starts from nothing. Inside a test the steps depend on each other,
 * as both limits and duplicates follow from what was added before.
 */
#include "mgmt/wcfg/worker/cfgfunc/server_source.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ziv/core/logs/capture.h"

using namespace mgmt::wcfg::worker::cfgfunc;
using ziv::core::logs::testing::Capture;

namespace {

class ServerSourceTest : public ::testing::Test {
 protected:
  // The variable supplies the interface names and indexes for the look-up. Two spellings share
  // index 5, which lets the tests show that the index decides and not the name.
  void SetUp() override {
    ::setenv("IF_INTF_INDEX_MAP", "GE0/0/1=5,ge0/0/1=5,GE0/0/2=6,GE0/0/3=7,GE0/0/4=8", 1);
    ResetServerSourcesForTest();
    Capture().Clear();
  }
  // Renders each entry as address/instance/id, so one comparison covers content and order.
  static std::vector<std::string> Addresses() {
    std::vector<std::string> r;
    for (const auto& a : ReadServerSources().Addresses) r.push_back(a.AddressText() + "/" + a.VsysName + "/" + std::to_string(a.VsysId));
    return r;
  }
  static std::vector<std::string> Interfaces() {
    std::vector<std::string> r;
    for (const auto& i : ReadServerSources().Interfaces) r.push_back(i.Name + "=" + std::to_string(i.Index));
    return r;
  }
};

// An empty Error means success and is shown as "ok", which lets the tables hold plain texts.
std::string Text(const common::rt::Error& e) { return e ? e.Text() : "ok"; }

}  // namespace

TEST_F(ServerSourceTest, AddressesEqualByIdAndBytes) {
  struct Step {
    bool add;
    const char* address;
    const char* instance;
    uint32_t id;
    const char* want;
  } steps[] = {
      {true, "10.0.0.1", "public", 0, "ok"},
      {true, "10.0.0.1", "vpn1", 1, "ok"},                          // another VPN id: another entry
      {true, "::ffff:10.0.0.1", "x", 0, "address item already exists"},  // the same 16 bytes
      {true, "300.1.1.1", "", 0, "Illegal IP address"},
      {false, "300.1.1.1", "", 0, "Illegal IP address"},
      {true, "2001:db8::1", "v6", 4294967295u, "ok"},
      {false, "10.0.0.1", "another name", 1, "ok"},                 // the instance name does not count
      {false, "10.0.0.1", "vpn1", 1, "address item not found"},
      {true, "10.0.0.2", "", 0, "ok"},
      {true, "10.0.0.3", "", 0, "ok"},
      {true, "10.0.0.4", "", 0, "ok"},
      {true, "10.0.0.5", "", 0, "Maximum limit exceeded:5"},       // a sixth
      {true, "bogus", "", 0, "Maximum limit exceeded:5"},          // the limit is checked first
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Text(s.add ? AddIp(s.address, s.instance, s.id) : DelIp(s.address, s.instance, s.id)), s.want)
        << (s.add ? "add " : "del ") << s.address;
  }
  // The explicit length 10 keeps the NUL and the "x" in the string. The list is full, so adding
  // never gets as far as parsing.
  EXPECT_EQ(Text(AddIp(std::string("10.0.0.9\0x", 10), "", 0)), "Maximum limit exceeded:5");
  // Deleting has no limit check and does parse, so this call reaches the NUL test.
  EXPECT_EQ(Text(DelIp(std::string("10.0.0.9\0x", 10), "", 0)), "Illegal IP address");  // no address before a NUL
  // Entries keep the order they were added in, and a deletion closes the gap.
  EXPECT_EQ(Addresses(), (std::vector<std::string>{"10.0.0.1/public/0", "2001:db8::1/v6/4294967295", "10.0.0.2//0",
                                                   "10.0.0.3//0", "10.0.0.4//0"}));
  auto& cap = Capture();
  EXPECT_EQ(cap.LevelOf("[listenstatus] Maximum limit exceeded:5"), "Error");
  EXPECT_EQ(cap.LevelOf("[listenstatus] parse address fail: 300.1.1.1"), "Warn");
  EXPECT_EQ(cap.LevelOf("[listenstatus] address item ::ffff:10.0.0.1 already exists"), "Info");
  EXPECT_EQ(cap.LevelOf("[listenstatus] address item 10.0.0.1 not found"), "Info");
}

TEST_F(ServerSourceTest, InterfacesKeptAsIndexAndNamePairs) {
  EXPECT_EQ(Text(AddInterface("GE0/0/1")), "ok");
  // Both names resolve to 5, so the entry "GE0/0/1" counts as the same interface.
  EXPECT_EQ(Text(AddInterface("ge0/0/1")), "interface already exists");  // another name of index 5
  EXPECT_EQ(Text(AddInterface("nosuch0")), "getIfIndexByFullName error");
  EXPECT_EQ(Text(AddInterface("GE0/0/2")), "ok");
  EXPECT_EQ(Text(AddInterface("GE0/0/3")), "ok");
  // A known interface, refused only because indexes 5, 6 and 7 already fill the three places.
  EXPECT_EQ(Text(AddInterface("GE0/0/4")), "Maximum limit exceeded:3");
  // Deleting by another spelling of the index removes the pair, with the name it was added with.
  EXPECT_EQ(Text(DelInterface("ge0/0/1")), "ok");
  EXPECT_EQ(Interfaces(), (std::vector<std::string>{"GE0/0/2=6", "GE0/0/3=7"}));
  // The name still resolves to 5 but no entry has that index; "nosuch0" below fails earlier, in
  // the look-up, hence the different text.
  EXPECT_EQ(Text(DelInterface("ge0/0/1")), "interface item not found");
  EXPECT_EQ(Text(DelInterface("nosuch0")), "getIfIndexByFullName error");
  // The deletion freed a place, and the new entry goes to the end.
  EXPECT_EQ(Text(AddInterface("GE0/0/4")), "ok");
  EXPECT_EQ(Interfaces(), (std::vector<std::string>{"GE0/0/2=6", "GE0/0/3=7", "GE0/0/4=8"}));
  auto& cap = Capture();
  EXPECT_EQ(cap.LevelOf("[listenstatus] interface ge0/0/1 already exists"), "Info");
  EXPECT_EQ(cap.LevelOf("[listenstatus] Maximum limit exceeded:3"), "Error");
  EXPECT_EQ(cap.LevelOf("[listenstatus] interface ge0/0/1 not found"), "Info");
  // Comes from the duplicate scan, which logs the index of every entry it passes.
  EXPECT_EQ(cap.LevelOf("[listenstatus]interface= 6"), "Info");

  // The flag is still off after all the interface changes above.
  EXPECT_FALSE(ReadServerSources().AllInterface);
  SetAllInterfaceFlag(true);
  EXPECT_TRUE(ReadServerSources().AllInterface);
}
