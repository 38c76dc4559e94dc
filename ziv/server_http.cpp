/*
 * Accepts connections on a listening socket and answers HTTP requests over plain or TLS streams.
 * Serve accepts sockets and starts a task per connection; Connection::Run then does the handshake,
 * passes an "h2" connection to the HTTP/2 session, or loops over HTTP/1.x requests. In that loop
 * the parser reads heads out of in_, the handler pulls the body through ConnBody and answers
 * through ConnWriter, and both use the connection's buffers and deadlines. The server and its
 * tasks share one State, whose mutex guards the set of open connections, so that Close can stop
 * the accept loop and shut the sockets down.
 */
#include "ziv/server_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include <boost/beast/http.hpp>

#include "common/rt/chan.h"
#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"
#include "ziv/http2_server.h"

namespace ziv {

namespace http = ziv::core::http;
namespace bhttp = boost::beast::http;
namespace logs = ziv::core::logs;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

// Passed to the parser as its header limit: a head larger than 1 MiB (1048576 bytes) ends in a 431
// answer.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// Serves two purposes: the size of one read from the peer, and the largest buffer capacity that is
// kept from one request to the next.
constexpr size_t kReadChunk = 4096;
// Body bytes held back before the head must go out. An answer that ends below 32768 bytes without
// a flush can still be given an exact Content-Length.
constexpr size_t kWriteBufferLimit = 32 * 1024;
// The most unread body that is thrown away to keep a connection usable; beyond it, closing the
// connection is the cheaper way.
constexpr size_t kMaxDrain = 256 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// A zero or negative limit gives no deadline, which WaitFd turns into a wait without end.
std::optional<Clock::time_point> DeadlineAfter(nanoseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + d;
}

// Waits for the descriptor; false on time-out.
bool WaitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  // The time left is worked out afresh on each pass, so a wait interrupted by a signal goes on to
  // the same deadline instead of starting over.
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The cast above rounds down, so one millisecond is added to keep poll from waking before
      // the deadline: 2.7 ms left becomes 2, and poll waits 3. The cap keeps the value within int.
      ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

// Returns the address without brackets or port, and stores the port when asked for. Families other
// than IPv4 and IPv6 give an empty text and leave port untouched.
std::string AddrText(const sockaddr* sa, std::string* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (port) *port = std::to_string(ntohs(in->sin_port));
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (port) *port = std::to_string(ntohs(in6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return buf;
  }
  return "";
}

// The peer name of a Unix-socket connection, read within the returned address length only.
std::string UnixPeerName(const sockaddr_storage& ss, socklen_t len) {
  auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
  size_t off = offsetof(sockaddr_un, sun_path);
  // A client that did not bind its socket has no path at all: the returned length covers the
  // family field alone, and p[0] below would not exist.
  if (len <= off) return "";
  size_t n = std::min<size_t>(len - off, sizeof un->sun_path);
  std::string_view p(un->sun_path, n);
  // A leading zero byte marks a Linux abstract name, in which later zero bytes belong to the name.
  // It is shown with "@" in place of the first byte, while an ordinary path is cut at its first
  // zero.
  if (p[0] == '\0') return "@" + std::string(p.substr(1));
  if (auto z = p.find('\0'); z != std::string_view::npos) p = p.substr(0, z);
  return std::string(p);
}

bool TargetToRequest(std::string_view target, http::Request& r) {
  r.RequestURI.assign(target.data(), target.size());
  std::string_view t = target;
  if (t.empty()) return false;
  if (t[0] != '/' && t != "*") {
    // absolute form: scheme://authority/path
    auto s = t.find("://");
    if (s == std::string_view::npos) return false;
    auto rest = t.substr(s + 3);
    auto slash = rest.find_first_of("/?");
    std::string_view auth = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    // A Host header takes precedence over the authority in the target. This relies on FillRequest
    // storing the header's value in r.Host before it calls this function.
    if (r.Host.empty()) r.Host = std::string(auth);
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string_view path = t, query;
  if (auto q = t.find('?'); q != std::string_view::npos) {
    path = t.substr(0, q);
    query = t.substr(q + 1);
  }
  if (path.empty()) path = "/";
  r.RawQuery.assign(query.data(), query.size());
  return http::PathUnescape(path, r.Path);
}

// Fills a request from a parsed head; 0 or the error status.
int FillRequest(const Parser& p, http::Request& r) {
  const auto& m = p.get();
  // The parser gives the version as major times ten plus minor, so 11 is HTTP/1.1 and the
  // remainder by 10 below is the minor number.
  if (m.version() != 10 && m.version() != 11) return 505;
  r.Method.assign(m.method_string().data(), m.method_string().size());
  r.ProtoMajor = 1;
  r.ProtoMinor = m.version() % 10;
  r.Proto = r.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  r.Header.Clear();
  size_t hosts = 0;
  std::string_view host;
  for (const auto& f : m) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    r.Header.Add(name, value);
    // The first Host value is kept while the count goes on, so that a request with two Host fields
    // can be refused below instead of one being picked.
    if (boost::beast::iequals(name, "Host") && hosts++ == 0) host = value;
  }
  if (hosts > 1) return 400;
  // HTTP/1.1 requires a Host field; an HTTP/1.0 request may leave it out and ends up with an empty
  // Host or the one from an absolute target.
  if (hosts == 0 && r.ProtoMinor == 1) return 400;
  r.Host.assign(host.data(), host.size());
  if (!TargetToRequest(m.target(), r)) return 400;
  // From here on the host is found in r.Host alone, not among the header fields.
  r.Header.Del("Host");
  // A chunked body has no length known in advance, which is shown as -1; a request with neither
  // framing has length 0.
  if (p.chunked()) r.ContentLength = -1;
  else if (auto cl = p.content_length()) r.ContentLength = static_cast<int64_t>(*cl);
  else r.ContentLength = 0;
  if (p.chunked() && r.ProtoMinor == 0) return 400;
  return 0;
}

// Maps a parser error to the answer's status: 431 for a head over the limit, 505 for a bad
// version, 400 for the rest.
int StatusOfParseError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_version) return 505;
  return 400;
}

