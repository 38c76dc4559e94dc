/*
 * Checks the host-security recorder at two levels. The row tests call the native glue against a
 * simulated database service and compare the stored rows, the packed key and the sweep. The
 * recorder tests replace the database work with a log, so they see which writes and removals a
 * login or logout causes and in what order. One test in between covers the conversion of session
 * values. The simulator, the worker task and the recorder's session lists are shared by the whole
 * process, so row tests clear or empty the table and recorder tests log out each session they log
 * in.
 */
#include "common/hsec/hsec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/hsec/hsec_glue.h"
#include "devsim/testing/sim_process.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/provider.h"

namespace {

namespace sessions = ziv::core::sessions;
namespace json = boost::json;
using common::hsec::Quintet;
using V = sessions::Value;

// One provider serves all tests and the counter gives each session its own id. The counter is
// atomic because the last test creates sessions from four threads.
sessions::SessionPtr NewHsecSession() {
  static auto prov = std::make_shared<sessions::provider>(std::make_shared<sessions::db::MemDB>(),
                                                          [] { return int64_t{0}; }, std::array<int64_t, 3>{60, 60, 60});
  static std::atomic<int> n{0};
  return prov->New("sid" + std::to_string(n++));
}

// A session with the connection values a login leaves.
sessions::SessionPtr Connected(int vpn, const std::string& src, const std::string& dst, const std::string& port,
                               const std::string& protocol = "https") {
  auto s = NewHsecSession();
  s->Set("vpnID", V::Int(vpn));
  s->Set("sourceIp", V::Text(src));
  s->Set("DstIp", V::Text(dst));
  s->Set("DstPort", V::Text(port));
  s->Set("Protocol", V::Text(protocol));
  return s;
}

// The simulated database service on a hub of this test program's own.
devsim::testing::SimProcess& Qodb() {
  // Runs once, on first use. The tests that touch the table call this before any glue function, so
  // the hub name is in the environment and the service has reported ready by then. The process id
  // in the name keeps parallel runs apart.
  static auto* sim = [] {
    const std::string hub = "hsec_test_" + std::to_string(::getpid());
    ::setenv("QODB_HUB", hub.c_str(), 1);
    auto* p = new devsim::testing::SimProcess({devsim::testing::BuildPath("bin/qodbsim"), "--hub", hub});
    p->Wait([](const json::object& e) { return e.at("ev") == "ready"; });
    return p;
  }();
  return *sim;
}

json::array Rows() {
  // Counted before the command is sent, so that the wait passes over the listings of earlier calls
  // and returns the new one.
  const size_t n = Qodb().Events("hsec").size();
  Qodb().Cmd("hsec rows");
  return Qodb().Wait([](const json::object& e) { return e.at("ev") == "hsec"; }, std::chrono::seconds(30), n).at("hsec").as_array();
}

// 24 hex digits are 12 bytes: after the 8 digits of an IPv4 address they fill the 16-byte field.
const std::string kZero24(24, '0');

TEST(HsecRows, WrittenFieldByFieldAndRemovedByKey) {
  Qodb().Cmd("hsec clear");
  struct Case {
    const char* name;
    bool v6;
    const char* src;
    const char* dst;
    const char* protocol;
    json::object row;
  };
  // Expected addresses are in the stored byte order, so the last part of an IPv4 address comes
  // first. The protocol cases show that only lower-case "http" gives 501. Every case has a
  // different stored source, so none replaces the row of another.
  const Case cases[] = {
      {"ipv4 https", false, "10.1.1.1", "192.168.0.1", "https",
       {{"vrfid", 7}, {"srcIp", "0101010a" + kZero24}, {"dstIp", "0100a8c0" + kZero24}, {"srcPort", 0}, {"dstPort", 443},
        {"protocol", 6}, {"appProtoId", 502}, {"msgType", 0}}},
      {"http", false, "10.1.1.2", "192.168.0.1", "http",
       {{"vrfid", 7}, {"srcIp", "0201010a" + kZero24}, {"dstIp", "0100a8c0" + kZero24}, {"srcPort", 0}, {"dstPort", 443},
        {"protocol", 6}, {"appProtoId", 501}, {"msgType", 0}}},
      {"HTTP", false, "10.1.1.3", "192.168.0.1", "HTTP",
       {{"vrfid", 7}, {"srcIp", "0301010a" + kZero24}, {"dstIp", "0100a8c0" + kZero24}, {"srcPort", 0}, {"dstPort", 443},
        {"protocol", 6}, {"appProtoId", 502}, {"msgType", 0}}},
      {"empty protocol", false, "10.1.1.4", "192.168.0.1", "",
       {{"vrfid", 7}, {"srcIp", "0401010a" + kZero24}, {"dstIp", "0100a8c0" + kZero24}, {"srcPort", 0}, {"dstPort", 443},
        {"protocol", 6}, {"appProtoId", 502}, {"msgType", 0}}},
      // An IPv6 client of an IPv4 row: the all-ones value of a text that is no IPv4 address.
      {"ipv6 client", false, "fd00::9", "192.168.0.1", "https",
       {{"vrfid", 7}, {"srcIp", "ffffffff" + kZero24}, {"dstIp", "0100a8c0" + kZero24}, {"srcPort", 0}, {"dstPort", 443},
        {"protocol", 6}, {"appProtoId", 502}, {"msgType", 0}}},
      {"ipv6", true, "fd00::1", "fd00::2", "https",
       {{"vrfid", 7}, {"srcIp", "000000fd000000000000000001000000"}, {"dstIp", "000000fd000000000000000002000000"},
        {"srcPort", 0}, {"dstPort", 443}, {"protocol", 6}, {"appProtoId", 502}, {"msgType", 1}}},
  };
  for (const auto& c : cases) {
    const int ret = c.v6 ? insert_quintet_ipv6_data(7, c.src, c.dst, 443, c.protocol)
                         : insert_quintet_ipv4_data(7, c.src, c.dst, 443, c.protocol);
    ASSERT_EQ(ret, 0) << c.name;
    // The row just written is expected at the end of the listing.
    EXPECT_EQ(Rows().back().as_object(), c.row) << c.name;
  }
  // Writing a row again replaces it; removing by the key finds exactly that row, once.
  ASSERT_EQ(insert_quintet_ipv4_data(7, "10.1.1.1", "192.168.0.1", 443, "https"), 0);
  EXPECT_EQ(Rows().size(), std::size(cases));
  // The deletes get the same texts as the inserts, including "HTTP", the empty protocol and the
  // IPv6 client of an IPv4 row: both sides must convert even odd input alike, or the row would
  // stay.
  for (const auto& c : cases) {
    const int ret = c.v6 ? delete_quintet_ipv6_data(7, c.src, c.dst, 443, c.protocol)
                         : delete_quintet_ipv4_data(7, c.src, c.dst, 443, c.protocol);
    EXPECT_EQ(ret, 0) << c.name;
  }
  EXPECT_TRUE(Rows().empty());
  // The row is gone by now, and the library's code for that reaches the caller unchanged.
  EXPECT_EQ(delete_quintet_ipv4_data(7, "10.1.1.1", "192.168.0.1", 443, "https"), 110012);
  // The default row: both addresses zero.
  ASSERT_EQ(insert_default_quintet_data(3, 80, "http"), 0);
  EXPECT_EQ(Rows().back().as_object().at("msgType"), 3);
  EXPECT_EQ(delete_default_quintet_data(3, 80, "http"), 0);
  EXPECT_TRUE(Rows().empty());
}

// Pins the byte layout without the database, so a change in BuildKey shows up here even if inserts
// and deletes still agree with each other.
TEST(HsecRows, KeyOfTheExample) {
  uint8_t src[16], dst[16], key[43];
  convert_ipv4("10.1.1.1", src);
  convert_ipv4("192.168.0.1", dst);
  common::hsec::BuildKey(7, src, dst, 443, convert_protocol_type("https"), key);
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : key) hex += std::string{d[b >> 4], d[b & 15]};
  // The parts are vrf, source, destination, source port, destination port, protocol and
  // appProtoId. 443 is 0x01bb and 502 is 0x01f6, both low byte first; the 86 digits make 43 bytes.
  EXPECT_EQ(hex, "07000000" "0101010a" + kZero24 + "0100a8c0" + kZero24 + "0000" "bb01" "06" "f601");
  uint8_t v6[16];
  ipv6_to_host("not an address", v6);
  EXPECT_EQ(std::vector<uint8_t>(v6, v6 + 16), std::vector<uint8_t>(16, 0));
}

