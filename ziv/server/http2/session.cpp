// One connection's HTTP/2 session: its turns on the connection (input, output, the end), and the public
// face. The parts: session_impl.h.
#include "ziv/server/http2/session_impl.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ziv/core/logs/logs.h"

namespace ziv::server::http2 {

using ziv::server::conn::Io;

// Each stream's handler runs as a pool task once the budget has room; the first of a turn runs on
// the holder's own thread right after it lets the connection go.
void SessionImpl::Dispatch(std::vector<std::shared_ptr<Stream>>& ready) {
  auto& budget = poll::Budget::Get();
  for (auto& st : ready) {
    // The stream's session (its cookie, complete once the stream is ready) names its flow.
    const uint64_t key = poll::FlowKey(st->cookie);
    if (!flow_ || key != flowKey_) {
      flow_ = client_->FlowOf(key);
      flowKey_ = key;
    }
    st->flow = flow_;
    poll::Flow& f = *st->flow;
    auto* task = new StreamTask(std::move(st));
    if (budget.AcquireOrQueue(f, task)) poll::Pool::Get().RunSoon(task);
  }
  ready.clear();
}

std::map<int32_t, std::shared_ptr<Stream>> SessionImpl::EndLocked() {
  dead_ = true;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    StreamEndedLocked(*st);
    st->file.Close();
    RunAfterAnswer(*st);
    st->Signal();
  }
  // Requests not yet handed to a task are dropped; their tasks, already queued, find the session dead.
  running_ -= static_cast<uint32_t>(ready_.size());
  ready_.clear();
  active_ = 0;
  for (auto& [id, st] : streams_) st->charged = 0;
  heldBytes_ = 0;
  readingAhead_ = 0;
  held_.Clear();
  // Nothing reads the table once the session is dead (the protocol library is no longer driven).
  return std::exchange(streams_, {});
}

void SessionImpl::Abort() {
  std::map<int32_t, std::shared_ptr<Stream>> ended;
  std::vector<std::shared_ptr<Stream>> over;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended = EndLocked();
    over.swap(over_);
  }
  RunOver(over);
}