// Feeds the head bytes to the parser: 0 done, 1 need more, else the status.
int FeedHead(Parser& p, std::string_view data, size_t& consumed) {
  consumed = 0;
  boost::system::error_code ec;
  // The parser stops after the head even when more bytes follow, so consumed marks where the body
  // or the next request begins. On "need more", the bytes already consumed live on in the parser
  // and must not be fed again; the caller moves on by consumed in both cases.
  while (!p.is_header_done()) {
    size_t n = p.put(boost::asio::buffer(data.data() + consumed, data.size() - consumed), ec);
    consumed += n;
    if (ec == bhttp::error::need_more) return 1;
    if (ec) return StatusOfParseError(ec);
    // Without progress and without an error, the loop would spin on the same bytes, so this too
    // asks for more input.
    if (n == 0 && !p.is_header_done()) return 1;
  }
  return 0;
}

// Must run before the first bytes are fed. The body limit is lifted because Beast would otherwise
// fail request bodies above its default of 1 MiB.
void InitParser(Parser& p) {
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(boost::none);
}

}  // namespace

namespace {
// The "Date" text of the current second, formatted once per second on each thread (valid until the
// thread's next call).
std::string_view HttpDateView() {
  // These are kept per thread, so no lock is needed. The start value -1 makes a thread's first
  // call format the text.
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm;
    gmtime_r(&t, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = t;
  }
  return std::string_view(buf, len);
}
}  // namespace

// Returns a copy, which stays valid after the thread's next call, unlike the view it is made from.
std::string HttpDate() { return std::string(HttpDateView()); }

// Returns 0 when the head is complete, 1 when more bytes are needed, or an error status. The
// parser lasts for one call, so after a 1 the caller has to pass the whole head again from its
// first byte.
int ParseRequestHead(std::string_view data, http::Request& out, size_t& consumed) {
  Parser p;
  InitParser(p);
  int s = FeedHead(p, data, consumed);
  if (s != 0) return s;
  return FillRequest(p, out);
}

// ---------------------------------------------------------------------------------------------
// Connections

struct HttpServer::State {
  // State is held through shared pointers by the server, the accept loop and the connection tasks,
  // so it outlives an HttpServer that is destroyed while connections are still ending.
  HttpServerOptions opt;
  mutable std::mutex mu;
  // Plain pointers, not owners: a connection's task removes its entry before it lets go of the
  // object, so an entry seen under mu points to a live connection.
  std::set<ServerConn*> conns;
  bool closed = false;
  // An eventfd polled next to the listening socket; a write to it ends the accept loop. It is -1
  // until Serve has run.
  int wakeFd = -1;
  // Carries one token from Serve to Close, sent after the listening socket has been closed.
  common::rt::Chan<int> acceptDone{1};
  std::atomic<bool> serving{false};
};

namespace {

// One accepted connection, driven by Run on a task of its own. Shutdown can come from other
// threads, as HttpServer::Close does, and it makes a blocked read or poll on that task return; the
// descriptor itself is closed by Run.
class Connection final : public ServerConn {
 public:
  Connection(std::shared_ptr<HttpServer::State> st, int fd, std::string peer, std::string identity, bool tls)
      : st_(std::move(st)), fd_(fd), peer_(std::move(peer)), identity_(std::move(identity)), tlsConn_(tls) {}
  ~Connection() override {
    if (ssl_) SSL_free(ssl_);
  }

