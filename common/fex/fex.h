#pragma once
// Management-object channels: sessions of the device's NETCONF, command-line and console services,
// opened through the messaging library on behalf of a logged-in administrator (the identity comes from
// the request's session) and pooled per channel type.
//
// A service creates the pool of its type while it starts, then each request either sends once on a
// pooled channel (reused by later requests of the same session) or keeps a channel of its own:
//
//   InitByDefault(WebCLI);                                   // ErrPoolInitialized() when it exists
//   ConnOption o{&t, vpnId};
//   Value answer;
//   if (auto err = Send({WebCLI, "display version\n", {}, &o}, answer)) ...   // answer.Cli().Display
//
//   ConnPtr c;
//   if (!GetConnManual(WebConsole, o, c)) { c->SendAsync("display version\r"); c->Receiver->RecvFor(...); c->CloseConnManual(); }
//
// Errors are common::rt::Error values carrying an Errno (errno.h), compared by identity.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fex/errno.h"
#include "common/fex/tlv.h"
#include "common/fex/value.h"
#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/timer.h"

namespace ziv::core::context {
class Transaction;
}
namespace ziv::core::sessions {
class Session;
}

namespace common::fex {

using common::rt::Duration;
using ziv::core::context::Transaction;
using SessionPtr = std::shared_ptr<ziv::core::sessions::Session>;

enum ConnType : int32_t { NetConf = 0, WebCLI = 1, WebConsole = 2 };
enum ConnMaintainMode : int32_t { ConnAuto = 0, ConnManual = 1 };
enum ConnState : int32_t { WaitConnected = 1, Connected = 2, Used = 3, RecvFinish = 4, Idle = 5, Closed = 6 };

// Display texts: "NetConf", "WebCLI", "WebConsole"; "WaitConnected" ... "Closed"; "" for others.
std::string_view ConnTypeText(int32_t t);
std::string_view ConnStateText(int32_t s);

// The parameters of a pool; values that are not positive are filled in when the pool is created.
struct ConnPoolModel {
  fex::ConnType ConnType = NetConf;
  int64_t MaxConnSize = 0;
  Duration LifeTime{};         // age after which an idle channel is closed (whole seconds count)
  int64_t MaxWaitSize = 0;
  Duration WaitTimeout{};      // kept when not zero
  Duration RecvConnTimeout{};
  Duration ReadTimeOut{};
};

// What a request asks of a channel. The channel speaks for Ctx's session; work that outlives its request
// (a background task) gives the session itself in Session instead and leaves Ctx empty. One of the two
// is required.
struct ConnOption {
  Transaction* Ctx = nullptr;
  SessionPtr Session;  // used when Ctx is empty
  uint32_t VpnId = 0;
  bool AutoClose = false;
  bool Chunked = false;       // stream the answer into Ctx's response
  int64_t ChunkedLimit = 0;   // bytes; 0 or less: 30 MiB
};

struct SendParam {
  fex::ConnType ConnType = NetConf;
  std::string Content;
  Duration Timeout{};  // 0 or less: the pool's read time-out
  const ConnOption* Option = nullptr;
};

struct ChunkedOption {
  Transaction* Ctx = nullptr;
  int64_t ChunkedLimit = 0;  // 0 or less: 30 MiB
};

inline constexpr int64_t kDefaultChunkedLimit = 31457280;
// The largest answer a channel combines in memory (the same as a streamed one's): a longer one is
// refused with ErrOverChunkedSize() as soon as it passes the limit.
inline constexpr size_t kMaxCombined = kDefaultChunkedLimit;

// Appends a piece to an answer being combined (whose size the caller keeps within kMaxCombined). An
// answer that passes 1 MiB takes room for kMaxCombined at once: only the pages written are ever resident,
// and the answer is not copied again as it grows, so no earlier, smaller copies stay behind in the
// allocator (a doubling buffer's would add up to one more copy of the answer).
void AppendToAnswer(std::string& answer, std::string_view piece);

using ReceiverQueue = common::rt::Chan<Value>;
class ConnPool;
class Conn;
using ConnPtr = std::shared_ptr<Conn>;
struct ProtocolInfo;
class chunkedReceiver;

// A waiting request: it holds one wake-up token.
struct waiter {
  common::rt::Chan<int> notify{1};
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Answers, time-out notices and the close notice arrive here; a console channel's caller reads it
  // directly (it holds 512 values; the others hand over). Closed when the channel closes, after the
  // close notice: a read then gets what is buffered, then nothing.
  std::shared_ptr<ReceiverQueue> Receiver;
  ConnPool* pool = nullptr;
  SessionPtr session;
  void* channel = nullptr;  // the library's handle: key of the channel table
  uint32_t channelId = 0;   // index 1..1023
  std::atomic<int64_t> lastUpdate{0};
  ConnMaintainMode maintainMode = ConnAuto;
  std::atomic<int32_t> state{WaitConnected};
  std::atomic<bool> autoClose{false};
  std::atomic<bool> chunked{false};
  std::atomic<int64_t> chunkedLimit{0};

