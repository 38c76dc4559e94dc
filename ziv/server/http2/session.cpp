#include "ziv/server/http2/http2.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/format.h"
#include "common/rt/go.h"
#include "common/rt/text.h"
#include "ziv/core/http/answer_end.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server/http2/seams.h"
#include "ziv/server/poll/descriptors.h"

namespace ziv::server::http2 {

namespace http = ziv::core::http;
namespace poll = ziv::server::poll;
using common::rt::Error;
using ziv::server::conn::Io;
using Clock = std::chrono::steady_clock;

// ---- the session ----

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kSendBatch = 256 * 1024;
// Answer bytes a stream queues before the connection is written without waiting for the answer's end.
constexpr size_t kFlushAt = 32 * 1024;
// Input taken in one turn before the holder lets others have theirs.
constexpr size_t kReadPerTurn = 256 * 1024;
// Output written in one turn before the holder lets others have theirs (as much as an HTTP/1.1 answer's
// turn): a client whose windows and socket take everything at once still shares its loop.
constexpr size_t kWritePerTurn = 1 << 20;

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

struct Stream;

// The descriptors of the files that answers are being read from: one per file (device and inode), held
// while any stream reads it. pread keeps no offset, and a descriptor of the same file reads what a
// duplicate would, so the streams of one file share it; a client that asks for one page on every stream
// of many connections holds one descriptor, not one per stream. Each is one of the descriptor budget's,
// and a quiet holder of it: when a newcomer finds the budget spent and no stream has read this file for
// longer than any other holder has been quiet, its streams are reset and it is closed. A file that gets
// no descriptor (or one beyond SetOpenFileLimit's, when set) goes through Write in pieces.
class OpenFile final : public poll::Holder, public std::enable_shared_from_this<OpenFile> {
 public:
  // The descriptor of the file that fd names (a duplicate of fd when none is open), with reader among
  // its streams; null when none may be taken. Called without any session's lock: taking a descriptor
  // may reset other sessions' streams.
  static std::shared_ptr<OpenFile> Of(int fd, const std::shared_ptr<Stream>& reader);
  ~OpenFile() override;
  int Fd() const { return fd_; }
  // A stream read from it.
  void Read() { Touch(poll::Pool::NowNs()); }

 protected:
  // Its streams are reset (each lets go of it); the descriptor closes with the last.
  void GiveBack() override;
  std::shared_ptr<void> Keep() override { return weak_from_this().lock(); }

 private:
  using Key = std::pair<dev_t, ino_t>;
  OpenFile(int fd, Key key) : poll::Holder(poll::Descriptors::Get()), fd_(fd), key_(key) {}
  // False once it was asked back: a new stream opens the file anew.
  bool AddReader(const std::shared_ptr<Stream>& st);
  static std::mutex mu_;
  static std::map<Key, std::weak_ptr<OpenFile>> open_;
  const int fd_;
  const Key key_;
  std::mutex readersMu_;
  std::vector<std::weak_ptr<Stream>> readers_;  // under readersMu_
  bool askedBack_ = false;                     // under readersMu_
};

std::mutex OpenFile::mu_;
std::map<OpenFile::Key, std::weak_ptr<OpenFile>> OpenFile::open_;
std::atomic<size_t> g_openFileLimit{0};

std::shared_ptr<OpenFile> OpenFile::Of(int fd, const std::shared_ptr<Stream>& reader) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  const Key key{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = open_.find(key); it != open_.end())
      if (auto f = it->second.lock(); f && f->AddReader(reader)) return f;
    const size_t most = g_openFileLimit.load(std::memory_order_relaxed);
    if (most != 0 && open_.size() >= most) return nullptr;
  }
  const int own = poll::Descriptors::Get().Dup(fd);
  if (own < 0) return nullptr;
  std::shared_ptr<OpenFile> f(new OpenFile(own, key));
  (void)f->AddReader(reader);
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto& slot = open_[key];
    // Another stream opened it meanwhile: that one is shared (this one closes as it goes).
    if (auto other = slot.lock(); other && other->AddReader(reader)) return other;
    slot = f;
  }
  // Nothing read it yet: it is quiet from now on.
  (void)f->Quiet(poll::Pool::NowNs());
  return f;
}