  // ---- http::Conn / ServerConn ----
  std::string PeerName() const override { return peer_; }
  std::string IdentityName() const override { return identity_; }
  bool IsTLS() const override { return tlsConn_; }
  bool IsClosed() override { return IsClosedWithin(std::chrono::milliseconds(100)); }
  // Takes effect when the answer's head is built (it then says "Connection: close"), or after the
  // answer if the head has already gone.
  void NoKeepAlive() override { keepAlive_ = false; }
  void Close() override {
    // Marking the connection as taken over makes the answer's writer refuse further data and makes
    // Run leave its loop without sending a TLS close message.
    hijacked_ = true;
    Shutdown();
  }
  void Shutdown() override {
    // Run closes the descriptor and sets it to -1 under the same lock. Without it, this call could
    // hit a number that the system has already given to another socket.
    std::lock_guard<std::mutex> lk(fdMu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Tells whether the peer has gone, waiting up to the given time. Unread input, whether in in_,
  // inside the TLS layer or in the socket, counts as open, and so does a time-out. The byte is
  // peeked at, not taken, so a following request stays intact.
  bool IsClosedWithin(nanoseconds wait) override {
    if (inPos_ < in_.size()) return false;
    if (tlsConn_ && ssl_ && SSL_pending(ssl_) > 0) return false;
    int fd;
    {
      std::lock_guard<std::mutex> lk(fdMu_);
      fd = fd_;
    }
    if (fd < 0) return true;
    if (!WaitFd(fd, POLLIN, Clock::now() + wait)) return false;
    char b[2];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) return false;
    // "Nothing to read yet" and an interrupted call say nothing about the peer; other errors count
    // as closed.
    return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  void Run();

  // ---- transport ----
  // > 0 bytes; 0 end of stream; < 0 error (err says which).
  long RawRead(char* buf, size_t n, std::optional<Clock::time_point> deadline, std::string& err);
  // Sends the whole text or returns false. The deadline covers the complete call, not one send,
  // and some bytes may already have left when it fails.
  bool RawWrite(std::string_view data, std::optional<Clock::time_point> deadline);
  // Reads more bytes into in_; false at the end or on an error. waitFirst: the peer is not expected
  // to have sent anything yet (right after an answer), so wait for readiness before reading.
  bool Fill(std::optional<Clock::time_point> deadline, std::string& err, bool waitFirst = false);

  bool Handshake();
  // Serves the connection as HTTP/2 (the handshake chose "h2") until the session ends.
  void ServeH2();
  void ServeOne(Parser& p, bool& keepGoing);
  void SendSimple(int status, std::string_view body);

  std::shared_ptr<HttpServer::State> st_;
  std::mutex fdMu_;
  int fd_;
  std::string peer_, identity_;
  bool tlsConn_;
  SSL* ssl_ = nullptr;
  // Bytes received from the peer. Those before inPos_ have been used; the rest is the unread part
  // of a head or body, or the start of a pipelined request.
  std::string in_;
  size_t inPos_ = 0;
  // The request being served (reused for the next one, so its buffers are kept).
  http::Request req_;
  // The answer's header, the header as sent, the body not yet sent and the wire text (all reused).
  http::Header header_, sent_;
  std::string body_, out_;
  // Set anew for every request from its version and Connection field, and cleared by NoKeepAlive.
  bool keepAlive_ = true;
  std::atomic<bool> hijacked_{false};
  // Absolute times fixed once per request; an empty value means no limit.
  std::optional<Clock::time_point> reqDeadline_, writeDeadline_;

  friend class ConnBody;
  friend class ConnWriter;
};

long Connection::RawRead(char* buf, size_t n, std::optional<Clock::time_point> deadline, std::string& err) {
  for (;;) {
    if (ssl_) {
      // SSL_get_error also looks at the thread's error queue, so an old entry left there by other
      // work would make this call's result look like a failure.
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      // TLS may need to write in order to read, and the reverse, so the event to wait for follows
      // from the error code and not from the direction of the call.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          err = "i/o timeout";
          return -1;
        }
        continue;
      }
      // The peer closed the socket without a TLS close message; this is treated as an ordinary end
      // of stream.
      if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
      err = "tls read error";
      return -1;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd_, POLLIN, deadline)) {
        err = "i/o timeout";
        return -1;
      }
      continue;
    }
    err = std::strerror(errno);
    return -1;
  }
}

bool Connection::RawWrite(std::string_view data, std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      // After a "want" result the loop repeats the call with the same data and length, as OpenSSL
      // demands of a retried write; data moves on only after a success.
      int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error result; otherwise SIGPIPE could
    // end the process.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool Connection::Fill(std::optional<Clock::time_point> deadline, std::string& err, bool waitFirst) {
  // Drops the used bytes first, so the buffer holds unread input only. This moves the contents, so
  // views into in_ must not be kept across a call.
  if (inPos_ > 0) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  // A plain socket read that would only report "try again" is skipped; TLS may hold bytes already.
  if (waitFirst && !ssl_ && !WaitFd(fd_, POLLIN, deadline)) {
    err = "i/o timeout";
    return false;
  }
  char buf[kReadChunk];
  long n = RawRead(buf, sizeof buf, deadline, err);
  if (n > 0) in_.append(buf, static_cast<size_t>(n));
  // ConnBody::Read compares against this exact text to report a body that was cut short.
  if (n == 0) err = "EOF";
  return n > 0;
}