  // ---- exported ----
  Error Send(std::string_view text, Duration timeout, Value& answer);
  Error SendAsync(std::string_view text);
  Error SendChunked(std::string_view text, Duration timeout, const ChunkedOption& opt, Value& answer);
  void CloseConnManual() { closeWithLock(); }
  bool IsClosed() const { return state.load() == Closed; }
  bool IsConnected() const;
  bool IsFinish() const;

  // ---- package ----
  void closeWithLock();
  void releaseWithLock();
  void setState(int32_t s);
  Error send(std::string_view text, Duration timeout, bool async, Value& answer);
  // Empties the combine buffer, stops a streaming receiver and sends the text raw.
  int fexSend(std::string_view text);
  void touch();
  std::string lastUpdateDisplay() const;
  void releaseIndexId();

  // The combine buffer (pieces of one channel come one at a time; the lock is for the sender's clearing);
  // combineRefused: the answer under way passed kMaxCombined and was refused; what comes of it is
  // dropped until the channel's next request.
  std::mutex combineMu;
  std::string combineBuffer;
  bool combineRefused = false;

  // Streaming. rcvMu guards the receiver pointer and is never held while writing; streamMu guards the
  // transaction and is held by every write into its response.
  std::mutex rcvMu;
  std::shared_ptr<chunkedReceiver> chunkedRcv;
  std::mutex streamMu;
  Transaction* trans = nullptr;
  std::atomic<bool> streaming{false};  // the exchange in progress streams
  void setTrans(Transaction* t);
  // After a streamed exchange returned: stops the receiver, waits for a write in progress and detaches
  // the transaction, so nothing reaches that response any more.
  void finishStream();

 private:
  mutable std::mutex displayMu_;
  std::string lastUpdateDisplay_;
};

class ConnPool {
 public:
  std::mutex lock;
  fex::ConnType connType = NetConf;
  int64_t maxConnSize = 0;
  int64_t lifeTime = 0;  // seconds
  std::list<ConnPtr> idles;  // oldest release first
  std::atomic<int64_t> openCount{0};
  std::deque<std::shared_ptr<waiter>> waitReqs;  // newest first
  int64_t maxWaitSize = 0;
  Duration waitTimeout{}, recvConnTimeout{}, readTimeout{};
  const ProtocolInfo* protocol = nullptr;

  int64_t OpenCount() const { return openCount.load(); }
  // Snapshot sizes of the lists (tests and the harness).
  size_t IdleCount();
  size_t WaitingCount();

  // ---- package ----
  Error get(const ConnOption& o, ConnMaintainMode mode, common::rt::Clock::time_point deadline, ConnPtr& out);
  void cleanTimeoutIdles();
  ConnPtr getIdleBySessionId(const ConnOption& o);
  Error newFex(const ConnOption& o, ConnMaintainMode mode, ConnPtr& out);  // pool lock held
  Error waitRecvConnected(const ConnPtr& c);
  // Waits for a channel as w, which get put on the wait list (pool lock held then), then gets again.
  Error waitGetConn(const std::shared_ptr<waiter>& w, const ConnOption& o, ConnMaintainMode mode,
                    common::rt::Clock::time_point deadline, ConnPtr& out);
  void notifyWait();                                    // pool lock held
  // A waiter leaves the list; a wake-up it got meanwhile goes to the next waiter.
  void giveUp(const std::shared_ptr<waiter>& w);
  void release(const ConnPtr& c);                       // pool lock held
  void removeWithIdle(const ConnPtr& c, std::list<ConnPtr>::iterator* elem);  // pool lock held
  Error getSocketPath(std::string& out);
};

// ---- package operations ----
Error InitByDefault(ConnType t);
Error CreateFexConnPool(const ConnPoolModel& m);
// The pool of the type; nullptr until it was created. Pools live as long as the process.
ConnPool* GetPool(int32_t t);
Error Send(const SendParam& p, Value& answer);
Error GetConnManual(ConnType t, const ConnOption& o, ConnPtr& out);

// ---- registry ----

// One row of the channel monitor (the master's display "2510").
struct ConnMonitor {
  std::string ChannelType;
  uint32_t ChannelId = 0;  // the channel id the device sees
  std::string ChannelState;
  std::string LastUpdateTime;
  std::string UserName;
  std::string UserSessionId;  // masked
};
// Every open channel, latest update first.
std::vector<ConnMonitor> GetAllConnInfos();
// Closes every channel of the session (the logout callback registered at start); a channel of that
// session opened or released afterwards is closed too.
void CleanByUserLogout(const SessionPtr& s);

}  // namespace common::fex