bool OpenFile::AddReader(const std::shared_ptr<Stream>& st) {
  std::lock_guard<std::mutex> lk(readersMu_);
  if (askedBack_) return false;
  // Streams gone are dropped as the list doubles.
  if (readers_.size() == readers_.capacity() && readers_.size() >= 8)
    std::erase_if(readers_, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
  readers_.push_back(st);
  return true;
}

OpenFile::~OpenFile() {
  Leave();
  poll::Descriptors::Get().Close(fd_);
  std::lock_guard<std::mutex> lk(mu_);
  // A stream may have opened the file again since the last reference went.
  if (auto it = open_.find(key_); it != open_.end() && it->second.expired()) open_.erase(it);
}

// The file part of a stream's answer: the file and the range still to send. While open it counts in its
// session's parts (*parts), under the session's lock.
struct FilePart {
  std::shared_ptr<OpenFile> file;
  int64_t at = 0, left = 0;
  uint32_t* parts = nullptr;
  bool Pending() const { return file != nullptr; }
  void Open(std::shared_ptr<OpenFile> f, int64_t offset, int64_t length, uint32_t* count) {
    file = std::move(f);
    at = offset;
    left = length;
    parts = count;
    ++*parts;
  }
  // Lets go of the file, the range kept: what is left of it is never read (the stream is being reset).
  void Drop() {
    if (file) {
      file.reset();
      --*parts;
    }
  }
  void Close() {
    Drop();
    left = 0;
  }
};

class StreamTask;

class StreamBody : public http::Body {
 public:
  explicit StreamBody(Stream* st) : st_(st) {}
  long Read(char* buf, size_t n, std::string& err) override;
  void SetReadTimeout(std::chrono::nanoseconds d) override { timeout_ = d; }
  std::chrono::nanoseconds timeout_{0};

 private:
  Stream* st_;
};

class StreamWriter : public http::ResponseWriter {
 public:
  explicit StreamWriter(Stream* st) : st_(st) {}
  http::Header& GetHeader() override { return header_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  // The stream keeps a descriptor of the file and reads it as the peer's window opens: the handler
  // goes on (and returns) at once.
  int64_t WriteFile(int fd, int64_t offset, int64_t length) override;
  // done runs once the stream has closed (its answer has gone out whole, or cannot any more).
  void AfterAnswer(std::function<void()> done) override;
  void Flush() override;
  bool Finished() const override;
  http::ExchangePtr ExchangeHandle() const override;
  http::Header header_;

 private:
  Stream* st_;
};

class StreamConn : public Http2StreamConn {
 public:
  explicit StreamConn(Stream* st) : st_(st) {}
  std::string PeerName() const override;
  bool IsClosed() override;
  void Close() override;
  void NoKeepAlive() override {}
  bool IsTLS() const override;
  http::Conn* Shared() const override;
  int32_t StreamId() const override;
  void AtEnd(std::function<void()> fn) override;

 private:
  Stream* st_;
};

// One stream. Fields below "guarded" are touched only under the session's mutex.
// Whoever holds the stream's exchange handle keeps the whole stream (its writer, request and body)
// alive, so a task that outlives its request may still test the handle and find the writer refusing;
// once the exchange is finished nothing of a stream touches the session again.
struct Stream : std::enable_shared_from_this<Stream> {
  Stream(std::shared_ptr<SessionImpl> s, int32_t i, std::string p, bool t, http::Conn* sh)
      : sess(std::move(s)), id(i), peer(std::move(p)), tls(t), shared(sh), body(this), writer(this), conn(this) {}
  // Keeps the session's shell (lock, state, wake-up) alive for late callers; the protocol session
  // itself is deleted when serving ends.
  const std::shared_ptr<SessionImpl> sess;
  const int32_t id;
  const std::string peer;
  const bool tls;
  http::Conn* const shared;
  http::Request req;
  StreamBody body;
  StreamWriter writer;
  StreamConn conn;
  http::Exchange exchange;
  common::rt::Chan<char> signal{1};  // "something changed" for a waiting reader or writer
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
  int64_t declared = -1;  // the answer's own Content-Length, -1 without one
  int64_t taken = 0;      // body bytes taken from the handler
  std::string out;  // response body not yet taken by the session
  size_t outPos = 0;
  FilePart file;    // after out: read as the peer's window allows; one at a time
  bool outEof = false, deferred = false;
  // Its window (or the connection's) has been shut since then while it had something to send.
  bool stalled = false;
  Clock::time_point stalledSince;
  // When its answer must be out (the write time-out from its handler's start; none without one), and
  // whether it had answer bytes the peer had not taken when the holder last let the connection go.
  std::optional<Clock::time_point> writeBy;
  bool heldBack = false;
  bool handlerDone = false;
  bool closed = false;
  bool started = false;  // its handler has begun
  bool refused = false;  // its header list was refused (the stream is reset)
  // Its body is received before its handler runs; since when none of it came.
  bool readingAhead = false;
  Clock::time_point lastData;
  size_t charged = 0;      // what it adds to the session's held bytes
  size_t bodyCharged = 0;  // of that, body bytes not yet read by the handler
  bool dropped = false;    // reset for a body beyond the memory share: its reads fail
  std::function<void()> atEnd;  // the handler's task only
  // What the handler holds until its answer is out (AfterAnswer): run on a pool task once the stream
  // has closed.
  std::vector<std::function<void()>> afterAnswer;
  poll::FlowPtr flow;           // set when dispatched

  void Signal() { signal.TrySend(1); }
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(ziv::server::conn::Transport& t, Handler h, const Settings& s, std::shared_ptr<poll::Pollable> host)
      : t_(t), handler_(std::move(h)), set_(s), tls_(t.IsTLS()), host_(std::move(host)),
        client_(set_.client ? set_.client : poll::Budget::Get().ClientOf("")) {
    peer_ = set_.connection ? set_.connection->PeerName() : t.PeerName();
    held_.SetClient(client_.get());
  }
  ~SessionImpl() {
    if (s_) nghttp2_session_del(s_);
  }
  // Before the first Drive; false when the protocol library could not start.
  bool Init();
  poll::Next Drive(uint32_t notes);
  std::optional<Clock::time_point> Deadline() const {
    int64_t d = deadline_.load(std::memory_order_relaxed);
    if (d == 0) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(d));
  }
  Error Result() const {
    std::lock_guard<std::mutex> lk(mu_);
    return result_;
  }
  void Abort();
  void SetPeer(std::string p) { peer_ = std::move(p); }

  // Called by stream tasks.
  long ReadBody(Stream& st, char* buf, size_t n, std::string& err);
  size_t WriteBody(Stream& st, std::string_view data);
  // -1: the stream may take no descriptor (the caller writes the file through WriteBody).
  int64_t WriteFile(Stream& st, int fd, int64_t offset, int64_t length);
  void AfterAnswer(Stream& st, std::function<void()> done);
  void WriteHeader(Stream& st, int status);
  void ResetStream(Stream& st, uint32_t code);
  // The stream's file f is asked back: the stream is reset (CANCEL) and lets go of it at once.
  void DropFile(Stream& st, const OpenFile* f);
  void RunStream(const std::shared_ptr<Stream>& st);
  // The holder is asked to write what the streams have queued (on this thread when nobody holds it).
  void Kick() { host_->Kick(poll::kNoteKick); }

 private:
  friend class StreamTask;
  // nghttp2 callbacks (run by the holder with mu_ held).
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u);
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
  // Waits a while for the peer to take what the stream has queued, asking the holder to write it;
  // false once the stream's write deadline has passed. lk is held on return.
  bool AwaitPeerLocked(Stream& st, std::unique_lock<std::mutex>& lk);
  void ConsumeLocked(Stream& st, size_t n);
  void RequestComplete(Stream& st, bool endStream);
  // The request is complete (or its body is left to the handler): its handler runs in turn.
  void ReadyLocked(Stream& st);
  // Counts n more bytes held for the stream's request; false beyond the client's share or the total.
  bool ChargeLocked(Stream& st, size_t n);
  void UnchargeLocked(Stream& st);
  // The handler has read n body bytes: they are no longer held.
  void RefundBodyLocked(Stream& st, size_t n);
  // Resets the stream with the code and lets go of its unread body.
  void DropBodyLocked(Stream& st, uint32_t code);
  // A stream refused for its header list: reset, and a connection that keeps sending such is sent away.
  int RefuseHeadLocked(Stream& st, const char* why);
  // The deadline of streams whose bodies are read ahead; expired ones are reset (with now given).
  std::optional<Clock::time_point> ReadAheadDeadlineLocked(std::optional<Clock::time_point> expireAt);
  // Streams with something to send whose window stays shut, or whose answer is not out by their write
  // deadline; with expireAt, those shut for the idle time-out by then, and those held back past their
  // deadline, are reset. Returns when the first of the others is due.
  std::optional<Clock::time_point> StallsLocked(std::optional<Clock::time_point> expireAt);
  // A stream reset here lately (its peer may still send a frame or two of it).
  bool ResetLately(int32_t id) const { return std::find(resets_.begin(), resets_.end(), id) != resets_.end(); }
  std::chrono::nanoseconds BodyWait() const {
    return set_.idleTimeout.count() > 0 ? set_.idleTimeout : set_.readTimeout;
  }
  void Dispatch(std::vector<std::shared_ptr<Stream>>& ready);
  // Ends the session: every stream ends, waiting readers and writers return, late writes are refused;
  // every stream is told, and the table lets go of them (a stream keeps its
  // session alive, so a table that kept its streams would keep both for ever). The caller drops the
  // returned streams once it has let go of the lock.
  [[nodiscard]] std::map<int32_t, std::shared_ptr<Stream>> EndLocked();
  // Moves what the library has to send into out_; false on a library error. With a file part to read,
  // in a handler scope (reading) from then on.
  bool CollectLocked(std::optional<poll::HandlerScope>& reading);

  ziv::server::conn::Transport& t_;
  const Handler handler_;
  const Settings set_;
  std::string peer_;
  const bool tls_;
  const std::shared_ptr<poll::Pollable> host_;
  const poll::ClientPtr client_;
  std::atomic<int64_t> deadline_{0};

  // The holder's own (never touched by stream tasks).
  // Since when the socket has taken nothing of what waits to be written.
  std::optional<Clock::time_point> writeStalled_;
  std::string out_;  // bytes for the transport, from outPos_
  size_t outPos_ = 0;
  std::vector<std::shared_ptr<Stream>> dispatch_;
  bool shutDown_ = false;
  // It returned kAgain: its next turn is queued on its loop. Until then it writes nothing (a kick
  // meanwhile would otherwise take a second turn).
  bool yielded_ = false;
  poll::FlowPtr flow_;  // the flow of the latest session seen
  uint64_t flowKey_ = 0;

  mutable std::mutex mu_;  // guards s_, streams_, every Stream's guarded fields and the fields below
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;  // complete requests waiting for their task
  uint32_t running_ = 0;                         // handlers dispatched and not yet returned
  uint64_t refused_ = 0;
  uint32_t refusedHeads_ = 0;
  // Streams reset for a window shut for the idle time-out, or for an answer not out by its deadline.
  uint32_t stalledResets_ = 0;
  bool calmed_ = false;         // sent away for them
  int32_t lastOpened_ = 0;      // the highest stream id the peer has used
  // The ids of the last streams reset here (RST_STREAM sent), in turn.
  std::vector<int32_t> resets_;
  size_t resetAt_ = 0;
  // What the streams' requests hold (header lists, bodies read ahead) and its count against the
  // client's share; streams whose bodies are read ahead.
  size_t heldBytes_ = 0;
  poll::Held held_;
  uint32_t readingAhead_ = 0;
  uint32_t fileParts_ = 0;  // streams with a file part open
  bool dead_ = false;
  // The last read stopped for room to write (TLS): input is read again once the room is there.
  bool readWantsRoom_ = false;
  Error result_;
  Clock::time_point lastActive_ = Clock::now();
};

