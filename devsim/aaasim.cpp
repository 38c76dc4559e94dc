// Simulated AAA service: the peer of the worker's AAA messages (platform/include/mesh_admin_auth.h
// fixes their wire format). See kUsage for what it does, records and takes as commands.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/rt/json_writer.h"
#include "devsim/sim_io.h"
#include "mesh_admin_auth.h"
#include "platform/mesh_admin_auth/codec.h"

namespace json = boost::json;
using devsim::Emit;

namespace {

const char* kUsage = R"(usage: aaasim [--addr IP] [--port N] [--index N]

Plays the device's AAA service for the worker. It listens on IP:N (127.0.0.1:20103; port 0 takes a
free one), with SO_REUSEADDR; it serves one connection at a time, a new one replacing the old. It
answers the worker's messages from its account table and its rules, keeps its own table of online
logins, and gives every login a fresh AAA index (from --index, 4096 by default).

Accounts (replaceable): "admin"/"Admin@123" level 3 group 1, "audit"/"Audit@123" level 1 group 3,
both of virtual system 0.

Standard output, one JSON object per line:
  {"ev":"listening","addr":"127.0.0.1","port":20103}
  {"ev":"conn","conn":<n>,"peer":"127.0.0.1","port":<peer port>}     a connection accepted
  {"ev":"close","conn":<n>,"by":"peer"|"sim"}
  {"ev":"recv","conn":<n>,"id":<id>,"msg":"<name>","fields":{...}}     a frame received and decoded
  {"ev":"recv","conn":<n>,"id":<id>,"msg":"<name>"|"?","len":<n>,"bad":"<why>"}   one it cannot decode
  {"ev":"send","conn":<n>,"id":<id>,"msg":"<name>","fields":{...}}     a frame sent
  {"ev":"online","logins":[{"index","worker_index","user","vsys_id","task_id","trans_id"}]}
  {"ev":"ok","cmd":"<line>"} or {"ev":"error","cmd":"<line>","why":"<text>"}   after every command
Fields carry the native records' names (mesh_admin_auth.h); integers as numbers (IPv4 addresses
too), texts without their NUL, IPv6 addresses as text, the reconciliation list as "users", a list of
objects. Message names: AdminAuthenReq, AdminAuthenAck, UserInteractReq, UserInteractAck,
AdminDownReq, AdminDownAck, AdminDefaultUserCreateReq, AdminDefaultUserCreateAck, AdminReconciliation.

What it answers (unless a rule says otherwise):
  login (AdminAuthenReq, dest_index 0xFFFFFFFF): a known account with its password passes
    (AdminAuthenAck result 0, source_index a fresh AAA index, dest_index the worker's source_index,
    trans_id and trans_number echoed, the account's level, group and virtual system, authen_method 2,
    the last failed login's address, time and count); an account in the state "expired", "initial" or
    "expiring" gets the password dialogue instead; anything else fails (result 1, fail_reason 130).
  challenge answer (AdminAuthenReq whose dest_index is the index of a pending challenge): the
    challenge's code in "password" passes with that index, anything else fails (fail_reason 130);
    either way the challenge is over.
  dialogue (UserInteractReq prompts, one fresh trans_number each, answered by UserInteractAck under
    the login's trans_id): the warning ("Warning: The password is already expired. ...",
    "Warning: The initial password poses security risks. ..." or "Warning: The password will expire
    in 7 days."); any answer -> "The password needs to be changed. Change now? [Y/N]:"; "N" -> the
    verdict (a pass for "expiring", else result 1 fail_reason 0); "Y" -> "Please enter old password:",
    "Please enter new password:", "Please confirm new password:"; a good change (old password right,
    new equal to confirmation, at least min_pwd_len bytes, not the old one) -> "The password has
    been changed successfully." and then the verdict (a pass; the account takes the new password and
    the state "ok"); otherwise a prompt beginning "Error: " ends it. An answer with result 4 ends it
    silently.
  logout (AdminDownReq): the login of dest_index leaves the online table; AdminDownAck with
    trans_number echoed, result 0 (1 when the index is unknown).
  account creation (AdminDefaultUserCreateReq): a new name with equal, non-empty passwords becomes an
    account (level 3, group 1); AdminDefaultUserCreateAck with trans_number echoed, result 0 or 1.
  reconciliation (AdminReconciliation): recorded only.
  unknown identifiers and undecodable payloads: recorded only.

Commands on standard input, one per line:
  accounts <json list>   replaces the account table; an account is {"name","password","level",
                         "group","vsys","state","idle_timeout","min_pwd_len","pwd_complexity"}
                         (state "ok" (default), "expired", "initial" or "expiring")
  account <json>         adds or replaces one account (by name)
  rule <json>            adds a rule; the first rule that matches a received message decides, and
                         its "times" count down (default 1; 0: for ever):
                           "on": "login" (default), "challenge", "interact", "logout", "create" or
                                 "any"
                           "user": only messages of this user name
                           "do": "answer" (default: as above), "accept", "refuse" (with "reason",
                                 default 130), "challenge" (with "code", default "123456"),
                                 "expired", "initial", "expiring" (open the dialogue), "silent"
                                 (no answer) or "close" (close the connection)
                           "result": the result of a logout or account-creation answer
                           "fields": fields that replace those of the answer
                           "delay_ms": the answer goes out that much later
                           "twice": true: the answer goes out two times
                           "stage": (interact) only the answer given at that stage of the
                                 dialogue: 0 the warning, 1 the Y/N question, 2 the old, 3 the new
                                 password, 4 the confirmation
                           "verdict": false (interact) the success prompt goes without the verdict
                           "recon_after": true: the answer is followed, in the same write, by the
                                 reconciliation list of the online table
                           "do" "verdict" (interact): the pass verdict instead of the next prompt
  clear                  forgets every rule
  cut <index> [<reason>] forced logout: AdminDownReq with source_index <index> (known or not),
                         dest_index the worker's index of that login (0 when unknown), down_reason
                         <reason> (default 3); a known login leaves the online table
  cutuser <name>         forced logout of every login of that user
  recon [<json list>]    sends AdminReconciliation: the online table, or the entries given
                         ({"vsys_id","task_id","source_index","dest_index","trans_id","access_type"})
  send <msg> <json>      sends that message with the fields given (others 0 or empty)
  frame <id> [<hex>]     sends one frame with that identifier (decimal or 0x...) and payload
  raw <hex>              writes the bytes as they are
  online                 records the online table
  close                  closes the connection
  unlisten / listen      stops listening (connections stay) / listens again
  stall / resume         stops reading the connection / reads it again
At the end of standard input it goes on serving; it ends on SIGTERM or when its parent dies.
)";

using Clock = std::chrono::steady_clock;

// ---- JSON helpers ----

