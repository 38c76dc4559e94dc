// Simulated RPC fetch servers: the peers of libgralo_vekt and libtolvvekt_base (gralo_vekt.h fixes the
// wire). Plays any number of servers, each listening on 127.0.0.1:<port>.
//
// Events on standard output, one JSON object per line:
//   {"ev":"listening","port":P}                 a server listens (after serve or restart)
//   {"ev":"accept","port":P}                    a link was accepted
//   {"ev":"recv","port":P,"frame":{...}}        a frame received
//   {"ev":"closed","port":P,"by":"peer"|"sim"}  a link closed
//   {"ev":"bad","port":P,"why":<text>}          a bad frame (the link is closed)
//   {"ev":"ok","cmd":<line>} or {"ev":"error","cmd":<line>,"why":<text>}   after every command
//
// Commands on standard input, one per line:
//   serve <port> [<list>]      a server (port 0 picks one); <list> is its registration list text
//   reglist <port> <text>      the registration list (any text)
//   answer <port> <key> <obj>  the result object of the key's calls; its optional "chunks" (array of
//                              texts) go first as chunk frames, "chunkDelayMs" apart
//   queue <port> <key> <obj>   a result object used once, by the next call of the key; queued objects
//                              go in order before the key's answer (or the default) applies again
//   delay <port> <ms>          every answer waits that long
//   silent <port> on|off       no answers at all
//   hold <port> <n>            answers of calls wait until n calls wait, then all go
//   garbage <port> <hex>       the next answer is these raw bytes instead
//   drop <port>                closes the links
//   quit <port>                closes the links and stops listening
//   restart <port>             listens again
//   answer-cb <port> <key> <callbackType> <obj> [<obj> ...]   the result objects of the key's calls of
//                              that callback type, in order, the last repeating (other calls keep the
//                              rules above)
//   root <R>                   the device root (also --root R): the "recv" event of a call of callback
//                              type 2 gains "file": {"size":n,"sha256":hex} of R + the "filePath" of
//                              its requestParam, read before answering, or null when it cannot be read
// Unscripted, "reglist" is answered {"op":"reglist_rsp","id":I,"text":<list>} ("text" left out without
// a list); a call of a key of the list answers ok with its "requestParam" as "getDataResult" ("{}" when
// absent), any other key ok false with errno 2. At the end of standard input it goes on serving; it
// ends on SIGTERM or when its parent dies.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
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

#include <openssl/evp.h>

#include "devsim/sim_io.h"

namespace json = boost::json;
using devsim::Emit;
using devsim::Frame;
using devsim::WriteRaw;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kMaxFrame = 66060288;

struct Link {
  int fd = -1;
  int port = 0;
  std::string in;
};

struct Out {
  int link;
  std::string bytes;  // a whole frame, or raw bytes
};

struct Server {
  int port = 0;
  int lfd = -1;
  std::optional<std::string> list;
  std::map<std::string, json::object> answers;
  std::map<std::string, std::deque<json::object>> queued;
  int64_t delayMs = 0;
  bool silent = false;
  int64_t hold = 0;
  std::vector<std::vector<std::pair<int64_t, Out>>> held;  // answers of waiting calls
  std::optional<std::string> garbage;
  std::map<std::pair<std::string, int64_t>, std::deque<json::object>> byCallback;
};

std::string g_root;

std::map<int, Server> g_servers;  // by port
std::map<int, Link> g_links;      // by id
int g_nextLink = 1;
std::multimap<Clock::time_point, Out> g_timed;

void CloseLink(int id, const char* by) {
  auto it = g_links.find(id);
  if (it == g_links.end()) return;
  ::close(it->second.fd);
  Emit({{"ev", "closed"}, {"port", it->second.port}, {"by", by}});
  g_links.erase(it);
}

bool Listen(Server& s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  s.port = ntohs(sa.sin_port);
  s.lfd = fd;
  return true;
}