// A stream's handler as a pool task.
class StreamTask final : public poll::Task {
 public:
  explicit StreamTask(std::shared_ptr<Stream> st) : st_(std::move(st)) {}
  void Run() override;

 private:
  std::shared_ptr<Stream> st_;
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
void StreamConn::Close() {
  if (!st_->exchange.Finished()) st_->sess->ResetStream(*st_, NGHTTP2_CANCEL);
}
bool StreamConn::IsTLS() const { return st_->tls; }
http::Conn* StreamConn::Shared() const { return st_->shared; }
int32_t StreamConn::StreamId() const { return st_->id; }
void StreamConn::AtEnd(std::function<void()> fn) { st_->atEnd = std::move(fn); }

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
    auto slice = common::rt::Seconds(1);
    if (limited) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        err = "i/o timeout";
        if (!st.closed && !dead_) {
          nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
          st.ended = true;
          lk.unlock();
          Kick();
        }
        return -1;
      }
      slice = std::min<std::chrono::nanoseconds>(slice, left);
    }
    lk.unlock();
    (void)st.signal.RecvFor(slice);
    lk.lock();
  }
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
  nv.reserve(fields.size() + 1);
  static const char kStatus[] = ":status";
  nv.push_back({(uint8_t*)kStatus, (uint8_t*)code.data(), sizeof kStatus - 1, code.size(), NGHTTP2_NV_FLAG_NONE});
  for (const auto& [k, v] : fields) {
    std::string name = common::rt::ToLower(k);
    // Connection-specific fields do not exist in HTTP/2; a value with a line break is not sendable.
    if (name.empty() || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade" ||
        common::rt::HasLineBreak(v) || name.find_first_of(": \r\n") != std::string::npos)
      continue;
    names.push_back(std::move(name));
    nv.push_back({(uint8_t*)names.back().data(), (uint8_t*)v.data(), names.back().size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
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
    if (st.closed || dead_ || st.handlerDone) break;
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
    if (st.closed || dead_ || st.handlerDone) return 0;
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

void SessionImpl::DropFile(Stream& st, const OpenFile* f) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (st.closed || dead_ || st.file.file.get() != f) return;
    ziv::core::logs::Debug("[http2] stream %d to %s reset: its file's descriptor was asked back", st.id, peer_);
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    // Nothing more of it is read (ReadData finds no file); later writes are refused.
    st.ended = true;
    st.file.Drop();
    st.Signal();
  }
  // The reset goes out from the connection's own holder.
  poll::Pool::Get().Post(poll::FuncTask([host = host_] { host->Kick(poll::kNoteKick); }));
}

void OpenFile::GiveBack() {
  std::vector<std::weak_ptr<Stream>> readers;
  {
    std::lock_guard<std::mutex> lk(readersMu_);
    askedBack_ = true;
    readers.swap(readers_);
  }
  for (auto& w : readers)
    if (auto st = w.lock()) st->sess->DropFile(*st, this);
}

void SessionImpl::AfterAnswer(Stream& st, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!st.closed) {
      st.afterAnswer.push_back(std::move(done));
      return;
    }
  }
  done();
}

