// Simulated management-object services: the peers of libfex_client (fex_client.h fixes the wire).
//   fexsim --dir D [--netconf-name N] [--cli-name N]
// serves the NETCONF service on D/<N> (default netconf.sock) and the command-line and console services
// on D/<N> (default cli.sock); a channel is a console when bit 0x10000 of its option 0x306 is set.
//
// Events on standard output, one JSON object per line:
//   {"ev":"ready"}                                               both sockets listen
//   {"ev":"open","chan":C,"service":"netconf|cli|console","user":U,"vpn":V,"options":[[option,"hex"],...]}
//                                                                U, V: options 0x30A and 0x316 ("" and -1 without)
//   {"ev":"recv","chan":C,"text":T,"ms":M}                       one DATA frame (M: the sim's clock in ms)
//   {"ev":"close","chan":C,"by":"client|eof|sim"}                CLOSE frame, end of file, or the sim
//   {"ev":"bad","chan":C,"why":T}                                a frame the sim does not take (closed)
//   {"ev":"ok","cmd":L} or {"ev":"error","cmd":L,"why":T}        after every command
// Channels are numbered from 1 in accept order. The sim ends at the end of standard input.
//
// NETCONF: ACCEPT "", then the server hello (ending "]]>]]>"). Every message ending "]]>]]>" that is
// not a hello gets <rpc-reply message-id=ID> (the request's message-id) with: get-config
// <data><system><name>sim</name></system></data>; get <data>U</data>, U = N bytes (size="N" in the
// request, else 100) of "aé€😀" repeated, the tail filled with the characters that fit, then "a";
// edit-config and close-session <ok/> (close-session then QUIT "session closed"); anything else an
// rpc-error. Exact texts: NetconfReply below.
// Command line: ACCEPT "", then the banner "Info: simulated command line\r\n<sim>". A DATA is one
// request: its lines (split at "\n", a final "\r" dropped, a last empty line ignored) run in order; each
// gives its echo (the line and "\r\n"), its output and the prompt as TEXT; then one CONTROL: type 70
// (8 bytes big-endian: 0, or the first failing line's code) and type 71 (4 bytes: lines run).
// Console: ACCEPT "connected", the login text "Login authentication\r\n\r\n<sim>"; input is echoed at
// once; each line (ended by CR, LF or CR LF) gives "\r\n", its output and the prompt; TEXT only.
// Lines:
//   display version                    "Simulated Device Software, Version 1.0\r\n"
//   display output N                   exactly N bytes (byte i is P[i % 80], P = digits, a-z, A-Z,
//                                      a-p, "\r\n") between the echo and the prompt
//   display endless                    "endless line K\r\n" every 100 ms, never ends
//   display slow MS                    "slow done\r\n" after MS ms
//   system-view                        prompt "[sim]"; return, quit: back to "<sim>"; quit in the user
//                                      view sends QUIT "user quit"
//   confirm                            "Continue? [Y/N]:"; the next line answers: y or Y code 0
//                                      ("Info: confirmed.\r\n"), anything else code 2
//   display tlv short|none|truncated|big|two|empty   the request's CONTROL: type 70 of 4 bytes; a
//                                      CONTROL without 70, then "Info: more\r\n" + prompt and a normal
//                                      CONTROL; a record longer than its piece; 70,000 bytes of type-72
//                                      records before 70; two 70s (5, then 0); a 0-byte CONTROL, then a
//                                      normal one
//   display timeout                    the request's answer is only the TEXT "timeout"
// Lines of the web command line's scripts:
//   system                             as system-view; both keep (or go back to) the system view
//   switch vsys NAME                   in the system view: no output, prompt unchanged
//   AAA, diagnose, security-policy     in the system view: enter that view, prompt "[sim-AAA]" and so on;
//                                      return and quit leave it as they leave the system view
//   echo TEXT                          TEXT "\r\n", code 0
//   fail N TEXT                        TEXT "\r\n", code N (from 1)
//   display cursor                     "cursor\r\n" with " ESC[1D" and "ESC[1D" between its letters
//   ftp, cd slave#flash:/, rsa peer-public-key NAME   one line of output, code 0
//   display diagnostic-information..., display configuration changes file...   (any line beginning
//                                      so) "busy line K\r\n" every 100 ms for `busy` ms, then the prompt
//   display more                       "more line 1\r\n  ---- More ----" and no prompt; the next input
//                                      (console: of any kind, unechoed) gives "more line 2\r\n" + prompt
//   lock                               "Info: The terminal is locked." and no prompt; the next line
//                                      gives the prompt back
//   banner                             the banner prompt (kBannerPrompt) and no prompt; lines are then
//                                      taken as banner text, without prompt, until one ends with "%"
// Lines that touch the device's files (the root R of --root or `root`; H = R/opt/zuvv8/home/):
//   display current-configuration > NAME   writes the running configuration (`running-config`) to H/NAME
//   display diagnostic-information flash:/display_diagnostic.zip   writes a small valid zip (or
//                                      `diag-size` zero bytes) to H/display_diagnostic.zip
//   delete /unreserved /quiet flash:/NAME  removes H/NAME
//   each with no output and code 0; a NAME holding "/" or being "." or ".." gives code 1.
//   anything else                      "Error: Unrecognized command found at '^' position.\r\n", code 1
// Replies go in TEXT pieces of at most `chunk` bytes cut anywhere (also inside a UTF-8 character);
// hello, banner and login text go whole; the NETCONF end marker is never split unless `split-marker on`
// (its last 3 bytes then go in a piece of their own).
//
// Code signatures (fexsim ... [--codesign-key PEM] [--root R]): a NETCONF request holding check-software
// of the namespace "urn:norvex:yang:norvex-codesign" is parsed as XML; the file is the last element of the
// unescaped name, looked up in R/opt/zuvv8/home/tolv/upload/ and verified with the key. The reply is
// <rpc-reply message-id=ID xmlns=...><ok/></rpc-reply> when it verifies, else an rpc-error whose
// error-message is the reason (also for malformed XML or no key); then the event
//   {"ev":"codesign","chan":C,"name":N,"result":"ok|unsigned|bad signature|no key|missing|malformed"}
// Commands on standard input (T and texts take the escapes \n \r \t \\ \0 \xHH):
//   chunk N                    piece size of later replies (default 4096)
//   delay MS                   wait before every reply
//   accept none|delay MS|text T   at open: nothing at all; ACCEPT and the rest after MS; ACCEPT text T
//   hello none|text T          NETCONF: no server hello, or T in its place
//   prompt none|on             banner and login text without (with) the prompt
//   split-marker on|off
//   busy MS                    how long the busy displays run (default 2000)
//   sync                       nothing: its "ok" comes after every event of what the sim has done so far
//   codesign-key PEM           the public key of code signatures
//   root R                     the device root
//   codesign ok|fail|verify    answer signature checks ok, as failed, or by verifying (the default)
//   running-config T           the text "display current-configuration" writes
//   diag-size N                the diagnostic zip is N zero bytes instead (-1: the small zip again)
//   cmd-fail PREFIX CODE T     a command-line line beginning with PREFIX prints T, writes nothing and
//                              ends with CODE (PREFIX takes the escapes; \x20 for a space)
//   cmd-delay PREFIX MS        a line beginning with PREFIX answers MS ms later (its files are written
//                              at once)
//   cmd-clear                  no cmd-fail and cmd-delay rules any more
// These four act at once, ahead of replies still waiting or being cut into pieces:
//   quit C T                   QUIT frame with text T on channel C, then the sim closes it
//   drop C                     closes channel C
//   raw C HEX                  these bytes on channel C
//   piece C text T | piece C control HEX    a TEXT or CONTROL frame on channel C
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <expat.h>

