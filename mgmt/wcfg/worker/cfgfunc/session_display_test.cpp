/*
 * Drives the three displays and their JSON writers against a session store private to each test.
 * The fixture replaces the process-wide sources with lambdas over its own members, so a test sets
 * the clock, the connection names, the VPN names and the connection count directly. The first test
 * follows five sessions through the row displays and the totals, and counts log lines and look-ups
 * along the way. The second moves the clock past a lifetime and pushes lifetimes to the 64-bit
 * limits. Its last lines check the port parser and the clamp of the time left on their own.
 */
#include "mgmt/wcfg/worker/cfgfunc/session_display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <optional>

#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/provider.h"
#include "ziv/core/utils/utils.h"

using namespace mgmt::wcfg::worker::cfgfunc;
namespace sessions = ziv::core::sessions;
using ziv::core::logs::testing::Capture;

namespace {

// Sessions of a store of their own on a clock the test sets, connections and VPN names given.
struct Fixture {
  std::atomic<int64_t> now{1000};
  // The first two lifetimes come back below as LeftTime: 60 for a created session and 600 for a
  // logged-in one.
  std::shared_ptr<sessions::provider> store = std::make_shared<sessions::provider>(
      std::make_shared<sessions::db::MemDB>(), [this] { return now.load(); }, std::array<int64_t, 3>{60, 600, 60});
  std::unordered_map<std::string, ziv::SessionConns> conns;
  std::map<uint16_t, int> lookups;
  uint64_t connCount = 0;
  SessionSources src;

  // The lambdas hold this, so src works only as long as its fixture lives. They read the members
  // at call time, which lets a test change conns, connCount or now after construction.
  Fixture() {
    src.visit = [this](const std::function<bool(const sessions::SessionPtr&)>& fn) { store->Visit(fn); };
    src.conns = [this] { return conns; };
    src.vsysName = [this](uint16_t id, std::string& name) {
      // Counted before the outcome is known, so a look-up that fails for id 9 is counted as well.
      ++lookups[id];
      if (id == 9) return common::rt::Error("GetVsysNameByVsysId error");
      name = id == 0 ? "public" : "vpn" + std::to_string(id);
      return common::rt::Error();
    };
    src.connCount = [this] { return connCount; };
  }
  ~Fixture() { store->Clear(); }
  // Without a vpn value "vpnID" is not set at all, which differs from 0, the id that resolves to
  // "public". The port is stored as text, so tests can pass ports that do not parse.
  sessions::SessionPtr Add(const std::string& sid, const std::string& port, std::optional<int64_t> vpn) {
    auto s = store->New(sid);
    s->Set("sourceIp", sessions::Value::Text("10.1.1.1"));
    s->Set("sourcePort", sessions::Value::Text(port));
    if (vpn) s->Set("vpnID", sessions::Value::Int(*vpn));
    return s;
  }
};

}  // namespace