// A closed stream's AfterAnswer functions run on a task of their own, outside the session's lock. The
// stream closes as its last frame is put out, before that frame goes to the socket: the answer is
// marked as ending from then until they have run.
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
    if (st.closed || dead_) return;
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
    // Refuse every later write at once; the close callback follows when the frame is sent.
    st.ended = true;
  }
  Kick();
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
  {
    std::lock_guard<std::mutex> lk(mu_);
    st->handlerDone = true;
    --running_;
    // The handler is gone: what it left unread goes back to the peer's windows.
    st->in.clear();
    st->inPos = 0;
    ConsumeLocked(*st, st->unconsumed);
    if (!st->closed && !dead_) {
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
    UnchargeLocked(*st);
    lastActive_ = Clock::now();
  }
  poll::Budget::Get().Release(*st->flow);
  // Written once this thread is done with its current work: answers of other streams that end
  // meanwhile go out with it.
  poll::Pool::KickSoon(host_);
}

void StreamTask::Run() {
  std::unique_ptr<StreamTask> self(this);
  std::shared_ptr<Stream> st = std::move(st_);
  st->sess->RunStream(st);
}

// ---- callbacks ----

// A new stream's id is above every id its peer has used (RFC 9113 section 5.1.1). The protocol library
// ignores a HEADERS frame below them that names no stream it knows, since it cannot tell a new stream
// from a late frame of one it has forgotten; late frames come only on streams reset here (a reset that
// crossed the peer's trailers), which the session remembers for a while. Any other is a connection
// error.
int SessionImpl::OnBeginFrame(nghttp2_session* s, const nghttp2_frame_hd* hd, void* u) {
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;  // the library checks the rest
  auto* self = static_cast<SessionImpl*>(u);
  if (hd->stream_id > self->lastOpened_) {
    self->lastOpened_ = hd->stream_id;
    return 0;
  }
  if (nghttp2_session_find_stream(s, hd->stream_id) || self->ResetLately(hd->stream_id)) return 0;
  if (self->result_) return 0;  // already said
  std::string why = common::rt::Format("stream %d opened below stream %d", hd->stream_id, self->lastOpened_);
  ziv::core::logs::Debug("[http2] connection from %s: %s", self->peer_, why);
  self->result_ = Error("http2: " + why);
  // The frame itself is ignored; the connection ends once the GOAWAY is out.
  nghttp2_session_terminate_session(s, NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

int SessionImpl::OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(self->shared_from_this(), f->hd.stream_id, self->peer_, self->tls_, self->set_.connection);
  st->req.Proto = "HTTP/2.0";
  st->req.ProtoMajor = 2;
  st->req.ProtoMinor = 0;
  st->req.RemoteAddr = self->peer_;
  st->req.Body = &st->body;
  st->req.Conn = &st->conn;
  nghttp2_session_set_stream_user_data(s, f->hd.stream_id, st.get());
  self->streams_[f->hd.stream_id] = std::move(st);
  return 0;
}

int SessionImpl::OnHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers ignored
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  auto* self = static_cast<SessionImpl*>(u);
  const size_t cost = namelen + valuelen + 32;
  st->headerBytes += cost;
  if (st->headerBytes > kMaxHeaderList) return self->RefuseHeadLocked(*st, "header list too large");
  if (!self->ChargeLocked(*st, cost)) return self->RefuseHeadLocked(*st, "header list beyond the memory share");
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

void SessionImpl::RequestComplete(Stream& st, bool endStream) {
  if (st.refused) return;
  http::Request& r = st.req;
  if (st.hasCookie) r.Header.Add("Cookie", st.cookie);
  if (endStream) {
    st.inEof = true;
    r.ContentLength = 0;
  } else {
    r.ContentLength = -1;
    // The session has checked the value's form (digits only).
    if (int64_t n = 0; common::rt::ParseInt(r.Header.Value("Content-Length"), n) && n >= 0) r.ContentLength = n;
  }
  std::string_view target = r.RequestURI;
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() < target.size()) r.RawQuery = target.substr(path.size() + 1);
  bool ok = r.Method != "CONNECT" && !path.empty() && path[0] == '/' && http::PathUnescape(path, r.Path);
  if (!ok) {
    StartResponseLocked(st, r.Method == "CONNECT" ? 405 : 400, true);
    return;
  }
  // A small body (or one of unknown length, up to the same size) comes in before the handler runs.
  if (!endStream && r.ContentLength <= static_cast<int64_t>(kReadAheadMax)) {
    st.readingAhead = true;
    st.lastData = Clock::now();
    ++readingAhead_;
    return;
  }
  ReadyLocked(st);
}

