/*
 * Serves one HTTP/2 connection: Serve moves bytes between the transport and nghttp2 on the calling
 * task, while handlers run on stream tasks. Request bytes pass through OnDataChunk into Stream::in
 * and out by ReadBody; answers pass through WriteBody into Stream::out and leave by ReadData and
 * WriteAll. Stream tasks do not touch the transport: they change state under mu_ and then wake the
 * loop through an eventfd that is polled together with the socket. Serve returns only after its
 * stream tasks have ended.
 */
#include "ziv/http2_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/waitgroup.h"
#include "ziv/core/logs/logs.h"

namespace ziv {

namespace http = ziv::core::http;
using common::rt::Error;
using Clock = std::chrono::steady_clock;

// ---- plain socket transport ----

long FdHttp2Transport::Read(char* buf, size_t n, std::chrono::nanoseconds wait, int wakeFd) {
  // Waits on the socket and the wake-up descriptor together. The result is a byte count, 0 for
  // "nothing to read, look again" (timeout, wake-up, interruption), or -1 when the connection is
  // over.
  pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  int timeoutMs = -1;
  if (wait >= std::chrono::nanoseconds(0)) {
    // Rounding up matters: 300 microseconds become 1 ms, where rounding down would give 0 and make
    // the caller spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    timeoutMs = static_cast<int>(std::min<long long>(ms, 1 << 30));
  }
  int r = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
  if (r < 0) return errno == EINTR ? 0 : -1;
  // Hang-up and error states go on to recv, which reports them; a wake-up alone returns 0 so that
  // the caller gets to send.
  if (r == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return 0;
  for (;;) {
    // MSG_DONTWAIT keeps this from blocking on a descriptor in blocking mode if the data poll
    // announced is gone.
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<long>(got);
    if (got == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

bool FdHttp2Transport::WriteAll(const char* data, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket buffer is full: wait up to a second for room, then let send decide, whatever
        // poll returned.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void FdHttp2Transport::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// ---- ALPN ----

int SelectAlpnH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static constexpr std::string_view kPrefs[] = {"h2", "http/1.1"};
  // The outer loop runs over the server's preferences, so "h2" wins even when the client lists
  // "http/1.1" first.
  for (std::string_view want : kPrefs) {
    for (unsigned int i = 0; i < inlen;) {
      // The client's list is a row of length-prefixed names: 2 "h2" 8 "http/1.1" takes 12 bytes,
      // with entries starting at 0 and 3. A length reaching past the end stops the scan.
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // No common protocol: the handshake goes on without ALPN rather than failing.
  return SSL_TLSEXT_ERR_NOACK;
}

bool NegotiatedH2(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  // When nothing was negotiated p stays null and len is 0, so the length has to be tested first.
  return len == 2 && p[0] == 'h' && p[1] == '2';
}

// ---- the session ----

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;  // request header list, per stream
constexpr size_t kReadChunk = 16 * 1024;
// Once a batch reaches this size Serve stops collecting, writes it and takes a look at the input,
// so a large answer cannot keep incoming frames waiting.
constexpr size_t kSendBatch = 256 * 1024;
const std::chrono::nanoseconds kTaskLinger = common::rt::Seconds(2);

class Session;
struct Stream;

class StreamBody : public http::Body {
 public:
  explicit StreamBody(Stream* st) : st_(st) {}
  long Read(char* buf, size_t n, std::string& err) override;
  void SetReadTimeout(std::chrono::nanoseconds d) override { timeout_ = d; }
  // Zero or less means the connection's readTimeout applies; see ReadBody.
  std::chrono::nanoseconds timeout_{0};

 private:
  // A plain pointer is enough because this object is a member of the stream it points to; an
  // owning one would keep the stream alive for ever.
  Stream* st_;
};

class StreamWriter : public http::ResponseWriter {
 public:
  explicit StreamWriter(Stream* st) : st_(st) {}
  http::Header& GetHeader() override { return header_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  void Flush() override;
  bool Finished() const override;
  http::ExchangePtr ExchangeHandle() const override;
  // Read once, when the response starts; fields set after that are not sent.
  http::Header header_;

 private:
  Stream* st_;
};

class StreamConn : public Http2StreamConn {
 public:
  explicit StreamConn(Stream* st) : st_(st) {}
  std::string PeerName() const override;
  bool IsClosed() override;
  // Resets this stream only; the connection is shared with the other streams.
  void Close() override;
  void NoKeepAlive() override {}
  bool IsTLS() const override;
  http::Conn* Shared() const override;
  int32_t StreamId() const override;

 private:
  Stream* st_;
};

// One stream. Fields below "guarded" are touched only under the session's mutex.
// Whoever holds the stream's exchange handle keeps the whole stream (its writer, request and body)
// alive, so a task that outlives its request may still test the handle and find the writer refusing;
// once the exchange is finished nothing of a stream touches the session again.
struct Stream : std::enable_shared_from_this<Stream> {
  Stream(std::shared_ptr<Session> s, int32_t i, std::string p, bool t, http::Conn* sh)
      : sess(std::move(s)), id(i), peer(std::move(p)), tls(t), shared(sh), body(this), writer(this), conn(this) {}
  // Keeps the session's shell (lock, state, wake-up) alive for late callers; the protocol session
  // itself is deleted when serving ends.
  const std::shared_ptr<Session> sess;
  const int32_t id;
  const std::string peer;
  const bool tls;
  http::Conn* const shared;
  http::Request req;
  StreamBody body;
  StreamWriter writer;
  StreamConn conn;
  http::Exchange exchange;
  // One slot suffices: a signal that finds it full is dropped, and the waiter checks the state
  // again after waking anyway.
  common::rt::Chan<char> signal{1};  // "something changed" for a waiting reader or writer
  // Atomic because the writer and connection objects read it without the session's lock.
  // ResetStream sets it before the library reports the stream closed.
  std::atomic<bool> ended{false};    // the stream or the connection has ended

  // guarded
  std::string cookie;
  size_t headerBytes = 0;
  bool hasCookie = false;
  std::string in;  // received request body not yet read
  size_t inPos = 0;
  size_t unconsumed = 0;  // received bytes not yet returned to the peer's windows
  bool inEof = false;
  bool headerSent = false, noBody = false;
  std::string out;  // response body not yet taken by the session
  size_t outPos = 0;
  // deferred means ReadData found nothing and the library has stopped asking. Whoever adds data or
  // sets outEof then has to clear it and resume the stream, or the answer stalls.
  bool outEof = false, deferred = false;
  bool handlerDone = false;
  bool closed = false;

  void Signal() { signal.TrySend(1); }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Http2Transport& t, const Http2Handler& h, const Http2Settings& s)
      : t_(t), handler_(h), set_(s), peer_(t.PeerName()), tls_(t.IsTLS()) {}
  ~Session() {
    if (s_) nghttp2_session_del(s_);
    // Closed here and not in Serve, because a writer that passed its Finished test just before the
    // handler returned may still call Wake.
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Error Serve();

  // Called by stream tasks.
  long ReadBody(Stream& st, char* buf, size_t n, std::string& err);
  size_t WriteBody(Stream& st, std::string_view data);
  void WriteHeader(Stream& st, int status);
  void ResetStream(Stream& st, uint32_t code);
  void Wake() {
    // Many wake-ups between two rounds of the loop cost one write. Callers change the state first
    // and wake afterwards, so the round that follows sees the change.
    if (!wakePending_.exchange(true)) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
    }
  }

 private:
  // nghttp2 callbacks (run on the session task with mu_ held).
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* u);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u);
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* u);

  bool StartResponseLocked(Stream& st, int status, bool final);
  void ConsumeLocked(Stream& st, size_t n);
  void RequestComplete(Stream& st, bool endStream);
  void RunStream(const std::shared_ptr<Stream>& st);
  void Dispatch(std::vector<std::shared_ptr<Stream>>& ready);

  // The transport and the handler belong to the caller of ServeHTTP2 and are used only while Serve
  // runs. The session object may outlive them, which is why peer name and TLS flag are copied.
  Http2Transport& t_;
  const Http2Handler& handler_;
  const Http2Settings set_;
  const std::string peer_;
  const bool tls_;
  int wakeFd_ = -1;
  std::atomic<bool> wakePending_{false};
  // Counts stream tasks, not streams, as one task may serve several in turn.
  common::rt::WaitGroup wg_;
  // With no capacity, TrySend succeeds only when a task is waiting at that moment, so a stream
  // cannot get stuck in here.
  common::rt::Chan<std::shared_ptr<Stream>> idle_{0};  // hand-over to a stream task that waits for work

  std::mutex mu_;  // guards s_, streams_, every Stream's guarded fields and the fields below
  nghttp2_session* s_ = nullptr;
  // Session and stream own each other. The erase in OnStreamClose and the clear at the end of
  // Serve break that cycle.
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;  // complete requests waiting for their task
  // Raised when a request is queued, not when its task starts, so a burst of requests in one read
  // is held to the limit too.
  uint32_t running_ = 0;                         // handlers running
  uint64_t refused_ = 0;
  // Once set, s_ must not be used by stream tasks; it may be deleted already.
  bool dead_ = false;
  Clock::time_point lastActive_ = Clock::now();
};

// ---- stream-side objects ----

// The exchange's lock belongs to the holders of the handle (they hold it around a write through this
// writer), so these operations do not take it; the session's own lock and state refuse what comes
// after the handler has returned.
long StreamBody::Read(char* buf, size_t n, std::string& err) {
  if (st_->exchange.Finished()) {
    err = "http2: request finished";
    return -1;
  }
  return st_->sess->ReadBody(*st_, buf, n, err);
}

void StreamWriter::WriteHeader(int status) {
  if (st_->exchange.Finished()) return;
  st_->sess->WriteHeader(*st_, status);
}

size_t StreamWriter::Write(std::string_view data) {
  if (st_->exchange.Finished() || st_->ended.load()) return 0;
  return st_->sess->WriteBody(*st_, data);
}

void StreamWriter::Flush() {
  if (!st_->exchange.Finished() && !st_->ended.load()) st_->sess->Wake();
}

bool StreamWriter::Finished() const { return st_->ended.load() || st_->exchange.Finished(); }

http::ExchangePtr StreamWriter::ExchangeHandle() const {
  // The pointer leads to the exchange but shares ownership of the whole stream.
  return http::ExchangePtr(st_->shared_from_this(), &st_->exchange);
}

std::string StreamConn::PeerName() const { return st_->peer; }
bool StreamConn::IsClosed() { return st_->ended.load(); }
void StreamConn::Close() {
  if (!st_->exchange.Finished()) st_->sess->ResetStream(*st_, NGHTTP2_CANCEL);
}
bool StreamConn::IsTLS() const { return st_->tls; }
http::Conn* StreamConn::Shared() const { return st_->shared; }
int32_t StreamConn::StreamId() const { return st_->id; }

// ---- stream operations (stream tasks) ----

void Session::ConsumeLocked(Stream& st, size_t n) {
  // The clamp keeps bytes from being given back twice: of 100 received and 40 read, the end of the
  // handler returns 60, and the later close finds 0 left.
  n = std::min(n, st.unconsumed);
  if (n == 0) return;
  st.unconsumed -= n;
  if (!dead_) nghttp2_session_consume(s_, st.id, n);
}

long Session::ReadBody(Stream& st, char* buf, size_t n, std::string& err) {
  if (n == 0) return 0;
  auto timeout = st.body.timeout_.count() > 0 ? st.body.timeout_ : set_.readTimeout;
  const bool limited = timeout.count() > 0;
  // One deadline covers the whole call; signals that bring no data do not extend it.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    size_t avail = st.in.size() - st.inPos;
    // Buffered bytes are handed out before the end of the body is reported.
    if (avail > 0 && !st.closed) {
      size_t k = std::min(n, avail);
      std::memcpy(buf, st.in.data() + st.inPos, k);
      st.inPos += k;
      if (st.inPos == st.in.size()) {
        st.in.clear();
        st.inPos = 0;
      }
      ConsumeLocked(st, k);
      lk.unlock();
      Wake();  // window updates
      return static_cast<long>(k);
    }
    if (st.inEof && !st.closed) return 0;
    // A stream that ends before its body was complete gives -1, so a cut-off upload is not
    // mistaken for a whole one.
    if (st.closed || dead_) {
      if (st.inEof && avail == 0) return 0;
      err = "http2: stream closed";
      return -1;
    }
    // Waiting in slices of at most a second bounds the delay if a signal was dropped.
    auto slice = common::rt::Seconds(1);
    if (limited) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        err = "i/o timeout";
        return -1;
      }
      slice = std::min<std::chrono::nanoseconds>(slice, left);
    }
    // The lock has to be released while waiting, or the session task could not deliver the data.
    lk.unlock();
    st.signal.RecvFor(slice);
    lk.lock();
  }
}

// Queues the header block once and tells whether the caller may go on. A second call leaves the
// first status in force. final means an answer without a body; only that form is still accepted
// after the handler has returned.
bool Session::StartResponseLocked(Stream& st, int status, bool final) {
  if (st.closed || dead_ || (st.handlerDone && !final)) return false;
  if (st.headerSent) return true;
  if (status < 100 || status > 999) status = 500;
  st.headerSent = true;
  st.noBody = final || st.req.Method == "HEAD" || status == 204 || status == 304 || status < 200;
  std::string code = std::to_string(status);
  std::vector<std::string> names;
  const auto& fields = st.writer.header_.Fields();
  // nv points into these strings. Without the reservation a growing vector would move them and
  // leave the earlier pointers dangling.
  names.reserve(fields.size());
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size() + 1);
  static const char kStatus[] = ":status";
  nv.push_back({(uint8_t*)kStatus, (uint8_t*)code.data(), sizeof kStatus - 1, code.size(), NGHTTP2_NV_FLAG_NONE});
  for (const auto& [k, v] : fields) {
    std::string name = k;
    // HTTP/2 requires lower-case field names.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Connection-specific fields do not exist in HTTP/2; a value with a line break is not sendable.
    if (name.empty() || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade" ||
        v.find_first_of("\r\n") != std::string::npos || name.find_first_of(": \r\n") != std::string::npos)
      continue;
    names.push_back(std::move(name));
    nv.push_back({(uint8_t*)names.back().data(), (uint8_t*)v.data(), names.back().size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = &Session::ReadData;
  // The library copies names and values here, so the locals may go afterwards. Without a data
  // provider the header frame itself ends the stream.
  int rv = nghttp2_submit_response(s_, st.id, nv.data(), nv.size(), st.noBody ? nullptr : &prd);
  if (rv != 0) {
    ziv::core::logs::Debug("[http2] submit response of stream %d: %s", st.id, nghttp2_strerror(rv));
    return false;
  }
  return true;
}

void Session::WriteHeader(Stream& st, int status) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    StartResponseLocked(st, status, false);
  }
  Wake();
}

size_t Session::WriteBody(Stream& st, std::string_view data) {
  std::unique_lock<std::mutex> lk(mu_);
  // A write without an earlier WriteHeader implies status 200.
  if (!StartResponseLocked(st, 200, false)) return 0;
  // HEAD, 204 and 304 answers carry no body: the bytes are dropped but reported as written, so
  // handlers need no special case.
  if (st.noBody) {
    lk.unlock();
    Wake();
    return data.size();
  }
  const bool limited = set_.writeTimeout.count() > 0;
  const auto deadline = Clock::now() + set_.writeTimeout;
  size_t done = 0;
  while (done < data.size()) {
    if (st.closed || dead_ || st.handlerDone) break;
    size_t queued = st.out.size() - st.outPos;
    // A full queue holds the handler back until ReadData takes enough and signals. On timeout the
    // loop ends and the caller gets a count below data.size().
    if (queued >= set_.maxQueuedPerStream) {
      auto slice = common::rt::Seconds(1);
      if (limited) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        slice = std::min<std::chrono::nanoseconds>(slice, left);
      }
      lk.unlock();
      Wake();
      st.signal.RecvFor(slice);
      lk.lock();
      continue;
    }
    // Moves the rest to the front only when at least half has been sent, which keeps the copying
    // in proportion to the data.
    if (st.outPos > 0 && st.outPos >= st.out.size() / 2) {
      st.out.erase(0, st.outPos);
      st.outPos = 0;
    }
    // Takes only what fits: with a limit of 1000 and 700 queued, 300 bytes go in and the next
    // round waits.
    size_t k = std::min(data.size() - done, std::max<size_t>(set_.maxQueuedPerStream - queued, 1));
    st.out.append(data.data() + done, k);
    done += k;
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(s_, st.id);
    }
  }
  lk.unlock();
  Wake();
  return done;
}