#include "codesign.h"
#include "devsim/escape.h"
#include "devsim/sim_io.h"

namespace json = boost::json;
using devsim::Emit;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kOpen = 0x01, kData = 0x02, kCloseFrame = 0x03;
constexpr uint8_t kAccept = 0x81, kText = 0x82, kControl = 0x83, kQuit = 0x84;
constexpr uint32_t kMaxPayload = 16u << 20;
constexpr size_t kOutHigh = 256 * 1024;  // bytes waiting for the socket before pieces are made
constexpr std::string_view kMarker = "]]>]]>";

// ---- settings from the commands ----
struct Settings {
  size_t chunk = 4096;
  int64_t delayMs = 0;
  enum { kAcceptNormal, kAcceptNone, kAcceptDelay, kAcceptText } accept = kAcceptNormal;
  int64_t acceptDelayMs = 0;
  std::string acceptText;
  bool hello = true;
  std::string helloText;
  bool helloCustom = false;
  bool prompt = true;
  bool splitMarker = false;
  std::string codesignKey;
  std::string root;
  enum { kVerify, kForceOk, kForceFail } codesign = kVerify;
  int64_t busyMs = 2000;
} g;

// ---- reply texts: literal parts and generated ones, read in order ----

// The output pattern of "display output N" (80 bytes).
const std::string& OutputPattern() {
  static const std::string p = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop\r\n";
  return p;
}
// "aé€😀": 10 bytes.
const std::string kUtf8Cycle = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
std::string Utf8Tail(size_t r) {
  std::string t;
  if (r >= 1) t += "a";
  if (r >= 3) t += "\xC3\xA9";
  if (r >= 6) t += "\xE2\x82\xAC";
  while (t.size() < r) t += 'a';
  return t;
}

struct Part {
  enum Kind { kLit, kAscii, kUtf8 } kind = kLit;
  std::string lit;
  uint64_t n = 0;
  uint64_t size() const { return kind == kLit ? lit.size() : n; }
  // Appends up to want bytes from offset off.
  void Read(uint64_t off, size_t want, std::string& out) const {
    if (kind == kLit) {
      out.append(lit, off, want);
      return;
    }
    const uint64_t end = std::min<uint64_t>(n, off + want);
    if (kind == kAscii) {
      const std::string& p = OutputPattern();
      for (uint64_t i = off; i < end; ++i) out += p[i % p.size()];
      return;
    }
    const uint64_t full = n / 10 * 10;
    const std::string tail = Utf8Tail(n - full);
    for (uint64_t i = off; i < end; ++i) out += i < full ? kUtf8Cycle[i % 10] : tail[i - full];
  }
};

struct TextSource {
  std::vector<Part> parts;
  void Lit(std::string s) {
    if (s.empty()) return;
    if (!parts.empty() && parts.back().kind == Part::kLit) parts.back().lit += s;
    else parts.push_back({Part::kLit, std::move(s), 0});
  }
  void Gen(Part::Kind k, uint64_t n) {
    if (n) parts.push_back({k, {}, n});
  }
  uint64_t Size() const {
    uint64_t s = 0;
    for (auto& p : parts) s += p.size();
    return s;
  }
  bool Empty() const { return Size() == 0; }
};

// One scheduled output of a channel.
struct Step {
  enum Kind { kPieces, kFrame, kQuitStep, kEndless } kind = kFrame;
  int64_t delayMs = 0;
  // kPieces
  TextSource text;
  uint64_t pos = 0, total = 0;
  size_t chunk = 4096;
  bool whole = false, netconf = false, split = false;
  // kFrame / kQuitStep
  std::string bytes;
  // kEndless: a line every 100 ms; limit lines (-1: without end)
  int64_t count = 0;
  int64_t limit = -1;
  std::string label = "endless line ";
};

std::string Frame(uint8_t type, std::string_view payload) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  f.append(payload);
  return f;
}

void PutBe(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}
std::string Record(uint16_t type, std::string_view value) {
  std::string r;
  PutBe(r, type, 2);
  PutBe(r, value.size(), 2);
  r.append(value);
  return r;
}
std::string Code70(uint64_t code) {
  std::string v;
  PutBe(v, code, 8);
  return Record(70, v);
}
std::string Lines71(uint32_t n) {
  std::string v;
  PutBe(v, n, 4);
  return Record(71, v);
}

// ---- channels ----

enum class Service { kNetconf, kCli, kConsole };
const char* ServiceName(Service s) { return s == Service::kNetconf ? "netconf" : s == Service::kCli ? "cli" : "console"; }

