/*
 * Turns administrative events into JSON records and writes them to the log channel from one
 * background task. PrintArgs resolves the mnemonic and queues a self-contained copy of the event;
 * handleOmsys takes events off the queue in order, and sendLog encodes and writes them. Argument
 * errors therefore show up in the sender, not at the caller. Events queued before InitOmsyslog
 * wait in the queue until the sender starts.
 */
#include "common/omsyslog/omsyslog.h"

#include <map>
#include <mutex>

#include "common/debuglog/debuglog.h"
#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/json_writer.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/runm/runm.h"

namespace common::omsyslog {

namespace logs = ziv::core::logs;

namespace {

constexpr size_t kQueueSize = 1024;

// A queued event: its table entry with the caller's pattern, and the caller's arguments.
struct logInfo {
  Mnemonic entry;
  std::vector<Arg> params;
};

const std::map<std::string, Mnemonic, std::less<>>& Table() {
  // Never freed, so pointers from LookupMnemonic stay valid until the process ends. The
  // transparent comparator lets find take a string_view without building a string.
  static const auto* t = new std::map<std::string, Mnemonic, std::less<>>{
      {"LOGINSUCC", {2, 0x0F111019, "%s %s"}},
      {"WEB_USER_LOGOUT", {2, 0x0F11101B, "%s %s"}},
      {"CUTDOWN", {2, 0x0F111015, "%s %s"}},
      {"LOGINFAIL", {2, 0x0F111016, "%s %s %s"}},
      {"WEB_MAX_USERS", {1, 0x0F11101E, "%s %s"}},
      {"COMM_FAIL", {2, 0x0F111003, "%s %s %s"}},
      {"COMM_SUCC", {2, 0x0F11100C, "%s %s %s"}},
      {"DOWNLOADFAIL", {2, 0x0F111004, "%s %s %s %s"}},
      {"DOWNLOADSUCC", {2, 0x0F111008, "%s %s %s %s"}},
      {"IMPORTFAIL", {2, 0x0F111006, "%s %s %s %s"}},
      {"IMPORTSUCC", {2, 0x0F11100A, "%s %s %s %s"}},
      {"ILLEGAL_SESSION", {1, 0x0F11100E, "%s %s"}},
      {"LOCK_IP", {2, 0x0F11101F, "%s %s"}},
      {"UNLOCK_IP", {2, 0x0F111020, "%s"}},
      {"SESSION_TIMEOUT", {2, 0x0F111021, "%s %s"}},
  };
  return *t;
}

common::rt::Chan<logInfo>& Queue() {
  static auto* q = new common::rt::Chan<logInfo>(kQueueSize);  // lives as long as the process
  return *q;
}

void sendLog(const logInfo& e) {
  auto json = EncodeOmSysLog(e.entry, e.params);
  if (!json) return;
  // Before the master channels are attached the event is lost.
  if (auto w = common::debuglog::LogChannelWriter()) w->SendLogMessage(*json);
}

void handleOmsys(ziv::runm::Heartbeat& hb) {
  for (;;) {
    // The wait is bounded so that an idle sender still clears its watchdog about every 30 s, well
    // inside the 300 s it is registered with.
    auto e = Queue().RecvFor(common::rt::Seconds(30));
    if (e) sendLog(*e);
    ziv::runm::ClearWatchDog(hb);
  }
}

}  // namespace

const Mnemonic* LookupMnemonic(std::string_view mnemonic) {
  auto it = Table().find(mnemonic);
  return it == Table().end() ? nullptr : &it->second;
}

void PrintArgs(std::string_view mnemonic, std::string_view pattern, std::vector<Arg> args) {
  const Mnemonic* m = LookupMnemonic(mnemonic);
  if (!m) {
    logs::Error("mnemonic not register");
    return;
  }
  // The entry is copied because its pattern is replaced next, and the table is shared by all
  // callers.
  logInfo e{*m, std::move(args)};
  e.entry.pattern = std::string(pattern);
  // One step: a full queue drops the event, and no caller ever waits for the sender.
  if (!Queue().TrySend(std::move(e))) logs::Warn("channel is full.");
}

std::string logConvert(std::string_view s) {
  std::string controls;
  controls.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Compared as unsigned: where char is signed, UTF-8 bytes such as 0xE4 would be negative and
    // count as controls.
    controls += (u < 0x20 || u == 0x7F) ? '_' : c;
  }
  std::string out;
  out.reserve(controls.size());
  // Pairs are sought only after the controls are replaced, so a newline between two backslashes
  // leaves "\_\" and not a pair.
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i] == '\\' && i + 1 < controls.size() && controls[i + 1] == '\\') {
      out += '_';
      ++i;
    } else {
      out += controls[i];
    }
  }
  return out;
}

std::optional<std::string> EncodeOmSysLog(const Mnemonic& entry, const std::vector<Arg>& args) {
  std::vector<MsgParam> content;
  // Without this guard, size() - 1 would wrap around for an empty list and ask for a huge
  // reservation.
  if (!args.empty()) {
    content.reserve(args.size() - 1);
    // Stops before the last argument, which must be the Option; an Option met here refuses the
    // whole event.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (auto* s = std::get_if<std::string>(&args[i])) {
        content.push_back({0, logConvert(*s), 0});
      } else if (auto* n = std::get_if<int64_t>(&args[i])) {
        content.push_back({1, "", *n});
      } else {
        logs::Error("omsys unknown data type.");
        return std::nullopt;
      }
    }
  }
  const Option* opt = args.empty() ? nullptr : std::get_if<Option>(&args.back());
  if (!opt) {
    logs::Error("omsys option set fail");
    return std::nullopt;
  }
  std::string out;
  // Only a size estimate to save reallocations, 256 bytes for two arguments; longer texts still
  // fit because the string grows.
  out.reserve(160 + 48 * content.size());
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("logType").Int(entry.logType).Key("infoId").Int(entry.infoId);
  w.Key("msgOption").BeginObject();
  w.Key("username").String(opt->UserName).Key("ipv4").String(opt->IpV4).Key("ipv6").String(opt->IpV6);
  w.Key("vsysid").Int(opt->VsysId).EndObject();
  w.Key("msgContent").BeginArray();
  for (auto& p : content) {
    w.BeginObject().Key("msgType").Int(p.MsgType).Key("msgString").String(p.MsgString).Key("msgInt").Int(p.MsgInt);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

Option SetOptionBySession(const ziv::core::sessions::Session* s) {
  if (!s) {
    logs::Error("nil Session");
    return {};
  }
  Option o;
  o.UserName = "unknown";
  // The read result is ignored on purpose: a value that is not text leaves "unknown" in place.
  if (auto v = s->Get("userName")) (void)v->ReadText(o.UserName);
  std::string ip;
  auto src = s->Get("sourceIp");
  // ReadText gives a true result on failure. Without a readable address even the user name already
  // found is discarded.
  if (!src || src->ReadText(ip)) return {};
  uint32_t vsys = 0;
  if (auto v = s->Get("vsysID")) (void)v->ReadUint32(vsys);
  o.VsysId = vsys;
  (ip.find(':') != std::string::npos ? o.IpV6 : o.IpV4) = ip;
  return o;
}

void InitOmsyslog() {
  static std::once_flag once;
  std::call_once(once, [] {
    Queue();
    ziv::runm::RunResident("common/omsyslog.handleOmsys", &handleOmsys, nullptr, 300);
  });
}

}  // namespace common::omsyslog