void Session::ResetStream(Stream& st, uint32_t code) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (st.closed || dead_) return;
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
    // Refuse every later write at once; the close callback follows when the frame is sent.
    st.ended = true;
  }
  Wake();
}

void Session::RunStream(const std::shared_ptr<Stream>& st) {
  bool failed = false;
  try {
    handler_(st->writer, st->req);
  } catch (...) {
    failed = true;
    ziv::core::logs::Error("[http2] handler of stream %d from %s failed: %s", st->id, peer_,
                           common::rt::DescribeCurrentException());
  }
  // Done before mu_ is taken: holders of the handle take the exchange's lock first and mu_ inside
  // a write, and the order has to stay the same here.
  st->exchange.Finish();
  {
    std::lock_guard<std::mutex> lk(mu_);
    st->handlerDone = true;
    --running_;
    // The handler is gone: what it left unread goes back to the peer's windows.
    st->in.clear();
    st->inPos = 0;
    ConsumeLocked(*st, st->unconsumed);
    if (!st->closed && !dead_) {
      // A failed handler resets the stream even when part of its answer is out, so the client does
      // not take it for complete. A handler that wrote nothing yields an empty 200; otherwise
      // outEof lets ReadData finish the body.
      if (failed) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      } else if (!st->headerSent) {
        StartResponseLocked(*st, 200, true);
      } else if (!st->noBody) {
        st->outEof = true;
        if (st->deferred) {
          st->deferred = false;
          nghttp2_session_resume_data(s_, st->id);
        }
      }
    }
    lastActive_ = Clock::now();
  }
  Wake();
}