TEST(SessionDisplay, RowsOfSessionsAndConnections) {
  Fixture f;
  auto a = f.Add("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "50000", 0);
  a->UpdateState(sessions::kStateLogin);
  a->Set("userName", sessions::Value::Text("admin"));
  f.Add("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "abc", 7);      // port not a number: 0
  f.Add("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", "65536", 7);    // out of 16 bits: not a number
  f.Add("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD", "1", 65536);    // no 16-bit id: no name
  f.Add("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE", "2", 9);        // the look-up fails: ""
  // One name carries a leading directory path and the other does not; both must give the same kind
  // of row. The fields between the # signs are source address, source port, a field no row shows,
  // destination address and destination port.
  f.conns["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"] = {2, {"/tmp/fe/10.1.1.1#50000#0#192.168.0.1#443", "10.2.2.2#4000#0#10.0.0.254#8443"}};
  // Neither port is usable, "x" being no number and 99999 exceeding 16 bits, so the row below
  // shows 0 for both.
  f.conns["BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"] = {1, {"/a/b/c/10.3.3.3#x#0#1.1.1.1#99999"}};
  f.conns["CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"] = {2, {"/d/10.4.4.4#1#0#1.1.1.1#2", "no-fields", "/d/10.4.4.5#1#0#1.1.1.1#2"}};
  auto& cap = Capture();
  cap.Clear();

  // Keyed by the masked id, so the test does not depend on the order in which the store is
  // visited. Five entries also prove that the five masks differ.
  std::map<std::string, SessionInfo> byId;
  for (auto& r : GetSessionDisplay(f.src)) byId[r.SessionId] = r;
  ASSERT_EQ(byId.size(), 5u);
  const auto& ra = byId.at(ziv::core::utils::Anonymize("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_NE(ra.SessionId, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(SessionInfosJson({ra}),
            R"([{"SessionId":")" + ra.SessionId +
                R"(","SourceIp":"10.1.1.1","SourcePort":50000,"Status":"Logined","LeftTime":600,"UserName":"admin","ConnNum":2,"VpnInstance":"public"}])");
  const auto& rb = byId.at(ziv::core::utils::Anonymize("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"));
  EXPECT_EQ(rb.Session.SourcePort, 0);
  EXPECT_EQ(rb.Session.Status, "Created");
  EXPECT_EQ(rb.Session.LeftTime, 60u);
  EXPECT_EQ(rb.Session.VpnInstance, "vpn7");
  EXPECT_EQ(byId.at(ziv::core::utils::Anonymize("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC")).Session.SourcePort, 0);
  EXPECT_EQ(byId.at(ziv::core::utils::Anonymize("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD")).Session.VpnInstance, "");
  EXPECT_EQ(byId.at(ziv::core::utils::Anonymize("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE")).Session.VpnInstance, "");
  EXPECT_EQ(byId.at(ziv::core::utils::Anonymize("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD")).Session.ConnNum, 0u);
  EXPECT_EQ(cap.Count("cant find port from session"), 2);
  // One look-up per distinct id and display.
  EXPECT_EQ(f.lookups, (std::map<uint16_t, int>{{0, 1}, {7, 1}, {9, 1}}));

  // Starting again from zero shows that names are not kept from one display to the next.
  f.lookups.clear();
  std::map<std::string, std::vector<std::string>> conn;
  for (auto& r : GetSessionConnDisplay(f.src)) {
    conn[r.SessionId].push_back(r.Sip + ":" + std::to_string(r.Sport) + ">" + r.Dip + ":" + std::to_string(r.Dport) + "/" +
                                std::to_string(r.Session.ConnNum) + "/" + r.Session.VpnInstance);
  }
  EXPECT_EQ(conn, (std::map<std::string, std::vector<std::string>>{
                      {ra.SessionId, {"10.1.1.1:50000>192.168.0.1:443/2/public", "10.2.2.2:4000>10.0.0.254:8443/2/public"}},
                      {rb.SessionId, {"10.3.3.3:0>1.1.1.1:0/1/vpn7"}},
                      // the name without five fields ends this session's rows
                      {ziv::core::utils::Anonymize("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"), {"10.4.4.4:1>1.1.1.1:2/3/vpn7"}}}));
  EXPECT_EQ(cap.Count("conn info:unexpected format"), 3);
  EXPECT_EQ(cap.Count("cant find sport from session"), 2);
  // Id 9 is looked up here too, although its session has no connections and so gives no row.
  EXPECT_EQ(f.lookups, (std::map<uint16_t, int>{{0, 1}, {7, 1}, {9, 1}}));

  // The total is taken from the counter and not from the names in conns, hence a value unrelated
  // to them.
  f.connCount = 4;
  EXPECT_EQ(SessionBriefJson(GetSessionBriefDisplay(f.src)), R"({"SessionNum":5,"ConnectionNum":4})");
}

TEST(SessionDisplay, ExpiredSessionsAndTimeRanges) {
  Fixture f;
  auto s = f.Add("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "1", std::nullopt);
  f.conns["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"] = {1, {"/d/10.4.4.4#1#0#1.1.1.1#2"}};
  // Created at 1000 with 60 seconds to live, the session stands at -1 second at 1061. The session
  // display still lists it with 0 left, while the connection rows and the totals leave it out.
  f.now += 61;  // expired, not yet aged
  auto rows = GetSessionDisplay(f.src);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Session.LeftTime, 0u);
  EXPECT_EQ(rows[0].Session.VpnInstance, "");
  EXPECT_TRUE(GetSessionConnDisplay(f.src).empty());
  EXPECT_EQ(GetSessionBriefDisplay(f.src).SessionNum, 0u);

  // Lifetimes at the 64-bit limits give the nearest limit instead of wrapping.
  f.store->SetLifeTime(sessions::kStateCreated, std::numeric_limits<int64_t>::max());
  s->SetLifeTime(std::numeric_limits<int64_t>::max());
  // 61 seconds have passed, so the limit less 61 remains. Adding the lifetime to the start time of
  // 1000 first would overflow.
  EXPECT_EQ(s->GetRemainTime(), std::numeric_limits<int64_t>::max() - 61);
  EXPECT_EQ(GetSessionDisplay(f.src)[0].Session.LeftTime, 4294967295u);
  f.store->SetLifeTime(sessions::kStateCreated, std::numeric_limits<int64_t>::min());
  s->SetLifeTime(std::numeric_limits<int64_t>::min());
  // Taking 61 from the lowest value would wrap to a huge positive time, so the result has to stay
  // at the limit.
  EXPECT_EQ(s->GetRemainTime(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(GetSessionDisplay(f.src)[0].Session.LeftTime, 0u);

  // 4294967296 is one more than 32 bits hold; plain truncation would show 0 seconds left.
  EXPECT_EQ(LeftTimeOf(4294967296), 4294967295u);
  EXPECT_EQ(LeftTimeOf(-1), 0u);
  uint16_t p = 7;
  // Trailing blanks, signs without digits and hexadecimal prefixes are refused along with values
  // out of range, so the whole text must be a decimal number.
  for (const char* bad : {"", "-1", "65536", "1 ", "+", "0x10"}) EXPECT_FALSE(ParsePort(bad, p)) << bad;
  EXPECT_TRUE(ParsePort("65535", p));
  EXPECT_EQ(p, 65535);
}