bool Connection::Handshake() {
  ssl_ = SSL_new(st_->opt.tls.get());
  if (!ssl_) return false;
  SSL_set_fd(ssl_, fd_);
  // The limit falls back from the header limit to the read limit and then to 15 seconds, so a
  // silent client cannot hold the task for good. It spans the whole handshake, not one step.
  auto limit = st_->opt.readHeaderTimeout.count() > 0 ? st_->opt.readHeaderTimeout : st_->opt.readTimeout;
  if (limit.count() <= 0) limit = std::chrono::seconds(15);
  auto deadline = Clock::now() + limit;
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
}

// The TLS connection as the HTTP/2 session reads and writes it (the socket is non-blocking).
class TlsH2Transport final : public Http2Transport {
 public:
  explicit TlsH2Transport(Connection& c) : c_(c) {}
  long Read(char* buf, size_t n, nanoseconds wait, int wakeFd) override {
    // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling while
    // some are pending could wait for data that is already here.
    if (SSL_pending(c_.ssl_) == 0) {
      pollfd p[2] = {{c_.fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int ms = -1;
      if (wait.count() >= 0)
        ms = static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 1 << 30));
      int r = ::poll(p, wakeFd >= 0 ? 2 : 1, ms);
      if (r < 0) return errno == EINTR ? 0 : -1;
      // A time-out and a wake-up through wakeFd both return 0 without touching the socket. Here 0
      // means "nothing yet", while the end of the stream is reported as -1, unlike in RawRead.
      if (r == 0 || !p[0].revents) return 0;
    }
    ERR_clear_error();
    int got = SSL_read(c_.ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (got > 0) return got;
    int e = SSL_get_error(c_.ssl_, got);
    return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? 0 : -1;
  }
  bool WriteAll(const char* data, size_t n) override {
    // The write limit starts afresh with each call, whereas an HTTP/1.x answer has one deadline
    // for all its writes.
    return c_.RawWrite(std::string_view(data, n), DeadlineAfter(c_.st_->opt.writeTimeout));
  }
  void Shutdown() override { c_.Shutdown(); }
  std::string PeerName() const override { return c_.peer_; }

 private:
  Connection& c_;
};

void Connection::ServeH2() {
  const auto& opt = st_->opt;
  TlsH2Transport t(*this);
  Http2Settings s;
  // As for HTTP/1.1: without an idle limit the read limit applies.
  s.idleTimeout = opt.idleTimeout.count() > 0 ? opt.idleTimeout : opt.readTimeout;
  s.readTimeout = opt.readTimeout;
  s.writeTimeout = opt.writeTimeout;
  s.connection = this;
  if (auto err = ServeHTTP2(t, opt.handler, s)) logs::Debug("http2: connection %s ended: %s", peer_, err.Text());
}

// The request body over the connection's parser.
class ConnBody final : public http::Body {
 public:
  ConnBody(Connection& c, Parser& p, bool expectContinue) : c_(c), p_(p), expectContinue_(expectContinue) {}
  // Returns the number of body bytes, 0 at the end of the body, or -1 with err set. A failure is
  // remembered and repeated on later calls, because the parser cannot go on after a broken body.
  long Read(char* buf, size_t n, std::string& err) override {
    if (p_.is_done() || n == 0) return 0;
    if (failed_) {
      err = failErr_;
      return -1;
    }
    if (expectContinue_) {
      // The interim answer waits for the first read of the body; clearing the flag beforehand
      // keeps it from being sent twice.
      expectContinue_ = false;
      c_.RawWrite("HTTP/1.1 100 Continue\r\n\r\n", c_.writeDeadline_);
    }
    auto& body = p_.get().body();
    // The parser writes straight into the caller's buffer and lowers body.size by what it stored,
    // so n minus body.size is the amount read: with n = 4096 and 3996 left, 100 bytes came in.
    body.data = buf;
    body.size = n;
    for (;;) {
      if (c_.inPos_ < c_.in_.size()) {
        boost::system::error_code ec;
        size_t used = p_.put(boost::asio::buffer(c_.in_.data() + c_.inPos_, c_.in_.size() - c_.inPos_), ec);
        c_.inPos_ += used;
        // This only reports that the caller's buffer is full; the rest of the body waits in in_
        // for the next call.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) return Fail("malformed body", err);
        size_t got = n - body.size;
        if (got > 0 || p_.is_done()) {
          body.data = nullptr;
          return static_cast<long>(got);
        }
        // The parser used input without yielding body bytes, for instance a chunk's size line, so
        // the remaining input is tried before the socket is read again.
        if (!ec && used > 0) continue;
      }
      std::string e;
      // A per-read limit set by the handler replaces the request's deadline and starts again at
      // each wait for input, so a long but steady upload can run past the read limit.
      auto deadline = perRead_.count() > 0 ? std::optional(Clock::now() + perRead_) : c_.reqDeadline_;
      if (!c_.Fill(deadline, e)) return Fail(e == "EOF" ? "unexpected EOF" : e, err);
    }
  }
  void SetReadTimeout(nanoseconds d) override { perRead_ = d; }
  // Reads and discards the rest of the body, so that in_ then begins with the next request. False
  // means that the body failed or was longer than kMaxDrain, and the connection cannot be reused.
  bool Drain() {
    char buf[4096];
    size_t total = 0;
    std::string err;
    while (!p_.is_done()) {
      long n = Read(buf, sizeof buf, err);
      if (n < 0) return false;
      if (n == 0) break;
      total += static_cast<size_t>(n);
      if (total > kMaxDrain) return false;
    }
    return true;
  }

