#pragma once
// One accepted connection of the HTTP/1.1 engine (internal to the package).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/rt/chan.h"
#include "ziv/core/http/answer_end.h"
#include "ziv/server/http1/head.h"
#include "ziv/server/http1/http1.h"
#include "ziv/server/http2/http2.h"
#include "ziv/server/poll/budget.h"
#include "ziv/server/poll/descriptors.h"
#include "ziv/server/poll/pool.h"
#include "ziv/server/tls/tls.h"

namespace ziv::server::http1 {

using Clock = std::chrono::steady_clock;
namespace http = ziv::core::http;
namespace poll = ziv::server::poll;

class Connection;

struct HttpServer::State final : public poll::Sweeper {
  Options opt;
  mutable std::mutex mu;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  bool closed = false;
  int wakeFd = -1;
  common::rt::Chan<int> acceptDone{1};
  bool serving = false;
  int closeErrno = 0;  // closing the listening socket failed (not yet reported by Close)
  // Kicks (through the pool) every connection whose deadline passed.
  void Sweep(int64_t nowNs) override;
};

// A request body of at most this many bytes (SetBodyGathering: more) is gathered before the handler
// runs (without a thread or a unit of the handler budget), so a client that never sends it holds neither.
inline constexpr size_t kReadAheadMax = 64 * 1024;
// What one header line of a parsed head costs beyond its bytes (its record among the request's fields).
inline constexpr size_t kFieldCost = 96;

// The rest of an answer, sent by its connection after the handler has returned, as the client takes it
// (while the client takes nothing the connection waits for room holding no thread): the wire text in
// the request state's out from outPos on, then a part of a file, read through a descriptor of the
// rest's own (one of the descriptor budget's), then tail (the end of the file's chunk, what the handler
// wrote after the file, the last chunk) from tailPos on.
struct AnswerRest {
  bool active = false;
  size_t outPos = 0;
  int fd = -1;
  int64_t off = 0, left = 0;
  bool copy = false;  // the file cannot go to the socket directly (sendfile refused it): read and written
  bool waited = false;  // the connection has waited for the client to take some of it
  std::string tail;
  size_t tailPos = 0;
  AnswerRest() = default;
  AnswerRest(const AnswerRest&) = delete;
  AnswerRest& operator=(const AnswerRest&) = delete;
  ~AnswerRest() { Clear(); }
  // Forgets it (closes the file).
  void Clear();
  // Closes the file (its descriptor goes back to the budget).
  void CloseFile();
};

// What a connection needs while it has a request in hand. An idle connection holds none: the
// state goes back to its thread's spare slot, so that its buffers serve the next request.
struct ReqState {
  std::string in;  // received bytes, from inPos on not yet used
  size_t inPos = 0;
  std::optional<Parser> parser;
  bool headDone = false;
  // The head's bytes and lines so far, and the body gathered ahead of the handler (from prePos on not yet
  // handed to it); readAhead: 0 not decided, 1 gathering, 2 done (or not wanted).
  size_t headBytes = 0, headLines = 0;
  std::string pre;
  size_t prePos = 0;
  int readAhead = 0;
  // Leave to send the body (100 Continue) was given before the gathering: continuePos of it is out.
  bool continueSent = false;
  size_t continuePos = 0;
  // The gathering: how far it may go (most: of what is gathered; room: of the buffer, never beyond the
  // length announced), the pace the body is judged by (large: announced longer than its largeAbove),
  // when its last bytes came, and whether it ended before the body did (cut: the handler reads the rest).
  // The bytes that come within kBodyArrival of the first of them are one arrival, as one read of a reader
  // that waited for them would have had them: the one under way began at arrivalStart, at arrivalAt in
  // the body, and has brought arrivalBytes. The body's last `run` arrivals were small: from runStart on,
  // they go to the handler in as many reads as they came in.
  size_t gatherMost = 0, gatherRoom = 0;
  BodyPace pace;
  bool large = false, cut = false;
  Clock::time_point lastArrival, arrivalStart;
  size_t arrivalAt = 0, arrivalBytes = 0;
  size_t runStart = 0;
  int64_t run = 0;
  http::Request req;
  // The answer's header, the header as sent, the body not yet sent and the wire text.
  http::Header header, sent;
  std::string body, out;
  // What the connection sends of the answer after its handler has returned, when the client last took
  // some of it, and what the handler left for the end of its answer (ResponseWriter::AfterAnswer).
  AnswerRest rest;
  Clock::time_point restMoved;
  std::vector<std::function<void()>> afterAnswer;
  bool Empty() const { return inPos >= in.size() && !parser; }
  // What the request holds of the client's memory: its head as parsed and buffered, the room of the body
  // gathered, and a trailer section as far as it has come (counted as a head is).
  size_t HeldBytes() const {
    const size_t trailers = parser ? parser->PendingTrailerBytes() + parser->PendingTrailerLines() * kFieldCost : 0;
    return headBytes + (headDone ? 0 : in.size() - inPos) + headLines * kFieldCost + (pre.empty() ? 0 : pre.capacity()) +
           trailers;
  }
  // How much of the gathered body from prePos on one read may take: the rest, or what is left of the
  // arrival prePos lies in among the small last ones.
  size_t GatheredPiece() const;
  // Forgets the request once it is answered (buffers of a usual size are kept).
  void EndRequest();
};
std::unique_ptr<ReqState> TakeReqState();
void GiveReqState(std::unique_ptr<ReqState> rs);

// While the rest of its answer waits for room, a connection is a quiet holder of the descriptor budget: a
// newcomer that finds the budget spent may have it shut down (the client that has taken nothing for the
// longest goes first).
class Connection final : public ServerConn, public poll::Pollable, public poll::Holder {
 public:
  Connection(std::shared_ptr<HttpServer::State> st, int fd, std::string peer, std::string identity);
  ~Connection() override;