// A text as a valid UTF-8 JSON string (invalid bytes become U+FFFD, as the worker's writer does).
json::string SafeText(std::string_view s) {
  // The literal is written by AppendJsonString and parsed straight back, so escaping and the
  // replacement of bad bytes follow the shared writer instead of a second set of rules kept here.
  std::string lit;
  common::rt::AppendJsonString(lit, s, false);
  return json::parse(lit).as_string();
}

// Reads a field as 32 bits; an absent key, a text or a null gives 0. Signed and unsigned numbers
// are tested separately because the JSON library stores them as different kinds. The low 32 bits
// survive: -1 becomes 4294967295, so a command may write an all-ones index either way.
uint32_t U(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return static_cast<uint32_t>(v->as_int64());
  if (v->is_uint64()) return static_cast<uint32_t>(v->as_uint64());
  if (v->is_double()) return static_cast<uint32_t>(static_cast<int64_t>(v->as_double()));
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  return 0;
}

// A missing key and a value of another type both give the empty text. A caller that must keep a
// default when the key is absent asks contains first, as ParseAccount does for "state".
std::string S(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// ---- native records from and to JSON (through the library's codec) ----

std::string Ipv6Text(const uint8_t* b) {
  // Sixteen zero bytes come out as "::", the text that Refuse compares with to recognise that no
  // IPv6 address was given.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, b, buf, sizeof buf);
  return buf;
}

// Get and Put copy through memcpy because a record is a plain char buffer: a cast to T* would
// break the aliasing rules and could read at an unaligned offset. T must have exactly the width of
// the field at off.
template <class T>
T Get(const char* rec, uint32_t off) {
  T v;
  std::memcpy(&v, rec + off, sizeof v);
  return v;
}
template <class T>
void Put(char* rec, uint32_t off, T v) {
  std::memcpy(rec + off, &v, sizeof v);
}

// Turns a native record into JSON by walking the field table, so a field added to the codec's
// table shows up in the events without a change here, provided its kind is one of those handled.
// Everything is copied: the result holds no pointer into rec.
json::object FieldsOf(std::span<const nac::Field> fields, const char* rec) {
  json::object o;
  for (const nac::Field& f : fields) {
    switch (f.kind) {
      case nac::Kind::kU32:
        o[f.name] = Get<uint32_t>(rec, f.off);
        break;
      case nac::Kind::kU16:
        o[f.name] = Get<uint16_t>(rec, f.off);
        break;
      case nac::Kind::kU8:
        o[f.name] = Get<uint8_t>(rec, f.off);
        break;
      case nac::Kind::kIpv6:
        o[f.name] = Ipv6Text(reinterpret_cast<const uint8_t*>(rec + f.off));
        break;
      case nac::Kind::kText: {
        // For a text, off locates the length and ptr the pointer. The length counts the
        // terminating NUL, hence n - 1: a stored length of 4 gives the three characters of "abc".
        // Length 0 or a null pointer gives an empty text rather than a wrapped-around size.
        uint32_t n = Get<uint32_t>(rec, f.off);
        const char* p = Get<const char*>(rec, f.ptr);
        o[f.name] = SafeText(n > 0 && p ? std::string_view(p, n - 1) : std::string_view());
        break;
      }
      case nac::Kind::kUsers: {
        json::array users;
        uint32_t n = Get<uint32_t>(rec, f.off);
        const char* p = Get<const char*>(rec, f.ptr);
        // Entries lie back to back, kReconEntrySize bytes apart, and are decoded by the same
        // function with their own field table. A null pointer stops the loop even when the count
        // is not zero.
        for (uint32_t i = 0; i < n && p; ++i)
          users.push_back(FieldsOf(nac::ReconEntryFields(), p + i * nac::kReconEntrySize));
        o[f.name] = std::move(users);
        break;
      }
    }
  }
  return o;
}

// A native record built from JSON fields; its texts and entries live here.
struct Native {
  // The record holds raw pointers into texts and lists, so a Native has to outlive every use of
  // rec; Encode keeps it on the stack until Pack has returned.
  std::vector<char> rec;
  // A deque leaves its elements in place when more are appended. In a vector, growth would move
  // short strings, whose characters sit inside the string object, and pointers already written to
  // the record would dangle.
  std::deque<std::string> texts;
  std::deque<std::vector<char>> lists;
};

// The reverse of FieldsOf: fills rec from JSON, driven by the field table. Names missing from o
// become 0 or empty, and names in o that the table does not know are ignored. Texts and lists are
// stored in keep, and rec receives pointers to them.
void FillNative(std::span<const nac::Field> fields, const json::object& o, char* rec, Native& keep) {
  for (const nac::Field& f : fields) {
    switch (f.kind) {
      case nac::Kind::kU32:
        Put<uint32_t>(rec, f.off, U(o, f.name));
        break;
      case nac::Kind::kU16:
        // Narrowing keeps the low bits, so 65537 is stored as 1 in a 16-bit field; the 8-bit case
        // below works alike with 257.
        Put<uint16_t>(rec, f.off, static_cast<uint16_t>(U(o, f.name)));
        break;
      case nac::Kind::kU8:
        Put<uint8_t>(rec, f.off, static_cast<uint8_t>(U(o, f.name)));
        break;
      case nac::Kind::kIpv6: {
        uint8_t b[16] = {};
        std::string t = S(o, f.name);
        // The address stays all zero when the text is empty or inet_pton rejects it, because b is
        // cleared first and the result of the call is not consulted.
        if (!t.empty()) ::inet_pton(AF_INET6, t.c_str(), b);
        std::memcpy(rec + f.off, b, 16);
        break;
      }
      case nac::Kind::kText: {
        keep.texts.push_back(S(o, f.name));
        const std::string& t = keep.texts.back();
        // The length includes the terminator, matching what FieldsOf subtracts: "abc" is stored as
        // 4 and an empty text as 1, not 0.
        Put<uint32_t>(rec, f.off, static_cast<uint32_t>(t.size() + 1));
        Put<const char*>(rec, f.ptr, t.c_str());
        break;
      }
      case nac::Kind::kUsers: {
        const json::value* v = o.if_contains(f.name);
        const json::array* a = v && v->is_array() ? &v->as_array() : nullptr;
        size_t n = a ? a->size() : 0;
        // The whole zero-filled block is allocated before the loop, so entries keeps its address
        // while nested calls add texts to keep. A list element that is not an object still takes
        // its slot, as an entry of zeros.
        keep.lists.emplace_back(n * nac::kReconEntrySize, '\0');
        char* entries = keep.lists.back().data();
        for (size_t i = 0; i < n; ++i) {
          if ((*a)[i].is_object())
            FillNative(nac::ReconEntryFields(), (*a)[i].as_object(), entries + i * nac::kReconEntrySize, keep);
        }
        Put<uint32_t>(rec, f.off, static_cast<uint32_t>(n));
        Put<char*>(rec, f.ptr, n ? entries : nullptr);
        break;
      }
    }
  }
}

// The payload of message m with the given fields; empty with why set when it cannot be packed.
std::string Encode(const nac::Message& m, const json::object& fields, std::string& why) {
  // The record starts zeroed with the size the codec gives for this message, then FillNative
  // writes the known fields and Pack produces the wire bytes. An empty result is not by itself a
  // failure; callers have to look at why.
  Native n;
  n.rec.assign(m.size, '\0');
  FillNative(m.fields, fields, n.rec.data(), n);
  std::string out;
  // Pack reports failure as a non-zero errno-style number, which strerror turns into the text for
  // the error event.
  if (int e = nac::Pack(m, n.rec.data(), out)) {
    why = std::strerror(e);
    return {};
  }
  return out;
}

// The fields of a payload of message m; nothing when it does not decode.
std::optional<json::object> Decode(const nac::Message& m, const std::string& payload) {
  // Unpack builds the native record, FieldsOf copies it into JSON, and Release then gives back
  // what the record holds. A non-zero result from Unpack returns early, without calling Release.
  std::vector<char> rec(m.size);
  if (nac::Unpack(m, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), rec.data())) return std::nullopt;
  json::object fields = FieldsOf(m.fields, rec.data());
  // This has to come after FieldsOf, which still follows the record's text and list pointers.
  nac::Release(m, rec.data());
  return fields;
}