 private:
  long Fail(std::string e, std::string& err) {
    failed_ = true;
    failErr_ = e;
    err = std::move(e);
    return -1;
  }
  Connection& c_;
  Parser& p_;
  bool expectContinue_;
  nanoseconds perRead_{0};
  bool failed_ = false;
  std::string failErr_;
};

// Statuses 1xx, 204 and 304 have no body, so Write drops their data and Send removes the length
// and encoding fields.
bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// The answer to one request.
class ConnWriter final : public http::ResponseWriter {
 public:
  // The header and body buffers belong to the connection and still hold the previous answer, so
  // they are cleared here. It follows that a connection can have one writer at a time.
  ConnWriter(Connection& c, bool head, bool http10)
      : c_(c), head_(head), http10_(http10), header_(c.header_), sent_(c.sent_), buf_(c.body_), exch_(std::make_shared<http::Exchange>()) {
    header_.Clear();
    sent_.Clear();
    buf_.clear();
  }
  http::Header& GetHeader() override { return header_; }
  http::ExchangePtr ExchangeHandle() const override { return exch_; }
  bool CanHijack() const override { return true; }
  http::Conn* Hijack() override {
    // The connection can be handed over once, and not after the answer has ended. From then on the
    // writer sends nothing, and the new holder does all the writing.
    if (exch_->Finished() || c_.hijacked_) return nullptr;
    c_.hijacked_ = true;
    return &c_;
  }
  void WriteHeader(int status) override {
    if (exch_->Finished()) return;
    if (status_ != 0 || finished_) return;
    WriteHeaderLocked(status);
  }
  void WriteHeaderLocked(int status) {
    if (status_ != 0 || finished_) return;
    // A status that is not three digits long would break the status line.
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    // The header as it stands now is what goes out (field by field: both keep their buffers).
    sent_.Clear();
    // Fixes the header at this moment: what the handler changes in header_ afterwards has no
    // effect on the answer.
    for (const auto& [k, v] : header_.Fields()) sent_.Add(k, v);
  }
  size_t Write(std::string_view data) override {
    if (exch_->Finished() || c_.hijacked_) return 0;
    if (finished_ || failed_) return 0;
    if (status_ == 0) WriteHeaderLocked(200);
    // The data is reported as accepted although it is dropped, so a handler can treat HEAD and GET
    // alike.
    if (head_ || !BodyAllowed(status_)) return data.size();
    written_ += data.size();
    buf_.append(data);
    // Once the buffer reaches the limit, the head goes out before the full length is known. A
    // single 40000-byte write with no Content-Length set thus leaves as a chunk headed "9c40" on
    // HTTP/1.1.
    if (buf_.size() >= kWriteBufferLimit) Send(false);
    return failed_ ? 0 : data.size();
  }
  void Flush() override {
    if (exch_->Finished() || c_.hijacked_) return;
    if (finished_ || failed_) return;
    if (status_ == 0) WriteHeaderLocked(200);
    Send(false);
  }
  bool Finished() const override { return exch_->Finished(); }

  // Ends the answer; false when the connection must close afterwards. Later writes through any
  // holder of the exchange handle are refused (holders lock its mutex around each write, so the
  // writer itself never takes it).
  bool Finish() {
    // The exchange ends before the last bytes are sent, so that a task still holding the handle
    // cannot add data behind them.
    exch_->Finish();
    if (finished_) return !closeAfter_ && !failed_;
    if (status_ == 0) WriteHeaderLocked(200);
    Send(true);
    finished_ = true;
    return !closeAfter_ && !failed_;
  }
  bool HeaderSent() const { return headSent_; }
  // Drops an answer not yet sent and puts the status in its place.
  void ResetToError(int status) {
    if (headSent_) return;
    header_.Clear();
    buf_.clear();
    written_ = 0;
    // WriteHeaderLocked ignores a second status, so the old one has to be cleared before the
    // error's status and the emptied header can be taken over.
    status_ = 0;
    WriteHeaderLocked(status);
  }
  void CloseAfter() { closeAfter_ = true; }