  // ---- http::Conn / ServerConn ----
  std::string PeerName() const override { return peer_; }
  std::string IdentityName() const override { return identity_; }
  bool IsTLS() const override { return tls_ != nullptr; }
  bool IsClosed() override { return IsClosedWithin(std::chrono::milliseconds(100)); }
  void NoKeepAlive() override { keepAlive_ = false; }
  void Close() override {
    hijacked_ = true;
    Shutdown();
  }
  bool Shutdown() override;
  bool IsClosedWithin(std::chrono::nanoseconds wait) override;

  void Report(ConnState s) {
    if (st_->opt.connState) st_->opt.connState(this, s);
  }
  // The first wait for a request (before the connection is registered).
  void ArmFirstDeadline();
  // For the listener at its connection ceiling: when this connection waits for the rest of a request
  // (its TLS handshake, its head, or a body read ahead), the time it began waiting (steady clock ns),
  // else 0.
  int64_t WaitingSince() const { return waitingSince_.load(std::memory_order_relaxed); }
  // Shuts the connection down when it still waits for the rest of the request that began at `since`;
  // false when that request is complete meanwhile, or the connection is closing.
  bool Shed(int64_t since);

 protected:
  poll::Next Serve(uint32_t notes) override;
  void Teardown() override;
  // The descriptor budget asks the connection's back: it is shut down and closed at once by the caller
  // (or by its holder, when another thread holds it now), its descriptors given back.
  void GiveBack() override {
    Shutdown();
    Kick(poll::kNoteKick);
  }
  std::shared_ptr<void> Keep() override { return poll::Pollable::weak_from_this().lock(); }

 private:
  friend class ConnBody;
  friend class ConnWriter;
  // While its request's body is gathered and waits for the client, the connection is a holder of the
  // memory budget's list: a newcomer that finds the memory spent may have the body given up (what it
  // holds is given back at once; the connection answers 408 and closes).
  class Gathering final : public poll::Holder {
   public:
    explicit Gathering(Connection& c);
    // The connection takes it out of the list before it goes (~Connection): this touches nothing of its
    // own (a process out of descriptors cannot even check such an access under the undefined-behaviour
    // sanitizer).
    ~Gathering() override = default;

    // The room of the body's buffer, which it gives back (the larger go first).
    int64_t Size() const override { return static_cast<int64_t>(c_.held_.Charged()); }

   protected:
    void GiveBack() override;
    std::shared_ptr<void> Keep() override { return c_.Keep(); }

   private:
    Connection& c_;
  };
  class Resume final : public poll::Task {
   public:
    explicit Resume(Connection& c) : c_(c) {}
    void Run() override;

   private:
    Connection& c_;
  };