bool Listed(const Server& s, const std::string& key) {
  if (!s.list) return false;
  boost::system::error_code ec;
  json::value v = json::parse(*s.list, ec);
  if (ec || !v.is_object()) return false;
  const json::value* r = v.as_object().if_contains("regInf");
  if (!r || !r->is_array()) return false;
  for (auto& e : r->as_array()) {
    const json::value* m = e.is_object() ? e.as_object().if_contains("mapStr") : nullptr;
    if (m && m->is_string() && m->as_string() == key) return true;
  }
  return false;
}

void Schedule(std::vector<std::pair<int64_t, Out>> frames) {
  auto now = Clock::now();
  for (auto& [ms, out] : frames) g_timed.emplace(now + std::chrono::milliseconds(ms), std::move(out));
}

// The answer of one request.
void Answer(int linkId, Link& l, const json::object& frame) {
  Server& s = g_servers.at(l.port);
  const json::value* opv = frame.if_contains("op");
  const std::string op = opv && opv->is_string() ? std::string(opv->as_string()) : "";
  if (op != "reglist" && op != "call") return;  // connect and client frames are not answered
  if (s.silent) return;
  json::value id = frame.contains("id") ? frame.at("id") : json::value(0);
  std::vector<std::pair<int64_t, Out>> frames;
  if (s.garbage) {
    frames.push_back({s.delayMs, Out{0, devsim::Unhex(*s.garbage)}});
    s.garbage.reset();
  } else if (op == "reglist") {
    json::object rsp{{"op", "reglist_rsp"}, {"id", id}};
    if (s.list) rsp["text"] = *s.list;
    frames.push_back({s.delayMs, Out{0, Frame(rsp)}});
  } else {
    std::string key, param = "{}";
    if (const json::value* req = frame.if_contains("req"); req && req->is_object()) {
      if (const json::value* k = req->as_object().if_contains("mappingStr"); k && k->is_string()) key = k->as_string();
      if (const json::value* p = req->as_object().if_contains("requestParam"); p && p->is_string()) {
        param = p->as_string();
      }
    }
    json::object result;
    int64_t at = s.delayMs;
    int64_t cbType = 0;
    if (const json::value* req = frame.if_contains("req"); req && req->is_object()) {
      if (const json::value* c = req->as_object().if_contains("callbackType"); c && c->is_int64()) cbType = c->as_int64();
    }
    auto cb = s.byCallback.find({key, cbType});
    auto q = s.queued.find(key);
    auto it = s.answers.find(key);
    if (cb != s.byCallback.end() || (q != s.queued.end() && !q->second.empty()) || it != s.answers.end()) {
      if (cb != s.byCallback.end()) {
        result = cb->second.front();
        if (cb->second.size() > 1) cb->second.pop_front();
      } else if (q != s.queued.end() && !q->second.empty()) {
        result = std::move(q->second.front());
        q->second.pop_front();
      } else {
        result = it->second;
      }
      int64_t step = 0;
      if (const json::value* d = result.if_contains("chunkDelayMs"); d && d->is_int64()) step = d->as_int64();
      if (const json::value* c = result.if_contains("chunks"); c && c->is_array()) {
        for (auto& piece : c->as_array()) {
          frames.push_back({at, Out{0, Frame({{"op", "chunk"}, {"id", id}, {"data", piece}})}});
          at += step;
        }
      }
      result.erase("chunks");
      result.erase("chunkDelayMs");
    } else if (Listed(s, key)) {
      result = {{"ok", true}, {"errno", 0}, {"getDataResult", param}};
    } else {
      result = {{"ok", false}, {"errno", 2}};
    }
    json::object rsp{{"op", "result"}, {"id", id}};
    for (auto& kv : result) rsp[kv.key()] = kv.value();
    frames.push_back({at, Out{0, Frame(rsp)}});
  }
  for (auto& f : frames) f.second.link = linkId;
  if (op == "call" && s.hold > 0) {
    s.held.push_back(std::move(frames));
    if (static_cast<int64_t>(s.held.size()) >= s.hold) {
      for (auto& h : s.held) Schedule(std::move(h));
      s.held.clear();
      s.hold = 0;
    }
    return;
  }
  Schedule(std::move(frames));
}

