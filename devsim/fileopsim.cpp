// Simulated file service: the peer of libv8fileop (v8_fileop.h fixes the wire).
//   fileopsim [--root R]
// listens on the abstract name "\0v8_fileop" (V8_FILEOP_HUB replaces it) of its network namespace.
//
// Events on standard output, one JSON object per line:
//   {"ev":"ready"}                                     listening
//   {"ev":"recv","req":{...}}                          a request frame as received
//   {"ev":"bad","why":T}                               a frame it does not take (the connection is closed)
//   {"ev":"ok","cmd":L} or {"ev":"error","cmd":L,"why":T}   after every command
//
// Unscripted it answers {"index":N,"ret":0}; "upload" leaves the file where it is; "export" of the type
// "currentconfig" writes R/opt/zuvv8/home/kiv/download/<file> ("exported <file>\n" unless export-content
// says otherwise); "delete" of "currentconfig" removes that file.
// Commands on standard input (texts take the escapes \n \r \t \\ \0 \xHH):
//   code <operation> <n>        answer n to that operation
//   silent <operation> on|off   no answer to that operation (the connection stays open)
//   delay <ms>                  every answer waits that long
//   export-content <text>       the content of exported files
//   root <R>                    the device root
// It ends at the end of standard input, on SIGTERM or when its parent dies.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devsim/escape.h"
#include "devsim/sim_io.h"

namespace json = boost::json;
using devsim::Emit;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kMaxFrame = 65536;
constexpr const char* kDownloadDir = "/opt/zuvv8/home/kiv/download/";

struct Link {
  int fd = -1;
  std::string in;
  bool answered = false;
};

std::map<std::string, int64_t> g_codes;
std::set<std::string> g_silent;
int64_t g_delayMs = 0;
std::string g_root;
bool g_exportCustom = false;
std::string g_exportContent;
std::map<int, Link> g_links;  // by descriptor
std::multimap<Clock::time_point, std::pair<int, std::string>> g_timed;

std::string Text(const json::object& o, const char* k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Only the last path element: a request never writes outside the download directory.
std::string LastElement(const std::string& f) {
  size_t p = f.find_last_of('/');
  return p == std::string::npos ? f : f.substr(p + 1);
}

void Perform(const std::string& op, const std::string& type, const std::string& file) {
  if (type != "currentconfig") return;
  const std::string name = LastElement(file);
  if (name.empty() || name == "." || name == "..") return;
  const std::string path = g_root + kDownloadDir + name;
  if (op == "export") {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    const std::string body = g_exportCustom ? g_exportContent : "exported " + file + "\n";
    (void)!::write(fd, body.data(), body.size());
    ::close(fd);
  } else if (op == "delete") {
    ::unlink(path.c_str());
  }
}

void Request(int fd, const json::object& req) {
  Emit({{"ev", "recv"}, {"req", req}});
  const std::string op = Text(req, "operation");
  const json::value* idx = req.if_contains("index");
  if (g_silent.count(op)) return;
  auto c = g_codes.find(op);
  const int64_t ret = c == g_codes.end() ? 0 : c->second;
  if (ret == 0) Perform(op, Text(req, "type"), Text(req, "file"));
  json::object answer{{"index", idx ? *idx : json::value(0)}, {"ret", ret}};
  g_timed.emplace(Clock::now() + std::chrono::milliseconds(g_delayMs), std::make_pair(fd, devsim::Frame(answer)));
}

void Close(int fd) {
  ::close(fd);
  g_links.erase(fd);
  for (auto it = g_timed.begin(); it != g_timed.end();) {
    if (it->second.first == fd) it = g_timed.erase(it);
    else ++it;
  }
}

void Readable(int fd) {
  Link& l = g_links.at(fd);
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    Close(fd);
    return;
  }
  if (n < 0) return;
  l.in.append(buf, static_cast<size_t>(n));
  json::object frame;
  std::string why;
  int t = devsim::TakeFrame(l.in, kMaxFrame, frame, why);
  if (t == 0) return;
  if (t < 0 || l.answered) {
    Emit({{"ev", "bad"}, {"why", t < 0 ? why : "a second request"}});
    Close(fd);
    return;
  }
  l.answered = true;
  Request(fd, frame);
}

std::string Command(const std::string& line) {
  std::string cmd, rest;
  devsim::SplitCommand(line, cmd, rest);
  std::istringstream args(rest);
  if (cmd == "code") {
    std::string op;
    int64_t n;
    if (!(args >> op >> n)) return "code <operation> <n>";
    g_codes[op] = n;
  } else if (cmd == "silent") {
    std::string op, v;
    if (!(args >> op >> v)) return "silent <operation> on|off";
    if (v == "on") g_silent.insert(op);
    else g_silent.erase(op);
  } else if (cmd == "delay") {
    if (!(args >> g_delayMs)) return "delay <ms>";
  } else if (cmd == "export-content") {
    g_exportContent = devsim::Unescape(rest);
    g_exportCustom = true;
  } else if (cmd == "root") {
    g_root = rest;
  } else {
    return "unknown command";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  devsim::EndWithParent();
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--root") g_root = argv[i + 1];
  }
  std::string hub = "v8_fileop";
  if (const char* h = std::getenv("V8_FILEOP_HUB"); h && *h) hub = h;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, hub.data(), std::min(hub.size(), sizeof sa.sun_path - 1));
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(hub.size(), sizeof sa.sun_path - 1));
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(lfd, 64) != 0) {
    std::fprintf(stderr, "fileopsim: cannot listen on @%s: %s\n", hub.c_str(), std::strerror(errno));
    return 1;
  }
  Emit({{"ev", "ready"}});
  std::string pending;
  bool stdinOpen = true;
  while (stdinOpen) {
    std::vector<pollfd> fds{{0, POLLIN, 0}, {lfd, POLLIN, 0}};
    for (auto& [fd, l] : g_links) fds.push_back({fd, POLLIN, 0});
    const int timeout = g_timed.empty() ? -1 : devsim::PollTimeoutMs(g_timed.begin()->first);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
    while (!g_timed.empty() && g_timed.begin()->first <= Clock::now()) {
      auto [fd, bytes] = g_timed.begin()->second;
      g_timed.erase(g_timed.begin());
      devsim::WriteRaw(fd, bytes);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (i == 0) {
        devsim::PumpCommands(pending, stdinOpen, Command);
      } else if (i == 1) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) g_links[fd] = Link{fd, "", false};
      } else if (g_links.count(fds[i].fd)) {
        Readable(fds[i].fd);
      }
    }
  }
  return 0;
}