  poll::Next ServeHttp1(uint32_t notes);
  // Runs one request whose head is parsed; false when the connection must close afterwards.
  bool ServeOne();
  // The server's own answer before closing: the status with its reason phrase as the body. In a handler,
  // written at once, waiting for room a short while at most; Refuse (the connection's own turn) sends it
  // as the rest of an answer, as the client takes it (holding no thread), and closes after it.
  void SendSimple(int status);
  poll::Next Refuse(int status);
  // After a handler: sends the rest of its answer as the client takes it, then ends the request. What
  // the connection waits for (or kClose), or nullopt when it goes on with a request already buffered.
  std::optional<poll::Next> AnswerOut();
  // Sends what the socket takes now of the answer's rest (of a file at most a turn's worth): of its
  // text from pos on, of its file; moved counts the bytes sent. kDone once all of it is out.
  enum class RestIo { kDone, kWaitWrite, kWaitRead, kTurn, kFail };
  RestIo PushRest();
  RestIo PushText(std::string_view s, size_t& pos, int64_t& moved);
  RestIo PushFile(int64_t& moved);
  // What a write that did not go through waits for (kFail: the client has gone).
  static RestIo WriteWait(ziv::server::conn::Io io);
  // In a handler: sends the whole rest, waiting for room until the write deadline; false when the
  // client is gone, the file could not be read whole or the deadline passed.
  bool SendRestBlocking();
  // Once the rest is out or cut short: forgets it.
  void EndRest();
  // Runs what the handler left for the end of its answer (ResponseWriter::AfterAnswer).
  void RunAfterAnswer();
  // Sends what the socket takes now of the answer (push) and, once all of it is out, runs what the
  // handler left for its end. When something was left and this push may end the answer (last), the
  // answer is marked as ending from before its last bytes go out until that has run: a client that has
  // read them may already ask for what it gives back.
  template <class Push>
  RestIo EndAnswer(bool last, Push push) {
    if (!last || rs_->afterAnswer.empty()) return push();
    ziv::core::http::AnswerEnding ending;
    const RestIo r = push();
    if (r == RestIo::kDone) RunAfterAnswer();
    return r;
  }
  // Whether the next PushRest may send the rest whole (a file beyond a turn's worth takes more turns).
  bool RestEndsThisTurn() const;
  // Reads what the socket has now into the request state, after dropping what is used.
  ziv::server::conn::IoResult ReadMore();
  // Reads more bytes into the request state (in a handler: waits until the deadline).
  bool Fill(std::optional<Clock::time_point> deadline, std::string& err);
  // Whether the request's body is gathered before its handler runs (of a size and form that allow it).
  bool WantsReadAhead();
  // Gathers what has come of that body; nullopt once it is in, or once the rest is left to the handler
  // (the body trickles or stalled, or it is chunked beyond what is gathered), else what the connection
  // waits for.
  std::optional<poll::Next> ReadAhead();
  // n bytes of the body came at once (in one turn of reading).
  void Arrived(size_t n, Clock::time_point now);
  // The arrival under way is over: it counts as small or not.
  void EndArrival();
  // The body gathered no longer waits: out of the memory budget's list, if it was in it.
  void LeaveGathered();
  // A trailer section that has come in part counts against the client's memory share as a head does:
  // false (logged) when it cannot be held.
  bool HoldTrailers();
  // The deadline of the wait for more of a body gathered: from its last bytes on, the idle time-out and
  // its pace's stall, and the request's read deadline.
  std::optional<Clock::time_point> GatherDeadline() const;
  // The handler has taken the whole body gathered: a large buffer goes, and what it held with it.
  void GatheredTaken();
  // The deadline of what the server writes itself before it closes the connection: a short while, and
  // no later than the answer's write deadline.
  Clock::time_point CloseWriteDeadline() const;
  // The connection begins waiting for the rest of a request (or of its TLS handshake); the request
  // is complete: false when the listener shed the connection meanwhile.
  void MarkWaiting();
  bool StopWaiting();
  // The flow of the request's session in the handler budget.
  const poll::FlowPtr& FlowFor(const http::Header& h);
  std::optional<Clock::time_point> After(std::chrono::nanoseconds d) const {
    if (d.count() <= 0) return std::nullopt;
    return Clock::now() + d;
  }

  std::shared_ptr<HttpServer::State> st_;
  std::mutex fdMu_;
  bool fdOpen_ = true;
  const std::string peer_, identity_;
  ziv::server::conn::PlainTransport plain_;
  std::unique_ptr<ziv::server::tls::TlsTransport> tls_;
  ziv::server::conn::Transport* t_;
  enum class Phase { kHandshake, kHttp1, kHttp2 } phase_;
  std::unique_ptr<ziv::server::http2::Session> h2_;
  std::unique_ptr<ReqState> rs_;
  Resume resume_{*this};
  // The client address's record, the flow of the latest session seen and the one that holds a unit,
  // and what the current request holds of the client's memory.
  poll::ClientPtr client_;
  poll::FlowPtr flow_, unitFlow_;
  uint64_t flowKey_ = 0;
  poll::Held held_;
  // gatherListed_ (the holder's own note): the body may be in the memory budget's list. The holder is
  // touched only then: a connection that never gathered a body that waited calls nothing of it (a
  // process out of descriptors cannot even check such a call under the undefined-behaviour sanitizer).
  bool gatherListed_ = false;
  Gathering gathering_{*this};
  // 0: no request waits for its rest; > 0: since when one does; kEnding: shed by the listener, or
  // closing (never shed then).
  static constexpr int64_t kEnding = -1;
  std::atomic<int64_t> waitingSince_{0};
  bool keepAlive_ = true, first_ = true, active_ = false, haveBudget_ = false;
  std::atomic<bool> hijacked_{false};
  std::optional<Clock::time_point> headDeadline_, reqDeadline_, writeDeadline_;
  // Whether the connection stays open once the answer is out.
  bool restKeep_ = true;
};

}  // namespace ziv::server::http1