// ---- callbacks ----

int Session::OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<Session*>(u);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(self->shared_from_this(), f->hd.stream_id, self->peer_, self->tls_, self->set_.connection);
  st->req.Proto = "HTTP/2.0";
  st->req.ProtoMajor = 2;
  st->req.ProtoMinor = 0;
  st->req.RemoteAddr = self->peer_;
  st->req.Body = &st->body;
  st->req.Conn = &st->conn;
  // The library keeps a bare pointer; streams_ keeps the stream alive until OnStreamClose removes
  // it.
  nghttp2_session_set_stream_user_data(s, f->hd.stream_id, st.get());
  self->streams_[f->hd.stream_id] = std::move(st);
  return 0;
}

int Session::OnHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers ignored
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  // HTTP/2 counts 32 extra bytes per field, so a name of 10 and a value of 20 count as 62. Many
  // tiny fields therefore reach the limit as well.
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  http::Request& r = st->req;
  if (n == ":method") {
    r.Method = v;
  } else if (n == ":path") {
    r.RequestURI = v;
  } else if (n == ":authority") {
    r.Host = v;
  } else if (n.starts_with(':')) {
    // ":scheme"; nothing else gets past the library's checks
  } else if (n == "host") {
    // ":authority" takes precedence; "host" only fills in when it is absent.
    if (r.Host.empty()) r.Host = v;
  } else if (n == "cookie") {
    // HTTP/2 may split the cookie list; an HTTP/1 handler expects one field.
    if (st->hasCookie) st->cookie += "; ";
    st->cookie += v;
    st->hasCookie = true;
  } else {
    r.Header.Add(http::CanonicalHeaderKey(n), v);
  }
  return 0;
}