// The size and SHA-256 of the file a callback-2 call names, read before it is answered.
void AddFile(const json::object& frame, json::object& ev) {
  const json::value* req = frame.if_contains("req");
  if (!req || !req->is_object()) return;
  const json::value* cb = req->as_object().if_contains("callbackType");
  const json::value* param = req->as_object().if_contains("requestParam");
  if (!cb || !cb->is_int64() || cb->as_int64() != 2) return;
  std::string path;
  if (param && param->is_string()) {
    boost::system::error_code ec;
    json::value v = json::parse(param->as_string(), ec);
    if (!ec && v.is_object())
      if (const json::value* fp = v.as_object().if_contains("filePath"); fp && fp->is_string()) path = fp->as_string();
  }
  ev["file"] = nullptr;
  FILE* f = path.empty() ? nullptr : std::fopen((g_root + path).c_str(), "rb");
  if (!f) return;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  int64_t size = 0;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    EVP_DigestUpdate(ctx, buf, n);
    size += static_cast<int64_t>(n);
  }
  const bool bad = std::ferror(f);
  std::fclose(f);
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(ctx, md, &mdLen);
  EVP_MD_CTX_free(ctx);
  if (bad) return;
  ev["file"] = json::object{{"size", size}, {"sha256", devsim::Hex(std::string_view(reinterpret_cast<char*>(md), mdLen))}};
}

void Readable(int id) {
  Link& l = g_links.at(id);
  char buf[65536];
  ssize_t n = ::recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    CloseLink(id, "peer");
    return;
  }
  if (n < 0) return;
  l.in.append(buf, static_cast<size_t>(n));
  while (g_links.count(id)) {
    Link& c = g_links.at(id);
    json::object frame;
    std::string why;
    int t = devsim::TakeFrame(c.in, kMaxFrame, frame, why);
    if (t == 0) return;
    if (t < 0) {
      Emit({{"ev", "bad"}, {"port", c.port}, {"why", why}});
      CloseLink(id, "sim");
      return;
    }
    json::object ev{{"ev", "recv"}, {"port", c.port}, {"frame", frame}};
    if (!g_root.empty()) AddFile(frame, ev);
    Emit(ev);
    Answer(id, c, frame);
  }
}

void DropLinks(int port) {
  std::vector<int> ids;
  for (auto& [id, l] : g_links)
    if (l.port == port) ids.push_back(id);
  for (int id : ids) CloseLink(id, "sim");
}

