#pragma once
// Operation log: administrative events by mnemonic. Print queues an event without waiting (at most
// 1024 wait; beyond that events are dropped with the warning "channel is full."), and the resident
// sender "handleOmsys" writes each as one record on the master's log channel:
//
//   {"logType":2,"infoId":252776473,"msgOption":{"username":"admin","ipv4":"10.0.0.1","ipv6":"","vsysid":0},
//    "msgContent":[{"msgType":0,"msgString":"admin","msgInt":0}]}
//
//   Print("LOGINSUCC", "%s %s", name, address, SetOptionBySession(session));
//
// The arguments are texts and integers in pattern order, then the operator's Option last.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ziv::core::sessions {
class Session;
}

namespace common::omsyslog {

// The operator of an event.
struct Option {
  std::string UserName;  // "username"
  std::string IpV4;      // "ipv4": the client address when it holds no colon
  std::string IpV6;      // "ipv6": the client address when it holds a colon
  int64_t VsysId = 0;    // "vsysid"
  bool operator==(const Option&) const = default;
};

// One argument of a record: a text (type 0) or a number (type 1).
struct MsgParam {
  int64_t MsgType = 0;    // "msgType"
  std::string MsgString;  // "msgString"
  int64_t MsgInt = 0;     // "msgInt"
};

// An argument of Print: a text, a signed 64-bit integer or the Option.
using Arg = std::variant<std::string, int64_t, Option>;

inline Arg ToArg(std::string_view s) { return Arg(std::string(s)); }
inline Arg ToArg(const char* s) { return Arg(std::string(s ? s : "")); }
inline Arg ToArg(const std::string& s) { return Arg(s); }
inline Arg ToArg(const Option& o) { return Arg(o); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
Arg ToArg(T v) {
  return Arg(static_cast<int64_t>(v));
}

// An entry of the mnemonic table.
struct Mnemonic {
  int64_t logType = 0;
  int64_t infoId = 0;
  std::string pattern;
};
// The mnemonic of the table, or nullptr.
const Mnemonic* LookupMnemonic(std::string_view mnemonic);

// Queues an event (see the top of this file). An unknown mnemonic is logged "mnemonic not register"
// and dropped; a full queue drops it with the warning "channel is full.". Never waits.
void PrintArgs(std::string_view mnemonic, std::string_view pattern, std::vector<Arg> args);
template <class... A>
void Print(std::string_view mnemonic, std::string_view pattern, const A&... args) {
  PrintArgs(mnemonic, pattern, std::vector<Arg>{ToArg(args)...});
}

// The operator of a session: "userName" (text; "unknown" without one), "sourceIp" (text; without it
// the empty Option) and "vsysID" (unsigned 32-bit; 0 without it). No session: "nil Session" is
// logged and the empty Option returned.
Option SetOptionBySession(const ziv::core::sessions::Session* s);
inline Option SetOptionBySession(const std::shared_ptr<ziv::core::sessions::Session>& s) {
  return SetOptionBySession(s.get());
}

// The record of an event as JSON, or nothing when its arguments are refused (logged: "omsys unknown
// data type." for an Option before the last place, "omsys option set fail" when the last argument is
// not an Option or there is none).
std::optional<std::string> EncodeOmSysLog(const Mnemonic& entry, const std::vector<Arg>& args);

// Texts of records: every C0 control character and DEL becomes "_", then every two consecutive
// backslashes (left to right, without overlap) become one "_".
std::string logConvert(std::string_view s);

// Package initialisation: builds the queue and starts the sender (resident, 300 s). Once per process.
void InitOmsyslog();

}  // namespace common::omsyslog
