// Stand-in of the device's messaging library libfex_client: fex_client.h fixes the calls and the wire.
#include "fex_client.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fex_client/frames.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- memory: from the configured functions (item 0), else malloc ----

struct Memory {
  std::atomic<void* (*)(size_t)> alloc{nullptr};
  std::atomic<void (*)(void*)> release{nullptr};
};
Memory& mem() {
  // Never deleted, because detached reader threads may still allocate while the process is ending.
  static auto* m = new Memory;
  return *m;
}

// Every block remembers the release function of the allocator that made it.
struct alignas(std::max_align_t) BlockHead {
  // The alignment of the struct also rounds up its size, so the memory right after the head is
  // aligned for ordinary types.
  void (*release)(void*);
};

void* LibAlloc(size_t n) {
  void* (*a)(size_t) = mem().alloc.load();
  void (*r)(void*) = mem().release.load();
  // The functions are used only as a pair; with either one unset, malloc and free serve together.
  if (!a || !r) {
    a = &std::malloc;
    r = &std::free;
  }
  void* p = a(sizeof(BlockHead) + n);
  if (!p) throw std::bad_alloc();
  static_cast<BlockHead*>(p)->release = r;
  return static_cast<BlockHead*>(p) + 1;
}

void LibFree(void* p) {
  if (!p) return;
  // Steps back to the head in front of the block. A block made before FexSetConfig changed the
  // functions still goes to the release it was made with.
  BlockHead* h = static_cast<BlockHead*>(p) - 1;
  h->release(h);
}

template <class T>
struct LibAllocator {
  using value_type = T;
  // The allocator has no state and all instances compare equal: any of them can free any block,
  // since the head names the release function.
  LibAllocator() = default;
  template <class U>
  LibAllocator(const LibAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(LibAlloc(n * sizeof(T))); }
  void deallocate(T* p, size_t) { LibFree(p); }
  template <class U>
  bool operator==(const LibAllocator<U>&) const { return true; }
};
using Bytes = std::vector<char, LibAllocator<char>>;

// ---- logging ----

struct LogCfg {
  std::mutex mu;
  FEX_LOG_PF fn = nullptr;
  uint32_t level = 0;
};
LogCfg& logCfg() {
  static auto* l = new LogCfg;
  return *l;
}

void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Log(int level, const char* fmt, ...) {
  FEX_LOG_PF fn;
  uint32_t least;
  {
    // Function and level are copied under the lock and the call is made outside it, so a log
    // function may itself call FexSetConfig without a deadlock.
    std::lock_guard<std::mutex> lk(logCfg().mu);
    fn = logCfg().fn;
    least = logCfg().level;
  }
  // With a configured level of 3, a message of level 2 is dropped and one of level 4 is passed on.
  if (!fn || level < static_cast<int>(least)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 1023 characters and a terminator.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fn(nullptr, level, buf);
}

// ---- channels ----

std::atomic<int> g_live{0};

struct Channel {
  Channel() { g_live.fetch_add(1); }
  // Runs when the last ChannelPtr goes, be it the registry's, a running call's or the reader
  // thread's.
  ~Channel() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    g_live.fetch_sub(1);
  }
  uintptr_t id = 0;
  std::string clientName;
  std::vector<std::pair<uint16_t, Bytes>, LibAllocator<std::pair<uint16_t, Bytes>>> options;  // in the order set, callbacks excluded
  std::string path;
  uint32_t timeoutMs = 0;  // 0: no time-outs
  FEX_CHANNEL_CB_PF onConnected = nullptr, onMessage = nullptr, onQuit = nullptr;
  int fd = -1;    // closed by the destructor: no descriptor is reused while a call may use it
  int wake = -1;  // eventfd: a send armed the answer time-out
  // Held over a whole frame, so frames sent by different threads do not mix on the socket.
  std::mutex sendMu;
  // connecting is set by the first connect attempt and never cleared; connected follows once OPEN
  // is sent; ended stops further sends; closed silences callbacks.
  std::atomic<bool> connecting{false}, connected{false}, ended{false}, closed{false};
  std::atomic<int64_t> answerDeadlineMs{0};  // steady milliseconds; 0 none
};
using ChannelPtr = std::shared_ptr<Channel>;

