#pragma once
// The parts of one connection's HTTP/2 session, shared by the files that make it up: the frames
// (frames.cpp: the protocol library's callbacks and the connection's input and output), the streams
// (streams.cpp: what a stream's handler reads and writes), the files that answers are read from
// (shared_files.cpp) and the deadlines (deadlines.cpp). Internal to the package.
#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/error.h"
#include "ziv/core/http/http.h"
#include "ziv/server/http2/http2.h"
#include "ziv/server/poll/budget.h"
#include "ziv/server/poll/descriptors.h"
#include "ziv/server/poll/pool.h"

namespace ziv::server::http2 {

namespace http = ziv::core::http;
namespace poll = ziv::server::poll;
using common::rt::Error;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kSendBatch = 256 * 1024;
// Answer bytes a stream queues before the connection is written without waiting for the answer's end.
constexpr size_t kFlushAt = 32 * 1024;
// Input taken in one turn before the holder lets others have theirs.
constexpr size_t kReadPerTurn = 256 * 1024;
// Output written in one turn before the holder lets others have theirs (as much as an HTTP/1.1 answer's
// turn): a client whose windows and socket take everything at once still shares its loop.
constexpr size_t kWritePerTurn = 1 << 20;

inline std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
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

// The file part of a stream's answer: the file and the range still to send. While open it counts in its
// session's parts (*parts), under the session's lock; `open` says the same without it.
struct FilePart {
  std::shared_ptr<OpenFile> file;
  int64_t at = 0, left = 0;
  uint32_t* parts = nullptr;
  std::atomic<bool> open{false};
  bool Pending() const { return file != nullptr; }
  void Open(std::shared_ptr<OpenFile> f, int64_t offset, int64_t length, uint32_t* count) {
    file = std::move(f);
    at = offset;
    left = length;
    parts = count;
    ++*parts;
    open.store(true, std::memory_order_relaxed);
  }
  // Lets go of the file, the range kept: what is left of it is never read (the stream is being reset).
  void Drop() {
    if (file) {
      file.reset();
      --*parts;
      open.store(false, std::memory_order_relaxed);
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
  bool SendsFile() const override;
  void WhenOver(std::function<void()> fn) override;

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
  // It asked for leave to send its body (Expect: 100-continue), none of which has come, and has not
  // been given it: InviteBodyLocked gives it once.
  bool expectContinue = false;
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
  // Its request is handed to its handler (a task that runs, or finds the stream closed, in turn); and
  // whether it counts among the streams the peer has open whose handlers run (active_).
  bool ready = false, counted = false;
  std::function<void()> atEnd;  // the handler's task only
  // Run once the stream is over: its handler has returned and the stream has ended (Http2StreamConn::
  // WhenOver), outside the session's lock.
  std::function<void()> whenOver;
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
  void SetWhenOver(Stream& st, std::function<void()> fn);
  void RunStream(const std::shared_ptr<Stream>& st);
  // The holder is asked to write what the streams have queued (on this thread when nobody holds it).
  void Kick() { host_->Kick(poll::kNoteKick); }
  // The same from a task of its own: for a caller that may hold locks the holder's turn takes (the
  // connection records' lock, which a session's end holds as it resets its streams, and which the
  // WhenOver functions run at the end of a turn take).
  void KickLater();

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
  // The stream is reset from this side (RST_STREAM with the code): what its answer holds is let go at
  // once (its file, what its handler holds until its answer is out), later writes are refused and a
  // waiting reader or writer returns. The stream closes once the frame is out, which a full socket may
  // hold back.
  void GiveUpLocked(Stream& st, uint32_t code);
  // The stream will carry nothing more (reset, closed, or its connection gone). Once its handler has
  // returned too, its WhenOver function is due: it runs when the caller's turn lets go of the lock.
  void StreamEndedLocked(Stream& st);
  // The stream no longer counts among those the peer has open whose handlers run.
  void UncountLocked(Stream& st);
  // Gives a stream that asked for it leave to send its body (an interim 100), unless its final answer
  // has begun; at most once, and never once some of the body has come.
  void InviteBodyLocked(Stream& st);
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
  // Moves what the library has to send into out_, while less than `room` waits there; false on a library
  // error. With a file part to read, in a handler scope (reading) from then on.
  bool CollectLocked(std::optional<poll::HandlerScope>& reading, size_t room = kSendBatch);
  // Runs the WhenOver functions of the streams that are over (taken from over_ under the lock).
  static void RunOver(std::vector<std::shared_ptr<Stream>>& over);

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
  // An answer was still held back by the socket (its windows open) at its write deadline: the
  // connection ends once the socket has taken what it will.
  bool heldBySocket_ = false;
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
  // Of them, those whose streams the peer still has open: what the peer counts against
  // SETTINGS_MAX_CONCURRENT_STREAMS. A stream it has reset no longer counts, while its handler runs on
  // (holding its unit of the handler budget, and its request's memory, until it returns).
  uint32_t active_ = 0;
  uint64_t refused_ = 0;  // streams refused for opening beyond that
  // Streams over whose WhenOver functions wait for the lock to be let go.
  std::vector<std::shared_ptr<Stream>> over_;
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

// Hands a closed stream's AfterAnswer functions to a task of their own (called under the session's lock).
void RunAfterAnswer(Stream& st);

}  // namespace ziv::server::http2
