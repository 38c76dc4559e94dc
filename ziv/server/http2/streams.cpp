// A stream's side of the session: what its handler reads and writes, and its run as a pool task.
#include "ziv/server/http2/session_impl.h"

#include <cstring>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/text.h"
#include "ziv/core/http/answer_end.h"
#include "ziv/core/logs/logs.h"

namespace ziv::server::http2 {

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

int64_t StreamWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  if (st_->exchange.Finished() || st_->ended.load()) return 0;
  int64_t n = st_->sess->WriteFile(*st_, fd, offset, length);
  return n >= 0 ? n : http::ResponseWriter::WriteFile(fd, offset, length);
}

void StreamWriter::AfterAnswer(std::function<void()> done) { st_->sess->AfterAnswer(*st_, std::move(done)); }

void StreamWriter::Flush() {
  if (!st_->exchange.Finished() && !st_->ended.load()) st_->sess->Kick();
}

bool StreamWriter::Finished() const { return st_->ended.load() || st_->exchange.Finished(); }

http::ExchangePtr StreamWriter::ExchangeHandle() const {
  return http::ExchangePtr(st_->shared_from_this(), &st_->exchange);
}

std::string StreamConn::PeerName() const { return st_->peer; }
bool StreamConn::IsClosed() { return st_->ended.load(); }
// Also once the handler has returned, while its answer (a file part) is still going out.
void StreamConn::Close() { st_->sess->ResetStream(*st_, NGHTTP2_CANCEL); }
bool StreamConn::IsTLS() const { return st_->tls; }
http::Conn* StreamConn::Shared() const { return st_->shared; }
int32_t StreamConn::StreamId() const { return st_->id; }
void StreamConn::AtEnd(std::function<void()> fn) { st_->atEnd = std::move(fn); }
bool StreamConn::SendsFile() const { return st_->file.open.load(std::memory_order_relaxed); }
void StreamConn::WhenOver(std::function<void()> fn) { st_->sess->SetWhenOver(*st_, std::move(fn)); }
// ---- stream operations (stream tasks) ----

void SessionImpl::ConsumeLocked(Stream& st, size_t n) {
  n = std::min(n, st.unconsumed);
  if (n == 0) return;
  st.unconsumed -= n;
  if (!dead_) nghttp2_session_consume(s_, st.id, n);
}

long SessionImpl::ReadBody(Stream& st, char* buf, size_t n, std::string& err) {
  if (n == 0) return 0;
  // The wait for the next DATA: the body's own time-out, else the read time-out, and never longer
  // than the idle time-out: a body that sends nothing for that long ends its stream.
  auto timeout = st.body.timeout_.count() > 0 ? st.body.timeout_ : set_.readTimeout;
  if (st.body.timeout_.count() <= 0 && set_.idleTimeout.count() > 0 &&
      (timeout.count() <= 0 || set_.idleTimeout < timeout))
    timeout = set_.idleTimeout;
  const bool limited = timeout.count() > 0;
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (st.dropped) {
      err = "http2: request body beyond the memory share";
      return -1;
    }
    size_t avail = st.in.size() - st.inPos;
    if (avail > 0 && !st.closed) {
      size_t k = std::min(n, avail);
      std::memcpy(buf, st.in.data() + st.inPos, k);
      st.inPos += k;
      if (st.inPos == st.in.size()) {
        st.in.clear();
        st.inPos = 0;
      }
      ConsumeLocked(st, k);
      RefundBodyLocked(st, k);
      lk.unlock();
      Kick();  // window updates
      return static_cast<long>(k);
    }
    if (st.inEof && !st.closed) return 0;
    if (st.closed || dead_) {
      if (st.inEof && avail == 0) return 0;
      err = "http2: stream closed";
      return -1;
    }
    // A client that waits for leave to send its body is given it as its handler first wants it.
    const bool invite = st.expectContinue;
    InviteBodyLocked(st);
    auto slice = common::rt::Seconds(1);
    if (limited) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        err = "i/o timeout";
        if (!st.closed && !dead_) {
          GiveUpLocked(st, NGHTTP2_CANCEL);
          lk.unlock();
          Kick();
        }
        return -1;
      }
      slice = std::min<std::chrono::nanoseconds>(slice, left);
    }
    lk.unlock();
    if (invite) Kick();
    (void)st.signal.RecvFor(slice);
    lk.lock();
  }
}

void SessionImpl::InviteBodyLocked(Stream& st) {
  if (!st.expectContinue) return;
  st.expectContinue = false;
  // After the final answer's head a 100 would mean nothing; the client sends the body or gives up.
  if (st.headerSent || st.closed || st.ended || dead_) return;
  static const char kStatus[] = ":status", kContinue[] = "100";
  nghttp2_nv nv{(uint8_t*)kStatus, (uint8_t*)kContinue, sizeof kStatus - 1, sizeof kContinue - 1, NGHTTP2_NV_FLAG_NONE};
  if (int rv = nghttp2_submit_headers(s_, NGHTTP2_FLAG_NONE, st.id, nullptr, &nv, 1, nullptr); rv < 0)
    ziv::core::logs::Debug("[http2] 100 of stream %d: %s", st.id, nghttp2_strerror(rv));
}