std::string Command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  int port = -1;
  in >> cmd;
  if (cmd == "root") {
    std::string r;
    std::getline(in, r);
    g_root = r.empty() ? r : r.substr(1);
    return "";
  }
  in >> port;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (port < 0) return "no port";
  if (cmd == "serve") {
    Server s;
    s.port = port;
    if (!rest.empty()) s.list = rest;
    if (port != 0 && g_servers.count(port)) return "port in use";
    if (!Listen(s)) return "cannot listen";
    int p = s.port;
    g_servers[p] = std::move(s);
    Emit({{"ev", "listening"}, {"port", p}});
    return "";
  }
  auto it = g_servers.find(port);
  if (it == g_servers.end()) return "no server on port " + std::to_string(port);
  Server& s = it->second;
  std::istringstream args(rest);
  if (cmd == "reglist") {
    s.list = rest;
  } else if (cmd == "answer" || cmd == "queue") {
    std::string key;
    args >> key;
    std::string obj;
    std::getline(args, obj);
    boost::system::error_code ec;
    json::value v = json::parse(obj, ec);
    if (key.empty() || ec || !v.is_object()) return cmd + " <port> <key> <object>";
    if (cmd == "answer") s.answers[key] = v.as_object();
    else s.queued[key].push_back(v.as_object());
  } else if (cmd == "answer-cb") {
    std::string key;
    int64_t type = 0;
    if (!(args >> key >> type)) return "answer-cb <port> <key> <callbackType> <obj> [<obj> ...]";
    std::string objs;
    std::getline(args, objs);
    std::deque<json::object> results;
    std::string_view left = objs;
    while (true) {
      while (!left.empty() && left.front() == ' ') left.remove_prefix(1);
      if (left.empty()) break;
      json::stream_parser p;
      boost::system::error_code ec;
      size_t used = p.write_some(left.data(), left.size(), ec);
      if (!ec && !p.done()) p.finish(ec);
      if (ec || !p.done()) return "answer-cb: a result is not a JSON object";
      json::value v = p.release();
      if (!v.is_object()) return "answer-cb: a result is not a JSON object";
      results.push_back(v.as_object());
      left.remove_prefix(used);
    }
    if (results.empty()) return "answer-cb <port> <key> <callbackType> <obj> [<obj> ...]";
    s.byCallback[{key, type}] = std::move(results);
  } else if (cmd == "delay") {
    if (!(args >> s.delayMs)) return "delay <port> <ms>";
  } else if (cmd == "silent") {
    std::string v;
    args >> v;
    s.silent = v == "on";
  } else if (cmd == "hold") {
    if (!(args >> s.hold)) return "hold <port> <n>";
  } else if (cmd == "garbage") {
    std::string hex;
    args >> hex;
    s.garbage = hex;
  } else if (cmd == "drop") {
    DropLinks(port);
  } else if (cmd == "quit") {
    // The listener goes first: a client that relinks as soon as its link drops must be refused, not
    // accepted by the backlog and reset a moment later.
    if (s.lfd >= 0) ::close(s.lfd);
    s.lfd = -1;
    DropLinks(port);
  } else if (cmd == "restart") {
    if (s.lfd < 0 && !Listen(s)) return "cannot listen";
    Emit({{"ev", "listening"}, {"port", port}});
  } else {
    return "unknown command";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--root") g_root = argv[i + 1];
  }
  devsim::EndWithParent();
  ::signal(SIGPIPE, SIG_IGN);
  std::string pending;
  bool stdinOpen = true;
  for (;;) {
    std::vector<pollfd> fds{{stdinOpen ? 0 : -1, POLLIN, 0}};
    std::vector<std::pair<char, int>> who{{'i', 0}};
    for (auto& [port, s] : g_servers) {
      if (s.lfd < 0) continue;
      fds.push_back({s.lfd, POLLIN, 0});
      who.push_back({'l', port});
    }
    for (auto& [id, l] : g_links) {
      fds.push_back({l.fd, POLLIN, 0});
      who.push_back({'c', id});
    }
    const int timeout = g_timed.empty() ? -1 : devsim::PollTimeoutMs(g_timed.begin()->first);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
    while (!g_timed.empty() && g_timed.begin()->first <= Clock::now()) {
      Out o = std::move(g_timed.begin()->second);
      g_timed.erase(g_timed.begin());
      if (auto l = g_links.find(o.link); l != g_links.end()) WriteRaw(l->second.fd, o.bytes);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto [kind, key] = who[i];
      if (kind == 'i') {
        devsim::PumpCommands(pending, stdinOpen, Command);
      } else if (kind == 'l') {
        auto it = g_servers.find(key);
        if (it == g_servers.end() || it->second.lfd != fds[i].fd) continue;
        int fd = ::accept4(it->second.lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        g_links[g_nextLink++] = Link{fd, key, ""};
        Emit({{"ev", "accept"}, {"port", key}});
      } else if (g_links.count(key)) {
        Readable(key);
      }
    }
  }
}