struct Channel {
  int id = 0;
  int fd = -1;
  bool fromNetconf = false;
  bool opened = false;
  Service service = Service::kCli;
  std::string in, out;
  std::deque<Step> steps;
  Clock::time_point frontAt{};  // when the front step may run
  bool frontTimed = false;
  bool closeAfterFlush = false;
  // Command-line state.
  bool systemView = false;
  bool awaitConfirm = false;
  std::string ncBuf;       // NETCONF request text
  std::string consoleLine; // console input of the current line
  bool consoleCr = false;  // the last input byte was a CR
  // Paging, the locked terminal and banner input.
  bool awaitMore = false;
  bool locked = false;
  bool bannerText = false;
};

std::map<int, Channel> g_chans;
int g_next = 1;

void Schedule(Channel& c, Step s) {
  c.steps.push_back(std::move(s));
  if (c.steps.size() == 1) c.frontTimed = false;
}

void CloseChannel(int id, const char* by) {
  auto it = g_chans.find(id);
  if (it == g_chans.end()) return;
  ::close(it->second.fd);
  Emit({{"ev", "close"}, {"chan", id}, {"by", by}});
  g_chans.erase(it);
}

Step PiecesStep(TextSource t, int64_t delay, bool whole, bool netconf) {
  Step s;
  s.kind = Step::kPieces;
  s.delayMs = delay;
  s.total = t.Size();
  s.text = std::move(t);
  s.chunk = g.chunk;
  s.whole = whole;
  s.netconf = netconf;
  s.split = g.splitMarker;
  return s;
}

Step FrameStep(std::string bytes, int64_t delay = 0) {
  Step s;
  s.kind = Step::kFrame;
  s.delayMs = delay;
  s.bytes = std::move(bytes);
  return s;
}

Step QuitStep(const std::string& text, int64_t delay = 0) {
  Step s;
  s.kind = Step::kQuitStep;
  s.delayMs = delay;
  s.bytes = Frame(kQuit, text);
  return s;
}

// The next piece [pos, end) of a pieces step.
uint64_t PieceEnd(const Step& s) {
  const uint64_t L = s.total;
  if (s.whole) return L;
  uint64_t end = std::min<uint64_t>(L, s.pos + std::max<size_t>(1, s.chunk));
  if (s.netconf && L >= kMarker.size()) {
    if (s.split) {
      if (s.pos < L - 3 && end > L - 3) end = L - 3;
    } else if (end < L && end > L - kMarker.size()) {
      end = s.pos < L - kMarker.size() ? L - kMarker.size() : L;
    }
  }
  return end;
}

// Makes output of the front steps while the socket keeps up; false when the channel was closed.
void Pump(Channel& c) {
  const auto now = Clock::now();
  while (!c.steps.empty() && c.out.size() < kOutHigh && !c.closeAfterFlush) {
    Step& s = c.steps.front();
    if (!c.frontTimed) {
      c.frontAt = now + std::chrono::milliseconds(s.delayMs);
      c.frontTimed = true;
    }
    if (now < c.frontAt) return;
    switch (s.kind) {
      case Step::kFrame:
        c.out += s.bytes;
        break;
      case Step::kQuitStep:
        c.out += s.bytes;
        c.closeAfterFlush = true;
        break;
      case Step::kEndless:
        if (s.limit >= 0 && s.count >= s.limit) break;
        c.out += Frame(kText, s.label + std::to_string(++s.count) + "\r\n");
        c.frontAt = now + std::chrono::milliseconds(100);
        return;
      case Step::kPieces: {
        while (s.pos < s.total && c.out.size() < kOutHigh) {
          uint64_t end = PieceEnd(s);
          std::string piece;
          // Read the part range [pos, end).
          uint64_t base = 0;
          for (auto& p : s.text.parts) {
            uint64_t sz = p.size();
            if (base + sz > s.pos && base < end) {
              uint64_t from = std::max(s.pos, base) - base;
              uint64_t to = std::min(end, base + sz) - base;
              p.Read(from, static_cast<size_t>(to - from), piece);
            }
            base += sz;
          }
          c.out += Frame(kText, piece);
          s.pos = end;
        }
        if (s.pos < s.total) return;
        break;
      }
    }
    c.steps.pop_front();
    c.frontTimed = false;
  }
}

// ---- NETCONF ----

std::string Attr(const std::string& m, const std::string& name) {
  std::string key = name + "=\"";
  size_t p = m.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t e = m.find('"', p);
  return e == std::string::npos ? "" : m.substr(p, e - p);
}

bool HasElement(const std::string& m, const std::string& name) {
  for (size_t p = m.find("<" + name); p != std::string::npos; p = m.find("<" + name, p + 1)) {
    char after = p + 1 + name.size() < m.size() ? m[p + 1 + name.size()] : '\0';
    if (after == '>' || after == ' ' || after == '/' || after == '\t' || after == '\r' || after == '\n') return true;
  }
  return false;
}

// ---- code signatures ----

constexpr const char* kCodesignNs = "urn:norvex:yang:norvex-codesign";

struct CheckSoftware {
  bool found = false;
  bool inName = false;
  std::string name;
};

// Whether the message holds check-software of the code-signature namespace (name: its name's text);
// false with malformed set for XML that does not parse.
bool ParseCheckSoftware(const std::string& m, std::string& name, bool& malformed) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", ' ');
  CheckSoftware cs;
  XML_SetUserData(p, &cs);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* el, const XML_Char**) {
        auto* s = static_cast<CheckSoftware*>(u);
        const std::string e = el;
        if (e == std::string(kCodesignNs) + " check-software") s->found = true;
        if (s->found && e == std::string(kCodesignNs) + " name") s->inName = true;
      },
      [](void* u, const XML_Char* el) {
        auto* s = static_cast<CheckSoftware*>(u);
        if (std::string(el) == std::string(kCodesignNs) + " name") s->inName = false;
      });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* text, int len) {
    auto* s = static_cast<CheckSoftware*>(u);
    if (s->inName) s->name.append(text, static_cast<size_t>(len));
  });
  malformed = XML_Parse(p, m.data(), static_cast<int>(m.size()), 1) != XML_STATUS_OK;
  XML_ParserFree(p);
  name = cs.name;
  return cs.found || malformed;
}