void SessionImpl::ReadyLocked(Stream& st) {
  if (st.readingAhead) {
    st.readingAhead = false;
    --readingAhead_;
  }
  if (running_ >= set_.maxConcurrentStreams) {
    // More handlers still run than the peer may open streams: refuse (a peer that keeps opening and
    // resetting streams cannot pile up tasks), and give up on a peer that ignores the refusals.
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    if (++refused_ > 4ull * set_.maxConcurrentStreams) nghttp2_session_terminate_session(s_, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  ++running_;
  ready_.push_back(streams_[st.id]);
}

int SessionImpl::OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  bool endStream = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->RequestComplete(*st, endStream);
  } else if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && endStream) {
    st->inEof = true;
    st->Signal();
    if (st->readingAhead) self->ReadyLocked(*st);
  }
  return 0;
}

bool SessionImpl::ChargeLocked(Stream& st, size_t n) {
  if (!held_.Set(heldBytes_ + n)) return false;
  heldBytes_ += n;
  st.charged += n;
  return true;
}

void SessionImpl::UnchargeLocked(Stream& st) {
  st.bodyCharged = 0;
  if (st.charged == 0) return;
  heldBytes_ -= st.charged;
  st.charged = 0;
  (void)held_.Set(heldBytes_);
}

void SessionImpl::RefundBodyLocked(Stream& st, size_t n) {
  n = std::min(n, st.bodyCharged);
  if (n == 0) return;
  st.bodyCharged -= n;
  st.charged -= n;
  heldBytes_ -= n;
  (void)held_.Set(heldBytes_);
}