 private:
  // Sends what is buffered, preceded by the head on the first call. That call also settles how the
  // body's end is marked, and later calls must keep to it; final marks the end of the answer.
  void Send(bool final) {
    std::string& out = c_.out_;
    out.clear();
    if (!headSent_) {
      bool allowBody = BodyAllowed(status_);
      std::string cl = sent_.Get("Content-Length");
      if (!allowBody) {
        sent_.Del("Content-Length");
        sent_.Del("Transfer-Encoding");
      } else if (!cl.empty()) {
        // The handler's own length is passed on as it is and kept, to be compared with the bytes
        // written at the end.
        declared_ = std::strtoll(cl.c_str(), nullptr, 10);
      } else if (final) {
        // The whole body is in the buffer, so its exact size is known. A HEAD answer gets no
        // length here, since its dropped body was not counted.
        if (!head_ || written_ > 0) sent_.Set("Content-Length", std::to_string(buf_.size()));
        declared_ = static_cast<int64_t>(buf_.size());
      } else if (!http10_) {
        chunked_ = true;
        sent_.Set("Transfer-Encoding", "chunked");
      } else {
        // HTTP/1.0 has no chunks, so the end of a body of unknown length can be shown only by
        // closing the connection.
        closeAfter_ = true;
      }
      if (!c_.keepAlive_ || closeAfter_) closeAfter_ = true;
      if (closeAfter_) sent_.Set("Connection", "close");
      else if (http10_) sent_.Set("Connection", "keep-alive");
      if (!sent_.Has("Date")) sent_.Set("Date", HttpDateView());
      out.reserve(256 + buf_.size());
      out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
      out += std::to_string(status_);
      out += ' ';
      out += http::StatusText(status_).empty() ? std::string_view("status code") : http::StatusText(status_);
      out += "\r\n";
      for (const auto& [k, v] : sent_.Fields()) {
        // Header values never carry line breaks onto the wire.
        out += k;
        out += ": ";
        for (char ch : v) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
        out += "\r\n";
      }
      out += "\r\n";
      headSent_ = true;
    }
    if (chunked_) {
      // An empty chunk would read as the end of the body, so a flush with nothing buffered adds no
      // chunk.
      if (!buf_.empty()) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", buf_.size());
        out += hex;
        out += buf_;
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else {
      out += buf_;
    }
    buf_.clear();
    // With 10 bytes declared and 7 written, the client would take the first 3 bytes of the next
    // answer as the rest of this body; closing the connection prevents that.
    if (final && !chunked_ && declared_ >= 0 && !head_ && static_cast<int64_t>(written_) != declared_) closeAfter_ = true;
    if (!out.empty() && !c_.RawWrite(out, c_.writeDeadline_)) failed_ = true;
    // A large answer's buffers are not kept by an idle connection.
    if (out.capacity() > kReadChunk) std::string().swap(out);
    if (buf_.capacity() > kReadChunk) std::string().swap(buf_);
  }

  Connection& c_;
  bool head_, http10_;
  http::Header &header_, &sent_;  // the connection's, reused
  int status_ = 0;
  std::string& buf_;  // the connection's, reused
  size_t written_ = 0;
  // -1 until a length is known, which turns off the comparison made at the end of the answer.
  int64_t declared_ = -1;
  bool headSent_ = false, chunked_ = false, finished_ = false, failed_ = false, closeAfter_ = false;
  http::ExchangePtr exch_;
};

// Answers a request that does not reach the handler. It bypasses ConnWriter and has its own limit
// of 5 seconds, as no write deadline has been set for this request yet. The text announces a
// close, so callers must end the connection afterwards.
void Connection::SendSimple(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  RawWrite(out, Clock::now() + std::chrono::seconds(5));
}

void Connection::ServeOne(Parser& p, bool& keepGoing) {
  // Each early return below therefore closes the connection; reuse needs the full path to the end.
  keepGoing = false;
  const auto& opt = st_->opt;
  http::Request& req = req_;
  req.ResetForm();
  int s = FillRequest(p, req);
  if (s != 0) {
    SendSimple(s, s == 505 ? "Unsupported HTTP version" : "Bad Request");
    return;
  }
  const auto& m = p.get();
  bool http10 = req.ProtoMinor == 0;
  keepAlive_ = m.keep_alive();
  std::string expect = req.Header.Get("Expect");
  bool expectContinue = false;
  if (!expect.empty()) {
    // The one expectation that is supported; another value in an HTTP/1.1 request gets 417, and in
    // an HTTP/1.0 request the field is ignored.
    if (!http10 && (expect == "100-continue" || expect == "100-Continue")) expectContinue = true;
    else if (!http10) {
      SendSimple(417, "Expectation Failed");
      return;
    }
  }
  // Counted from before the handler starts, so the time it spends computing uses up part of the
  // write limit.
  writeDeadline_ = DeadlineAfter(opt.writeTimeout);
  ConnBody body(*this, p, expectContinue && !p.is_done());
  // The request is reused and outlives this call, but the body object does not, so the pointer is
  // good only while this request is being served.
  req.Body = &body;
  req.RemoteAddr = peer_;
  req.Conn = this;
  ConnWriter w(*this, req.Method == "HEAD", http10);
  try {
    opt.handler(w, req);
  } catch (...) {
    logs::Error("http: panic serving %s: %s", peer_, common::rt::DescribeCurrentException());
    // An answer whose head has already gone cannot be changed, so it is merely ended, and the
    // connection is closed after it in both cases.
    if (!w.HeaderSent() && !hijacked_) w.ResetToError(500);
    w.CloseAfter();
  }
  // Whoever took the connection over has written its own bytes; finishing the answer here would
  // mix a second head into them.
  if (hijacked_) return;
  bool ok = w.Finish();
  if (!ok || !keepAlive_) return;
  // An unread body is drained (up to a limit) so that the next request can be read.
  if (!p.is_done() && !body.Drain()) return;
  keepGoing = true;
}

// Runs the connection from handshake to close and reports its states: new, active and idle in
// turn, then closed or hijacked. A failed handshake skips the request loop but goes through the
// same ending.
void Connection::Run() {
  const auto& opt = st_->opt;
  auto report = [&](ConnState s) {
    if (opt.connState) opt.connState(this, s);
  };
  report(ConnState::kNew);
  bool ok = true;
  if (opt.tls) ok = Handshake();
  if (ok && ssl_ && NegotiatedH2(ssl_)) {
    // One HTTP/2 session per TLS connection: the streams run on tasks of their own and every one has
    // returned when ServeH2 does; the connection then closes below.
    report(ConnState::kActive);
    ServeH2();
    // Keeps the HTTP/1.x loop from reading a socket whose HTTP/2 session is over.
    ok = false;
  }
  bool first = true;
  while (ok && !hijacked_) {
    // Wait for the next request: the idle limit between requests, the header limit for the first.
    auto idle = opt.idleTimeout.count() > 0 ? opt.idleTimeout : opt.readTimeout;
    std::optional<Clock::time_point> waitDeadline = first ? DeadlineAfter(opt.readHeaderTimeout.count() > 0 ? opt.readHeaderTimeout : opt.readTimeout) : DeadlineAfter(idle);
    std::string err;
    // Input left over from the last read means that the client has sent its next request early; it
    // is parsed at once, without waiting on the socket.
    if (inPos_ >= in_.size()) {
      in_.clear();
      inPos_ = 0;
      // A large request's buffer is not kept by an idle connection.
      if (in_.capacity() > kReadChunk) in_.shrink_to_fit();
      if (!Fill(waitDeadline, err, !first)) break;
    }
    report(ConnState::kActive);
    auto start = Clock::now();
    // The header and read limits start when input is at hand, so idle time before a request does
    // not count against them.
    auto headDeadline = opt.readHeaderTimeout.count() > 0 ? std::optional(start + opt.readHeaderTimeout) : DeadlineAfter(opt.readTimeout);
    reqDeadline_ = DeadlineAfter(opt.readTimeout);
    Parser parser;
    InitParser(parser);
    bool headOk = false;
    for (;;) {
      size_t used = 0;
      int s = FeedHead(parser, std::string_view(in_).substr(inPos_), used);
      // Advances on an incomplete head as well: the parser has kept those bytes, and Fill then
      // removes them from in_.
      inPos_ += used;
      if (s == 0) {
        headOk = true;
        break;
      }
      if (s != 1) {
        SendSimple(s, s == 431 ? "Request Header Fields Too Large" : "Bad Request");
        break;
      }
      // A peer that stops or runs out of time in the middle of a head gets no answer; the
      // connection is closed.
      if (!Fill(headDeadline, err)) break;
    }
    if (!headOk) break;
    bool keepGoing = false;
    ServeOne(parser, keepGoing);
    if (!keepGoing) break;
    first = false;
    report(ConnState::kIdle);
  }
  bool wasHijacked = hijacked_.load();
  if (ssl_ && !wasHijacked) {
    ERR_clear_error();
    // Sends the TLS close message without waiting for the peer's, so a slow client cannot delay
    // the close.
    SSL_shutdown(ssl_);
  }
  {
    std::lock_guard<std::mutex> lk(fdMu_);
    ::close(fd_);
    // The descriptor is closed for a hijacked connection too, so a handler that took it over must
    // be done with it before returning.
    fd_ = -1;
  }
  report(wasHijacked ? ConnState::kHijacked : ConnState::kClosed);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(HttpServerOptions o) : st_(std::make_shared<State>()) { st_->opt = std::move(o); }

// Returns once the accept loop has ended; connection tasks may still be running and keep State
// alive by themselves.
HttpServer::~HttpServer() { Close(); }

size_t HttpServer::ConnCount() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->conns.size();
}

// Blocks until Close is called or the listener fails, and returns an empty error in the first
// case. It takes over listenFd and closes it on each way out.
Error HttpServer::Serve(int listenFd) {
  // Close may return, and the server be destroyed, as soon as the token is sent below, so the loop
  // works on its own reference and not on the member.
  auto st = st_;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->closed) {
      ::close(listenFd);
      return Error("http: Server closed");
    }
    // Set under the lock that also guards closed: a concurrent Close either comes first and stops
    // Serve above, or finds a descriptor to wake it with.
    st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    st->serving = true;
  }
  sockaddr_storage self{};
  socklen_t selfLen = sizeof self;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&self), &selfLen);
  bool isUnix = self.ss_family == AF_UNIX;
  Error result;
  int backoffMs = 5;
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {st->wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        result = Error("accept: listener failed");
        break;
      }
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // The listener is non-blocking, and a client may give up between poll and accept4, so these
      // errors just lead back to poll.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        logs::Error("http: Accept error: %s; retrying in %dms", std::strerror(errno), backoffMs);
        ::usleep(static_cast<useconds_t>(backoffMs) * 1000);
        // When descriptors or memory run out, the pending connection keeps the listener readable,
        // and retrying at once would spin. The pause doubles from 5 ms (5, 10, 20 and so on up to
        // 640) and then stays at 1000 ms until an accept succeeds.
        backoffMs = std::min(backoffMs * 2, 1000);
        continue;
      }
      result = Error(std::string("accept: ") + std::strerror(errno));
      break;
    }
    backoffMs = 5;
    std::string peer, identity;
    if (isUnix) {
      peer = UnixPeerName(ss, len);
      identity = peer;
    } else {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string pport, lport;
      std::string pip = AddrText(reinterpret_cast<sockaddr*>(&ss), &pport);
      sockaddr_storage local{};
      socklen_t llen = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
      std::string lip = AddrText(reinterpret_cast<sockaddr*>(&local), &lport);
      peer = (pip.find(':') != std::string::npos ? "[" + pip + "]" : pip) + ":" + pport;
      identity = pip + "#" + pport + "#0#" + lip + "#" + lport;
    }
    auto conn = std::make_shared<Connection>(st, fd, peer, identity, st->opt.tls != nullptr);
    {
      std::lock_guard<std::mutex> lk(st->mu);
      st->conns.insert(conn.get());
      // Close may have gone through the set just before this insert and missed the connection, so
      // the flag is checked again under the same lock.
      if (st->closed) conn->Shutdown();
    }
    bool started = common::rt::Go(st->opt.taskLabel, [conn, st] {
      // Removes the entry however Run ends, even by an exception, and before the task's reference
      // to the connection is dropped.
      struct Unregister {
        HttpServer::State* s;
        ServerConn* c;
        ~Unregister() {
          std::lock_guard<std::mutex> lk(s->mu);
          s->conns.erase(c);
        }
      } u{st.get(), conn.get()};
      conn->Run();
    });
    if (!started) {
      std::lock_guard<std::mutex> lk(st->mu);
      // Run, which would normally close the descriptor, does not run here. The entry goes first,
      // so that Close cannot shut down a descriptor number that is already in use again.
      st->conns.erase(conn.get());
      ::close(fd);
    }
  }
  ::close(listenFd);
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->serving = false;
  }
  // Does not block when nobody is waiting, as when the loop ended because of a listener error.
  st->acceptDone.TrySend(1);
  return result;
}