// The outcome of one signature check: "ok" or the reason.
std::string VerifySignature(const std::string& name, bool malformed) {
  if (g.codesign == Settings::kForceOk) return "ok";
  if (g.codesign == Settings::kForceFail) return "bad signature";
  if (malformed) return "malformed";
  if (g.codesignKey.empty()) return "no key";
  const size_t slash = name.rfind('/');
  const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") return "missing";
  switch (CODESIGN_VerifyFile((g.root + "/opt/zuvv8/home/tolv/upload/" + file).c_str(), g.codesignKey.c_str())) {
    case CODESIGN_OK: return "ok";
    case CODESIGN_UNSIGNED: return "unsigned";
    case CODESIGN_BAD_SIGNATURE: return "bad signature";
    case CODESIGN_BAD_KEY: return "no key";
    default: return "missing";
  }
}

std::string XmlText(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else o += c;
  }
  return o;
}

void NetconfRequest(Channel& c, const std::string& m) {
  if (HasElement(m, "hello")) return;
  if (m.find("check-software") != std::string::npos) {
    std::string name;
    bool malformed = false;
    if (ParseCheckSoftware(m, name, malformed)) {
      const std::string result = VerifySignature(name, malformed);
      TextSource t;
      std::string reply = "<rpc-reply message-id=\"" + Attr(m, "message-id") +
                          "\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">";
      if (result == "ok") {
        reply += "<ok/>";
      } else {
        reply += "<rpc-error><error-type>application</error-type><error-tag>operation-failed</error-tag>"
                 "<error-severity>error</error-severity><error-message>" + XmlText(result) +
                 "</error-message></rpc-error>";
      }
      reply += "</rpc-reply>";
      reply += kMarker;
      t.Lit(reply);
      Emit({{"ev", "codesign"}, {"chan", c.id}, {"name", name}, {"result", result}});
      Schedule(c, PiecesStep(std::move(t), g.delayMs, false, true));
      return;
    }
  }
  const std::string id = Attr(m, "message-id");
  TextSource t;
  t.Lit("<?xml version=\"1.0\" encoding=\"UTF-8\"?><rpc-reply message-id=\"" + id +
        "\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">");
  bool quit = false;
  if (HasElement(m, "get-config")) {
    t.Lit("<data><system><name>sim</name></system></data>");
  } else if (HasElement(m, "get")) {
    std::string size = Attr(m, "size");
    uint64_t n = size.empty() ? 100 : std::strtoull(size.c_str(), nullptr, 10);
    t.Lit("<data>");
    t.Gen(Part::kUtf8, n);
    t.Lit("</data>");
  } else if (HasElement(m, "edit-config")) {
    t.Lit("<ok/>");
  } else if (HasElement(m, "close-session")) {
    t.Lit("<ok/>");
    quit = true;
  } else {
    t.Lit("<rpc-error><error-type>rpc</error-type><error-tag>operation-not-supported</error-tag>"
          "<error-severity>error</error-severity></rpc-error>");
  }
  t.Lit("</rpc-reply>");
  t.Lit(std::string(kMarker));
  Schedule(c, PiecesStep(std::move(t), g.delayMs, false, true));
  if (quit) Schedule(c, QuitStep("session closed"));
}

void NetconfData(Channel& c, const std::string& text) {
  c.ncBuf += text;
  size_t p;
  while ((p = c.ncBuf.find(kMarker)) != std::string::npos) {
    std::string m = c.ncBuf.substr(0, p);
    c.ncBuf.erase(0, p + kMarker.size());
    NetconfRequest(c, m);
  }
}

// ---- command lines ----

std::string CliSubView(const Channel& c);
std::string Prompt(const Channel& c) {
  if (!c.systemView) return "<sim>";
  const std::string sub = CliSubView(c);
  return sub.empty() ? "[sim]" : "[sim-" + sub + "]";
}

// What one line does.
struct LineResult {
  TextSource output;        // after the echo
  uint64_t code = 0;
  int64_t slowMs = -1;      // the output comes after this many ms
  bool endless = false;
  bool quit = false;        // QUIT after the output (no prompt)
  bool noPrompt = false;
  std::string tlv;          // "display tlv" variant
  bool timeout = false;
  int64_t busyMs = -1;      // busy lines for this long before the prompt
};

// ---- lines of the web command line's scripts ----

// The view entered from the system view ("" for the system view itself), by channel.
std::map<int, std::string>& CliSubViews() {
  static std::map<int, std::string> m;
  return m;
}
std::string CliSubView(const Channel& c) {
  auto it = CliSubViews().find(c.id);
  return it == CliSubViews().end() ? std::string() : it->second;
}

// True when the line is one of these; r then holds what it does.
bool WebCliLine(Channel& c, const std::string& line, LineResult& r) {
  std::istringstream in(line);
  std::string w1, w2, w3;
  in >> w1 >> w2 >> w3;
  std::string& sub = CliSubViews()[c.id];
  auto rest = [&](size_t words) {
    size_t p = 0;
    for (size_t i = 0; i < words; ++i) {
      p = line.find(' ', p);
      if (p == std::string::npos) return std::string();
      ++p;
    }
    return line.substr(p);
  };
  if (line == "system" || (line == "system-view" && !sub.empty())) {
    c.systemView = true;
    sub.clear();
    r.output.Lit("Enter system view, return user view with return command.\r\n");
  } else if ((line == "return" || line == "quit") && !sub.empty()) {
    c.systemView = false;
    sub.clear();
  } else if (c.systemView && sub.empty() && w1 == "switch" && w2 == "vsys" && !w3.empty()) {
  } else if (c.systemView && sub.empty() && (line == "AAA" || line == "diagnose" || line == "security-policy")) {
    sub = line;
  } else if (w1 == "echo") {
    r.output.Lit(rest(1) + "\r\n");
  } else if (w1 == "fail" && std::strtoull(w2.c_str(), nullptr, 10) > 0) {
    r.code = std::strtoull(w2.c_str(), nullptr, 10);
    r.output.Lit(rest(2) + "\r\n");
  } else if (line == "display cursor") {
    r.output.Lit("c \x1b[1Du \x1b[1Dr\x1b[1Ds\x1b[1Do\x1b[1Dr\r\n");
  } else if (line == "ftp") {
    r.output.Lit("Info: ftp client ready.\r\n");
  } else if (line == "cd slave#flash:/") {
    r.output.Lit("Info: directory changed.\r\n");
  } else if (w1 == "rsa" && w2 == "peer-public-key" && !w3.empty()) {
    r.output.Lit("Info: enter the key " + w3 + ".\r\n");
  } else {
    return false;
  }
  return true;
}

// ---- long displays, paging, the locked terminal and banner text ----

const std::string kMoreLine = "  ---- More ----";
const std::string kBannerPrompt =
    "If you want to enter more than this, use banner file instead.Input banner text, and quit with the character '%'.";

// A line the channel waits for after "display more", "lock" or "banner"; true when it took the line.
bool PendingLine(Channel& c, const std::string& line, LineResult& r) {
  if (c.awaitMore) {
    c.awaitMore = false;
    r.output.Lit("more line 2\r\n");
  } else if (c.locked) {
    c.locked = false;
  } else if (c.bannerText) {
    c.bannerText = line.empty() || line.back() != '%';
    r.noPrompt = c.bannerText;
  } else {
    return false;
  }
  return true;
}

bool PageLine(Channel& c, const std::string& line, LineResult& r) {
  if (line.starts_with("display diagnostic-information") || line.starts_with("display configuration changes file")) {
    r.busyMs = g.busyMs;
  } else if (line == "display more") {
    r.output.Lit("more line 1\r\n" + kMoreLine);
    r.noPrompt = true;
    c.awaitMore = true;
  } else if (line == "lock") {
    r.output.Lit("Info: The terminal is locked.");
    r.noPrompt = true;
    c.locked = true;
  } else if (line == "banner") {
    r.output.Lit(kBannerPrompt);
    r.noPrompt = true;
    c.bannerText = true;
  } else {
    return false;
  }
  return true;
}

Step BusyStep() {
  Step s;
  s.kind = Step::kEndless;
  s.limit = g.busyMs / 100;
  s.label = "busy line ";
  return s;
}

// ---- lines that touch the device's files ----

struct CmdFail {
  std::string prefix;
  uint64_t code = 0;
  std::string text;
};
std::vector<CmdFail> g_cmdFail;
std::vector<std::pair<std::string, int64_t>> g_cmdDelay;
std::string g_runningConfig = "#\nsysname sim\n#\ninterface GE0/0/1\n ip address 192.0.2.1 255.255.255.0\n#\nreturn\n";
int64_t g_diagSize = -1;

uint32_t Crc32(std::string_view d) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : d) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A zip archive holding one stored entry.
std::string SmallZip(const std::string& name, const std::string& data) {
  auto u16 = [](std::string& o, uint32_t v) { o += static_cast<char>(v & 0xFF); o += static_cast<char>(v >> 8 & 0xFF); };
  auto u32 = [&](std::string& o, uint32_t v) { u16(o, v & 0xFFFF); u16(o, v >> 16); };
  const uint32_t crc = Crc32(data), n = static_cast<uint32_t>(data.size());
  std::string z;
  u32(z, 0x04034b50); u16(z, 10); u16(z, 0); u16(z, 0); u16(z, 0); u16(z, 0x21);
  u32(z, crc); u32(z, n); u32(z, n); u16(z, static_cast<uint32_t>(name.size())); u16(z, 0);
  z += name + data;
  const uint32_t cdAt = static_cast<uint32_t>(z.size());
  u32(z, 0x02014b50); u16(z, 20); u16(z, 10); u16(z, 0); u16(z, 0); u16(z, 0); u16(z, 0x21);
  u32(z, crc); u32(z, n); u32(z, n); u16(z, static_cast<uint32_t>(name.size())); u16(z, 0); u16(z, 0);
  u16(z, 0); u16(z, 0); u32(z, 0); u32(z, 0);
  z += name;
  const uint32_t cdLen = static_cast<uint32_t>(z.size()) - cdAt;
  u32(z, 0x06054b50); u16(z, 0); u16(z, 0); u16(z, 1); u16(z, 1); u32(z, cdLen); u32(z, cdAt); u16(z, 0);
  return z;
}

