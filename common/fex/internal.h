#pragma once
// Inside the package: the protocol table, the registry (channel table, indices, socket paths,
// callback handlers), the streaming receiver, and the hooks the package tests use.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fex/fex.h"

namespace common::fex {

// ---- protocols ----

struct connectedHandler {
  bool needWaiting = false;
  int connectedTag = 0;  // 0: the library's connected event completes the handshake
  Error (*recvConnected)(const ConnPtr&) = nullptr;
};
struct combineHandler {
  bool needCombine = false;
  // Given the channel, the piece kind and the piece: the answer and whether it is complete.
  bool (*combine)(Conn&, int kind, const Value& piece, Value& answer) = nullptr;
};
struct chunkedHandler {
  bool (*isLastChunked)(const Value& piece) = nullptr;
  std::string (*getLastContent)(const Value& piece) = nullptr;
};
struct ProtocolInfo {
  ConnPoolModel (*newDefaultPoolModel)() = nullptr;
  connectedHandler connected;
  const combineHandler* combine = nullptr;  // absent: pass-through
  const chunkedHandler* chunked = nullptr;  // absent: no streaming
  size_t receiverCapacity = 0;
  std::shared_ptr<ReceiverQueue> newReceiver() const { return std::make_shared<ReceiverQueue>(receiverCapacity); }
};
const ProtocolInfo* GetProtocol(int32_t t);

inline constexpr std::string_view kNetConfEndMarker = "]]>]]>";
extern const std::string_view kNetConfClientHello;  // 193 bytes
// The pause after the client hello (200 ms; tests may shorten it).
extern std::atomic<int64_t> g_helloPauseMs;

// Runs the protocol's combining on a piece and hands a complete answer to the receiver.
void doCombine(Conn& c, int kind, const Value& piece);
bool combineProcess(Conn& c, int kind, const Value& piece, Value& answer);
// The prompt "<...>" within one line of the text.
bool HasPrompt(std::string_view text);

// ---- streaming ----

struct chunkedMsg {
  std::string msg;
  bool isLastData = false;
};

class chunkedReceiver : public std::enable_shared_from_this<chunkedReceiver> {
 public:
  explicit chunkedReceiver(ConnPtr c, int64_t limit) : conn(std::move(c)), limit(limit), recvChan(4096) {}
  ConnPtr conn;
  const int64_t limit;
  common::rt::Chan<chunkedMsg> recvChan;
  std::atomic<int64_t> queued{0};  // bytes of text queued (the limit counts them)
  std::atomic<bool> stopped{false};
  std::mutex lock;
  bool running = false;
  // Written by the receiver task only.
  bool opened = false;  // the JSON string of a streamed NETCONF reply was opened
  std::string carry;    // an incomplete UTF-8 sequence held back for the next piece

  bool isRunning() {
    std::lock_guard<std::mutex> lk(lock);
    return running;
  }
  // Text buffers written and given back by the task, reused for later pieces: the pieces' memory
  // stays with the thread that fills it instead of being freed by another one.
  std::string takeSpare();
  void giveSpares(std::vector<chunkedMsg>& written);
  std::mutex spareMu;
  std::vector<std::string> spares;
  void run();
  void stop();
};

void doChunked(Conn& c, int kind, Value piece);
Error chunkedTrans(Conn& c, int kind, Value piece);
void closeChunkedReceiver(Conn& c);
// The length of the incomplete UTF-8 sequence at the end of s (0 when it ends on a whole character or
// on bytes that can never complete).
size_t IncompleteUtf8Tail(std::string_view s);
// The cut of a streamed NETCONF piece's JSON encoding (writeNetConf).
std::string NetConfCut(const std::string& encoded, bool last, bool opened);
// writeNetConf: what one piece of a streamed NETCONF reply writes, so that all its pieces make one JSON
// string. carry (an incomplete UTF-8 sequence held back) and opened are the stream's state, kept by the
// receiver between pieces.
Error NetConfPiece(std::string& carry, bool& opened, std::string_view msg, bool last, std::string& out);

const Error& ErrNoChunkedHandler();       // "failure to get chunked handler"
const Error& ErrChunkedReceiverClosed();  // "chunked receiver was closed"
const Error& ErrChunkedChanFull();        // "chunked chan is full or not open"
const Error& ErrChunkedChanClosed();      // "chunked chan was closed"

// ---- registry ----

// The package lock: pool-table writes, the library flag, the index pool, the socket scan.
std::mutex& packageLock();

// Channel indices 1..1023 in a circle (package lock taken inside).
Error generateIndexId(uint32_t& out);
void releaseIndex(uint32_t idx);
void cleanIndexIdPool();  // package lock held
const Error& ErrNoIndexId();  // "failure to get indexId"

// The socket directory ("/mnt/tmpfs/fex/") and the remembered service sockets.
Error updateSocketPath();
Error getNetConfSocketPath(std::string& out);
Error getCliSocketPath(std::string& out);

// The channel table: native handle -> channel.
void storeConn(const ConnPtr& c);  // pool lock held
ConnPtr tableGet(void* handle);
bool tableErase(void* handle, const Conn* c);
std::vector<ConnPtr> tableSnapshot();
// An opening in progress: callbacks for a handle not yet in the table wait for it (at most 600 ms).
class openingGate {
 public:
  openingGate();
  ~openingGate();
  openingGate(const openingGate&) = delete;
  openingGate& operator=(const openingGate&) = delete;

 private:
  std::shared_ptr<common::rt::Chan<int>> done_;
};
// Looks a channel up for a callback: waits for openings in progress, then retries `allowed` times.
ConnPtr getConnRetry(void* handle, int made, int allowed);
// Hands a value to the channel's receiver, waiting at most 1 s for a taker.
void sendToReceiver(Conn& c, Value v);

// Sessions whose channels were cleaned at logout (by identifier): openings and releases of their
// channels close them.
bool sessionLoggedOut(const SessionPtr& s);
// The session a channel of the option speaks for: the request's, or the option's own.
SessionPtr OptionSession(const ConnOption& o);

// The text of a callback's kind-0 data: up to its first NUL, at most len bytes.
std::string TextOf(const void* data, int len);
// The callbacks of the library (through the native glue) and its log lines.
void RecvConnected(void* handle, int kind, const void* data, int len);
void RecvMsg(void* handle, int kind, const void* data, int len);
void RecvQuit(void* handle, int kind, const void* data, int len);
void PrukLogInfo(const char* text);
void PrukLogErr(const char* text);

// ---- pool internals ----

// The library initialisation under the package lock.
Error fexInit();
// The uptime clock of the package (whole seconds).
int64_t now();

// ---- hooks for the package tests ----
namespace testing {
// Replaces the uptime clock (nullptr: the process's).
void SetClock(int64_t (*clock)());
// Uses another socket directory (ending with "/") and forgets the remembered paths.
void SetSocketDir(const std::string& dir);
// Forgets every pool and resets the index pool (no channel may be open).
void Reset();
// Runs hook (nullptr: nothing) in a request that found its pool full, right before it waits.
void SetBeforeWait(void (*hook)());
}  // namespace testing

}  // namespace common::fex
