#include "ziv/server/http1/connection.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server/http1/body.h"
#include "ziv/server/http1/seams.h"
#include "ziv/server/http1/writer.h"

namespace ziv::server::http1 {

namespace logs = ziv::core::logs;
using ziv::server::conn::Io;

namespace {

constexpr size_t kReadChunk = 8 * 1024;

// Without a header time-out a TLS handshake still ends after this long.
const auto kHandshakeLimit = std::chrono::seconds(15);

// The most of a file one turn sends before the loop's other connections have theirs.
constexpr int64_t kRestTurn = 1 << 20;
// What the server writes itself before it closes a connection waits this long at most for the client.
constexpr auto kCloseWriteLimit = std::chrono::seconds(5);
// A file that cannot go from the file to the socket directly (TLS) is read this much at a time.
constexpr size_t kFilePiece = 16 * 1024;
// Leave to send a body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The first room of a gathered body's buffer (it doubles from there as the bytes come).
constexpr size_t kFirstRoom = 4 * 1024;

thread_local std::unique_ptr<ReqState> tl_spare;

// What SetBodyGathering set.
std::atomic<size_t> g_gatherMost{kReadAheadMax};
std::atomic<BodyPace (*)()> g_pace{nullptr};

// How far a body of this connection may be gathered now.
size_t GatherMost() {
  const auto half = static_cast<size_t>(std::max<int64_t>(poll::Budget::Get().MemoryShare() / 2, 0));
  return std::max(kReadAheadMax, std::min(g_gatherMost.load(std::memory_order_relaxed), half));
}

int64_t SinceEpochNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void SetBodyGathering(size_t most, BodyPace (*pace)()) {
  g_gatherMost.store(most, std::memory_order_relaxed);
  g_pace.store(pace, std::memory_order_relaxed);
}

std::unique_ptr<ReqState> TakeReqState() {
  if (tl_spare) return std::move(tl_spare);
  return std::make_unique<ReqState>();
}

void ReqState::EndRequest() {
  req.ResetForm();  // an upload's parts and temporary files go with their request
  parser.reset();
  headDone = false;
  headBytes = headLines = 0;
  pre.clear();
  prePos = 0;
  readAhead = 0;
  continueSent = false;
  continuePos = 0;
  large = cut = false;
  arrivalAt = arrivalBytes = 0;
  runStart = 0;
  run = 0;
  if (pre.capacity() > kKeepBuffer) std::string().swap(pre);
}

size_t ReqState::GatheredPiece() const {
  const size_t end = pre.size();
  if (run <= 0 || prePos < runStart) return (run <= 0 ? end : runStart) - prePos;
  // Each arrival brought a byte at least: the run's bytes go in `run` pieces of nearly the same size.
  const size_t count = static_cast<size_t>(run), bytes = end - runStart;
  const size_t base = std::max<size_t>(bytes / count, 1), extra = bytes > base * count ? bytes - base * count : 0;
  const size_t off = prePos - runStart, longer = std::min(extra, count) * (base + 1);
  if (off < longer) return (off / (base + 1) + 1) * (base + 1) - off;
  return std::min(longer + ((off - longer) / base + 1) * base, bytes) - off;
}

void GiveReqState(std::unique_ptr<ReqState> rs) {
  rs->in.clear();
  rs->inPos = 0;
  rs->EndRequest();
  if (rs->in.capacity() > kKeepBuffer) std::string().swap(rs->in);
  if (!tl_spare) tl_spare = std::move(rs);
}

void AnswerRest::CloseFile() {
  if (fd < 0) return;
  poll::Descriptors::Get().Close(fd);
  fd = -1;
}

void AnswerRest::Clear() {
  CloseFile();
  active = copy = waited = false;
  outPos = tailPos = 0;
  off = left = 0;
  if (!tail.empty()) tail.clear();
}

Connection::Connection(std::shared_ptr<HttpServer::State> st, int fd, std::string peer, std::string identity)
    : poll::Pollable(fd), poll::Holder(poll::Descriptors::Get()), st_(std::move(st)), peer_(std::move(peer)),
      identity_(std::move(identity)), plain_(fd),
      client_(poll::Budget::Get().ClientOf(ziv::server::conn::ClientAddressOf(identity_))) {
  held_.SetClient(client_.get());
  if (st_->opt.tls) {
    tls_ = std::make_unique<ziv::server::tls::TlsTransport>(st_->opt.tls.get(), fd);
    t_ = tls_.get();
    phase_ = Phase::kHandshake;
  } else {
    t_ = &plain_;
    phase_ = Phase::kHttp1;
  }
}

Connection::~Connection() {
  Leave();
  LeaveGathered();
}

Connection::Gathering::Gathering(Connection& c) : poll::Holder(poll::Budget::Get().Gathered(), c.client_.get()), c_(c) {}

void Connection::Gathering::GiveBack() {
  // Quiet: the connection's holder touches neither its memory nor this until it has seen it given up.
  c_.held_.Clear();
  // It answers once the caller's work is done, never within it: the caller makes room for a request of
  // its own, maybe under locks of that request's connection (an HTTP/2 session's).
  struct Kick final : poll::Task {
    explicit Kick(std::shared_ptr<poll::Pollable> c) : c(std::move(c)) {}
    void Run() override {
      c->Kick(poll::kNoteKick);
      delete this;
    }
    std::shared_ptr<poll::Pollable> c;
  };
  poll::Pool::Get().Post(new Kick(c_.shared_from_this()));
}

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
  // A deadline that passed while the connection waited ends it (an HTTP/2 session looks itself, and a
  // body being gathered goes to its handler as far as it has come).
  if (TimedOut()) {
    const bool gathering = phase_ == Phase::kHttp1 && rs_ && rs_->readAhead == 1;
    if (phase_ != Phase::kHttp2 && !gathering) return poll::Next::kClose;
    notes |= poll::kNoteTimer;
  }
  ClearDeadline();
  if (phase_ == Phase::kHandshake) {
    auto r = tls_->Handshake();
    if (r.io == Io::kWantRead || r.io == Io::kWantWrite) {
      // A handshake under way waits for the rest of the client's first request as a head does.
      if (notes & poll::kNoteIn) MarkWaiting();
      ArmFirstDeadline();
      t_->ReleaseBuffers();
      return r.io == Io::kWantRead ? poll::Next::kRead : poll::Next::kWrite;
    }
    if (r.io != Io::kOk || !StopWaiting()) return poll::Next::kClose;
    if (ziv::server::tls::NegotiatedH2(tls_->Ssl())) {
      // One HTTP/2 session per TLS connection: the streams run as pool tasks; the connection closes
      // once the session has ended and every stream's handler has returned.
      const auto& o = st_->opt;
      ziv::server::http2::Settings s;
      // As for HTTP/1.1: without an idle limit the read limit applies.
      s.idleTimeout = o.IdleLimit();
      s.readTimeout = o.readTimeout;
      s.writeTimeout = o.writeTimeout;
      s.connection = this;
      s.client = client_;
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

ziv::server::conn::IoResult Connection::ReadMore() {
  ReqState& rs = *rs_;
  if (rs.inPos > 0) {
    rs.in.erase(0, rs.inPos);
    rs.inPos = 0;
  }
  char buf[kReadChunk];
  auto r = t_->Read(buf, sizeof buf);
  if (r.io == Io::kOk) rs.in.append(buf, r.n);
  return r;
}

poll::Next Connection::ServeHttp1(uint32_t notes) {
  const auto& o = st_->opt;
  auto& budget = poll::Budget::Get();
  bool needMore = false;  // the buffered bytes hold only part of a head
  for (;;) {
    if (hijacked_) return poll::Next::kClose;  // Teardown returns a budget unit still held
    if (rs_ && rs_->rest.active) {
      // The rest of an answer first: the next request (pipelined, or sent meanwhile) waits for it.
      if (auto n = AnswerOut()) return *n;
      continue;
    }
    if (!rs_) rs_ = TakeReqState();
    ReqState& rs = *rs_;
    if (!rs.headDone) {
      // Parse what is buffered; read more when the head is not complete.
      if (rs.inPos >= rs.in.size() || needMore) {
        // Between requests the wait is stamped before the read: once a request's first bytes are taken
        // from the socket, its wait counts for the ceiling's choice of whom to shed.
        if (!rs.parser) MarkWaiting();
        auto r = ReadMore();
        if (r.io == Io::kWantRead || r.io == Io::kWantWrite) {
          if (!rs.parser) {
            if (!StopWaiting()) return poll::Next::kClose;  // shed meanwhile
            // Idle between requests: nothing is kept but the connection itself.
            GiveReqState(std::move(rs_));
            auto idle = o.IdleLimit();
            if (first_) ArmFirstDeadline();
            else if (idle.count() > 0) SetDeadline(Clock::now() + idle);
          } else if (headDeadline_) {
            SetDeadline(*headDeadline_);
          }
          // Waiting for the client, with no request running.
          t_->ReleaseBuffers();
          return r.io == Io::kWantRead ? poll::Next::kRead : poll::Next::kWrite;
        }
        if (r.io != Io::kOk) return poll::Next::kClose;
        needMore = false;
      }
      if (!rs.parser) {
        // The first bytes of a request.
        if (!active_) {
          Report(ConnState::kActive);
          active_ = true;
        }
        const auto start = Clock::now();
        reqDeadline_ = o.readTimeout.count() > 0 ? std::optional(start + o.readTimeout) : std::nullopt;
        headDeadline_ = o.readHeaderTimeout.count() > 0 ? std::optional(start + o.readHeaderTimeout) : reqDeadline_;
        rs.parser.emplace(rs.req);
        InitParser(*rs.parser);
        MarkWaiting();
      }
      size_t used = 0;
      int s = FeedHead(*rs.parser, std::string_view(rs.in).substr(rs.inPos), used);
      rs.headLines += rs.parser->TookWholeHead() ? rs.parser->WholeHeadLines()
                                                 : CountLineEnds(std::string_view(rs.in).substr(rs.inPos, used));
      rs.headBytes += used;
      rs.inPos += used;
      if (s == 0) rs.headDone = true;
      // A head past the client's share of memory, or the total, is refused.
      if (!held_.Set(rs.HeldBytes())) {
        logs::Warn("http: request head from %s beyond its memory share, closed", identity_);
        return Refuse(431);
      }
      if (s == 1) {
        needMore = true;
        continue;
      }
      if (s != 0) return Refuse(s);
    }
    // A body that fits in memory is gathered before the handler runs.
    if (rs.readAhead == 0) rs.readAhead = WantsReadAhead() ? 1 : 2;
    if (rs.readAhead == 1) {
      if (auto n = ReadAhead()) return *n;
    }
    // The request is complete: the handler runs when the budget has room.
    if (!haveBudget_) {
      if (!StopWaiting()) return poll::Next::kClose;
      unitFlow_ = FlowFor(rs.req.Header);
      if (!budget.AcquireOrQueue(*unitFlow_, &resume_)) return poll::Next::kHold;
      haveBudget_ = true;
    }
    restKeep_ = ServeOne();
    // The unit goes back as the handler returns, before its answer's rest is out.
    haveBudget_ = false;
    budget.Release(*unitFlow_);
    held_.Clear();
    if (hijacked_) return poll::Next::kClose;
    if (auto n = AnswerOut()) return *n;
    (void)notes;
  }
}

std::optional<poll::Next> Connection::AnswerOut() {
  const auto& o = st_->opt;
  if (rs_->rest.active) {
    // A client that took nothing for a while may have been asked for its descriptors meanwhile.
    if (rs_->rest.waited && !Busy()) return poll::Next::kClose;
    // Reading the file may wait for the disk: the loop passes to another thread meanwhile.
    std::optional<poll::HandlerScope> scope;
    if (rs_->rest.fd >= 0) scope.emplace();
    const RestIo r = EndAnswer(RestEndsThisTurn(), [this] { return PushRest(); });
    scope.reset();
    switch (r) {
      case RestIo::kDone:
        break;
      case RestIo::kTurn:
        return poll::Next::kAgain;
      case RestIo::kWaitWrite:
      case RestIo::kWaitRead: {
        // A client that takes nothing for the idle time-out is closed; the write limit, when set,
        // bounds the whole answer.
        std::optional<Clock::time_point> d = writeDeadline_;
        const auto idle = o.IdleLimit();
        if (idle.count() > 0 && (!d || rs_->restMoved + idle < *d)) d = rs_->restMoved + idle;
        if (d) SetDeadline(*d);
        // Meanwhile a newcomer that finds the descriptor budget spent may ask for this one's.
        if (!Quiet(std::chrono::duration_cast<std::chrono::nanoseconds>(rs_->restMoved.time_since_epoch()).count()))
          return poll::Next::kClose;
        if (auto seam = seams::answerWaits.load()) seam(this);
        t_->ReleaseBuffers();
        return r == RestIo::kWaitWrite ? poll::Next::kWrite : poll::Next::kRead;
      }
      case RestIo::kFail:
        return poll::Next::kClose;
    }
  }
  if (!rs_->afterAnswer.empty()) RunAfterAnswer();
  if (!restKeep_) return poll::Next::kClose;
  rs_->EndRequest();
  first_ = false;
  active_ = false;
  Report(ConnState::kIdle);
  // Nothing buffered: the client sends its next request after reading this answer, so a read now
  // would only say "try again". Wait for input instead, when the last read took all the socket had
  // (later input is a new event).
  if (rs_->inPos >= rs_->in.size() && t_->Pending() == 0 && t_->Drained()) {
    GiveReqState(std::move(rs_));
    const auto idle = o.IdleLimit();
    if (idle.count() > 0) SetDeadline(Clock::now() + idle);
    t_->ReleaseBuffers();
    return poll::Next::kRead;
  }
  return std::nullopt;
}

Connection::RestIo Connection::PushRest() {
  AnswerRest& r = rs_->rest;
  int64_t moved = 0;
  RestIo res = PushText(rs_->out, r.outPos, moved);
  if (res == RestIo::kDone && r.fd >= 0) res = PushFile(moved);
  if (res == RestIo::kDone && r.tailPos < r.tail.size()) res = PushText(r.tail, r.tailPos, moved);
  if (res == RestIo::kDone || res == RestIo::kFail) {
    EndRest();
    return res;
  }
  // The idle time-out of a client that takes nothing counts from its last progress.
  if (moved > 0 || !r.waited) rs_->restMoved = Clock::now();
  r.waited = true;
  return res;
}

bool Connection::RestEndsThisTurn() const { return rs_->rest.fd < 0 || rs_->rest.left <= kRestTurn; }

Connection::RestIo Connection::WriteWait(Io io) {
  if (io == Io::kWantWrite) return RestIo::kWaitWrite;
  return io == Io::kWantRead ? RestIo::kWaitRead : RestIo::kFail;
}

Connection::RestIo Connection::PushText(std::string_view s, size_t& pos, int64_t& moved) {
  while (pos < s.size()) {
    auto w = t_->Write(s.data() + pos, s.size() - pos);
    if (w.io != Io::kOk) return WriteWait(w.io);
    pos += w.n;
    moved += static_cast<int64_t>(w.n);
  }
  return RestIo::kDone;
}

void Connection::EndRest() {
  Leave();
  AnswerRest& r = rs_->rest;
  r.Clear();
  // A large answer's buffers are not kept.
  if (r.tail.capacity() > kKeepBuffer) std::string().swap(r.tail);
  std::string& out = rs_->out;
  if (out.capacity() > kKeepBuffer) std::string().swap(out);
  else out.clear();
}

Connection::RestIo Connection::PushFile(int64_t& moved) {
  AnswerRest& r = rs_->rest;
  int64_t turn = 0;
  while (r.left > 0) {
    if (turn >= kRestTurn) return RestIo::kTurn;
    const int64_t want = std::min(r.left, kRestTurn - turn);
    int64_t n = 0;
    if (!r.copy && !t_->IsTLS()) {
      off_t at = r.off;
      ssize_t k = ::sendfile(t_->Fd(), r.fd, &at, static_cast<size_t>(want));
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RestIo::kWaitWrite;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return RestIo::kFail;
        r.copy = true;
        continue;
      }
      // Nothing more to read: the file has shrunk. The body is short, and the connection closes.
      if (k == 0) return RestIo::kFail;
      n = k;
    } else {
      // Under TLS a write that must wait is repeated with the same bytes: read again from the same
      // place, they are (a file that changed meanwhile fails the write).
      char buf[kFilePiece];
      ssize_t k = ::pread(r.fd, buf, static_cast<size_t>(std::min<int64_t>(want, kFilePiece)), r.off);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return RestIo::kFail;
      auto w = t_->Write(buf, static_cast<size_t>(k));
      if (w.io != Io::kOk) return WriteWait(w.io);
      n = static_cast<int64_t>(w.n);
    }
    r.off += n;
    r.left -= n;
    turn += n;
    moved += n;
  }
  r.CloseFile();
  return RestIo::kDone;
}

void Connection::RunAfterAnswer() {
  if (rs_->afterAnswer.empty()) return;
  if (auto seam = ziv::core::http::seams::answerEnd.load()) seam();
  auto done = std::move(rs_->afterAnswer);
  rs_->afterAnswer.clear();
  for (auto& f : done) {
    try {
      f();
    } catch (...) {
      logs::Error("http: fault after an answer to %s: %s", peer_, common::rt::DescribeCurrentException());
    }
  }
}

bool Connection::SendRestBlocking() {
  for (;;) {
    RestIo r = PushRest();
    if (r == RestIo::kDone) return true;
    if (r == RestIo::kFail) return false;
    if (r == RestIo::kTurn) continue;
    if (!ziv::server::conn::WaitFd(t_->Fd(), r == RestIo::kWaitRead ? POLLIN : POLLOUT, writeDeadline_)) {
      EndRest();
      return false;
    }
  }
}

const poll::FlowPtr& Connection::FlowFor(const http::Header& h) {
  // Without a Cookie field, as with an empty one: no session's flow.
  const uint64_t key = poll::FlowKey(h.Value("Cookie"));
  if (!flow_ || key != flowKey_) {
    flow_ = client_->FlowOf(key);
    flowKey_ = key;
  }
  return flow_;
}

void Connection::MarkWaiting() {
  // Already waiting (or shed): the first stamp stands, and the clock need not be read.
  if (waitingSince_.load(std::memory_order_relaxed) != 0) return;
  int64_t idle = 0;
  waitingSince_.compare_exchange_strong(idle, poll::Pool::NowNs(), std::memory_order_relaxed);
}

bool Connection::StopWaiting() {
  int64_t v = waitingSince_.load(std::memory_order_relaxed);
  while (v > 0)
    if (waitingSince_.compare_exchange_weak(v, 0, std::memory_order_relaxed)) return true;
  return v == 0;
}

bool Connection::Shed(int64_t since) {
  if (since <= 0 || !waitingSince_.compare_exchange_strong(since, kEnding, std::memory_order_relaxed)) return false;
  Shutdown();
  return true;
}

std::optional<Clock::time_point> Connection::GatherDeadline() const {
  const ReqState& rs = *rs_;
  std::optional<Clock::time_point> d = reqDeadline_;
  for (const auto after : {st_->opt.IdleLimit(), rs.pace.stall}) {
    if (after.count() <= 0) continue;
    const auto t = rs.lastArrival + after;
    if (!d || t < *d) d = t;
  }
  return d;
}

bool Connection::WantsReadAhead() {
  ReqState& rs = *rs_;
  Parser& p = *rs.parser;
  if (p.is_done()) return false;
  const size_t most = GatherMost();
  const auto cl = p.content_length();
  if (!p.chunked() && (!cl || *cl > most)) return false;  // a body too large for memory streams to its handler
  if (rs.req.Header.Has("Expect")) {
    // The client waits for leave to send its body; anything else but 100-continue is refused (417)
    // by the request's own serving.
    std::string_view e = rs.req.Header.Value("Expect");
    if (p.Version() < 11 || (e != "100-continue" && e != "100-Continue")) return false;
    // Sent as the gathering begins, as the client takes it.
    rs.continueSent = true;
  }
  rs.gatherMost = most;
  rs.gatherRoom = cl ? static_cast<size_t>(std::min<uint64_t>(*cl, most)) : most;
  const auto pace = g_pace.load(std::memory_order_relaxed);
  rs.pace = pace ? pace() : BodyPace{};
  rs.large = !p.chunked() && *cl > static_cast<uint64_t>(std::max<int64_t>(rs.pace.largeAbove, 0));
  rs.lastArrival = Clock::now();
  return true;
}

std::optional<poll::Next> Connection::ReadAhead() {
  ReqState& rs = *rs_;
  Parser& p = *rs.parser;
  // Given up while it waited, for a newcomer that needed the memory.
  if (gatherListed_ && !gathering_.Busy()) return Refuse(408);
  if (rs.continueSent && rs.continuePos < kContinue.size()) {
    // Leave to send the body first; a client that takes nothing is waited for as one that sends nothing.
    int64_t moved = 0;
    const RestIo r = PushText(kContinue, rs.continuePos, moved);
    if (r == RestIo::kFail) return poll::Next::kClose;
    if (r != RestIo::kDone) {
      const auto d = GatherDeadline();
      if (d && *d <= Clock::now()) return poll::Next::kClose;
      if (d) SetDeadline(*d);
      t_->ReleaseBuffers();
      return r == RestIo::kWaitWrite ? poll::Next::kWrite : poll::Next::kRead;
    }
  }
  const size_t had = rs.pre.size();
  bool waits = false;
  poll::Next wait = poll::Next::kRead;
  for (;;) {
    if (p.is_done() || rs.pre.size() >= rs.gatherMost) break;
    if (rs.inPos < rs.in.size()) {
      // The body's bytes never outnumber the input's; the buffer grows with them, by doubling, and never
      // beyond the length announced.
      const size_t old = rs.pre.size();
      size_t room = std::min(rs.gatherMost - old, rs.in.size() - rs.inPos);
      if (auto left = p.content_length_remaining()) room = std::min<uint64_t>(room, *left);
      if (old + room > rs.pre.capacity()) {
        std::string grown;
        grown.reserve(std::max(old + room, std::min(std::max(2 * rs.pre.capacity(), kFirstRoom), rs.gatherRoom)));
        grown.append(rs.pre);
        rs.pre.swap(grown);
      }
      rs.pre.resize(old + room);
      const BodyStep step = TakeBody(p, std::string_view(rs.in).substr(rs.inPos), rs.pre.data() + old, room);
      rs.inPos += step.used;
      rs.pre.resize(old + step.got);
      if (step.status != 0) return Refuse(step.status);
      if (p.PendingTrailerBytes() > 0 && !HoldTrailers()) return Refuse(431);
      // Past the memory (once no body that waits could give way) the request is refused.
      if (!held_.SetMakingRoom(rs.HeldBytes())) return Refuse(503);
      if (step.used > 0) continue;
    }
    auto r = ReadMore();
    if (r.io == Io::kWantRead || r.io == Io::kWantWrite) {
      waits = true;
      wait = r.io == Io::kWantRead ? poll::Next::kRead : poll::Next::kWrite;
      break;
    }
    if (r.io != Io::kOk) return poll::Next::kClose;
  }
  const auto now = Clock::now();
  if (rs.pre.size() > had) Arrived(rs.pre.size() - had, now);
  if (waits) {
    // The arrival under way counts once its time is over; the body trickles once its last arrivals
    // were small ones.
    if (rs.arrivalBytes > 0 && now - rs.arrivalStart >= kBodyArrival) EndArrival();
    const int64_t trickle = std::max<int64_t>(rs.pace.run, 1);
    // A body that trickles, or one that sent nothing for too long, goes to its handler as it is.
    auto d = GatherDeadline();
    if (rs.run < trickle && !(d && *d <= now)) {
      // A small arrival that would end the run is looked at again when its time is over.
      if (rs.arrivalBytes > 0 && static_cast<int64_t>(rs.arrivalBytes) < rs.pace.smallBelow && rs.run + 1 >= trickle) {
        const auto over = rs.arrivalStart + kBodyArrival;
        if (!d || over < *d) d = over;
      }
      if (d) SetDeadline(*d);
      // Once it holds memory of its own, a newcomer may need that memory while it waits.
      if (held_.Charged() > 0) {
        (void)gathering_.Quiet(SinceEpochNs(rs.lastArrival));
        gatherListed_ = true;
      }
      t_->ReleaseBuffers();
      if (auto seam = seams::bodyWaits.load()) seam(this, rs.pre.size());
      return wait;
    }
    rs.cut = true;
  } else if (!p.is_done()) {
    rs.cut = true;  // chunked beyond what is gathered: the rest streams
  }
  // The last arrival is over with the gathering (the body's last read, for the handler).
  EndArrival();
  LeaveGathered();
  rs.readAhead = 2;
  return std::nullopt;
}

void Connection::LeaveGathered() {
  if (!gatherListed_) return;
  gathering_.Leave();
  gatherListed_ = false;
}

void Connection::Arrived(size_t n, Clock::time_point now) {
  ReqState& rs = *rs_;
  rs.lastArrival = now;
  if (!rs.large) return;
  if (rs.arrivalBytes > 0 && now - rs.arrivalStart < kBodyArrival) {
    rs.arrivalBytes += n;
    return;
  }
  EndArrival();
  rs.arrivalStart = now;
  rs.arrivalAt = rs.pre.size() - n;
  rs.arrivalBytes = n;
}

void Connection::EndArrival() {
  ReqState& rs = *rs_;
  if (rs.arrivalBytes == 0) return;
  if (static_cast<int64_t>(rs.arrivalBytes) >= rs.pace.smallBelow) {
    rs.run = 0;
  } else if (rs.run++ == 0) {
    rs.runStart = rs.arrivalAt;
  }
  rs.arrivalBytes = 0;
}

void Connection::GatheredTaken() {
  ReqState& rs = *rs_;
  if (rs.pre.capacity() <= kKeepBuffer) return;
  std::string().swap(rs.pre);
  rs.prePos = 0;
  rs.run = 0;
  (void)held_.Set(rs.HeldBytes());
}

bool Connection::HoldTrailers() {
  if (held_.Set(rs_->HeldBytes())) return true;
  logs::Warn("http: request trailers from %s beyond its memory share, closed", identity_);
  return false;
}

Clock::time_point Connection::CloseWriteDeadline() const {
  const auto d = Clock::now() + kCloseWriteLimit;
  return writeDeadline_ && *writeDeadline_ < d ? *writeDeadline_ : d;
}

namespace {
std::string SimpleAnswer(int status) {
  const std::string reason = http::ReasonPhrase(status);
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(reason.size()) + "\r\n\r\n" + reason;
}
}  // namespace

void Connection::SendSimple(int status) {
  poll::HandlerScope scope;  // a client that does not read may hold the write for a while
  ziv::server::conn::BlockingWrite(*t_, SimpleAnswer(status), Clock::now() + kCloseWriteLimit);
}

poll::Next Connection::Refuse(int status) {
  ReqState& rs = *rs_;
  // What the request held goes at once: the connection ends after this answer.
  LeaveGathered();
  rs.readAhead = 2;
  rs.pre.clear();
  rs.prePos = 0;
  if (rs.pre.capacity() > kKeepBuffer) std::string().swap(rs.pre);
  held_.Clear();
  restKeep_ = false;
  // It waits for room a short while at most, within the write limit from now.
  writeDeadline_ = After(st_->opt.writeTimeout);
  writeDeadline_ = CloseWriteDeadline();
  rs.out = SimpleAnswer(status);
  rs.rest.outPos = 0;
  rs.rest.active = true;
  if (auto n = AnswerOut()) return *n;
  return poll::Next::kClose;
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
  bool http10 = req.ProtoMinor == 0;
  keepAlive_ = p.KeepAlive();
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
  ConnBody body(*this, p, expectContinue && !p.is_done() && !rs.continueSent);
  req.Body = &body;
  req.RemoteAddr = peer_;
  req.Conn = this;
  ConnWriter w(*this, req.Method == "HEAD", http10);
  body.SetWriter(&w);
  try {
    opt.handler(w, req);
  } catch (...) {
    logs::Error("http: panic serving %s: %s", peer_, common::rt::DescribeCurrentException());
    if (!w.HeaderSent() && !hijacked_) w.ResetToError(500);
    w.CloseAfter();
  }
  if (hijacked_) return false;
  if (const int refused = body.Refused()) {
    // The body's framing failed as the handler read it: the refusal takes the place of an answer not
    // yet begun, and the connection closes after the answer (the bytes after the fault are never read).
    if (!w.HeaderSent()) {
      w.ResetToError(refused);
      w.GetHeader().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write(http::ReasonPhrase(refused));
    }
    w.CloseAfter();
  }
  if (!p.is_done() && body.Uninvited()) {
    // The client waits for leave to send its body and gets the final answer instead: no 100 may follow
    // it (the client would take it for the answer to its next request), and whether the body still
    // comes is the client's choice. The answer says that the connection closes after it.
    w.CloseAfter();
  }
  bool ok = w.Finish();
  if (!ok || !keepAlive_) return false;
  if (!p.is_done()) {
    // An unread body is drained (up to a limit) so that the next request can be read, once the answer
    // is out: an answer the client does not take at once closes the connection after it instead.
    if (rs_->rest.active || !body.Drain()) return false;
  }
  return true;
}

void Connection::Teardown() {
  // A closing connection waits for nothing: the listener may no longer shed it (its close is reported
  // below, and counted once).
  waitingSince_.store(kEnding);
  Leave();
  LeaveGathered();
  if (haveBudget_) {
    haveBudget_ = false;
    poll::Budget::Get().Release(*unitFlow_);
  }
  held_.Clear();
  if (rs_) {
    // An answer cut short: its file is closed, its buffers are not kept.
    if (rs_->rest.active) EndRest();
    RunAfterAnswer();
  }
  if (h2_) h2_->Abort();
  bool wasHijacked = hijacked_.load();
  if (tls_ && !wasHijacked && phase_ != Phase::kHandshake) tls_->Close();
  {
    std::lock_guard<std::mutex> lk(fdMu_);
    ::close(fd_);
    fdOpen_ = false;
  }
  poll::Descriptors::Get().Give();
  if (rs_) GiveReqState(std::move(rs_));
  Report(wasHijacked ? ConnState::kHijacked : ConnState::kClosed);
  if (auto seam = seams::closeReported.load()) seam(this);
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