bool WriteHomeFile(const std::string& name, const std::string& data, int64_t size) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  const std::string path = g.root + "/opt/zuvv8/home/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = size >= 0 ? ::ftruncate(fd, size) == 0 : ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

bool DeviceFileLine(const std::string& line, LineResult& r) {
  for (const auto& f : g_cmdFail) {
    if (line.starts_with(f.prefix)) {
      r.code = f.code;
      r.output.Lit(f.text + "\r\n");
      return true;
    }
  }
  static const std::string kCfg = "display current-configuration > ", kDelete = "delete /unreserved /quiet flash:/";
  bool ok = true;
  if (line.starts_with(kCfg)) {
    ok = WriteHomeFile(line.substr(kCfg.size()), g_runningConfig, -1);
  } else if (line == "display diagnostic-information flash:/display_diagnostic.zip") {
    ok = WriteHomeFile("display_diagnostic.zip", SmallZip("diagnostic.txt", "diagnostic information\n"), g_diagSize);
  } else if (line.starts_with(kDelete)) {
    const std::string name = line.substr(kDelete.size());
    ok = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         (::unlink((g.root + "/opt/zuvv8/home/" + name).c_str()) == 0 || errno == ENOENT);
  } else {
    return false;
  }
  if (!ok) {
    r.code = 1;
    r.output.Lit("Error: Failed to operate the file.\r\n");
  }
  return true;
}

LineResult RunLineInner(Channel& c, const std::string& line);

LineResult RunLine(Channel& c, const std::string& line) {
  LineResult r = RunLineInner(c, line);
  for (const auto& [prefix, ms] : g_cmdDelay) {
    if (!line.empty() && line.starts_with(prefix)) r.slowMs = ms;
  }
  return r;
}

