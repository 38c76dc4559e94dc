/*
 * Keeps database rows of connection quintets in step with the sessions that use them. Login and
 * Logout update the user lists under Recorder::mu and queue the resulting inserts and deletes; one
 * resident worker, started by Init, carries them out in queue order. A delete is queued only when
 * the last session listed for a key is dropped, so sessions with equal quintets share a row.
 */
#include "common/hsec/hsec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/hsec/hsec_glue.h"
#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/utils.h"
#include "ziv/runm/runm.h"

namespace common::hsec {

namespace logs = ziv::core::logs;
using common::tolvutils::GetValFromSession;
using ziv::core::utils::Anonymize;

namespace {

constexpr size_t kQueueRoom = 400;
constexpr uint64_t kResidentTimeout = 300;

// One job for the worker: an insert when login is true, otherwise a delete. It carries its own
// quintet, so the job does not depend on the session still existing.
struct Item {
  bool login = true;
  Quintet q;
};

// What the recorder wrote for one session object (identified by its address while it lives).
struct Recorded {
  // Weak, so that the record does not keep the session alive and RecordOf can tell when the
  // address belongs to another object.
  std::weak_ptr<ziv::core::sessions::Session> session;
  // Names the session in Recorder::users. Unlike an address it is not handed out again, so an old
  // entry cannot be mistaken for a newer session's.
  uint64_t serial = 0;
  std::map<std::string, std::pair<Quintet, bool>> keys;  // key -> quintet, and whether it is complete
};

// mu guards users, sessions and nextSerial; writerMu guards writer. The worker's own code does not
// take mu, so it can go on draining the queue while Login or Logout holds mu to add to it.
struct Recorder {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<uint64_t>> users;  // key -> session serials
  std::unordered_map<const void*, Recorded> sessions;
  uint64_t nextSerial = 1;
  common::rt::Chan<Item> queue{kQueueRoom};
  std::atomic<int64_t> pending{0};  // queued or being worked on
  std::mutex writerMu;
  Writer writer;
  std::mutex quintetLock;  // around every database operation
};

// Allocated once and not destroyed, so the resident worker can still use it while the process
// shuts down.
Recorder& R() {
  static auto* r = new Recorder;
  return *r;
}

// Whether the text is a hardware address: 6, 8 or 20 octets as pairs of hex digits joined by ":" or
// "-", or as groups of four hex digits joined by ".".
bool IsHardwareAddr(const std::string& s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (const auto& [group, sep] : {std::pair<size_t, char>{2, ':'}, {2, '-'}, {4, '.'}}) {
    // n groups with separators between them take n * (group + 1) - 1 characters. The 17 characters
    // of six colon-joined pairs give 18 / 3 = 6 groups, hence 12 digits. An empty text fails here,
    // as 1 divides by neither 3 nor 5.
    if ((s.size() + 1) % (group + 1) != 0) continue;
    const size_t n = (s.size() + 1) / (group + 1);
    if (n * group != 6 * 2 && n * group != 8 * 2 && n * group != 20 * 2) continue;
    bool ok = true;
    // The last position of each stride must hold the separator: indices 2, 5, 8 and so on for
    // pairs. Mixed separators therefore fail.
    for (size_t i = 0; i < s.size() && ok; ++i) ok = (i % (group + 1) == group) ? s[i] == sep : hex(s[i]);
    if (ok) return true;
  }
  return false;
}

void Queue(Recorder& r, Item item) {
  // Counted before the send; counted after it, the worker could finish the item first and take
  // pending below zero.
  r.pending.fetch_add(1);
  r.queue.Send(std::move(item));
}

// Drops the serial from the key's list; true when nobody uses the key any more (the key is gone).
bool DropUser(Recorder& r, const std::string& key, uint64_t serial) {
  auto it = r.users.find(key);
  if (it == r.users.end()) return false;
  std::erase(it->second, serial);
  if (!it->second.empty()) return false;
  r.users.erase(it);
  return true;
}

// Forgets what a session recorded; queues the removal of rows nobody uses any more. Under r.mu.
void ForgetLocked(Recorder& r, Recorded& rec) {
  for (const auto& [key, entry] : rec.keys) {
    // DropUser has to run first, so that the serial leaves the list even for an incomplete
    // quintet. Such a quintet queued no insert, so it gets no delete either.
    if (DropUser(r, key, rec.serial) && entry.second) Queue(r, Item{false, entry.first});
  }
  rec.keys.clear();
}

// Type 1 selects the IPv6 functions and type 0 the IPv4 ones; a hardware address as destination
// touches no row and counts as success. The port cast loses nothing for converted quintets, whose
// range was checked.
int DbWork(bool login, const Quintet& q) {
  const uint32_t vrf = static_cast<uint32_t>(q.VpnId);
  const uint16_t port = static_cast<uint16_t>(q.DstPort);
  const int type = getIpType(q.DstIp);
  logs::Debug("[quintet]msgType = [%d]", type);
  if (type == 2) return 0;
  if (login) {
    return type == 1 ? insert_quintet_ipv6_data(vrf, q.SrcIp.c_str(), q.DstIp.c_str(), port, q.Protocol.c_str())
                     : insert_quintet_ipv4_data(vrf, q.SrcIp.c_str(), q.DstIp.c_str(), port, q.Protocol.c_str());
  }
  return type == 1 ? delete_quintet_ipv6_data(vrf, q.SrcIp.c_str(), q.DstIp.c_str(), port, q.Protocol.c_str())
                   : delete_quintet_ipv4_data(vrf, q.SrcIp.c_str(), q.DstIp.c_str(), port, q.Protocol.c_str());
}

int RunWriter(bool login, const Quintet& q) {
  Writer w;
  {
    std::lock_guard<std::mutex> lk(R().writerMu);
    // Copied so that writerMu is free again while the writer runs. An empty writer means the real
    // database.
    w = R().writer;
  }
  return w ? w(login, q) : DbWork(login, q);
}

void QuintetLogin(const Quintet& q) {
  logs::Debug("[QuintetLogin]login start");
  {
    std::lock_guard<std::mutex> lk(R().quintetLock);
    logs::Debug("[quintetopt]add start  and VpnId = [%d], srcIp = [%s], dstIp = [%s], dstPort = [%d], protocol = [%s]",
                q.VpnId, Anonymize(q.SrcIp), q.DstIp, q.DstPort, q.Protocol);
    const int ret = RunWriter(true, q);
    logs::Debug("[quintetopt]insert quintet end and ret = [%d]", ret);
  }
  logs::Debug("[QuintetLogin]login end");
}

void QuintetLogout(const Quintet& q) {
  logs::Debug("[QuintetLogout]logout start");
  {
    std::lock_guard<std::mutex> lk(R().quintetLock);
    logs::Debug("[QuintetLogout]logout delete data from QODB");
    logs::Debug("[quintetopt]delete start and VpnId = [%d], srcIp = [%s], dstIp = [%s], dstPort = [%d], protocol = [%s]",
                q.VpnId, Anonymize(q.SrcIp), q.DstIp, q.DstPort, q.Protocol);
    const int ret = RunWriter(false, q);
    logs::Debug("[quintetopt]delete quintet end and ret = [%d]", ret);
  }
  logs::Debug("[QuintetLogout]logout end");
}

void hsecMsgHandle(ziv::runm::Heartbeat& hb) {
  auto& r = R();
  for (;;) {
    // The wait is bounded so that the watchdog is cleared even when no work arrives.
    auto item = r.queue.RecvFor(common::rt::Seconds(30));
    if (item) {
      if (item->login) QuintetLogin(item->q);
      else QuintetLogout(item->q);
      // Lowered after the work, so Idle stays false while the last item is being written.
      r.pending.fetch_sub(1);
    }
    ziv::runm::ClearWatchDog(hb);
  }
}

// The record of the session, made on first use; a record left by a session object that is gone (its
// address now used by another) is forgotten first.
Recorded& RecordOf(Recorder& r, const SessionPtr& s) {
  auto it = r.sessions.find(s.get());
  // An expired weak pointer locks to null, which also differs from s, so a reused address is
  // recognised. The caller must hold r.mu.
  if (it != r.sessions.end() && it->second.session.lock() != s) {
    ForgetLocked(r, it->second);
    r.sessions.erase(it);
    it = r.sessions.end();
  }
  if (it == r.sessions.end()) {
    it = r.sessions.emplace(s.get(), Recorded{s, r.nextSerial++, {}}).first;
  }
  return it->second;
}

}  // namespace

std::string QuintetKey(const Quintet& q) {
  // Equality is by text: one IPv6 address spelled in two ways gives two keys.
  return std::to_string(q.VpnId) + "," + q.SrcIp + "," + q.DstIp + "," + std::to_string(q.DstPort) + "," + q.Protocol;
}

// On an error q holds just the VPN id and its other fields keep their defaults; the values
// gathered so far are discarded. A missing vpnID becomes 0 and a missing DstPort keeps the
// default, but a port that is present must be a number from 0 to 65535.
Error convertSessionToQuintet(const ziv::core::sessions::Session* s, Quintet& q) {
  q = Quintet{};
  int vpn = 0;
  if (GetValFromSession(s, "vpnID", &vpn)) {
    logs::Error("vpnId error and vpnId = [%d]", vpn);
    vpn = 0;
  }
  q.VpnId = vpn;
  Quintet full;
  full.VpnId = vpn;
  if (GetValFromSession(s, "sourceIp", &full.SrcIp)) {
    logs::Error("srcIp error and srcIP = [%s]", Anonymize(full.SrcIp));
    return Error("session data error, and key=srcIP");
  }
  if (GetValFromSession(s, "DstIp", &full.DstIp)) {
    logs::Error("dstIP error and dstIP = [%s]", full.DstIp);
    return Error("session data error, and key=dstIP");
  }
  std::string port;
  if (!GetValFromSession(s, "DstPort", &port)) {
    int64_t n = 0;
    if (!common::rt::ParseInt(port, n) || n < 0 || n > 65535) {
      logs::Error("get dstPort from session error");
      return Error("session data error, and key=dstPort");
    }
    full.DstPort = static_cast<int>(n);
  }
  if (GetValFromSession(s, "Protocol", &full.Protocol)) {
    logs::Error("protocol error and protocol = [%s]", full.Protocol);
    return Error("session data error, and key=protocol");
  }
  q = std::move(full);
  logs::Debug("[convertSessionToQuintet]vpnId = [%d], protocol = [%s], srcIP = [%s], dstIP = [%s], dstPort = [%d]",
              q.VpnId, q.Protocol, Anonymize(q.SrcIp), q.DstIp, q.DstPort);
  return {};
}

int getIpType(const std::string& ip) {
  in6_addr a6{};
  in_addr a4{};
  const bool isIp = inet_pton(AF_INET, ip.c_str(), &a4) == 1 || inet_pton(AF_INET6, ip.c_str(), &a6) == 1;
  // Valid IPv6 text has at least two colons, even "::", and IPv4 text has none. IP parsing goes
  // first, so eight colon-joined pairs of hex digits count as IPv6 and not as a hardware address.
  if (isIp) return std::count(ip.begin(), ip.end(), ':') >= 2 ? 1 : 0;
  if (IsHardwareAddr(ip)) return 2;
  logs::Error("net ParseMAC fail");
  return 0;
}

// An incomplete quintet is recorded under its partial key too, but queues no work.
void Login(const SessionPtr& s) {
  if (!s) return;
  Quintet q;
  const bool complete = !convertSessionToQuintet(s.get(), q);
  const std::string key = QuintetKey(q);
  auto& r = R();
  std::lock_guard<std::mutex> lk(r.mu);
  Recorded& rec = RecordOf(r, s);
  // Taken after RecordOf, which may erase this very key while forgetting a stale record and would
  // leave an earlier reference dangling.
  auto& list = r.users[key];
  // A session that logs in twice with the same quintet is listed once, though each complete login
  // queues an insert.
  if (std::find(list.begin(), list.end(), rec.serial) == list.end()) list.push_back(rec.serial);
  rec.keys.emplace(key, std::make_pair(q, complete));
  // Queued under the lock: the queue holds login and logout work in the order the lists changed.
  if (complete) Queue(r, Item{true, q});
}

void Logout(const SessionPtr& s) {
  if (!s) return;
  Quintet q;
  (void)convertSessionToQuintet(s.get(), q);
  auto& r = R();
  std::lock_guard<std::mutex> lk(r.mu);
  // What gets removed follows from what Login recorded, not from the session's present values, so
  // a session changed since then still releases its old keys. An unrecorded session, or a second
  // Logout, changes nothing.
  auto it = r.sessions.find(s.get());
  if (it == r.sessions.end()) return;
  ForgetLocked(r, it->second);
  r.sessions.erase(it);
}

void Init() {
  static std::once_flag once;
  // Further calls start no second worker, so jobs keep running one at a time in their order.
  std::call_once(once, [] { ziv::runm::RunResident("common/hsec.hsecMsgHandle", &hsecMsgHandle, nullptr, kResidentTimeout); });
}

void SetWriterForTest(Writer w) {
  std::lock_guard<std::mutex> lk(R().writerMu);
  R().writer = std::move(w);
}

// A snapshot: another thread may queue work right after it.
bool Idle() { return R().pending.load() == 0; }

// Keys of incomplete quintets are counted as well. Two sessions with equal quintets show as one
// key with the value 2.
std::map<std::string, size_t> SessionCounts() {
  std::lock_guard<std::mutex> lk(R().mu);
  std::map<std::string, size_t> out;
  for (const auto& [k, v] : R().users) out[k] = v.size();
  return out;
}

}  // namespace common::hsec