void SessionImpl::DropBodyLocked(Stream& st, uint32_t code) {
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
  st.ended = true;
  st.dropped = true;
  if (st.readingAhead) {
    st.readingAhead = false;
    --readingAhead_;
  }
  RefundBodyLocked(st, st.bodyCharged);
  ConsumeLocked(st, st.unconsumed);
  std::string().swap(st.in);
  st.inPos = 0;
  st.Signal();
}

int SessionImpl::RefuseHeadLocked(Stream& st, const char* why) {
  ziv::core::logs::Debug("[http2] stream %d from %s refused: %s", st.id, peer_, why);
  st.refused = true;
  UnchargeLocked(st);
  if (++refusedHeads_ >= kRefusedHeadsBeforeGoaway) nghttp2_session_terminate_session(s_, NGHTTP2_ENHANCE_YOUR_CALM);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
}

std::optional<Clock::time_point> SessionImpl::ReadAheadDeadlineLocked(std::optional<Clock::time_point> now) {
  const auto wait = BodyWait();
  if (readingAhead_ == 0 || wait.count() <= 0) return std::nullopt;
  std::optional<Clock::time_point> first;
  for (auto& [id, st] : streams_) {
    if (!st->readingAhead) continue;
    auto end = st->lastData + wait;
    if (now && end <= *now) {
      // Nothing of its body came for that long: the stream ends, having held no handler.
      st->readingAhead = false;
      --readingAhead_;
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      continue;
    }
    if (!first || end < *first) first = end;
  }
  return first;
}

