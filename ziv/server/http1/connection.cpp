#include "ziv/server/http1/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server/http1/body.h"
#include "ziv/server/http1/writer.h"

namespace ziv::server::http1 {

namespace logs = ziv::core::logs;
using ziv::server::conn::Io;

namespace {

constexpr size_t kReadChunk = 8 * 1024;
// Without a header time-out a TLS handshake still ends after this long.
const auto kHandshakeLimit = std::chrono::seconds(15);

thread_local std::unique_ptr<ReqState> tl_spare;

}  // namespace

std::unique_ptr<ReqState> TakeReqState() {
  if (tl_spare) return std::move(tl_spare);
  return std::make_unique<ReqState>();
}

void GiveReqState(std::unique_ptr<ReqState> rs) {
  rs->in.clear();
  rs->inPos = 0;
  rs->parser.reset();
  rs->headDone = false;
  if (rs->in.capacity() > kKeepBuffer) std::string().swap(rs->in);
  if (!tl_spare) tl_spare = std::move(rs);
}

Connection::Connection(std::shared_ptr<HttpServer::State> st, int fd, std::string peer, std::string identity)
    : poll::Pollable(fd), st_(std::move(st)), peer_(std::move(peer)), identity_(std::move(identity)), plain_(fd) {
  if (st_->opt.tls) {
    tls_ = std::make_unique<ziv::server::tls::TlsTransport>(st_->opt.tls.get(), fd);
    t_ = tls_.get();
    phase_ = Phase::kHandshake;
  } else {
    t_ = &plain_;
    phase_ = Phase::kHttp1;
  }
}

Connection::~Connection() = default;

bool Connection::Shutdown() {
  std::lock_guard<std::mutex> lk(fdMu_);
  // A peer that has gone already leaves the socket unconnected: nothing failed then.
  return !fdOpen_ || ::shutdown(fd_, SHUT_RDWR) == 0 || errno == ENOTCONN;
}

bool Connection::IsClosedWithin(std::chrono::nanoseconds wait) {
  if (rs_ && rs_->inPos < rs_->in.size()) return false;
  if (tls_ && tls_->Pending() > 0) return false;
  {
    std::lock_guard<std::mutex> lk(fdMu_);
    if (!fdOpen_) return true;
  }
  if (!ziv::server::conn::WaitFd(fd_, POLLIN, Clock::now() + wait)) return false;
  char b[2];
  ssize_t n = ::recv(fd_, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void Connection::ArmFirstDeadline() {
  const auto& o = st_->opt;
  auto limit = o.readHeaderTimeout.count() > 0 ? o.readHeaderTimeout : o.readTimeout;
  if (phase_ == Phase::kHandshake && limit.count() <= 0) limit = kHandshakeLimit;
  if (limit.count() > 0) SetDeadline(Clock::now() + limit);
}

void Connection::Resume::Run() {
  c_.haveBudget_ = true;
  c_.Pollable::Resume(0);
}

poll::Next Connection::Serve(uint32_t notes) {
  // A deadline that passed while the connection waited ends it (an HTTP/2 session looks itself).
  if (TimedOut()) {
    if (phase_ != Phase::kHttp2) return poll::Next::kClose;
    notes |= poll::kNoteTimer;
  }
  ClearDeadline();
  if (phase_ == Phase::kHandshake) {
    auto r = tls_->Handshake();
    if (r.io == Io::kWantRead || r.io == Io::kWantWrite) {
      ArmFirstDeadline();
      return r.io == Io::kWantRead ? poll::Next::kRead : poll::Next::kWrite;
    }
    if (r.io != Io::kOk) return poll::Next::kClose;
    if (ziv::server::tls::NegotiatedH2(tls_->Ssl())) {
      // One HTTP/2 session per TLS connection: the streams run as pool tasks; the connection closes
      // once the session has ended and every stream's handler has returned.
      const auto& o = st_->opt;
      ziv::server::http2::Settings s;
      // As for HTTP/1.1: without an idle limit the read limit applies.
      s.idleTimeout = o.idleTimeout.count() > 0 ? o.idleTimeout : o.readTimeout;
      s.readTimeout = o.readTimeout;
      s.writeTimeout = o.writeTimeout;
      s.connection = this;
      Report(ConnState::kActive);
      h2_ = std::make_unique<ziv::server::http2::Session>(*t_, o.handler, s, shared_from_this());
      phase_ = Phase::kHttp2;
    } else {
      phase_ = Phase::kHttp1;
    }
    notes |= poll::kNoteIn;
  }
  if (phase_ == Phase::kHttp2) {
    poll::Next n = h2_->Drive(notes);
    if (auto d = h2_->Deadline()) SetDeadline(*d);
    return n;
  }
  return ServeHttp1(notes);
}

bool Connection::Fill(std::optional<Clock::time_point> deadline, std::string& err) {
  ReqState& rs = *rs_;
  if (rs.inPos > 0) {
    rs.in.erase(0, rs.inPos);
    rs.inPos = 0;
  }
  char buf[kReadChunk];
  long n = ziv::server::conn::BlockingRead(*t_, buf, sizeof buf, deadline, err);
  if (n > 0) rs.in.append(buf, static_cast<size_t>(n));
  if (n == 0) err = "EOF";
  return n > 0;
}

poll::Next Connection::ServeHttp1(uint32_t notes) {
  const auto& o = st_->opt;
  auto& pool = poll::Pool::Get();
  bool needMore = false;  // the buffered bytes hold only part of a head
  for (;;) {
    if (hijacked_) return poll::Next::kClose;  // Teardown returns a budget unit still held
    if (!rs_) rs_ = TakeReqState();
    ReqState& rs = *rs_;
    if (!rs.headDone) {
      // Parse what is buffered; read more when the head is not complete.
      if (rs.inPos >= rs.in.size() || needMore) {
        if (rs.inPos > 0) {
          rs.in.erase(0, rs.inPos);
          rs.inPos = 0;
        }
        char buf[kReadChunk];
        auto r = t_->Read(buf, sizeof buf);
        if (r.io == Io::kWantRead || r.io == Io::kWantWrite) {
          if (!rs.parser) {
            // Idle between requests: nothing is kept but the connection itself.
            GiveReqState(std::move(rs_));
            auto idle = o.idleTimeout.count() > 0 ? o.idleTimeout : o.readTimeout;
            if (first_) ArmFirstDeadline();
            else if (idle.count() > 0) SetDeadline(Clock::now() + idle);
          } else if (headDeadline_) {
            SetDeadline(*headDeadline_);
          }
          return r.io == Io::kWantRead ? poll::Next::kRead : poll::Next::kWrite;
        }
        if (r.io != Io::kOk) return poll::Next::kClose;
        rs.in.append(buf, r.n);
        needMore = false;
      }
      if (!rs.parser) {
        // The first bytes of a request.
        if (!active_) {
          Report(ConnState::kActive);
          active_ = true;
        }
        auto start = Clock::now();
        headDeadline_ = o.readHeaderTimeout.count() > 0 ? std::optional(start + o.readHeaderTimeout) : After(o.readTimeout);
        reqDeadline_ = After(o.readTimeout);
        rs.parser.emplace();
        InitParser(*rs.parser);
      }
      size_t used = 0;
      int s = FeedHead(*rs.parser, std::string_view(rs.in).substr(rs.inPos), used);
      rs.inPos += used;
      if (s == 1) {
        needMore = true;
        continue;
      }
      if (s != 0) {
        SendSimple(s);
        return poll::Next::kClose;
      }
      rs.headDone = true;
    }
    // The head is complete: the handler runs when the budget has room.
    if (!haveBudget_) {
      if (!pool.AcquireOrQueue(&resume_)) return poll::Next::kHold;
      haveBudget_ = true;
    }
    bool keepGoing = ServeOne();
    haveBudget_ = false;
    pool.Release();
    if (!keepGoing || hijacked_) return poll::Next::kClose;
    rs_->parser.reset();
    rs_->headDone = false;
    first_ = false;
    active_ = false;
    Report(ConnState::kIdle);
    // Nothing buffered: the client sends its next request after reading this answer, so a read now
    // would only say "try again". Wait for input instead.
    if (rs_->inPos >= rs_->in.size() && t_->Pending() == 0) {
      GiveReqState(std::move(rs_));
      auto idle = o.idleTimeout.count() > 0 ? o.idleTimeout : o.readTimeout;
      if (idle.count() > 0) SetDeadline(Clock::now() + idle);
      return poll::Next::kRead;
    }
    (void)notes;
  }
}

void Connection::SendSimple(int status) {
  poll::HandlerScope scope;  // a client that does not read may hold the write for a while
  const std::string reason = http::ReasonPhrase(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(reason.size()) + "\r\n\r\n" + reason;
  ziv::server::conn::BlockingWrite(*t_, out, Clock::now() + std::chrono::seconds(5));
}

bool Connection::ServeOne() {
  poll::HandlerScope scope;
  const auto& opt = st_->opt;
  ReqState& rs = *rs_;
  Parser& p = *rs.parser;
  http::Request& req = rs.req;
  req.ResetForm();
  int s = FillRequest(p, req);
  if (s != 0) {
    SendSimple(s);
    return false;
  }
  const auto& m = p.get();
  bool http10 = req.ProtoMinor == 0;
  keepAlive_ = m.keep_alive();
  std::string expect = req.Header.Get("Expect");
  bool expectContinue = false;
  if (!expect.empty()) {
    if (!http10 && (expect == "100-continue" || expect == "100-Continue")) expectContinue = true;
    else if (!http10) {
      SendSimple(417);
      return false;
    }
  }
  writeDeadline_ = After(opt.writeTimeout);
  ConnBody body(*this, p, expectContinue && !p.is_done());
  req.Body = &body;
  req.RemoteAddr = peer_;
  req.Conn = this;
  ConnWriter w(*this, req.Method == "HEAD", http10);
  try {
    opt.handler(w, req);
  } catch (...) {
    logs::Error("http: panic serving %s: %s", peer_, common::rt::DescribeCurrentException());
    if (!w.HeaderSent() && !hijacked_) w.ResetToError(500);
    w.CloseAfter();
  }
  if (hijacked_) return false;
  bool ok = w.Finish();
  if (!ok || !keepAlive_) return false;
  // An unread body is drained (up to a limit) so that the next request can be read.
  if (!p.is_done() && !body.Drain()) return false;
  return true;
}

void Connection::Teardown() {
  if (haveBudget_) {
    haveBudget_ = false;
    poll::Pool::Get().Release();
  }
  if (h2_) h2_->Abort();
  bool wasHijacked = hijacked_.load();
  if (tls_ && !wasHijacked && phase_ != Phase::kHandshake) tls_->Close();
  {
    std::lock_guard<std::mutex> lk(fdMu_);
    ::close(fd_);
    fdOpen_ = false;
  }
  if (rs_) GiveReqState(std::move(rs_));
  Report(wasHijacked ? ConnState::kHijacked : ConnState::kClosed);
  // The session's late streams may still hold it; it no longer keeps this connection.
  h2_.reset();
  std::shared_ptr<Connection> self;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    auto it = st_->conns.find(this);
    if (it != st_->conns.end()) {
      self = std::move(it->second);
      st_->conns.erase(it);
    }
  }
}

}  // namespace ziv::server::http1