bool SessionImpl::StartResponseLocked(Stream& st, int status, bool final) {
  if (st.closed || dead_ || (st.handlerDone && !final)) return false;
  if (st.headerSent) return true;
  if (status < 100 || status > 999) status = 500;
  st.headerSent = true;
  st.noBody = final || st.req.Method == "HEAD" || status == 204 || status == 304 || status < 200;
  if (!st.noBody) st.declared = http::AnswerLength(st.writer.header_);
  std::string code = std::to_string(status);
  std::vector<std::string> names;
  const auto& fields = st.writer.header_.Fields();
  names.reserve(fields.size());
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size() + 2);
  static const char kStatus[] = ":status";
  nv.push_back({(uint8_t*)kStatus, (uint8_t*)code.data(), sizeof kStatus - 1, code.size(), NGHTTP2_NV_FLAG_NONE});
  bool hasDate = false;
  for (const auto& [k, v] : fields) {
    std::string name = common::rt::ToLower(k);
    // Connection-specific fields do not exist in HTTP/2; a value with a line break is not sendable.
    if (name.empty() || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade" ||
        common::rt::HasLineBreak(v) || name.find_first_of(": \r\n") != std::string::npos)
      continue;
    hasDate = hasDate || name == "date";
    names.push_back(std::move(name));
    nv.push_back({(uint8_t*)names.back().data(), (uint8_t*)v.data(), names.back().size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  // The time of the answer, as an HTTP/1.1 answer carries it (a handler's own Date stands).
  static const char kDate[] = "date";
  const std::string_view date = http::HttpDateView();
  if (!hasDate)
    nv.push_back({(uint8_t*)kDate, (uint8_t*)date.data(), sizeof kDate - 1, date.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = &SessionImpl::ReadData;
  int rv = nghttp2_submit_response(s_, st.id, nv.data(), nv.size(), st.noBody ? nullptr : &prd);
  if (rv != 0) {
    ziv::core::logs::Debug("[http2] submit response of stream %d: %s", st.id, nghttp2_strerror(rv));
    return false;
  }
  return true;
}

// The header and small writes wait in the session until the answer ends, the handler flushes, or
// enough is queued: the connection is written once for them (as an HTTP/1.1 answer is buffered).
void SessionImpl::WriteHeader(Stream& st, int status) {
  std::lock_guard<std::mutex> lk(mu_);
  StartResponseLocked(st, status, false);
}

size_t SessionImpl::WriteBody(Stream& st, std::string_view data) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!StartResponseLocked(st, 200, false)) return 0;
  if (st.noBody) return data.size();
  // Never more than the declared length.
  if (st.declared >= 0) data = data.substr(0, static_cast<size_t>(std::max<int64_t>(st.declared - st.taken, 0)));
  st.taken += static_cast<int64_t>(data.size());
  size_t done = 0;
  while (done < data.size()) {
    if (st.ended || dead_ || st.handlerDone) break;
    size_t queued = st.out.size() - st.outPos;
    // Bytes after a file part wait for its end.
    if (queued >= set_.maxQueuedPerStream || st.file.Pending()) {
      if (!AwaitPeerLocked(st, lk)) break;
      continue;
    }
    if (st.outPos > 0 && st.outPos >= st.out.size() / 2) {
      st.out.erase(0, st.outPos);
      st.outPos = 0;
    }
    size_t k = std::min(data.size() - done, std::max<size_t>(set_.maxQueuedPerStream - queued, 1));
    st.out.append(data.data() + done, k);
    done += k;
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(s_, st.id);
    }
  }
  bool kick = st.out.size() - st.outPos >= kFlushAt;
  lk.unlock();
  if (kick) Kick();
  return done;
}

bool SessionImpl::AwaitPeerLocked(Stream& st, std::unique_lock<std::mutex>& lk) {
  auto slice = common::rt::Seconds(1);
  if (st.writeBy) {
    auto left = *st.writeBy - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    slice = std::min<std::chrono::nanoseconds>(slice, left);
  }
  lk.unlock();
  Kick();
  (void)st.signal.RecvFor(slice);
  lk.lock();
  return true;
}

// A file part is read by the session as the peer's window opens (ReadData); the handler's thread goes
// on at once. It counts as queued for the flush rule of WriteBody.
int64_t SessionImpl::WriteFile(Stream& st, int fd, int64_t offset, int64_t length) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!StartResponseLocked(st, 200, false)) return 0;
  if (st.noBody) return std::max<int64_t>(length, 0);
  if (st.declared >= 0) length = std::min(length, std::max<int64_t>(st.declared - st.taken, 0));
  if (length <= 0) return 0;
  for (;;) {
    if (st.ended || dead_ || st.handlerDone) return 0;
    if (!st.file.Pending()) break;
    if (!AwaitPeerLocked(st, lk)) return 0;  // an earlier part is still being sent
  }
  // The descriptor is had without the session's lock: taking one may reset other sessions' streams.
  lk.unlock();
  auto file = OpenFile::Of(fd, st.shared_from_this());
  lk.lock();
  if (!file) return -1;
  if (st.closed || dead_ || st.handlerDone || st.ended || st.file.Pending()) return 0;
  st.file.Open(std::move(file), offset, length, &fileParts_);
  st.taken += length;
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(s_, st.id);
  }
  lk.unlock();
  if (length >= static_cast<int64_t>(kFlushAt)) Kick();
  return length;
}