TEST(HsecRows, SweepRemoves250RowsOfTheProtocolAndNeverAZeroSource) {
  Qodb().Cmd("hsec clear");
  // 300 https rows with a source, 5 with none, and 5 http rows.
  for (int i = 0; i < 300; ++i) {
    // Eight digits and the terminator. Counting from 1 keeps the first source from being all zero,
    // which the sweep would spare.
    char src[9];
    std::snprintf(src, sizeof src, "%08x", i + 1);
    Qodb().Cmd(std::string("hsec put {\"vrfid\":0,\"srcIp\":\"") + src + kZero24 + "\",\"dstIp\":\"0100a8c0" + kZero24 +
               "\",\"srcPort\":0,\"dstPort\":443,\"protocol\":6,\"appProtoId\":502,\"msgType\":0}");
  }
  // The default rows share their zero addresses, so they need different ports to have different
  // keys; the http rows differ by source.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(insert_default_quintet_data(0, static_cast<uint16_t>(1000 + i), "https"), 0);
    ASSERT_EQ(insert_quintet_ipv4_data(0, ("10.9.9." + std::to_string(i)).c_str(), "192.168.0.1", 80, "http"), 0);
  }
  // 300 rows match and the sweep stops at 250, which leaves 50. The zero-source rows have the same
  // appProtoId and must survive on their address alone.
  ASSERT_EQ(delete_quintet_data_protocol("https"), 0);
  auto rows = Rows();
  size_t https = 0, zero = 0, http = 0;
  for (auto& r : rows) {
    const auto& o = r.as_object();
    if (o.at("appProtoId") == 501) ++http;
    else if (o.at("srcIp").as_string() == std::string(32, '0')) ++zero;
    else ++https;
  }
  EXPECT_EQ(https, 50u);
  EXPECT_EQ(zero, 5u);
  EXPECT_EQ(http, 5u);
  // The second sweep takes the remaining 50, so the 5 zero-source and 5 http rows are left.
  ASSERT_EQ(delete_quintet_data_protocol("https"), 0);
  EXPECT_EQ(Rows().size(), 10u);
  // An iteration that fails removes nothing.
  Qodb().Cmd("fail iter 180003 1");
  // The five http rows would match here, so their survival shows that the failed walk led to no
  // removal.
  EXPECT_EQ(delete_quintet_data_protocol("http"), 1);
  EXPECT_EQ(Rows().size(), 10u);
  Qodb().Cmd("hsec clear");
}