// Stops accepting and shuts down the open connections, then waits for the accept loop but not for
// the connection tasks. A second call finds closed set and returns at once without waiting.
void HttpServer::Close() {
  bool wait = false;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (!st_->closed) {
      st_->closed = true;
      if (st_->wakeFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(st_->wakeFd, &one, sizeof one);
        wait = st_->serving;
      }
      for (auto* c : st_->conns) c->Shutdown();
    }
  }
  // Waits outside the lock, because Serve needs the same mutex before it can send the token.
  if (wait) st_->acceptDone.Recv();
}

Error ListenUnix(const std::string& path, int& fd) {
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, so with the 108 bytes of Linux 107 is the
  // longest. An empty path would not name a file at all.
  if (path.empty() || path.size() >= sizeof un.sun_path) {
    ::close(fd);
    fd = -1;
    return Error("listen unix " + path + ": invalid argument");
  }
  std::memcpy(un.sun_path, path.data(), path.size());
  // Counts the closing zero, which is already there because un was zeroed: "/tmp/s" gives the
  // offset of sun_path plus 6 plus 1.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&un), len) != 0 || ::listen(fd, 4096) != 0) {
    // The message is built before the close, which may overwrite errno.
    std::string e = "listen unix " + path + ": " + std::strerror(errno);
    ::close(fd);
    fd = -1;
    return Error(e);
  }
  return {};
}

// On success fd is a listening, non-blocking socket owned by the caller; on failure it is -1. Port
// 0 is accepted and lets the system choose a free port.
Error ListenTCP(const std::string& host, int port, int& fd) {
  fd = -1;
  if (port < 0 || port > 65535) return Error("listen tcp: invalid port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // An empty host means all addresses: an IPv6 wildcard socket, with IPV6_V6ONLY turned off below,
  // takes IPv4 clients as well. IPv4 alone is used when the IPv6 lookup fails.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int gr = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (gr != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    gr = ::getaddrinfo(nullptr, portText.c_str(), &hints, &res);
  }
  if (gr != 0) return Error("listen tcp " + host + ":" + portText + ": " + ::gai_strerror(gr));
  std::string lastErr = "no address";
  // A name may resolve to several addresses; the first one that can be bound and listened on is
  // used, and the others are left alone. If none works, the last failure is reported.
  for (addrinfo* a = res; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host.empty()) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, 4096) == 0) {
      fd = s;
      break;
    }
    lastErr = std::strerror(errno);
    ::close(s);
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Error("listen tcp " + host + ":" + portText + ": " + lastErr);
  return {};
}

}  // namespace ziv