// ---- state ----

struct Account {
  // The defaults matter beyond parsing: AccountOf returns them for a name that is not in the
  // table, so a login accepted by rule for an unknown user gets level 3, group 1 and virtual
  // system 0.
  std::string name, password, state = "ok";
  uint32_t level = 3, group = 1, vsys = 0, idle = 0, minLen = 8, complexity = 2;
  // The last failed login (reported with the next pass).
  uint32_t fails = 0, failTime = 0, failIpv4 = 0;
  // Empty when the last failure carried an IPv4 address or none at all; Pass uses this to choose
  // which of the two address fields to report.
  std::string failIpv6;
};

// One accepted login. index is the number given out here and workerIndex the worker's own
// source_index; a logout is looked up by the former, while a forced logout addresses the worker by
// the latter. Pass adds entries; OnLogout and CutLogin remove them.
struct Login {
  uint32_t index, workerIndex, vsys, task, transId;
  std::string user;
};

// A login waiting for its code. The index announced in the challenge answer is reused for the
// verdict, so a challenge that succeeds does not draw a second one.
struct Challenge {
  uint32_t index;
  std::string user, code;
};

// A password dialogue in progress. stage names the prompt sent last, so it tells what the next
// input means. index is drawn when the dialogue opens and carried by its prompts and by the
// verdict that ends it.
struct Dialogue {
  std::string user, kind;  // "expired", "initial", "expiring"
  int stage = 0;           // 0 warned, 1 asked Y/N, 2 old, 3 new, 4 confirm
  uint32_t index = 0;
  json::object req;  // the login request
  std::string oldPw, newPw;
};

// One scripted deviation from the normal answers. An empty user and an unset stage match
// everything, and an unset result leaves the computed one in place.
struct Rule {
  std::string on = "login", user, action = "answer", code = "123456";
  int64_t times = 1;  // 0: for ever
  uint32_t reason = 130;
  std::optional<uint32_t> result;
  json::object fields;
  int64_t delayMs = 0;
  bool twice = false;
  std::optional<int> stage;  // interact only: the dialogue's stage it applies to
  bool verdict = true;       // interact: false leaves the success prompt without the verdict
  bool reconAfter = false;   // the answer is followed by a reconciliation list in the same write
};

// A frame ready to send. The payload is what goes out; msg and fields serve the "send" event, and
// due tells when a delayed frame leaves.
struct Out {
  Clock::time_point due;
  uint32_t id;
  std::string msg;
  json::object fields;
  std::string payload;
};

std::string g_addr = "127.0.0.1";
int g_port = 20103;
int g_lfd = -1;
int g_fd = -1;  // the connection
int g_conn = 0;
bool g_stalled = false;
// Bytes received but not yet forming a whole frame, and bytes the socket has not taken yet.
// CloseConn clears both, so half a frame cannot run over into the next connection.
std::string g_in, g_outBuf;
// Kept in the order of arrival, not of due time; the main loop sorts it before sending.
std::vector<Out> g_later;  // answers waiting for their time
std::map<std::string, Account> g_accounts;
std::vector<Login> g_online;
std::map<uint32_t, Challenge> g_challenges;  // by AAA index
std::map<uint32_t, Dialogue> g_dialogues;    // by trans_id
std::vector<Rule> g_rules;
uint32_t g_nextIndex = 4096;
uint32_t g_nextTransNumber = 1;
int g_stage = -1;      // the stage of the dialogue whose answer is being decided (-1: none)
bool g_hold = false;   // frames are gathered and written together

void DefaultAccounts() {
  g_accounts.clear();
  Account a;
  a.name = "admin", a.password = "Admin@123", a.level = 3, a.group = 1;
  g_accounts[a.name] = a;
  Account b;
  b.name = "audit", b.password = "Audit@123", b.level = 1, b.group = 3;
  g_accounts[b.name] = b;
}

// Fields left out keep the values a already has, so callers pass a freshly made Account. On false
// a may be partly filled and has to be thrown away. The failure counters are not read from JSON,
// so replacing an account also resets them.
bool ParseAccount(const json::value& v, Account& a) {
  if (!v.is_object()) return false;
  const auto& o = v.as_object();
  a.name = S(o, "name");
  if (a.name.empty()) return false;
  a.password = S(o, "password");
  if (o.contains("level")) a.level = U(o, "level");
  if (o.contains("group")) a.group = U(o, "group");
  a.vsys = U(o, "vsys");
  a.idle = U(o, "idle_timeout");
  if (o.contains("min_pwd_len")) a.minLen = U(o, "min_pwd_len");
  if (o.contains("pwd_complexity")) a.complexity = U(o, "pwd_complexity");
  if (o.contains("state")) a.state = S(o, "state");
  return a.state == "ok" || a.state == "expired" || a.state == "initial" || a.state == "expiring";
}

// ---- connection ----

void CloseConn(const char* by) {
  // Calling it without a connection does nothing and emits no event, which lets Accept call it
  // unconditionally. Online logins, challenges and dialogues are kept, so they survive a
  // reconnect.
  if (g_fd < 0) return;
  ::close(g_fd);
  g_fd = -1;
  g_in.clear();
  g_outBuf.clear();
  Emit({{"ev", "close"}, {"conn", g_conn}, {"by", by}});
}