// A window that lets anything through starts the wait again (ReadData). The stream is reset with CANCEL,
// as a body that stops coming: the peer broke no rule (a window may stay shut), the server gives the
// answer up. RST_STREAM frees what the stream holds, its hold on the file's descriptor too, and what its
// handler holds until its answer is out (AfterAnswer).
// The write time-out bounds the whole answer, as it does an HTTP/1.1 answer's: one still held back past
// its deadline (by a window, however little it opens, by the socket or by its turn) is reset the same
// way. Only bytes already held back when the holder last let go count: what a handler has just queued
// has not yet been offered to the peer.
std::optional<Clock::time_point> SessionImpl::StallsLocked(std::optional<Clock::time_point> expireAt) {
  const auto wait = set_.idleTimeout;
  const bool timed = set_.writeTimeout.count() > 0;
  if ((wait.count() <= 0 && !timed) || streams_.empty()) return std::nullopt;
  const bool connectionShut = nghttp2_session_get_remote_window_size(s_) <= 0;
  std::optional<Clock::time_point> now = expireAt, first;
  auto reset = [&](int32_t id, Stream& st, const char* why) {
    ziv::core::logs::Debug("[http2] stream %d to %s reset: %s", id, peer_, why);
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    st.ended = true;
    st.stalled = false;
    ++stalledResets_;
  };
  for (auto& [id, st] : streams_) {
    const bool pending = !st->ended && (st->outPos < st->out.size() || st->file.left > 0);
    if (!expireAt) st->heldBack = pending;
    if (pending && st->writeBy) {
      if (expireAt && st->heldBack && *st->writeBy <= *expireAt) {
        reset(id, *st, "its answer was not out within the write time-out");
        continue;
      }
      first = Earliest(first, *st->writeBy);
    }
    if (wait.count() <= 0) continue;
    if (!pending || (!connectionShut && nghttp2_session_get_stream_remote_window_size(s_, id) > 0)) {
      st->stalled = false;
      continue;
    }
    if (!st->stalled) {
      if (!now) now = Clock::now();
      st->stalled = true;
      st->stalledSince = *now;
    }
    const auto end = st->stalledSince + wait;
    if (expireAt && end <= *expireAt) {
      reset(id, *st, "its window stayed shut");
      continue;
    }
    first = Earliest(first, end);
  }
  return first;
}