void SessionImpl::AfterAnswer(Stream& st, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!st.ended) {
      st.afterAnswer.push_back(std::move(done));
      return;
    }
  }
  done();
}

// A closed stream's AfterAnswer functions run on a task of their own, outside the session's lock. The
// stream closes as its last frame is put out, before that frame goes to the socket: the answer is
// marked as ending from then until they have run. A stream given up has them run at once.
void RunAfterAnswer(Stream& st) {
  if (st.afterAnswer.empty()) return;
  poll::Pool::Get().Post(poll::FuncTask([fns = std::exchange(st.afterAnswer, {}),
                                         ending = std::make_shared<http::AnswerEnding>()] {
    if (auto seam = http::seams::answerEnd.load()) seam();
    for (const auto& fn : fns) fn();
  }));
}

void SessionImpl::ResetStream(Stream& st, uint32_t code) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (st.closed || st.ended || dead_) return;
    GiveUpLocked(st, code);
  }
  KickLater();
}

void SessionImpl::KickLater() {
  poll::Pool::Get().Post(poll::FuncTask([host = host_] { host->Kick(poll::kNoteKick); }));
}

void SessionImpl::GiveUpLocked(Stream& st, uint32_t code) {
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
  StreamEndedLocked(st);
  // Nothing more of its file is read (ReadData finds none and waits for the reset to go out).
  st.file.Drop();
  RunAfterAnswer(st);
  st.Signal();
}

void SessionImpl::StreamEndedLocked(Stream& st) {
  if (st.ended) return;
  st.ended = true;
  if (st.handlerDone && st.whenOver) over_.push_back(st.shared_from_this());
}

void SessionImpl::UncountLocked(Stream& st) {
  if (!st.counted) return;
  st.counted = false;
  --active_;
}

void SessionImpl::SetWhenOver(Stream& st, std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  st.whenOver = std::move(fn);
}

void SessionImpl::RunOver(std::vector<std::shared_ptr<Stream>>& over) {
  for (auto& st : over) {
    // Set by the handler alone, which has returned: read without the lock.
    if (auto fn = std::exchange(st->whenOver, nullptr)) fn();
  }
  over.clear();
}

void SessionImpl::RunStream(const std::shared_ptr<Stream>& st) {
  bool run;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A stream reset (or a connection gone) before its turn came runs no handler.
    run = !st->closed && !dead_;
    st->started = run;
    // The answer's time starts with its handler, as an HTTP/1.1 answer's does.
    if (run && set_.writeTimeout.count() > 0) st->writeBy = Clock::now() + set_.writeTimeout;
  }
  bool failed = false;
  if (run) {
    poll::HandlerScope scope;
    try {
      handler_(st->writer, st->req);
    } catch (...) {
      failed = true;
      ziv::core::logs::Error("[http2] handler of stream %d from %s failed: %s", st->id, peer_,
                             common::rt::DescribeCurrentException());
    }
  }
  st->exchange.Finish();
  if (st->atEnd) {
    auto fn = std::move(st->atEnd);
    st->atEnd = nullptr;
    fn();
  }
  std::function<void()> over;  // its WhenOver function, when its stream has ended already
  {
    std::lock_guard<std::mutex> lk(mu_);
    st->handlerDone = true;
    --running_;
    UncountLocked(*st);
    // The handler is gone: what it left unread goes back to the peer's windows.
    st->in.clear();
    st->inPos = 0;
    ConsumeLocked(*st, st->unconsumed);
    if (!st->closed && !st->ended && !dead_) {
      if (failed) {
        GiveUpLocked(*st, NGHTTP2_INTERNAL_ERROR);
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
    UnchargeLocked(*st);
    lastActive_ = Clock::now();
    if (st->ended) over = std::exchange(st->whenOver, nullptr);
  }
  poll::Budget::Get().Release(*st->flow);
  if (over) over();
  // Written once this thread is done with its current work: answers of other streams that end
  // meanwhile go out with it.
  poll::Pool::KickSoon(host_);
}

void StreamTask::Run() {
  std::unique_ptr<StreamTask> self(this);
  std::shared_ptr<Stream> st = std::move(st_);
  st->sess->RunStream(st);
}

}  // namespace ziv::server::http2
