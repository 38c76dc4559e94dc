#pragma once
// What the simulators of framed-JSON services share: events on standard output, frames of
// u32 little-endian length and one JSON object, raw writes, hex texts and the command lines of
// standard input.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace devsim {

namespace json = boost::json;

// Ends this simulator with the process that started it: SIGTERM once the parent dies, and at once
// when the parent died before this call (between its fork and here), which left the simulator to init.
inline void EndWithParent() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) std::_Exit(0);
}

// One event line on standard output.
inline void Emit(const json::object& o) {
  std::string line = json::serialize(o);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A TCP listener on ip:port (port 0: one the system picks, written back to port); the descriptor, or -1
// with the reason in err.
inline int ListenTcp(const std::string& ip, int& port, int backlog, std::string& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    err = "bad address " + ip;
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    err = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

inline std::string Frame(const json::object& o) {
  std::string body = json::serialize(o);
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (8 * i));
  return f + body;
}

// Writes all bytes (blocking); gives up when the peer is gone.
inline void WriteRaw(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

inline uint32_t Le32(const std::string& s, size_t off) {
  if (s.size() < off + 4) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + off);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

inline std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// The bytes of a hex text; *ok (when given) tells whether the text was whole pairs of hex digits.
inline std::string Unhex(std::string_view hex, bool* ok = nullptr) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  bool good = hex.size() % 2 == 0;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    good = good && hi >= 0 && lo >= 0;
    out += static_cast<char>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
  }
  if (ok) *ok = good;
  return out;
}

// Takes one whole frame off the front of in: 1 taken (into out), 0 more bytes needed, -1 a bad length
// (why says so), -2 a body that is not a JSON object.
inline int TakeFrame(std::string& in, uint32_t maxLen, json::object& out, std::string& why) {
  if (in.size() < 4) return 0;
  uint32_t len = Le32(in, 0);
  if (len < 1 || len > maxLen) {
    why = "frame length " + std::to_string(len);
    return -1;
  }
  if (in.size() < 4 + size_t{len}) return 0;
  boost::system::error_code ec;
  json::value v = json::parse(std::string_view(in.data() + 4, len), ec);
  in.erase(0, 4 + size_t{len});
  if (ec || !v.is_object()) {
    why = "not a JSON object";
    return -2;
  }
  out = std::move(v.as_object());
  return 1;
}

// A command line's first word and the rest after one blank.
inline void SplitCommand(const std::string& line, std::string& cmd, std::string& rest) {
  size_t sp = line.find(' ');
  cmd = line.substr(0, sp);
  rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

// The poll time-out (ms, rounded up; 0 when due) until the time point.
inline int PollTimeoutMs(std::chrono::steady_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

// Reads what standard input has and runs every whole line through command, emitting {"ev":"ok"} or
// {"ev":"error","why"} for it; open becomes false at the end of input.
inline void PumpCommands(std::string& pending, bool& open, const std::function<std::string(const std::string&)>& command) {
  char buf[65536];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) {
    open = false;
    return;
  }
  pending.append(buf, static_cast<size_t>(n));
  size_t pos;
  while ((pos = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, pos);
    pending.erase(0, pos + 1);
    if (line.empty()) continue;
    std::string why = command(line);
    if (why.empty()) Emit({{"ev", "ok"}, {"cmd", line}});
    else Emit({{"ev", "error"}, {"cmd", line}, {"why", why}});
  }
}

}  // namespace devsim