void Session::RequestComplete(Stream& st, bool endStream) {
  http::Request& r = st.req;
  if (st.hasCookie) r.Header.Add("Cookie", st.cookie);
  if (endStream) {
    st.inEof = true;
    r.ContentLength = 0;
  } else {
    // -1 stands for an unknown length. At most 18 digits are accepted, which a signed 64-bit
    // number can hold, so stoll cannot overflow.
    r.ContentLength = -1;
    std::string_view cl = r.Header.Value("Content-Length");
    if (!cl.empty() && cl.size() <= 18 && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }))
      r.ContentLength = std::stoll(std::string(cl));
  }
  std::string_view target = r.RequestURI;
  // "/a?b=1" splits into path "/a" and query "b=1"; without a "?" the whole target is the path.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() < target.size()) r.RawQuery = target.substr(path.size() + 1);
  bool ok = r.Method != "CONNECT" && !path.empty() && path[0] == '/' && http::PathUnescape(path, r.Path);
  if (!ok) {
    // Answered from the callback without a task, so running_ stays as it is.
    StartResponseLocked(st, r.Method == "CONNECT" ? 405 : 400, true);
    return;
  }
  if (running_ >= set_.maxConcurrentStreams) {
    // More handlers still run than the peer may open streams: refuse (a peer that keeps opening and
    // resetting streams cannot pile up tasks), and give up on a peer that ignores the refusals.
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    // With a limit of 100 streams, the 401st refusal ends the connection.
    if (++refused_ > 4ull * set_.maxConcurrentStreams) nghttp2_session_terminate_session(s_, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  ++running_;
  ready_.push_back(streams_[st.id]);
}

int Session::OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<Session*>(u);
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  // Connection-level frames such as SETTINGS use stream 0 and have no stream object.
  if (!st) return 0;
  bool endStream = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->RequestComplete(*st, endStream);
  } else if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && endStream) {
    st->inEof = true;
    st->Signal();
  }
  return 0;
}