LineResult RunLineInner(Channel& c, const std::string& line) {
  LineResult r;
  std::istringstream in(line);
  std::string w1, w2, w3;
  in >> w1 >> w2 >> w3;
  if (c.awaitConfirm) {
    c.awaitConfirm = false;
    if (line == "y" || line == "Y") {
      r.output.Lit("Info: confirmed.\r\n");
    } else {
      r.output.Lit("Info: cancelled.\r\n");
      r.code = 2;
    }
    return r;
  }
  if (PendingLine(c, line, r)) return r;
  if (line.empty()) return r;
  if (DeviceFileLine(line, r)) return r;
  if (WebCliLine(c, line, r)) return r;
  if (PageLine(c, line, r)) return r;
  if (w1 == "display" && w2 == "version" && w3.empty()) {
    r.output.Lit("Simulated Device Software, Version 1.0\r\n");
  } else if (w1 == "display" && w2 == "output" && !w3.empty()) {
    r.output.Gen(Part::kAscii, std::strtoull(w3.c_str(), nullptr, 10));
  } else if (w1 == "display" && w2 == "endless") {
    r.endless = true;
  } else if (w1 == "display" && w2 == "slow" && !w3.empty()) {
    r.slowMs = std::strtoll(w3.c_str(), nullptr, 10);
    r.output.Lit("slow done\r\n");
  } else if (w1 == "display" && w2 == "tlv" && !w3.empty()) {
    r.tlv = w3;
  } else if (w1 == "display" && w2 == "timeout" && w3.empty()) {
    r.timeout = true;
  } else if (line == "system-view") {
    c.systemView = true;
    r.output.Lit("Enter system view, return user view with return command.\r\n");
  } else if (line == "return") {
    c.systemView = false;
  } else if (line == "quit") {
    if (c.systemView) c.systemView = false;
    else r.quit = true;
  } else if (line == "confirm") {
    c.awaitConfirm = true;
    r.output.Lit("Continue? [Y/N]:");
    r.noPrompt = true;
  } else {
    r.output.Lit("Error: Unrecognized command found at '^' position.\r\n");
    r.code = 1;
  }
  return r;
}

std::string NormalControl(uint64_t code, uint32_t lines) { return Frame(kControl, Code70(code) + Lines71(lines)); }