int SessionImpl::OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  if (!st || st->handlerDone || st->closed || st->ended) {
    nghttp2_session_consume(s, id, len);  // nobody reads it
    return 0;
  }
  auto* self = static_cast<SessionImpl*>(u);
  // Body bytes wait here until the handler reads them: they count against the client's share, and a
  // stream whose body would pass it is reset.
  if (!self->ChargeLocked(*st, len)) {
    ziv::core::logs::Debug("[http2] stream %d from %s reset: its body is beyond the memory share", st->id, self->peer_);
    nghttp2_session_consume(s, id, len);
    self->DropBodyLocked(*st, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  st->bodyCharged += len;
  if (st->inPos > 0 && st->inPos >= st->in.size() / 2) {
    st->in.erase(0, st->inPos);
    st->inPos = 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->unconsumed += len;
  st->Signal();
  if (st->readingAhead) {
    st->lastData = Clock::now();
    // A body beyond the size read ahead is the handler's to read.
    if (st->in.size() - st->inPos >= kReadAheadMax) self->ReadyLocked(*st);
  }
  return 0;
}

int SessionImpl::OnStreamClose(nghttp2_session* s, int32_t id, uint32_t, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> st = std::move(it->second);
  self->streams_.erase(it);
  if (st->readingAhead) {
    st->readingAhead = false;
    --self->readingAhead_;
  }
  self->UnchargeLocked(*st);
  st->closed = true;
  st->ended = true;
  st->in.clear();
  st->inPos = 0;
  st->file.Close();
  RunAfterAnswer(*st);
  std::string().swap(st->out);
  st->outPos = 0;
  self->ConsumeLocked(*st, st->unconsumed);
  st->Signal();
  self->lastActive_ = Clock::now();
  return 0;
}

// The answer is complete while the client is still sending its body: ask it to stop (RST_STREAM
// NO_ERROR after the last frame of the answer), as a client would otherwise upload all of it.
int SessionImpl::OnFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  if (f->hd.type == NGHTTP2_RST_STREAM) {
    auto* self = static_cast<SessionImpl*>(u);
    self->resets_[self->resetAt_++ % self->resets_.size()] = f->hd.stream_id;
    return 0;
  }
  if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM) || (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS)) return 0;
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (st && !st->inEof && !st->closed) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t SessionImpl::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  auto* st = static_cast<Stream*>(src->ptr);
  st->stalled = false;  // the window has let this call through
  size_t k = 0;
  if (size_t avail = st->out.size() - st->outPos; avail > 0) {
    k = std::min(length, avail);
    std::memcpy(buf, st->out.data() + st->outPos, k);
    st->outPos += k;
    if (st->outPos == st->out.size()) {
      st->out.clear();
      st->outPos = 0;
    }
    if (avail >= self->set_.maxQueuedPerStream && avail - k < self->set_.maxQueuedPerStream) st->Signal();
  } else if (st->file.left > 0) {
    // Straight from the file into the frame, as much as the window and the frame take.
    FilePart& f = st->file;
    if (!f.file) {  // asked back: the stream is being reset
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (auto seam = seams::fileRead.load(std::memory_order_relaxed)) seam();
    f.file->Read();
    ssize_t n;
    do {
      n = ::pread(f.file->Fd(), buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), f.left)), f.at);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ziv::core::logs::Debug("[http2] stream %d to %s reset: its file ended %d bytes early (%s)", st->id, self->peer_,
                             f.left, n < 0 ? std::strerror(errno) : "shrank");
      f.Close();
      st->Signal();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM INTERNAL_ERROR
    }
    k = static_cast<size_t>(n);
    f.at += n;
    f.left -= n;
    if (f.left == 0) {
      f.Close();
      st->Signal();  // a write waiting for the part's end
    }
  } else if (!st->outEof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (st->outEof && st->outPos == st->out.size() && st->file.left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(k);
}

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

bool SessionImpl::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &SessionImpl::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &SessionImpl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &SessionImpl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &SessionImpl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &SessionImpl::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &SessionImpl::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &SessionImpl::OnFrameSend);
  // Late frames of reset streams come within a round trip: the resets of two windows of streams.
  resets_.assign(std::max<size_t>(8, 2 * size_t{set_.maxConcurrentStreams}), 0);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Rapid reset: a client that resets streams faster than this is told to go away.
  nghttp2_option_set_stream_reset_rate_limit(opt, 4 * set_.maxConcurrentStreams, 32);
  int rv = nghttp2_session_server_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    result_ = Error(std::string("http2: ") + nghttp2_strerror(rv));
    dead_ = true;
    return false;
  }
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, set_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(set_.streamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, set_.connectionWindow);
  return true;
}

std::map<int32_t, std::shared_ptr<Stream>> SessionImpl::EndLocked() {
  dead_ = true;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->ended = true;
    st->file.Close();
    RunAfterAnswer(*st);
    st->Signal();
  }
  // Requests not yet handed to a task are dropped; their tasks, already queued, find the session dead.
  running_ -= static_cast<uint32_t>(ready_.size());
  ready_.clear();
  for (auto& [id, st] : streams_) st->charged = 0;
  heldBytes_ = 0;
  readingAhead_ = 0;
  held_.Clear();
  // Nothing reads the table once the session is dead (the protocol library is no longer driven).
  return std::exchange(streams_, {});
}

void SessionImpl::Abort() {
  std::map<int32_t, std::shared_ptr<Stream>> ended;
  std::lock_guard<std::mutex> lk(mu_);
  ended = EndLocked();
}

bool SessionImpl::CollectLocked(std::optional<poll::HandlerScope>& reading) {
  if (fileParts_ > 0 && !reading) reading.emplace();
  if (outPos_ > 0 && outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  while (out_.size() - outPos_ < kSendBatch) {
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
      }
      dispatch_.swap(ready_);
      if (!yielded_) {
        if (!CollectLocked(reading)) peerGone = true;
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

void SetOpenFileLimit(size_t n) { g_openFileLimit.store(n, std::memory_order_relaxed); }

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