bool SessionImpl::CollectLocked(std::optional<poll::HandlerScope>& reading, size_t room) {
  if (fileParts_ > 0 && !reading) reading.emplace();
  if (outPos_ > 0 && outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  while (out_.size() - outPos_ < room) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(s_, &data);
    if (n < 0) {
      result_ = Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return true;
}

poll::Next SessionImpl::Drive(uint32_t notes) {
  // The WhenOver functions of streams over run once this turn has let go of the lock.
  struct OverAfter {
    std::vector<std::shared_ptr<Stream>> streams;
    ~OverAfter() { RunOver(streams); }
  } over;
  bool wantWrite = false, wantReadForWrite = false, peerGone = false, moreInput = false, moreOutput = false;
  if (notes & poll::kNoteTurn) yielded_ = false;
  if (!dead_ && (notes & (poll::kNoteIn | poll::kNoteOut | poll::kNoteKick | poll::kNoteTimer))) {
    // Input: what the socket has now (a bounded amount per turn).
    size_t taken = 0;
    char inBuf[kReadChunk];
    bool readNow = (notes & poll::kNoteIn) || (readWantsRoom_ && (notes & poll::kNoteOut));
    readWantsRoom_ = false;
    while (readNow || t_.Pending() > 0) {
      if (taken >= kReadPerTurn) {
        moreInput = true;
        break;
      }
      auto r = t_.Read(inBuf, sizeof inBuf);
      if (r.io == Io::kWantRead) break;
      if (r.io == Io::kWantWrite) {
        wantWrite = true;
        readWantsRoom_ = true;
        break;
      }
      if (r.io != Io::kOk) {
        peerGone = true;
        break;
      }
      taken += r.n;
      std::lock_guard<std::mutex> lk(mu_);
      if (dead_) break;
      lastActive_ = Clock::now();
      ssize_t rv = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(inBuf), r.n);
      if (rv < 0) {
        ziv::core::logs::Debug("[http2] connection from %s: %s", peer_, nghttp2_strerror(static_cast<int>(rv)));
        // Say goodbye if the library can still write (a GOAWAY is usually queued already).
        nghttp2_session_terminate_session(s_, NGHTTP2_PROTOCOL_ERROR);
        result_ = Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
        peerGone = true;
        break;
      }
    }
  }
  // Output: what the library has, written until the socket takes no more or the turn's share is out;
  // nothing while the next turn is queued. Reading a file into the frames may wait for the disk: the
  // loop passes to another thread meanwhile, as it does for a handler that blocks.
  std::optional<poll::HandlerScope> reading;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!dead_) {
      // Idle time-out: no open stream and no handler for that long.
      if (streams_.empty() && running_ == 0 && set_.idleTimeout.count() > 0 &&
          Clock::now() - lastActive_ >= set_.idleTimeout)
        nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
      if (notes & poll::kNoteTimer) {
        const auto now = Clock::now();
        (void)ReadAheadDeadlineLocked(now);
        (void)StallsLocked(now);
        if (heldBySocket_) {
          ziv::core::logs::Debug("[http2] connection from %s ends: its socket held an answer back past the write time-out",
                                 peer_);
          nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
        }
      }
      dispatch_.swap(ready_);
      if (!yielded_) {
        // Once the connection is given up, its GOAWAY goes after what waits, as far as the socket takes it.
        if (!CollectLocked(reading, heldBySocket_ ? out_.size() - outPos_ + kSendBatch : kSendBatch)) peerGone = true;
        // Sent away after the resets of its stalled streams, so that each of them is told.
        if (stalledResets_ >= kStalledBeforeGoaway && !calmed_) {
          calmed_ = true;
          nghttp2_session_terminate_session(s_, NGHTTP2_ENHANCE_YOUR_CALM);
          if (!CollectLocked(reading)) peerGone = true;
        }
      }
    }
  }
  reading.reset();  // outside it, the first stream dispatched stays on this thread (RunSoon)
  Dispatch(dispatch_);
  size_t turn = 0;
  while (!yielded_ && !dead_ && outPos_ < out_.size()) {
    auto r = t_.Write(out_.data() + outPos_, out_.size() - outPos_);
    if (r.io == Io::kOk) {
      outPos_ += r.n;
      turn += r.n;
      writeStalled_.reset();
      if (outPos_ == out_.size()) {
        if (turn >= kWritePerTurn) {
          moreOutput = true;  // if the library has more (below)
          break;
        }
        std::lock_guard<std::mutex> lk(mu_);
        if (!CollectLocked(reading)) peerGone = true;
      }
      continue;
    }
    if (r.io == Io::kWantWrite) wantWrite = true;
    else if (r.io == Io::kWantRead) wantReadForWrite = true;
    else peerGone = true;
    break;
  }
  reading.reset();
  // A peer that takes nothing of what is written to it for the idle time-out is given up.
  if (wantWrite && !writeStalled_) writeStalled_ = Clock::now();
  if (heldBySocket_) peerGone = true;
  if (!dead_ && writeStalled_ && set_.idleTimeout.count() > 0 && Clock::now() - *writeStalled_ >= set_.idleTimeout) {
    ziv::core::logs::Debug("[http2] connection from %s ends: it has taken nothing for the idle time-out", peer_);
    peerGone = true;
  }
  bool idle = false, atRest = false;
  std::map<int32_t, std::shared_ptr<Stream>> ended;  // dropped after the lock
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!dead_ && (peerGone || (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_) && outPos_ >= out_.size())))
      ended = EndLocked();
    over.streams.swap(over_);
    if (dead_) {
      if (!shutDown_) {
        shutDown_ = true;
        ::shutdown(t_.Fd(), SHUT_RDWR);
      }
      deadline_.store(0, std::memory_order_relaxed);
      // The connection closes once every handler has returned; the last one kicks it.
      return running_ == 0 ? poll::Next::kClose : poll::Next::kNone;
    }
    if (moreOutput && !nghttp2_session_want_write(s_)) moreOutput = false;
    atRest = streams_.empty() && running_ == 0 && outPos_ >= out_.size();
    idle = atRest && set_.idleTimeout.count() > 0;
    std::optional<Clock::time_point> d = ReadAheadDeadlineLocked(std::nullopt);
    if (idle) d = lastActive_ + set_.idleTimeout;
    d = Earliest(d, StallsLocked(std::nullopt));
    if (writeStalled_ && set_.idleTimeout.count() > 0) d = Earliest(d, *writeStalled_ + set_.idleTimeout);
    if (d) {
      deadline_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count(),
                      std::memory_order_relaxed);
    } else {
      deadline_.store(0, std::memory_order_relaxed);
    }
  }
  (void)wantReadForWrite;
  // Input left for the next turn, and output beyond this turn's share, come back after the loop's other
  // work: no new event announces them. A turn already queued brings them back as well.
  if ((moreInput || moreOutput) && !yielded_) {
    yielded_ = true;
    return poll::Next::kAgain;
  }
  // No stream and nothing to write: the connection keeps no buffers while it waits for the peer.
  if (atRest && !wantWrite) t_.ReleaseBuffers();
  return wantWrite ? poll::Next::kReadWrite : poll::Next::kRead;
}