struct Registry {
  std::mutex mu;
  std::unordered_map<uintptr_t, ChannelPtr> channels;
  std::unordered_map<uintptr_t, std::string> clients;  // library handle -> client name
  // One counter numbers both clients and channels, so a channel handle never equals a client
  // handle.
  uintptr_t next = 0;
  FEX_OPEN_HOOK_PF hook = nullptr;
};
Registry& reg() {
  static auto* r = new Registry;  // reader threads use it until the process ends
  return *r;
}

void* AsHandle(uintptr_t id) { return reinterpret_cast<void*>(id); }

// Handles are numbers to look up, not pointers to follow, so a stale one gives null. The returned
// pointer keeps the channel alive for the call even if another thread closes it meanwhile.
ChannelPtr Find(void* chan) {
  std::lock_guard<std::mutex> lk(reg().mu);
  auto it = reg().channels.find(reinterpret_cast<uintptr_t>(chan));
  return it == reg().channels.end() ? nullptr : it->second;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a broken
    // connection into an error instead of a SIGPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The length goes out most significant byte first: 258 becomes 00 00 01 02 after the type byte.
void PutHeader(char* h, uint8_t type, uint32_t len) {
  h[0] = static_cast<char>(type);
  h[1] = static_cast<char>(len >> 24);
  h[2] = static_cast<char>(len >> 16);
  h[3] = static_cast<char>(len >> 8);
  h[4] = static_cast<char>(len);
}

// Calls a callback of the channel unless it was closed: the check comes last before the call, so no
// callback starts after FexClientCloseChannel returned.
void Deliver(Channel& c, FEX_CHANNEL_CB_PF cb, int kind, const char* data, uint32_t len) {
  if (!cb || c.closed.load()) return;
  cb(AsHandle(c.id), kind, data, static_cast<int>(len));
}

// A NUL-terminated copy of a payload.
Bytes Terminated(const char* p, uint32_t len) {
  Bytes b(len + 1);
  if (len) std::memcpy(b.data(), p, len);
  b[len] = '\0';
  return b;
}

void Quit(Channel& c, const char* text, uint32_t len) {
  // Set before the closed check, so sends are refused from here on even when no callback follows.
  c.ended.store(true);
  if (c.closed.load()) return;
  Bytes t = Terminated(text, len);
  Log(2, "[fex-client]channel %p quit: %s", AsHandle(c.id), t.data());
  Deliver(c, c.onQuit, 0, t.data(), len);
}

// The channel's reader thread: frames from the service become callbacks, in arrival order.
void ReadLoop(ChannelPtr c) {
  pthread_setname_np(pthread_self(), "fex-reader");
  const int64_t started = NowMs();
  // A time-out of 0 means waiting for ACCEPT without limit; otherwise the limit counts from the
  // start of this thread.
  bool awaitingAccept = c->timeoutMs > 0;
  Bytes in;
  in.reserve(65536);
  size_t off = 0;  // parsed up to here
  char buf[65536];
  for (;;) {
    // Parse every whole frame in the buffer.
    for (;;) {
      fex_client::Frame f;
      const fex_client::Next next = fex_client::NextFrame(in.data(), in.size(), off, f);
      if (next == fex_client::Next::kMore) break;
      if (next != fex_client::Next::kFrame) {
        if (next == fex_client::Next::kUnknownType) {
          Log(4, "[fex-client]channel %p protocol error: frame type 0x%02x", AsHandle(c->id), f.type);
        } else {
          Log(4, "[fex-client]channel %p protocol error: frame length %u", AsHandle(c->id), f.len);
        }
        Quit(*c, "protocol error", 14);
        return;
      }
      const char* payload = f.payload;
      const uint32_t len = f.len;
      // Any whole frame counts as the awaited answer, whatever its type.
      c->answerDeadlineMs.store(0);
      switch (f.type) {
        case FEX_FRAME_ACCEPT: {
          awaitingAccept = false;
          Bytes t = Terminated(payload, len);
          Deliver(*c, c->onConnected, 0, t.data(), len);
          break;
        }
        case FEX_FRAME_TEXT: {
          Bytes t = Terminated(payload, len);
          Deliver(*c, c->onMessage, 0, t.data(), len);
          break;
        }
        case FEX_FRAME_CONTROL:
          // Control payloads go out with kind 1 and without an added terminator, so the receiver
          // must rely on the length.
          Deliver(*c, c->onMessage, 1, payload, len);
          break;
        case FEX_FRAME_QUIT:
          Quit(*c, payload, len);
          return;
      }
      // The callback may have closed the channel; frames still in the buffer are then dropped.
      if (c->closed.load()) return;
    }
    if (off > 0) {
      // Parsed bytes are removed once for the whole batch, which moves an unfinished frame to the
      // front for the next input to complete.
      in.erase(in.begin(), in.begin() + static_cast<long>(off));
      off = 0;
    }
    // Wait for input, a close or the next time-out.
    int64_t deadline = 0;
    // Until ACCEPT arrives or its limit passes, an answer deadline armed by a send is not looked
    // at.
    if (awaitingAccept) deadline = started + c->timeoutMs;
    else if (int64_t d = c->answerDeadlineMs.load()) deadline = d;
    int timeout = -1;
    // A deadline already passed gives 0, so poll returns at once; without a deadline it waits with
    // -1 until something happens.
    if (deadline) timeout = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {c->wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    // After EINTR both revents are still 0, so the loop falls through to a continue and computes
    // the wait afresh.
    if (n < 0 && errno != EINTR) {
      Quit(*c, "peer closed", 11);
      return;
    }
    if (c->closed.load()) return;
    if (fds[1].revents) {
      // Reading resets the eventfd's counter; otherwise poll would report it ready again and again
      // and the loop would spin.
      uint64_t v;
      (void)!::read(c->wake, &v, sizeof v);
    }
    // A time-out is reported once and leaves the channel open: a late ACCEPT or answer is still
    // delivered.
    if (n == 0 && deadline && NowMs() >= deadline) {
      if (awaitingAccept) {
        awaitingAccept = false;
        Deliver(*c, c->onConnected, 0, "timeout", 7);
      } else {
        c->answerDeadlineMs.store(0);
        Deliver(*c, c->onMessage, 0, "timeout", 7);
      }
      continue;
    }
    // Hang-up and error also lead to recv, which hands over data still queued before it reports
    // the end.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      if (!c->closed.load()) Quit(*c, "peer closed", 11);
      // Quit sets this too, but it is skipped after a close, and sends must be refused in that
      // case as well.
      c->ended.store(true);
      return;
    }
    in.insert(in.end(), buf, buf + r);
  }
}

void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}

}  // namespace