TEST(HsecQuintet, PartialKeyAndAddressFamily) {
  // The addresses are valid and only the port can't be read, yet the key below has lost them too:
  // an error keeps nothing but the VPN number.
  auto s = Connected(7, "10.1.1.1", "192.168.0.1", "not a port");
  Quintet q;
  auto err = common::hsec::convertSessionToQuintet(s.get(), q);
  EXPECT_EQ(err.Text(), "session data error, and key=dstPort");
  EXPECT_EQ(common::hsec::QuintetKey(q), "7,,,0,");
  s = Connected(0, "192.0.2.7", "192.0.2.1", "443");
  ASSERT_FALSE(common::hsec::convertSessionToQuintet(s.get(), q));
  EXPECT_EQ(common::hsec::QuintetKey(q), "0,192.0.2.7,192.0.2.1,443,https");
  auto none = NewHsecSession();
  // The quintet still holds the full values of the previous conversion, so the empty key below
  // also proves that a failing conversion clears old contents.
  EXPECT_EQ(common::hsec::convertSessionToQuintet(none.get(), q).Text(), "session data error, and key=srcIP");
  EXPECT_EQ(common::hsec::QuintetKey(q), "0,,,0,");
  // An IPv4 address mapped into IPv6 notation counts as IPv6, both ways of writing a hardware
  // address give 2, and plain text falls back to 0.
  const std::pair<const char*, int> families[] = {{"192.0.2.1", 0}, {"fd00::1", 1}, {"::ffff:1.2.3.4", 1},
                                                  {"00:11:22:33:44:55", 2}, {"0011.2233.4455", 2}, {"device", 0}};
  for (const auto& [ip, type] : families) EXPECT_EQ(common::hsec::getIpType(ip), type) << ip;
}