// ---- the public face ----

Session::Session(ziv::server::conn::Transport& t, Handler h, const Settings& s, std::shared_ptr<poll::Pollable> host)
    : impl_(std::make_shared<SessionImpl>(t, std::move(h), s, std::move(host))) {
  impl_->Init();
}
Session::~Session() { impl_->Abort(); }
poll::Next Session::Drive(uint32_t notes) { return impl_->Drive(notes); }
std::optional<Clock::time_point> Session::Deadline() const { return impl_->Deadline(); }
Error Session::Result() const { return impl_->Result(); }
void Session::Abort() { impl_->Abort(); }

namespace {

// A connection served by ServeHTTP2 alone (tests, benchmarks).
class Conn final : public poll::Pollable {
 public:
  Conn(ziv::server::conn::Transport& t) : poll::Pollable(t.Fd()), t_(t) {}
  void Start(const Handler& h, const Settings& s) {
    session_ = std::make_unique<Session>(t_, h, s, shared_from_this());
  }
  common::rt::Chan<Error> done{1};

 protected:
  poll::Next Serve(uint32_t notes) override {
    if (TimedOut()) notes |= poll::kNoteTimer;
    ClearDeadline();
    poll::Next n = session_->Drive(notes);
    if (auto d = session_->Deadline()) SetDeadline(*d);
    else ClearDeadline();
    return n;
  }
  void Teardown() override {
    Error err = session_->Result();
    session_.reset();  // the session's streams may keep it; it no longer keeps this connection's work going
    done.TrySend(err);
  }

 private:
  ziv::server::conn::Transport& t_;
  std::unique_ptr<Session> session_;
};

// Deadlines of ServeHTTP2's connections.
class Alone final : public poll::Sweeper {
 public:
  Alone() { poll::Pool::Get().AddSweeper(this); }
  void Add(const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> lk(mu_);
    conns_.push_back(c);
  }
  void Remove(Conn* c) {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(conns_, [&](auto& w) { return w.get() == c; });
  }
  void Sweep(int64_t now) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& c : conns_)
      if (c->MarkExpired(now)) poll::Pool::Get().Post(poll::FuncTask([c] { c->Kick(poll::kNoteTimer); }));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace

Error ServeHTTP2(ziv::server::conn::Transport& t, const Handler& handler, const Settings& s) {
  static Alone* alone = new Alone;  // lives as long as the pool
  int fd = t.Fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c = std::make_shared<Conn>(t);
  c->Start(handler, s);
  alone->Add(c);
  if (!c->Register()) {
    alone->Remove(c.get());
    return Error(std::string("http2: epoll: ") + std::strerror(errno));
  }
  // Kick once: the client's preface may already be waiting, and the server's SETTINGS go out now.
  c->Kick(poll::kNoteIn);
  Error err = c->done.Recv().value_or(Error());
  alone->Remove(c.get());
  return err;
}

}  // namespace ziv::server::http2