void CliRequest(Channel& c, const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t e = text.find('\n', start);
    std::string l = text.substr(start, e == std::string::npos ? std::string::npos : e - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
    if (e == std::string::npos) break;
    start = e + 1;
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  TextSource cur;
  int64_t delay = g.delayMs;
  uint64_t code = 0;
  uint32_t run = 0;
  std::string tlv;
  auto flush = [&]() {
    if (!cur.Empty()) Schedule(c, PiecesStep(std::move(cur), delay, false, false));
    cur = TextSource();
    delay = 0;
  };
  for (const std::string& line : lines) {
    LineResult r = RunLine(c, line);
    ++run;
    if (r.timeout) {
      Schedule(c, FrameStep(Frame(kText, "timeout"), g.delayMs));
      return;
    }
    cur.Lit(line + "\r\n");
    if (r.endless) {
      flush();
      Step s;
      s.kind = Step::kEndless;
      Schedule(c, std::move(s));
      return;
    }
    if (r.slowMs >= 0) {
      flush();
      delay = r.slowMs;
    }
    if (r.busyMs >= 0) {
      flush();
      Schedule(c, BusyStep());
    }
    for (auto& p : r.output.parts) cur.parts.push_back(p);
    if (r.quit) {
      flush();
      Schedule(c, QuitStep("user quit"));
      return;
    }
    if (!r.noPrompt) cur.Lit(Prompt(c));
    if (code == 0 && r.code != 0) code = r.code;
    if (!r.tlv.empty()) tlv = r.tlv;
  }
  flush();
  std::string normal = NormalControl(code, run);
  if (tlv == "short") {
    std::string v;
    PutBe(v, code, 4);
    Schedule(c, FrameStep(Frame(kControl, Record(70, v) + Lines71(run))));
  } else if (tlv == "none") {
    Schedule(c, FrameStep(Frame(kControl, Lines71(run))));
    TextSource more;
    more.Lit("Info: more\r\n" + Prompt(c));
    Schedule(c, PiecesStep(std::move(more), 0, false, false));
    Schedule(c, FrameStep(normal));
  } else if (tlv == "truncated") {
    std::string rec;
    PutBe(rec, 70, 2);
    PutBe(rec, 8, 2);
    PutBe(rec, 0, 4);  // 4 of the 8 value bytes
    Schedule(c, FrameStep(Frame(kControl, rec)));
  } else if (tlv == "big") {
    std::string body;
    while (body.size() < 70000) body += Record(72, std::string(996, 'x'));
    Schedule(c, FrameStep(Frame(kControl, body + Code70(code) + Lines71(run))));
  } else if (tlv == "two") {
    Schedule(c, FrameStep(Frame(kControl, Code70(5) + Code70(0) + Lines71(run))));
  } else if (tlv == "empty") {
    Schedule(c, FrameStep(Frame(kControl, "")));
    Schedule(c, FrameStep(normal));
  } else {
    Schedule(c, FrameStep(normal));
  }
}

// A console line: "\r\n", the output and the prompt.
void ConsoleLine(Channel& c, const std::string& line) {
  LineResult r = RunLine(c, line);
  if (r.timeout) {
    Schedule(c, FrameStep(Frame(kText, "timeout"), g.delayMs));
    return;
  }
  TextSource t;
  t.Lit("\r\n");
  int64_t delay = g.delayMs;
  if (r.endless) {
    Schedule(c, PiecesStep(std::move(t), delay, false, false));
    Step s;
    s.kind = Step::kEndless;
    Schedule(c, std::move(s));
    return;
  }
  if (r.slowMs >= 0) {
    Schedule(c, PiecesStep(std::move(t), delay, false, false));
    t = TextSource();
    delay = r.slowMs;
  }
  if (r.busyMs >= 0) {
    Schedule(c, PiecesStep(std::move(t), delay, false, false));
    Schedule(c, BusyStep());
    t = TextSource();
    delay = 0;
  }
  for (auto& p : r.output.parts) t.parts.push_back(p);
  if (r.quit) {
    Schedule(c, PiecesStep(std::move(t), delay, false, false));
    Schedule(c, QuitStep("user quit"));
    return;
  }
  if (!r.noPrompt) t.Lit(Prompt(c));
  Schedule(c, PiecesStep(std::move(t), delay, false, false));
}

void ConsoleData(Channel& c, const std::string& text) {
  if (c.awaitMore) {  // any key goes on with the display
    c.awaitMore = false;
    TextSource t;
    t.Lit("\r\nmore line 2\r\n" + Prompt(c));
    Schedule(c, PiecesStep(std::move(t), g.delayMs, false, false));
    return;
  }
  Schedule(c, FrameStep(Frame(kText, text)));  // the echo, at once
  for (char ch : text) {
    if (ch == '\n' && c.consoleCr) {
      c.consoleCr = false;
      continue;
    }
    c.consoleCr = ch == '\r';
    if (ch == '\r' || ch == '\n') {
      std::string line = std::move(c.consoleLine);
      c.consoleLine.clear();
      ConsoleLine(c, line);
    } else {
      c.consoleLine += ch;
    }
  }
}

// ---- frames from the client ----

void Opened(Channel& c, const std::string& payload) {
  json::array opts;
  size_t off = 0;
  uint32_t chanId = 0;
  std::string user;
  int64_t vpn = -1;
  while (off + 4 <= payload.size()) {
    const auto* u = reinterpret_cast<const unsigned char*>(payload.data() + off);
    uint16_t opt = static_cast<uint16_t>(u[0] << 8 | u[1]);
    uint16_t len = static_cast<uint16_t>(u[2] << 8 | u[3]);
    std::string val = payload.substr(off + 4, len);
    if (opt == 0x306 && val.size() == 4) std::memcpy(&chanId, val.data(), 4);
    if (opt == 0x30A) user = val.substr(0, val.find('\0'));
    if (opt == 0x316 && val.size() == 4) {
      uint32_t v = 0;
      std::memcpy(&v, val.data(), 4);
      vpn = v;
    }
    opts.push_back(json::array{opt, devsim::Hex(val)});
    off += 4 + size_t{len};
  }
  c.opened = true;
  c.service = c.fromNetconf ? Service::kNetconf : (chanId & 0x10000) ? Service::kConsole : Service::kCli;
  Emit({{"ev", "open"}, {"chan", c.id}, {"service", ServiceName(c.service)}, {"user", user}, {"vpn", vpn},
        {"options", opts}});
  if (g.accept == Settings::kAcceptNone) return;
  const int64_t at = g.accept == Settings::kAcceptDelay ? g.acceptDelayMs : 0;
  std::string acceptText = g.accept == Settings::kAcceptText ? g.acceptText : c.service == Service::kConsole ? "connected" : "";
  Schedule(c, FrameStep(Frame(kAccept, acceptText), at));
  TextSource first;
  switch (c.service) {
    case Service::kNetconf:
      if (!g.hello) return;
      first.Lit(g.helloCustom ? g.helloText
                              : "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
                                "<capabilities><capability>urn:ietf:params:netconf:base:1.0</capability></capabilities>"
                                "<session-id>" + std::to_string(c.id) + "</session-id></hello>]]>]]>");
      break;
    case Service::kCli:
      first.Lit(std::string("Info: simulated command line\r\n") + (g.prompt ? "<sim>" : ""));
      break;
    case Service::kConsole:
      first.Lit(std::string("Login authentication\r\n\r\n") + (g.prompt ? "<sim>" : ""));
      break;
  }
  Schedule(c, PiecesStep(std::move(first), 0, true, false));
}

void Readable(int id) {
  Channel& c = g_chans.at(id);
  char buf[65536];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    CloseChannel(id, "eof");
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  while (c.in.size() >= 5) {
    const auto* u = reinterpret_cast<const unsigned char*>(c.in.data());
    uint8_t type = u[0];
    uint32_t len = uint32_t(u[1]) << 24 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 8 | uint32_t(u[4]);
    bool known = (type == kOpen && !c.opened) || ((type == kData || type == kCloseFrame) && c.opened);
    if (!known || len > kMaxPayload) {
      Emit({{"ev", "bad"}, {"chan", id}, {"why", "frame type " + std::to_string(type) + " length " + std::to_string(len)}});
      CloseChannel(id, "sim");
      return;
    }
    if (c.in.size() < 5 + size_t{len}) return;
    std::string payload = c.in.substr(5, len);
    c.in.erase(0, 5 + size_t{len});
    if (type == kOpen) {
      Opened(c, payload);
    } else if (type == kCloseFrame) {
      CloseChannel(id, "client");
      return;
    } else {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
      Emit({{"ev", "recv"}, {"chan", id}, {"text", payload}, {"ms", ms}});
      if (c.service == Service::kNetconf) NetconfData(c, payload);
      else if (c.service == Service::kCli) CliRequest(c, payload);
      else ConsoleData(c, payload);
    }
  }
}

void Writable(int id) {
  Channel& c = g_chans.at(id);
  while (!c.out.empty()) {
    ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return;
    if (w <= 0) {
      Readable(id);  // a CLOSE frame that came before the end is reported as such
      if (g_chans.count(id)) CloseChannel(id, "eof");
      return;
    }
    c.out.erase(0, static_cast<size_t>(w));
    if (c.out.size() < kOutHigh) Pump(c);
  }
  if (c.closeAfterFlush && c.out.empty()) CloseChannel(id, "sim");
}

int Listen(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Channel* ChannelArg(std::istringstream& args) {
  int id = 0;
  args >> id;
  auto it = g_chans.find(id);
  return it == g_chans.end() ? nullptr : &it->second;
}

std::string Rest(std::istringstream& args) {
  std::string rest;
  std::getline(args, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return devsim::Unescape(rest);
}

std::string Command(const std::string& line) {
  std::istringstream args(line);
  std::string cmd;
  args >> cmd;
  if (cmd == "chunk") {
    long n = 0;
    if (!(args >> n) || n < 1) return "chunk N";
    g.chunk = static_cast<size_t>(n);
  } else if (cmd == "delay") {
    if (!(args >> g.delayMs)) return "delay MS";
  } else if (cmd == "accept") {
    std::string how;
    args >> how;
    if (how == "none") {
      g.accept = Settings::kAcceptNone;
    } else if (how == "delay") {
      if (!(args >> g.acceptDelayMs)) return "accept delay MS";
      g.accept = Settings::kAcceptDelay;
    } else if (how == "text") {
      g.accept = Settings::kAcceptText;
      g.acceptText = Rest(args);
    } else {
      return "accept none|delay MS|text T";
    }
  } else if (cmd == "hello") {
    std::string how;
    args >> how;
    if (how == "none") {
      g.hello = false;
    } else if (how == "text") {
      g.hello = true;
      g.helloCustom = true;
      g.helloText = Rest(args);
    } else {
      return "hello none|text T";
    }
  } else if (cmd == "prompt") {
    std::string how;
    args >> how;
    if (how != "none" && how != "on") return "prompt none|on";
    g.prompt = how == "on";
  } else if (cmd == "split-marker") {
    std::string how;
    args >> how;
    if (how != "on" && how != "off") return "split-marker on|off";
    g.splitMarker = how == "on";
  } else if (cmd == "busy") {
    if (!(args >> g.busyMs) || g.busyMs < 0) return "busy MS";
  } else if (cmd == "sync") {
  } else if (cmd == "codesign-key" || cmd == "root") {
    std::string v;
    args >> v;
    (cmd == "root" ? g.root : g.codesignKey) = v;
  } else if (cmd == "running-config") {
    g_runningConfig = Rest(args);
  } else if (cmd == "diag-size") {
    if (!(args >> g_diagSize)) return "diag-size N";
  } else if (cmd == "cmd-fail") {
    CmdFail f;
    std::string prefix;
    if (!(args >> prefix >> f.code)) return "cmd-fail PREFIX CODE T";
    f.prefix = devsim::Unescape(prefix);
    f.text = Rest(args);
    g_cmdFail.push_back(std::move(f));
  } else if (cmd == "cmd-clear") {
    g_cmdFail.clear();
    g_cmdDelay.clear();
  } else if (cmd == "cmd-delay") {
    std::string prefix;
    int64_t ms = 0;
    if (!(args >> prefix >> ms)) return "cmd-delay PREFIX MS";
    g_cmdDelay.emplace_back(devsim::Unescape(prefix), ms);
  } else if (cmd == "codesign") {
    std::string v;
    args >> v;
    if (v == "ok") g.codesign = Settings::kForceOk;
    else if (v == "fail") g.codesign = Settings::kForceFail;
    else if (v == "verify") g.codesign = Settings::kVerify;
    else return "codesign ok|fail|verify";
  } else if (cmd == "quit" || cmd == "drop" || cmd == "raw" || cmd == "piece") {
    Channel* c = ChannelArg(args);
    if (!c) return "no such channel";
    // These go out at once, between the frames of a reply in progress.
    if (cmd == "quit") {
      c->out += Frame(kQuit, Rest(args));
      c->closeAfterFlush = true;
    } else if (cmd == "drop") {
      CloseChannel(c->id, "sim");
    } else if (cmd == "raw") {
      std::string hex;
      args >> hex;
      c->out += devsim::Unhex(hex);
    } else {
      std::string kind;
      args >> kind;
      if (kind == "text") {
        c->out += Frame(kText, Rest(args));
      } else if (kind == "control") {
        std::string hex;
        args >> hex;
        c->out += Frame(kControl, devsim::Unhex(hex));
      } else {
        return "piece C text T|control HEX";
      }
    }
  } else {
    return "unknown command";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  devsim::EndWithParent();
  ::signal(SIGPIPE, SIG_IGN);
  std::string dir, ncName = "netconf.sock", cliName = "cli.sock";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--netconf-name") ncName = argv[i + 1];
    else if (a == "--cli-name") cliName = argv[i + 1];
    else if (a == "--codesign-key") g.codesignKey = argv[i + 1];
    else if (a == "--root") g.root = argv[i + 1];
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: fexsim --dir D [--netconf-name N] [--cli-name N]\n");
    return 2;
  }
  if (dir.back() != '/') dir += '/';
  const int lnc = Listen(dir + ncName), lcli = Listen(dir + cliName);
  if (lnc < 0 || lcli < 0) {
    std::fprintf(stderr, "fexsim: cannot listen in %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  Emit({{"ev", "ready"}});
  std::string pending;
  bool stdinOpen = true;
  while (stdinOpen) {
    for (auto& [id, c] : g_chans) Pump(c);
    std::vector<pollfd> fds{{0, POLLIN, 0}, {lnc, POLLIN, 0}, {lcli, POLLIN, 0}};
    std::vector<int> ids{0, 0, 0};
    int timeout = -1;
    const auto now = Clock::now();
    for (auto& [id, c] : g_chans) {
      short ev = POLLIN;
      if (!c.out.empty()) ev |= POLLOUT;
      fds.push_back({c.fd, ev, 0});
      ids.push_back(id);
      if (c.out.empty() && c.closeAfterFlush) timeout = 0;
      if (!c.steps.empty() && c.frontTimed && c.out.size() < kOutHigh) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.frontAt - now).count();
        int t = ms < 0 ? 0 : static_cast<int>(ms) + 1;
        if (timeout < 0 || t < timeout) timeout = t;
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (i == 0) {
        if (fds[0].revents) devsim::PumpCommands(pending, stdinOpen, Command);
        continue;
      }
      if (i < 3) {
        if (!fds[i].revents) continue;
        int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Channel c;
        c.id = g_next++;
        c.fd = fd;
        c.fromNetconf = i == 1;
        g_chans[c.id] = std::move(c);
        continue;
      }
      int id = ids[i];
      if (!g_chans.count(id)) continue;
      if (fds[i].revents & POLLOUT) Writable(id);
      if (g_chans.count(id) && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) Readable(id);
    }
    for (auto it = g_chans.begin(); it != g_chans.end();) {
      int id = (it++)->first;
      Channel& c = g_chans.at(id);
      if (c.closeAfterFlush && c.out.empty()) CloseChannel(id, "sim");
    }
  }
  return 0;
}