int Session::OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  if (!st || st->handlerDone || st->closed) {
    // Automatic window updates are off, so discarded bytes have to be returned here, or the
    // connection's window would shrink for the other streams too.
    nghttp2_session_consume(s, id, len);  // nobody reads it
    return 0;
  }
  if (st->inPos > 0 && st->inPos >= st->in.size() / 2) {
    st->in.erase(0, st->inPos);
    st->inPos = 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->unconsumed += len;
  st->Signal();
  return 0;
}

int Session::OnStreamClose(nghttp2_session* s, int32_t id, uint32_t, void* u) {
  auto* self = static_cast<Session*>(u);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  // Takes over the map's reference, so that erasing the entry does not destroy the stream while it
  // is still used below.
  std::shared_ptr<Stream> st = std::move(it->second);
  self->streams_.erase(it);
  st->closed = true;
  st->ended = true;
  st->in.clear();
  st->inPos = 0;
  self->ConsumeLocked(*st, st->unconsumed);
  st->Signal();
  self->lastActive_ = Clock::now();
  return 0;
}

// The answer is complete while the client is still sending its body: ask it to stop (RST_STREAM
// NO_ERROR after the last frame of the answer), as a client would otherwise upload all of it.
int Session::OnFrameSend(nghttp2_session* s, const nghttp2_frame* f, void*) {
  if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM) || (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS)) return 0;
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (st && !st->inEof && !st->closed) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t Session::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* u) {
  auto* self = static_cast<Session*>(u);
  auto* st = static_cast<Stream*>(src->ptr);
  size_t avail = st->out.size() - st->outPos;
  if (avail == 0) {
    // An empty queue means the end only after the handler has returned; before that the stream is
    // paused until more is written.
    if (st->outEof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t k = std::min(length, avail);
  std::memcpy(buf, st->out.data() + st->outPos, k);
  st->outPos += k;
  if (st->outPos == st->out.size()) {
    st->out.clear();
    st->outPos = 0;
    // The end mark travels with the last bytes, which saves an empty frame.
    if (st->outEof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  // Signals only when the queue drops below the limit, as writers wait only on a full one: with a
  // limit of 1000, going from 1000 to 600 signals, from 600 to 200 does not.
  if (avail >= self->set_.maxQueuedPerStream && avail - k < self->set_.maxQueuedPerStream) st->Signal();
  return static_cast<ssize_t>(k);
}

// Each stream runs on a task of its own. A task whose stream has ended waits a moment for the next
// stream of the connection before it ends, so a busy connection does not start a thread per request.
void Session::Dispatch(std::vector<std::shared_ptr<Stream>>& ready) {
  for (auto& st : ready) {
    if (idle_.TrySend(st)) continue;  // handed to a waiting task
    // Counted before the task exists, so that Wait cannot miss it.
    wg_.Add();
    bool started = common::rt::Go(set_.streamLabel, [this, first = st]() mutable {
      std::shared_ptr<Stream> cur = std::move(first);
      while (cur) {
        RunStream(cur);
        // Lets go of the finished stream before waiting, so an idle task does not keep its buffers
        // in memory.
        cur.reset();
        // No value comes back after the linger time or once idle_ is closed; either ends the task.
        if (auto next = idle_.RecvFor(kTaskLinger)) cur = std::move(*next);
      }
      wg_.Done();
    });
    // No task could be started: both counts are taken back, and REFUSED_STREAM tells the client
    // that the request was not processed and may be retried.
    if (!started) {
      wg_.Done();
      std::lock_guard<std::mutex> lk(mu_);
      --running_;
      if (!st->closed && !dead_) nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    }
  }
  ready.clear();
}

Error Session::Serve() {
  // Non-blocking, because the loop reads it each round even when no wake-up is pending.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return Error("http2: eventfd: " + std::string(std::strerror(errno)));

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows reopen only as handlers read, so a slow handler slows its sender instead of filling
  // memory.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Error(std::string("http2: ") + nghttp2_strerror(rv));

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, set_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(set_.streamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, set_.connectionWindow);

  Error result;
  std::string outBuf;
  std::vector<char> inBuf(kReadChunk);
  std::vector<std::shared_ptr<Stream>> ready;
  for (;;) {
    // Drain the wake-up before looking at the streams: a wake-up after this point polls again.
    uint64_t cnt;
    [[maybe_unused]] ssize_t dr = ::read(wakeFd_, &cnt, sizeof cnt);
    // Must follow the read. With the flag cleared first, a wake-up in between would be drained
    // while the flag stayed set, and later ones would no longer write.
    wakePending_.store(false);

    bool more = false, idle = false;
    Clock::time_point idleSince;
    outBuf.clear();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(s_, &data);
        if (n < 0) {
          result = Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
          break;
        }
        if (n == 0) break;
        // Copied because the library's buffer is valid only until its next call.
        outBuf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (outBuf.size() >= kSendBatch) {
          more = true;
          break;
        }
      }
      // Neither side has anything left to do: this leaves the main loop with an empty error, the
      // regular end.
      if (!result && !more && outBuf.empty() && !nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_))
        break;
      idle = streams_.empty() && running_ == 0;
      idleSince = lastActive_;
    }
    if (result) break;
    // Written without the lock, so a slow peer does not block handlers that are reading or queuing
    // data.
    if (!outBuf.empty() && !t_.WriteAll(outBuf.data(), outBuf.size())) break;

    // Negative means no time limit: input or a wake-up ends the wait.
    std::chrono::nanoseconds wait(-1);
    if (more) {
      wait = std::chrono::nanoseconds(0);
    } else if (idle && set_.idleTimeout.count() > 0) {
      // What remains of the idle time: 10 s after the last activity, a timeout of 60 s leaves 50
      // s.
      wait = std::chrono::duration_cast<std::chrono::nanoseconds>(idleSince + set_.idleTimeout - Clock::now());
      if (wait.count() <= 0) {
        std::lock_guard<std::mutex> lk(mu_);
        nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
        // The next round sends the queued GOAWAY, after which the library wants nothing more and
        // the loop ends.
        continue;
      }
    }
    long n = t_.Read(inBuf.data(), inBuf.size(), wait, wakeFd_);
    if (n < 0) break;
    if (n == 0) continue;
    {
      std::lock_guard<std::mutex> lk(mu_);
      lastActive_ = Clock::now();
      ssize_t rv = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(inBuf.data()), static_cast<size_t>(n));
      if (rv < 0) {
        ziv::core::logs::Debug("[http2] connection from %s: %s", peer_, nghttp2_strerror(static_cast<int>(rv)));
        // Say goodbye if the library can still write (a GOAWAY is usually queued already).
        nghttp2_session_terminate_session(s_, NGHTTP2_PROTOCOL_ERROR);
        const uint8_t* data = nullptr;
        outBuf.clear();
        for (ssize_t k; (k = nghttp2_session_mem_send(s_, &data)) > 0;) outBuf.append(reinterpret_cast<const char*>(data), k);
        dead_ = true;
        result = Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      }
      // Taken out under the lock and started after it is released, because Dispatch and the tasks
      // lock mu_ themselves.
      ready.swap(ready_);
    }
    if (result) {
      if (!outBuf.empty()) t_.WriteAll(outBuf.data(), outBuf.size());
      break;
    }
    Dispatch(ready);
  }

  // The connection is over: every stream ends, waiting readers and writers return, late writes are
  // refused; then wait for the handlers, which may still hold the streams.
  {
    std::lock_guard<std::mutex> lk(mu_);
    dead_ = true;
    for (auto& [id, st] : streams_) {
      st->closed = true;
      st->ended = true;
      st->Signal();
    }
    running_ -= static_cast<uint32_t>(ready_.size());
    ready_.clear();
  }
  t_.Shutdown();
  // Ends the tasks that linger for a next stream, so Wait does not have to sit out kTaskLinger.
  idle_.Close();
  wg_.Wait();
  // Streams still held elsewhere (by exchange handles) keep only the shell.
  std::lock_guard<std::mutex> lk(mu_);
  // The stream tasks are gone by now, and late holders of a handle stop at dead_ before they would
  // reach s_.
  nghttp2_session_del(s_);
  s_ = nullptr;
  streams_.clear();
  return result;
}

}  // namespace

Error ServeHTTP2(Http2Transport& t, const Http2Handler& handler, const Http2Settings& s) {
  // Shared ownership is required: OnBeginHeaders calls shared_from_this to tie the streams to the
  // session.
  auto sess = std::make_shared<Session>(t, handler, s);
  return sess->Serve();
}

}  // namespace ziv