// Writes as much as the socket takes without blocking. On EAGAIN the rest stays in g_outBuf, and
// the main loop then polls for POLLOUT and calls this again. Another failure closes the
// connection, so callers have to check g_fd afterwards.
void Flush() {
  while (g_fd >= 0 && !g_outBuf.empty()) {
    ssize_t w = ::send(g_fd, g_outBuf.data(), g_outBuf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      g_outBuf.erase(0, static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CloseConn("peer");
    return;
  }
}

void WriteRaw(const std::string& bytes) {
  if (g_fd < 0) return;
  // New bytes always go behind those still waiting, even when the socket could take them at once;
  // otherwise a partly sent frame would be split by the next one.
  g_outBuf += bytes;
  if (!g_hold) Flush();
}

// Builds the 8-byte header and appends the payload. Both numbers are little-endian whatever the
// host's byte order, and the length leaves the header out: identifier 0x0102 with three payload
// bytes starts 02 01 00 00 03 00 00 00.
std::string FrameOf(uint32_t id, const std::string& payload) {
  std::string f;
  auto le = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(id);
  le(static_cast<uint32_t>(payload.size()));
  return f + payload;
}

void SendNow(const Out& o) {
  // A delayed answer can come due while there is no connection; it is then dropped without an
  // event.
  if (g_fd < 0) return;
  WriteRaw(FrameOf(o.id, o.payload));
  json::object ev{{"ev", "send"}, {"conn", g_conn}, {"id", o.id}, {"msg", o.msg}};
  // The "frame" command passes "?" as the name because its payload need not decode, so that event
  // carries no fields.
  if (!o.msg.empty() && o.msg != "?") ev["fields"] = o.fields;
  Emit(ev);
}

// Declared ahead because Reply and this function call each other. It replies without a rule, so
// the nested Reply cannot ask for another list and the recursion ends there.
void SendOnlineRecon();

// Sends message name with fields, as the rule (if any) says: its fields replace the answer's, it
// may come later and twice.
void Reply(const std::string& name, json::object fields, const Rule* rule) {
  const nac::Message* m = nac::MessageByName(name);
  if (!m) return;
  // Replacement happens before encoding, so a rule can change whichever field the message has,
  // including the indexes and numbers echoed from the request.
  if (rule)
    for (auto& [k, v] : rule->fields) fields[k] = v;
  std::string why;
  std::string payload = Encode(*m, fields, why);
  // The test is on why and not on the payload, since a message could encode to nothing. With the
  // error reported, no frame goes out and the caller is not told.
  if (!why.empty()) {
    Emit({{"ev", "error"}, {"cmd", "answer " + name}, {"why", why}});
    return;
  }
  // The event shows every field of the frame as it went out.
  Out o{Clock::now() + std::chrono::milliseconds(rule ? rule->delayMs : 0), m->id, name,
        Decode(*m, payload).value_or(json::object()), payload};
  int n = rule && rule->twice ? 2 : 1;
  // The list goes along only with an answer that leaves at once; with a delay, this call would
  // write the list ahead of the answer it is meant to follow.
  const bool recon = rule && rule->reconAfter && o.due <= Clock::now();
  // While g_hold is set, WriteRaw only gathers bytes. The Flush below then offers the answer, its
  // possible repeat and the list to the socket in one send call.
  if (recon) g_hold = true;
  for (int i = 0; i < n; ++i) {
    if (o.due <= Clock::now())
      SendNow(o);
    else
      g_later.push_back(o);
  }
  if (recon) {
    SendOnlineRecon();
    g_hold = false;
    Flush();
  }
}

// ---- answers ----

const Rule* MatchRule(const std::string& on, const std::string& user) {
  // Rules are tried in the order they were added. A rule with times 2 drops to 1 on its first
  // match and is erased on its second; times 0 fails the test and stays for good. The returned
  // pointer refers to one static copy, so it holds only until the next match overwrites it.
  for (auto it = g_rules.begin(); it != g_rules.end(); ++it) {
    if (it->on != on && it->on != "any") continue;
    if (!it->user.empty() && it->user != user) continue;
    if (it->stage && *it->stage != g_stage) continue;
    static Rule taken;  // the rule's copy for this message (the list may drop it)
    // The copy has to be made before the erase, which destroys the element that it refers to.
    taken = *it;
    if (it->times > 0 && --it->times == 0) g_rules.erase(it);
    return &taken;
  }
  return nullptr;
}

// The rule for a message of the kind and user, and its action ("answer" without a rule). "silent"
// and "close" are carried out here; true then: nothing more is to be done.
bool Decide(const std::string& on, const std::string& user, const Rule*& r, std::string& act) {
  // A match uses up one of the rule's times even when the action is "silent". Callers must return
  // on true: after "close" there is no connection left to answer on.
  r = MatchRule(on, user);
  act = r ? r->action : "answer";
  if (act == "close") CloseConn("sim");
  return act == "silent" || act == "close";
}

// Indexes come from one counter shared by logins, challenges and dialogues, so an index drawn for
// one kind is not handed to another while the counter runs on.
uint32_t FreshIndex() { return g_nextIndex++; }

// The part of an answer that echoes its request. The worker's source_index becomes dest_index,
// since each side addresses the other by the index the other chose; the caller adds its own
// source_index.
json::object AckBase(const json::object& req) {
  return {{"vr_id", U(req, "vr_id")},
          {"vsys_id", U(req, "vsys_id")},
          {"task_id", U(req, "task_id")},
          {"trans_number", U(req, "trans_number")},
          {"dest_index", U(req, "source_index")},
          {"trans_id", U(req, "trans_id")},
          {"user_name", S(req, "user_name")}};
}

// The account of the name (the default one for an unknown name).
Account AccountOf(const std::string& user) {
  // Returned by value, so changes to the result do not reach the table; Pass and Refuse look the
  // entry up again to update its counters.
  auto it = g_accounts.find(user);
  if (it != g_accounts.end()) return it->second;
  Account a;
  a.name = user;
  return a;
}

// A verdict with the result for the account's login under the AAA index.
json::object AccountAck(const json::object& req, const Account& a, uint32_t index, uint32_t result) {
  // Starts from the echo and then overrides vsys_id and task_id: the virtual system comes from the
  // account, not the request, and the AAA index serves as the task number too. OnLogin also uses
  // it with result 2 to announce a challenge.
  json::object f = AckBase(req);
  f["vsys_id"] = a.vsys;
  f["task_id"] = index;
  f["source_index"] = index;
  f["result"] = result;
  f["user_level"] = a.level;
  f["authen_method"] = 2;
  f["user_group_id"] = a.group;
  return f;
}

// Accepts a login: reports the last failure, resets the count, records the login as online and
// answers. It does not check a password; the callers have already decided.
void Pass(const json::object& req, uint32_t index, const Rule* rule) {
  std::string user = S(req, "user_name");
  Account a = AccountOf(user);
  json::object f = AccountAck(req, a, index, 0);
  f["idle_timeout"] = a.idle;
  // A failure that came over IPv6 is reported with 0xFFFF in the IPv4 field and the address in the
  // IPv6 field; otherwise the IPv4 address goes out and the IPv6 text is empty.
  f["lastlogin_ipv4"] = a.failIpv6.empty() ? a.failIpv4 : 0xFFFFu;
  f["lastlogin_ipv6"] = a.failIpv6;
  f["lastlogin_time"] = a.failTime;
  f["loginfail_cnt"] = a.fails;
  // Only the count is cleared, and in the table rather than in the copy a, whose old value is
  // already in the answer. Time and address of the failure stay and are reported again with the
  // next pass.
  if (auto it = g_accounts.find(user); it != g_accounts.end()) it->second.fails = 0;
  // The login is entered before the reply so that a list sent by "recon_after" in the same write
  // already contains it. The index is stored as the task too, equal to the task_id in the answer.
  g_online.push_back({index, U(req, "source_index"), a.vsys, index, U(req, "trans_id"), user});
  Reply("AdminAuthenAck", std::move(f), rule);
}

// The failure is booked for known accounts only; an unknown name gets the same kind of answer but
// leaves no trace. index is 0 for a plain refusal and the index already in use when a challenge or
// dialogue fails.
void Refuse(const json::object& req, uint32_t index, uint32_t reason, const Rule* rule) {
  std::string user = S(req, "user_name");
  if (auto it = g_accounts.find(user); it != g_accounts.end()) {
    Account& a = it->second;
    ++a.fails;
    a.failTime = static_cast<uint32_t>(::time(nullptr));
    a.failIpv4 = U(req, "ipv4_addr");
    std::string v6 = S(req, "ipv6_addr");
    // IPv4 wins when both are present: the IPv6 text is kept only if ipv4_addr is 0 and the
    // address is not "::". This also erases an IPv6 address left from an earlier failure.
    a.failIpv6 = a.failIpv4 == 0 && v6 != "::" ? v6 : "";
  }
  json::object f = AckBase(req);
  f["source_index"] = index;
  f["result"] = 1;
  f["fail_reason"] = reason;
  Reply("AdminAuthenAck", std::move(f), rule);
}

// Sends one prompt under the saved login request, so the worker's index and trans_id stay those of
// the login while trans_number is new for the prompt. It leaves the stage alone; OnInteract sets
// that before calling.
void Prompt(Dialogue& d, const std::string& text, const Rule* rule) {
  const json::object& req = d.req;
  // The lookup by at throws for another kind, so a new dialogue kind needs an entry here as well
  // as in kWarning.
  static const std::map<std::string, uint32_t> kReason = {{"expired", 1}, {"initial", 2}, {"expiring", 3}};
  Account a = AccountOf(d.user);
  json::object f{{"vr_id", U(req, "vr_id")},
                 {"vsys_id", a.vsys},
                 {"task_id", d.index},
                 {"trans_number", g_nextTransNumber++},
                 {"source_index", d.index},
                 {"dest_index", U(req, "source_index")},
                 {"interact_prompt", text},
                 {"max_input_len", 32},
                 {"interact_reason", kReason.at(d.kind)},
                 {"access_type", U(req, "access_type")},
                 {"interact_timeout", 120},
                 {"trans_id", U(req, "trans_id")},
                 {"user_name", d.user},
                 {"min_pwd_len", a.minLen},
                 {"pwd_complexity", a.complexity}};
  Reply("UserInteractReq", std::move(f), rule);
}

// Dialogues are keyed by trans_id, so a second one for the same login attempt replaces the first.
// The index is drawn now because the prompts already carry it as source_index.
void OpenDialogue(const json::object& req, const std::string& kind, const Rule* rule) {
  Dialogue d;
  d.user = S(req, "user_name");
  d.kind = kind;
  d.index = FreshIndex();
  d.req = req;
  // The request is kept until the verdict, which needs its indexes and addresses but not the
  // password.
  d.req["password"] = "";
  static const std::map<std::string, std::string> kWarning = {
      {"expired", "Warning: The password is already expired. Change the password now."},
      {"initial", "Warning: The initial password poses security risks. Change the password now."},
      {"expiring", "Warning: The password will expire in 7 days."}};
  // The prompt is built from the stored element, the one that OnInteract will find and advance
  // later.
  Dialogue& kept = g_dialogues[U(req, "trans_id")] = d;
  Prompt(kept, kWarning.at(kind), rule);
}

// First looks for a pending challenge by dest_index, then treats the message as a new login. An
// index without a pending challenge falls through to the second part and is judged by name and
// password.
void OnLogin(const json::object& req) {
  std::string user = S(req, "user_name");
  uint32_t dest = U(req, "dest_index");
  if (dest != 0xFFFFFFFF) {
    if (auto ch = g_challenges.find(dest); ch != g_challenges.end()) {
      Challenge c = ch->second;
      // Erased before the rule is asked, so the challenge is over even when a rule keeps silent or
      // closes the connection. The copy c is needed because the erase ends the map element.
      g_challenges.erase(ch);
      const Rule* r;
      std::string act;
      if (Decide("challenge", c.user, r, act)) return;
      // Without a rule, the code decides. Under a rule only "accept" passes outright, and "answer"
      // still compares the code; the remaining actions lead to a refusal with the rule's reason.
      bool ok = act == "accept" || (act == "answer" && S(req, "password") == c.code);
      if (ok)
        Pass(req, c.index, r);
      else
        Refuse(req, c.index, r ? r->reason : 130, r);
      return;
    }
  }
  const Rule* r;
  std::string act;
  if (Decide("login", user, r, act)) return;
  auto acct = g_accounts.find(user);
  // "answer" is resolved to a concrete action, so the dispatch below serves rules and normal
  // logins alike. The password is checked before the state: a wrong one on an expired account is
  // refused and opens no dialogue.
  if (act == "answer") {
    if (acct == g_accounts.end() || acct->second.password != S(req, "password"))
      act = "refuse";
    else if (acct->second.state != "ok")
      act = acct->second.state;
    else
      act = "accept";
  }
  if (act == "accept") return Pass(req, FreshIndex(), r);
  // Index 0, because no index is drawn for a login that never got anywhere.
  if (act == "refuse") return Refuse(req, 0, r ? r->reason : 130, r);
  if (act == "challenge") {
    uint32_t index = FreshIndex();
    // Stored before the answer leaves, under the same index that the answer announces and that the
    // worker sends back as dest_index.
    g_challenges[index] = {index, user, r ? r->code : "123456"};
    return Reply("AdminAuthenAck", AccountAck(req, AccountOf(user), index, 2), r);
  }
  if (act == "expired" || act == "initial" || act == "expiring") return OpenDialogue(req, act, r);
}

// Advances a dialogue by one step: the stage says which prompt is being answered, and the handler
// stores the input, moves the stage and sends the next prompt. An answer whose trans_id has no
// dialogue is ignored.
void OnInteract(const json::object& ack) {
  auto it = g_dialogues.find(U(ack, "trans_id"));
  if (it == g_dialogues.end()) return;
  Dialogue& d = it->second;
  const Rule* r;
  std::string act;
  // MatchRule reads the stage from this global, which is set just for this call. Back at -1, a
  // rule of kind "any" that names a stage cannot match a login or logout.
  g_stage = d.stage;
  const bool done = Decide("interact", d.user, r, act);
  g_stage = -1;
  if (done) return;
  if (U(ack, "result") == 4) {  // the worker declined the dialogue
    g_dialogues.erase(it);
    return;
  }
  std::string input = S(ack, "user_input");
  // Erasing by key ends the life of d. The branches below therefore copy the request and index out
  // first and do not touch d afterwards.
  auto end = [&] { g_dialogues.erase(U(ack, "trans_id")); };
  if (act == "verdict") {  // an answer of another type instead of the next prompt
    json::object req = d.req;
    uint32_t index = d.index;
    end();
    return Pass(req, index, r);
  }
  switch (d.stage) {
    case 0:
      d.stage = 1;
      return Prompt(d, "The password needs to be changed. Change now? [Y/N]:", r);
    case 1:
      if (input == "Y" || input == "y") {
        // The stage moves before the prompt goes out, so it already describes the prompt whose
        // answer comes next. Here 2 means that the next input is read as the old password.
        d.stage = 2;
        return Prompt(d, "Please enter old password:", r);
      }
      if (input == "N" || input == "n") {
        json::object req = d.req;
        uint32_t index = d.index;
        bool expiring = d.kind == "expiring";
        end();
        // A password that merely expires soon still lets the user in when the change is declined;
        // for "expired" and "initial" the same "N" is refused, with reason 0.
        if (expiring) return Pass(req, index, r);
        return Refuse(req, index, 0, r);
      }
      // Another input repeats the question and leaves the stage at 1, with no limit on the number
      // of tries.
      return Prompt(d, "The password needs to be changed. Change now? [Y/N]:", r);
    case 2:
      // The old password is stored unchecked and judged only after the confirmation, so a wrong
      // one still leads through the two remaining prompts.
      d.oldPw = input;
      d.stage = 3;
      return Prompt(d, "Please enter new password:", r);
    case 3:
      d.newPw = input;
      d.stage = 4;
      return Prompt(d, "Please confirm new password:", r);
    default: {
      auto acct = g_accounts.find(d.user);
      std::string err;
      // The first failing test gives the text. With a minimum of 8, "abc" entered twice after the
      // right old password is reported as too short; with a wrong old password the same input gets
      // the first message instead.
      if (acct == g_accounts.end() || acct->second.password != d.oldPw)
        err = "Error: The old password is incorrect.";
      else if (d.newPw != input)
        err = "Error: The two passwords do not match.";
      else if (d.newPw.size() < acct->second.minLen)
        err = "Error: The password is too short.";
      else if (d.newPw == d.oldPw)
        err = "Error: The new password must differ from the old one.";
      if (!err.empty()) {
        // The prompt comes before end because it reads d. Neither the account nor the online table
        // changes, and no verdict follows.
        Prompt(d, err, r);
        return end();
      }
      acct->second.password = d.newPw;
      acct->second.state = "ok";
      // The same rule copy shapes both this prompt and the verdict below, including its delay,
      // repeat and replaced fields. It is still valid because no other rule is matched in between.
      Prompt(d, "The password has been changed successfully.", r);
      json::object req = d.req;
      uint32_t index = d.index;
      end();
      // The password is already changed here and the dialogue gone; just the verdict and the
      // online entry are left out.
      if (r && !r->verdict) return;
      return Pass(req, index, r);
    }
  }
}

void OnLogout(const json::object& req) {
  uint32_t index = U(req, "dest_index");
  auto it = std::find_if(g_online.begin(), g_online.end(), [&](const Login& l) { return l.index == index; });
  // The name is taken before the erase invalidates the iterator. For an unknown index it is empty,
  // so rules that name a user do not match.
  std::string user = it == g_online.end() ? "" : it->user;
  bool known = it != g_online.end();
  // The login leaves the table before the rule is consulted, so a logout answered by silence or by
  // a failing result has still taken effect here.
  if (known) g_online.erase(it);
  const Rule* r;
  std::string act;
  if (Decide("logout", user, r, act)) return;
  json::object f{{"vr_id", U(req, "vr_id")},
                 {"vsys_id", U(req, "vsys_id")},
                 {"task_id", U(req, "task_id")},
                 {"trans_number", U(req, "trans_number")},
                 {"source_index", index},
                 {"dest_index", U(req, "source_index")},
                 {"result", r && r->result ? *r->result : (known ? 0u : 1u)}};
  Reply("AdminDownAck", std::move(f), r);
}

void OnCreate(const json::object& req) {
  std::string user = S(req, "user_name");
  const Rule* r;
  std::string act;
  // The rule comes first: under "silent" or "close" no account is created at all.
  if (Decide("create", user, r, act)) return;
  uint32_t result = 1;
  std::string pw = S(req, "password");
  // An existing name is refused instead of overwritten, which protects its password and state. The
  // new account takes the struct's defaults for the rest, among them state "ok", so it can log in
  // straight away.
  if (!user.empty() && !pw.empty() && pw == S(req, "password_confirm") && !g_accounts.count(user)) {
    Account a;
    a.name = user, a.password = pw;
    g_accounts[user] = a;
    result = 0;
  }
  // This changes what the worker is told, not what happened: a forced result of 1 still leaves a
  // new account in the table.
  if (r && r->result) result = *r->result;
  Reply("AdminDefaultUserCreateAck", {{"trans_number", U(req, "trans_number")}, {"result", result}}, r);
}

// Reports the frame, then dispatches it. The "recv" event is emitted before the handler runs, so
// it precedes the "send" events the frame causes. Messages that decode but have no handler end
// with that event.
void OnFrame(uint32_t id, const std::string& payload) {
  const nac::Message* m = nac::MessageById(id);
  json::object ev{{"ev", "recv"}, {"conn", g_conn}, {"id", id}, {"msg", m ? m->name : "?"}};
  if (!m) {
    ev["len"] = payload.size();
    ev["bad"] = "unknown message";
    return Emit(ev);
  }
  std::optional<json::object> decoded = Decode(*m, payload);
  if (!decoded) {
    ev["len"] = payload.size();
    ev["bad"] = "malformed payload";
    return Emit(ev);
  }
  json::object fields = std::move(*decoded);
  ev["fields"] = fields;
  Emit(ev);
  if (id == NAC_ADMIN_AUTHEN_REQ_MSG_ID)
    OnLogin(fields);
  else if (id == NAC_USER_INTERACT_ACK_MSG_ID)
    OnInteract(fields);
  else if (id == NAC_ADMIN_DOWN_REQ_MSG_ID)
    OnLogout(fields);
  else if (id == NAC_ADMIN_DEFAULT_USER_CREATE_REQ_MSG_ID)
    OnCreate(fields);
}

// Reads once, then handles every complete frame in the buffer; an incomplete one waits for the
// next call. End of stream and real errors close the connection, while EAGAIN and EINTR simply
// return.
void Readable() {
  char buf[65536];
  ssize_t n = ::recv(g_fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return CloseConn("peer");
  if (n < 0) return;
  g_in.append(buf, static_cast<size_t>(n));
  // g_fd is tested on each round because a handler can close the connection, which also empties
  // g_in.
  while (g_fd >= 0 && g_in.size() >= 8) {
    uint32_t id = 0, len = 0;
    for (int i = 0; i < 4; ++i) {
      id |= uint32_t(uint8_t(g_in[i])) << (8 * i);
      len |= uint32_t(uint8_t(g_in[4 + i])) << (8 * i);
    }
    // The sum is taken in 64 bits; in 32 bits a length of 4294967295 would wrap to 7 and pass for
    // a complete frame. With length 3 the frame is complete once 11 bytes are present.
    if (g_in.size() < 8 + uint64_t{len}) break;
    std::string payload = g_in.substr(8, len);
    // The frame is removed before it is handled, so the buffer already starts at the next header
    // if the handler clears it or returns early.
    g_in.erase(0, 8 + size_t{len});
    OnFrame(id, payload);
  }
}

// ---- listening ----

std::string Listen() {
  // Returns an empty text on success, the form that Command passes on for "listen". Listening
  // already counts as success and emits no second event.
  if (g_lfd >= 0) return "";
  std::string why;
  // A port picked by the system is kept for a later listen.
  int fd = devsim::ListenTcp(g_addr, g_port, 8, why);
  if (fd < 0) return why;
  g_lfd = fd;
  Emit({{"ev", "listening"}, {"addr", g_addr}, {"port", g_port}});
  return "";
}

void Accept() {
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  int fd = ::accept4(g_lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Called before g_fd and g_conn change, so the "close" event carries the old connection's number
  // and its buffers are gone before the new one is used.
  CloseConn("sim");  // a new connection replaces the old
  g_fd = fd;
  ++g_conn;
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  Emit({{"ev", "conn"}, {"conn", g_conn}, {"peer", ip}, {"port", ntohs(peer.sin_port)}});
}

// ---- commands ----

std::optional<json::value> ParseJson(const std::string& s) {
  // The error-code form of parse is used because the other one throws, and a mistyped command must
  // not end the program.
  boost::system::error_code ec;
  json::value v = json::parse(s, ec);
  if (ec) return std::nullopt;
  return v;
}

// The login is removed and its numbers copied into the message before the erase. For an index not
// in the table the message still goes out, with dest_index 0 and without the virtual system and
// task.
void CutLogin(uint32_t index, uint32_t reason) {
  uint32_t worker = 0;
  auto it = std::find_if(g_online.begin(), g_online.end(), [&](const Login& l) { return l.index == index; });
  json::object f{{"source_index", index}, {"down_reason", reason}};
  if (it != g_online.end()) {
    worker = it->workerIndex;
    f["vsys_id"] = it->vsys;
    f["task_id"] = it->task;
    g_online.erase(it);
  }
  f["dest_index"] = worker;
  Reply("AdminDownReq", std::move(f), nullptr);
}

// AdminReconciliation of the online table.
void SendOnlineRecon() {
  // An empty table still sends a message, with a list of no entries. Passing no rule makes it go
  // out at once and keeps it out of reach of the scripted answers.
  json::array users;
  for (const auto& l : g_online)
    users.push_back({{"vsys_id", l.vsys},
                     {"task_id", l.task},
                     {"source_index", l.index},
                     {"dest_index", l.workerIndex},
                     {"trans_id", l.transId},
                     {"access_type", 0x200}});
  Reply("AdminReconciliation", {{"vr_id", 0}, {"users", users}}, nullptr);
}

json::array OnlineJson() {
  json::array a;
  for (const auto& l : g_online)
    a.push_back({{"index", l.index},
                 {"worker_index", l.workerIndex},
                 {"user", l.user},
                 {"vsys_id", l.vsys},
                 {"task_id", l.task},
                 {"trans_id", l.transId}});
  return a;
}

// Runs one command line and returns an empty text on success, else the reason. Commands that write
// to the worker check for a connection and return "no connection" instead of queueing for a later
// one.
std::string Command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, rest;
  in >> cmd;
  std::getline(in, rest);
  rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size() : rest.find_first_not_of(' '));
  std::istringstream args(rest);
  if (cmd == "accounts") {
    auto v = ParseJson(rest);
    if (!v || !v->is_array()) return "accounts <json list>";
    // The new table is built aside and moved in at the end, so one bad entry leaves the old
    // accounts untouched. Of two entries with the same name the later one wins.
    std::map<std::string, Account> next;
    for (const auto& e : v->as_array()) {
      Account a;
      if (!ParseAccount(e, a)) return "bad account " + json::serialize(e);
      next[a.name] = a;
    }
    g_accounts = std::move(next);
    return "";
  }
  if (cmd == "account") {
    auto v = ParseJson(rest);
    Account a;
    if (!v || !ParseAccount(*v, a)) return "account <json>";
    g_accounts[a.name] = a;
    return "";
  }
  if (cmd == "rule") {
    auto v = ParseJson(rest);
    if (!v || !v->is_object()) return "rule <json>";
    const auto& o = v->as_object();
    Rule r;
    if (o.contains("on")) r.on = S(o, "on");
    r.user = S(o, "user");
    if (o.contains("do")) r.action = S(o, "do");
    if (o.contains("times")) r.times = static_cast<int64_t>(U(o, "times"));
    if (o.contains("reason")) r.reason = U(o, "reason");
    if (o.contains("code")) r.code = S(o, "code");
    if (o.contains("result")) r.result = U(o, "result");
    if (const auto* f = o.if_contains("fields"); f && f->is_object()) r.fields = f->as_object();
    r.delayMs = U(o, "delay_ms");
    if (const auto* t = o.if_contains("twice"); t && t->is_bool()) r.twice = t->as_bool();
    if (o.contains("stage")) r.stage = static_cast<int>(U(o, "stage"));
    if (const auto* t = o.if_contains("verdict"); t && t->is_bool()) r.verdict = t->as_bool();
    if (const auto* t = o.if_contains("recon_after"); t && t->is_bool()) r.reconAfter = t->as_bool();
    static const std::vector<std::string> kOn = {"login", "challenge", "interact", "logout", "create", "any"};
    static const std::vector<std::string> kDo = {"answer",  "accept",   "refuse", "challenge", "expired",
                                                 "initial", "expiring", "silent", "close",
                                                 "verdict"};
    // Both words are checked before the rule is stored. A misspelt one would otherwise sit in the
    // list without effect, and no error would show it.
    if (std::find(kOn.begin(), kOn.end(), r.on) == kOn.end()) return "unknown \"on\": " + r.on;
    if (std::find(kDo.begin(), kDo.end(), r.action) == kDo.end()) return "unknown \"do\": " + r.action;
    g_rules.push_back(r);
    return "";
  }
  if (cmd == "clear") {
    g_rules.clear();
    return "";
  }
  if (cmd == "cut") {
    int64_t index = -1, reason = 3;
    if (!(args >> index) || index < 0) return "cut <index> [<reason>]";
    // With nothing after the index, the extraction stops before it writes, so reason keeps its
    // default of 3.
    args >> reason;
    if (g_fd < 0) return "no connection";
    CutLogin(static_cast<uint32_t>(index), static_cast<uint32_t>(reason));
    return "";
  }
  if (cmd == "cutuser") {
    if (rest.empty()) return "cutuser <name>";
    if (g_fd < 0) return "no connection";
    // The indexes are gathered first because CutLogin erases from g_online, which would invalidate
    // the iterators of a loop over it.
    std::vector<uint32_t> idx;
    for (const auto& l : g_online)
      if (l.user == rest) idx.push_back(l.index);
    for (uint32_t i : idx) CutLogin(i, 3);
    return "";
  }
  if (cmd == "recon") {
    if (g_fd < 0) return "no connection";
    json::array users;
    if (!rest.empty()) {
      auto v = ParseJson(rest);
      if (!v || !v->is_array()) return "recon [<json list>]";
      users = v->as_array();
      Reply("AdminReconciliation", {{"vr_id", 0}, {"users", users}}, nullptr);
    } else {
      SendOnlineRecon();
    }
    return "";
  }
  if (cmd == "send") {
    std::string name, body;
    args >> name;
    std::getline(args, body);
    const nac::Message* m = nac::MessageByName(name);
    if (!m) return "unknown message " + name;
    json::object fields;
    if (body.find_first_not_of(' ') != std::string::npos) {
      auto v = ParseJson(body);
      if (!v || !v->is_object()) return "send <msg> <json object>";
      fields = v->as_object();
    }
    if (g_fd < 0) return "no connection";
    Reply(name, std::move(fields), nullptr);
    return "";
  }
  if (cmd == "frame") {
    std::string idText, hex;
    args >> idText >> hex;
    char* end = nullptr;
    // Base 0 accepts decimal and 0x forms, and reads a leading 0 as octal: 0x10 is 16 and 010 is
    // 8. The later test of *end rejects trailing characters such as "12z".
    unsigned long id = std::strtoul(idText.c_str(), &end, 0);
    bool ok = true;
    std::string payload = devsim::Unhex(hex, &ok);
    if (idText.empty() || !end || *end || !ok) return "frame <id> [<hex>]";
    if (g_fd < 0) return "no connection";
    // Goes past Encode and the rules, so an unknown identifier or a payload that does not decode
    // can be sent on purpose.
    SendNow({Clock::now(), static_cast<uint32_t>(id), "?", {}, payload});
    return "";
  }
  if (cmd == "raw") {
    bool ok = true;
    std::string bytes = devsim::Unhex(rest, &ok);
    if (!ok || bytes.empty()) return "raw <hex>";
    if (g_fd < 0) return "no connection";
    // No header is added and no "send" event emitted, which allows partial frames or several in
    // one write.
    WriteRaw(bytes);
    return "";
  }
  if (cmd == "online") {
    Emit({{"ev", "online"}, {"logins", OnlineJson()}});
    return "";
  }
  if (cmd == "close") {
    if (g_fd < 0) return "no connection";
    CloseConn("sim");
    return "";
  }
  if (cmd == "unlisten") {
    // Only the listening socket goes; g_port keeps its value, so a later "listen" asks for the
    // same port.
    if (g_lfd >= 0) ::close(g_lfd);
    g_lfd = -1;
    return "";
  }
  if (cmd == "listen") return Listen();
  if (cmd == "stall" || cmd == "resume") {
    g_stalled = cmd == "stall";
    return "";
  }
  return "unknown command";
}

}  // namespace

// Parses the options, starts listening and then runs everything on one thread: each round of the
// loop polls, sends the delayed answers that are due, runs commands, accepts, and serves the
// connection. The handlers can therefore share the globals without locks.
int main(int argc, char** argv) {
  devsim::EndWithParent();
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--addr" && i + 1 < argc)
      g_addr = argv[++i];
    else if (a == "--port" && i + 1 < argc)
      g_port = std::atoi(argv[++i]);
    else if (a == "--index" && i + 1 < argc)
      g_nextIndex = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else {
      // Asking for help prints to standard output and exits 0; an unknown option, or one without
      // its value, prints the same text to standard error and exits 2.
      std::fputs(kUsage, a == "-h" || a == "--help" ? stdout : stderr);
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  DefaultAccounts();
  if (std::string why = Listen(); !why.empty()) {
    std::fprintf(stderr, "aaasim: listen on %s:%d: %s\n", g_addr.c_str(), g_port, why.c_str());
    return 1;
  }
  bool stdinOpen = true;
  std::string pending;
  for (;;) {
    int timeout = -1;
    if (!g_later.empty()) {
      auto next =
          std::min_element(g_later.begin(), g_later.end(), [](const Out& a, const Out& b) { return a.due < b.due; });
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next->due - Clock::now()).count();
      // One millisecond is added because the cast truncates: with 0.4 ms left it gives 0, and poll
      // would spin until the time came. An overdue answer gives a negative number, raised to 0 so
      // that poll does not wait for ever.
      timeout = static_cast<int>(std::max<int64_t>(0, ms + 1));
    }
    // A stalled connection is not watched at all (a hang-up would be reported for ever) unless
    // answers wait to go out.
    short connEvents = static_cast<short>((g_stalled ? 0 : POLLIN) | (g_outBuf.empty() ? 0 : POLLOUT));
    // poll skips negative descriptors, so closed input, a closed listener or an unwatched
    // connection needs no special case. revents starts at 0, so an interrupted poll leaves nothing
    // to handle below.
    pollfd fds[3] = {{stdinOpen ? 0 : -1, POLLIN, 0}, {g_lfd, POLLIN, 0}, {connEvents ? g_fd : -1, connEvents, 0}};
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return 1;
    // Answers whose time has come, in the order they are due.
    std::stable_sort(g_later.begin(), g_later.end(), [](const Out& a, const Out& b) { return a.due < b.due; });
    while (!g_later.empty() && g_later.front().due <= Clock::now()) {
      // Copied and removed before sending, so the queue is already consistent when SendNow runs.
      Out o = g_later.front();
      g_later.erase(g_later.begin());
      SendNow(o);
    }
    if (fds[0].revents) {
      devsim::PumpCommands(pending, stdinOpen, Command);
    }
    // Commands run after poll and may have closed or reopened a socket, so the result counts only
    // if the descriptor is still the one that was polled. The connection below is checked the same
    // way, as Accept may just have replaced it.
    if (g_lfd >= 0 && fds[1].fd == g_lfd && fds[1].revents) Accept();
    if (g_fd >= 0 && fds[2].fd == g_fd && fds[2].revents) {
      if (fds[2].revents & POLLOUT) Flush();
      // Flush can close the connection, hence the second test of g_fd. Hang-ups and errors go to
      // Readable too, where recv reports them and the connection is closed.
      if (g_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !g_stalled) Readable();
    }
  }
}