extern "C" {

int FexSetConfig(int item, const void* value, uint32_t len) {
  if (!value) return EINVAL;
  switch (item) {
    case FEX_CFG_MEMORY: {
      if (len != sizeof(FEX_MEMORY_FUNCS_S)) return EINVAL;
      FEX_MEMORY_FUNCS_S m;
      // Copied because value comes as an untyped pointer with no promise of alignment.
      std::memcpy(&m, value, sizeof m);
      if (!m.alloc || !m.release) return EINVAL;
      // LibAlloc loads alloc first, so on the first configuration storing release before it means
      // that a thread seeing the new alloc also sees its release.
      mem().release.store(m.release);
      mem().alloc.store(m.alloc);
      return 0;
    }
    case FEX_CFG_LOG: {
      if (len != sizeof(FEX_LOG_CFG_S)) return EINVAL;
      FEX_LOG_CFG_S l;
      std::memcpy(&l, value, sizeof l);
      std::lock_guard<std::mutex> lk(logCfg().mu);
      // A null function is accepted and turns logging off.
      logCfg().fn = l.log;
      logCfg().level = l.level;
      return 0;
    }
    case FEX_CFG_OPEN_HOOK: {
      if (len != sizeof(FEX_OPEN_HOOK_PF)) return EINVAL;
      FEX_OPEN_HOOK_PF h;
      std::memcpy(&h, value, sizeof h);
      std::lock_guard<std::mutex> lk(reg().mu);
      reg().hook = h;
      return 0;
    }
    default:
      return EINVAL;
  }
}

int FexClientInitialize(const FEX_CLIENT_INFO_S* info, void** handle) {
  if (!info || !handle) return EINVAL;
  std::lock_guard<std::mutex> lk(reg().mu);
  // The first handle is 0x1040, the next 0x1080; a handle is thus never null at the start and
  // never reused.
  uintptr_t id = 0x1000 + (++reg().next) * 0x40;
  // strnlen copes with a name that fills its array without a terminator.
  reg().clients[id] = std::string(info->name, strnlen(info->name, sizeof info->name));
  *handle = AsHandle(id);
  return 0;
}

int FexClientFinalize(void* handle) {
  std::lock_guard<std::mutex> lk(reg().mu);
  // Only the client entry goes; channels opened through it hold their own copy of the name and
  // stay open.
  return reg().clients.erase(reinterpret_cast<uintptr_t>(handle)) ? 0 : EBADF;
}

int FexClientOpenChannel(void* handle, void** chan) {
  if (!chan) return EINVAL;
  auto c = std::allocate_shared<Channel>(LibAllocator<Channel>());
  FEX_OPEN_HOOK_PF hook;
  {
    std::lock_guard<std::mutex> lk(reg().mu);
    auto it = reg().clients.find(reinterpret_cast<uintptr_t>(handle));
    // The new channel is destroyed on this return, which takes it out of the live count again.
    if (it == reg().clients.end()) return EBADF;
    c->clientName = it->second;
    c->id = 0x1000 + (++reg().next) * 0x40;
    reg().channels[c->id] = c;
    hook = reg().hook;
  }
  *chan = AsHandle(c->id);
  // Called after the lock is released and with the channel registered, so the hook can set options
  // on it; under the lock, Find would deadlock.
  if (hook) hook(*chan);
  return 0;
}

int FexClientChannelSetoption(void* chan, uint32_t option, uint32_t len, const void* value) {
  ChannelPtr c = Find(chan);
  if (!c) return EBADF;
  // Numbers and lengths travel as 16 bits in OPEN. Once connecting has begun, the connect call and
  // the reader use the options without a lock, so changes are refused.
  if (option > 0xFFFF || len > 0xFFFF || c->connecting.load()) return EINVAL;
  if (option == FEX_OPT_CONNECTED_CB || option == FEX_OPT_MESSAGE_CB || option == FEX_OPT_QUIT_CB) {
    // For callbacks, value is the function pointer itself and not the address of one, hence the
    // length of 0.
    if (len != 0 || !value) return EINVAL;
    auto fn = reinterpret_cast<FEX_CHANNEL_CB_PF>(const_cast<void*>(value));
    (option == FEX_OPT_CONNECTED_CB ? c->onConnected : option == FEX_OPT_MESSAGE_CB ? c->onMessage : c->onQuit) = fn;
    return 0;
  }
  if (len && !value) return EINVAL;
  const char* v = static_cast<const char*>(value);
  if (option == FEX_OPT_SOCKET_PATH) {
    // The path must leave room for its terminator in sun_path, so a path that fills the array
    // exactly is refused.
    if (len == 0 || len >= sizeof(sockaddr_un{}.sun_path)) return EINVAL;
    c->path.assign(v, len);
  } else if (option == FEX_OPT_TIMEOUT_MS) {
    if (len != 4) return EINVAL;
    std::memcpy(&c->timeoutMs, v, 4);
  }
  // Path and time-out are also recorded here and so reach the service. Setting an option twice
  // sends both entries, while the channel itself uses the later value.
  c->options.emplace_back(static_cast<uint16_t>(option), Bytes(v, v + len));
  return 0;
}

int FexClientChannelConnect(void* chan) {
  ChannelPtr c = Find(chan);
  if (!c) return EBADF;
  // Only one caller gets past this, and a failed attempt does not reset it: trying again takes a
  // new channel.
  if (c->connecting.exchange(true)) return EINVAL;
  if (c->path.empty()) return EINVAL;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, c->path.data(), c->path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    Log(4, "[fex-client]channel %p connect %s failed, errno=%d", chan, c->path.c_str(), e);
    return e;
  }
  // From here on the destructor closes the descriptor, so the later error returns do not.
  c->fd = fd;
  c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake < 0) return errno;
  // OPEN: the client name as option 0, then the options in the order set.
  Bytes open(5);
  PutU16(open, 0);
  PutU16(open, static_cast<uint16_t>(c->clientName.size()));
  open.insert(open.end(), c->clientName.begin(), c->clientName.end());
  for (auto& [opt, val] : c->options) {
    PutU16(open, opt);
    PutU16(open, static_cast<uint16_t>(val.size()));
    open.insert(open.end(), val.begin(), val.end());
  }
  PutHeader(open.data(), FEX_FRAME_OPEN, static_cast<uint32_t>(open.size() - 5));
  {
    std::lock_guard<std::mutex> lk(c->sendMu);
    if (!SendAll(fd, open.data(), open.size())) {
      int e = errno ? errno : EPIPE;
      Log(4, "[fex-client]channel %p open failed, errno=%d", chan, e);
      return e;
    }
  }
  // Set before the thread starts, so a callback running there can already send.
  c->connected.store(true);
  Log(2, "[fex-client]channel %p open %s", chan, c->path.c_str());
  try {
    // The thread holds its own ChannelPtr, which keeps the descriptors open until ReadLoop
    // returns, even after a close.
    std::thread(ReadLoop, c).detach();
  } catch (const std::system_error& e) {
    Log(4, "[fex-client]channel %p reader thread failed", chan);
    return EAGAIN;
  }
  return 0;
}