// The recorder with its database work replaced by a log of the operations.
class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer runs on the worker task while the test reads the log, so both take the mutex. An
    // entry is "+" or "-" followed by the key.
    common::hsec::SetWriterForTest([this](bool login, const Quintet& q) {
      std::lock_guard<std::mutex> lk(mu);
      std::string op(1, login ? '+' : '-');
      op.append(common::hsec::QuintetKey(q));
      ops.push_back(std::move(op));
      return 0;
    });
    // Comes after the writer is set, so the worker can't reach the real database. Only the first
    // test starts the task; later ones just exchange the writer.
    common::hsec::Init();
  }
  // The writer holds a pointer to this fixture and must be gone before the fixture is destroyed,
  // since the worker outlives it.
  void TearDown() override { common::hsec::SetWriterForTest(nullptr); }
  // Waits up to 30 seconds (3000 times 10 ms) for the worker to finish, then returns the entries
  // since the last call and empties the log. Without the wait a check could miss work that is
  // still queued.
  std::vector<std::string> Ops() {
    for (int i = 0; i < 3000 && !common::hsec::Idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lk(mu);
    auto out = ops;
    ops.clear();
    return out;
  }
  std::mutex mu;
  std::vector<std::string> ops;
};

TEST_F(Recorder, SharedRowStaysUntilTheLastSessionLogsOut) {
  const std::string key = "0,10.2.0.1,192.168.0.1,443,https";
  auto a = Connected(0, "10.2.0.1", "192.168.0.1", "443");
  auto b = Connected(0, "10.2.0.1", "192.168.0.1", "443");
  common::hsec::Login(a);
  common::hsec::Login(b);
  EXPECT_EQ(common::hsec::SessionCounts()[key], 2u);
  common::hsec::Logout(a);
  // Both logins write, although the row is the same. The logout of the first session adds no
  // entry, because the second still uses the key.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"+" + key, "+" + key}));
  common::hsec::Logout(b);
  EXPECT_EQ(Ops(), std::vector<std::string>{"-" + key});
  EXPECT_EQ(common::hsec::SessionCounts().count(key), 0u);
}

TEST_F(Recorder, LogoutRemovesWhatTheLoginsRecordedWhateverTheSessionSaysNow) {
  auto s = Connected(0, "10.3.0.1", "192.168.0.1", "443");
  common::hsec::Login(s);
  // Later requests came through another device address and port; then a second login.
  s->Set("DstIp", V::Text("192.168.0.2"));
  s->Set("DstPort", V::Text("8443"));
  common::hsec::Login(s);
  // A third address that no login has seen: if the logout built its key from the session's present
  // values, it would show up in the log.
  s->Set("DstIp", V::Text("192.168.0.3"));
  common::hsec::Logout(s);
  auto ops = Ops();
  // The two writes must come in login order, so they stay in place; the order of the removals is
  // left open and sorted for the comparison.
  std::sort(ops.begin() + 2, ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"+0,10.3.0.1,192.168.0.1,443,https", "+0,10.3.0.1,192.168.0.2,8443,https",
                                           "-0,10.3.0.1,192.168.0.1,443,https", "-0,10.3.0.1,192.168.0.2,8443,https"}));
  EXPECT_TRUE(common::hsec::SessionCounts().empty());
}

TEST_F(Recorder, PartialQuintetIsKeptButNeverWritten) {
  auto s = Connected(7, "10.4.0.1", "192.168.0.1", "x");
  common::hsec::Login(s);
  // The unreadable port leaves only the VPN number in the key. The session is still counted under
  // it, so its logout finds an entry to clear, but neither step gives the worker anything to do.
  EXPECT_EQ(common::hsec::SessionCounts()["7,,,0,"], 1u);
  common::hsec::Logout(s);
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(common::hsec::SessionCounts().count("7,,,0,"), 0u);
}

TEST_F(Recorder, LoginsAndLogoutsOfOneQuintetFromManyTasksEndWithoutARow) {
  // Each pair's operations reach the database in the order the lists changed: the last one of every
  // key is a removal.
  std::vector<std::thread> ts;
  // Four threads share three keys, so logins and logouts of one key overlap. They make 200 logins
  // and at most 200 removals, which fits the queue of 400 even if the worker falls behind.
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        auto s = Connected(0, "10.5.0." + std::to_string(i % 3), "192.168.0.1", "443");
        common::hsec::Login(s);
        // Yields in every second round, shifted by thread number, to vary how the threads
        // interleave.
        if ((i + t) % 2) std::this_thread::yield();
        common::hsec::Logout(s);
      }
    });
  }
  for (auto& th : ts) th.join();
  std::map<std::string, int> rows;
  // Later entries overwrite earlier ones, so each key ends with the effect of its last operation.
  // A removal overtaken by an older write would leave a 1.
  for (const auto& op : Ops()) rows[op.substr(1)] = op[0] == '+' ? 1 : 0;
  for (const auto& [key, present] : rows) EXPECT_EQ(present, 0) << key;
  EXPECT_TRUE(common::hsec::SessionCounts().empty());
}

}  // namespace