int FexClientChannelRawSend(void* chan, const char* text) {
  if (!text) return EINVAL;
  ChannelPtr c = Find(chan);
  if (!c) return EBADF;
  if (!c->connected.load() || c->ended.load()) return ENOTCONN;
  size_t n = std::strlen(text);
  if (n > FEX_MAX_PAYLOAD) return EINVAL;
  char h[5];
  PutHeader(h, FEX_FRAME_DATA, static_cast<uint32_t>(n));
  if (c->timeoutMs) {
    // Armed before the data goes out: an answer to it can then only clear the deadline, not arrive
    // ahead of it.
    c->answerDeadlineMs.store(NowMs() + c->timeoutMs);
    // Wakes the reader, whose current poll was started without this deadline.
    uint64_t one = 1;
    (void)!::write(c->wake, &one, sizeof one);
  }
  std::lock_guard<std::mutex> lk(c->sendMu);
  if (!SendAll(c->fd, h, 5) || !SendAll(c->fd, text, n)) {
    int e = errno ? errno : EPIPE;
    Log(4, "[fex-client]channel %p send failed, errno=%d", chan, e);
    return e;
  }
  return 0;
}

int FexClientCloseChannel(void* handle, void* chan) {
  (void)handle;
  ChannelPtr c;
  {
    std::lock_guard<std::mutex> lk(reg().mu);
    auto it = reg().channels.find(reinterpret_cast<uintptr_t>(chan));
    if (it == reg().channels.end()) return EBADF;
    // Taken out under the lock, so of two closing threads one gets the channel and the other
    // EBADF.
    c = std::move(it->second);
    reg().channels.erase(it);
  }
  c->closed.store(true);
  if (c->connected.load()) {
    // A send blocked on a full socket holds the send lock: the shutdown below ends it, so CLOSE is
    // only sent when the lock is free.
    std::unique_lock<std::mutex> lk(c->sendMu, std::try_to_lock);
    if (lk.owns_lock()) {
      char h[5];
      PutHeader(h, FEX_FRAME_CLOSE, 0);
      (void)::send(c->fd, h, 5, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(c->fd, SHUT_RDWR);
    // Gets the reader out of poll; it sees closed and ends without a quit callback.
    uint64_t one = 1;
    (void)!::write(c->wake, &one, sizeof one);
  }
  Log(2, "[fex-client]channel %p close", chan);
  return 0;
}

// Counts channel objects not yet destroyed, so it can stay above zero for a while after a close,
// until the reader thread lets go.
int FexClientLiveChannels(void) { return g_live.load(); }

}  // extern "C"
