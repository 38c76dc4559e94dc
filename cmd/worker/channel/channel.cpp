#include "cmd/worker/channel/channel.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/debuglog/debuglog.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "common/rt/timer.h"
#include "common/tolvutils/semaphore.h"
#include "ziv/core/logs/logs.h"

namespace cmd::worker::channel {

namespace logs = ziv::core::logs;

namespace {

// What one read gave: a message, a failed read (the loops go on), or the end of the channel.
enum class Read { kMessage, kFailed, kEnded };

// A pause after a failed read, so that an error that persists cannot make a loop spin.
const auto kReadErrorPause = std::chrono::milliseconds(100);

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // One read of at most kReadSize bytes. The channel has ended at end-of-file and when the socket is
  // closed or no longer connected; any other failure is one failed read.
  Read Receive(std::string& msg, std::string& err) {
    char buf[kReadSize];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        size_t len = static_cast<size_t>(n);
        if (len == kReadSize) --len;  // the last byte of a full read takes the terminator's place
        msg.assign(buf, len);
        return Read::kMessage;
      }
      if (n < 0 && errno == EINTR) continue;
      msg.clear();
      if (n == 0) {
        err = "EOF";
        return Read::kEnded;
      }
      const int e = errno;
      err = std::strerror(e);
      const bool closed = e == ECONNRESET || e == ENOTCONN || e == EBADF || e == ENOTSOCK || e == EPIPE;
      return closed ? Read::kEnded : Read::kFailed;
    }
  }
  // Sends text and a NUL: in one write below kSendBuffer bytes, else in pieces of kSendBuffer - 1.
  void Send(std::string_view text) {
    std::lock_guard<std::mutex> lk(mu_);
    const size_t n = text.size();
    if (n < kSendBuffer) {
      std::string out;
      out.reserve(n + 1);
      out.append(text);
      out += '\0';
      if (!WriteAll(out.data(), out.size())) logs::Warn("[cmd]failure to flush, err=%v, len=%d", std::strerror(errno), n);
      return;
    }
    std::string out(text);
    out += '\0';
    for (size_t off = 0; off < out.size(); off += kSendBuffer - 1) {
      size_t len = std::min(kSendBuffer - 1, out.size() - off);
      if (!WriteAll(out.data() + off, len)) {
        logs::Warn("[cmd]failure to write, err=%v, len=%d", std::strerror(errno), n);
        return;
      }
    }
  }
  int fd() const { return fd_; }

 private:
  bool WriteAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int fd_;
  std::mutex mu_;
};

class ChanManager final : public common::debuglog::SendToMaster {
 public:
  std::map<std::string, std::unique_ptr<Conn>> connMap;
  Conn* Get(const char* name) {
    auto it = connMap.find(name);
    return it == connMap.end() ? nullptr : it->second.get();
  }
  void SendLogMessage(std::string_view text) override {
    if (auto c = Get("log_control")) c->Send(text);
  }
};

std::atomic<ChanManager*> g_manager{nullptr};
std::function<uint64_t()> g_connRecords = [] { return uint64_t{0}; };
std::function<uint64_t()> g_onlineAdmins = [] { return uint64_t{0}; };
std::function<void(std::string_view)> g_masterGone;

// The parent's death: the signal handler ends the control channel's reading (shutdown is safe in a
// signal handler), and the control task then tells why.
pid_t g_parent = 0;
std::atomic<bool> g_parentDied{false};
std::atomic<int> g_controlFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void EndControlReading() {
  int fd = g_controlFd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

void OnParentSignal(int sig) {
  const int saved = errno;
  if (::getppid() == g_parent) {
    // Not the parent's death: the signal does what it always did.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else {
    g_parentDied.store(true);
    EndControlReading();
  }
  errno = saved;
}

// The acknowledgement gate: one outstanding control message, released by "9999" or after 3 s.
struct Gate {
  common::tolvutils::Semaphore sem{1};
  std::mutex mu;
  bool held = false;
  uint64_t seq = 0;
  common::rt::Timer watcher;

  void Acquire() {
    sem.AcquirePersistent();
    std::lock_guard<std::mutex> lk(mu);
    held = true;
    uint64_t mine = ++seq;
    watcher = common::rt::AfterFunc(common::rt::Seconds(3), [this, mine] { Expire(mine); });
  }
  void Expire(uint64_t mine) {
    std::lock_guard<std::mutex> lk(mu);
    if (!held || seq != mine) return;
    logs::Error("[channel]without finish response");
    held = false;
    sem.Release();
  }
  // An acknowledgement: releases whatever message holds the gate; nothing when it is free.
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    if (!held) return;
    held = false;
    watcher.Stop();
    sem.Release();
  }
};
Gate& TheGate() {
  static auto* g = new Gate;  // created at load time, one per process
  return *g;
}
struct GateAtLoad {
  GateAtLoad() { TheGate(); }
} g_gateAtLoad;

Error FdToConn(const std::string& text, std::unique_ptr<Conn>& out) {
  int64_t fd = 0;
  if (!common::rt::ParseInt(text, fd) || fd < 0 || fd > INT32_MAX) return Error("transfer fd to int error");
  struct stat st;
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return Error("transfer fd to Conn error");
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    return Error("transfer fd to Conn error");
  int dup = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return Error("transfer fd to Conn error");
  ::close(static_cast<int>(fd));
  out = std::make_unique<Conn>(dup);
  return {};
}

void SetMsgControlOption(const std::string& text) {
  int64_t fd = 0;
  if (!common::rt::ParseInt(text, fd) || fd < 0 || fd > INT32_MAX) return;
  int size = static_cast<int>(kSendBuffer);
  if (::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    logs::Error("[cmd]failure to set msg control send buffer, err=%v", std::strerror(errno));
}

void Health(Conn* c) {
  for (;;) {
    std::string msg, err;
    Read r = c->Receive(msg, err);
    if (r != Read::kMessage) logs::Debug("receive from master error=%s", err);
    if (r == Read::kEnded) return;  // nobody is left to answer
    uint64_t conns = g_connRecords ? g_connRecords() : 0;
    uint16_t admins = static_cast<uint16_t>(g_onlineAdmins ? g_onlineAdmins() : 0);
    c->Send(common::rt::Format("%d:%d", conns, admins));
    if (r == Read::kFailed) std::this_thread::sleep_for(kReadErrorPause);
  }
}

void MsgControl(Conn* c, ChanMsgInterface* handler) {
  for (;;) {
    std::string msg, err;
    Read r = c->Receive(msg, err);
    if (r == Read::kEnded) {
      logs::Debug("receive from master error=%s", err);
      if (g_masterGone) g_masterGone(g_parentDied.load() ? "the master process has ended" : "the master closed the control channel");
      return;
    }
    if (r == Read::kFailed) {
      logs::Debug("receive from master error=%s", err);
      logs::Debug("unexpected msg=%s", msg);
      std::this_thread::sleep_for(kReadErrorPause);
      continue;
    }
    // The master acknowledges an answer and sends its next command at once: both may come in one read.
    std::string_view rest = msg;
    const size_t acks = TakeAcknowledgements(rest);
    for (size_t i = 0; i < acks; ++i) TheGate().Release();
    if (acks > 0 && rest.empty()) continue;
    std::string_view code, payload;
    if (!SplitCommand(rest, code, payload)) {
      logs::Debug("unexpected msg=%s", rest);
      continue;
    }
    auto answer = handler->ReceiveAndResponse(payload, code);
    if (!answer) {
      SendControlToMaster("ok", "0000", 2);
    } else {
      SendControlToMaster(*answer, code, 0);
    }
  }
}

}  // namespace

bool SplitCommand(std::string_view message, std::string_view& code, std::string_view& payload) {
  if (message.size() < 4) return false;
  code = message.substr(0, 4);
  payload = message.substr(4);  // whole: the master ends no message with a terminator
  return true;
}

size_t TakeAcknowledgements(std::string_view& message) {
  size_t n = 0;
  while (message.size() >= 4 && message.substr(0, 4) == kAcknowledgement) {
    message.remove_prefix(4);
    ++n;
  }
  return n;
}

std::string EncodeControl(std::string_view msg, std::string_view code, int initiative) {
  std::string out;
  out.reserve(msg.size() + 48);
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("MsgType").String(code).Key("Initiative").Int(initiative).Key("Msg").String(msg).EndObject();
  return out;
}

void SetHealthCounters(std::function<uint64_t()> connRecords, std::function<uint64_t()> onlineAdmins) {
  g_connRecords = std::move(connRecords);
  g_onlineAdmins = std::move(onlineAdmins);
}

void OnMasterGone(std::function<void(std::string_view why)> f) { g_masterGone = std::move(f); }

void WatchParent() {
  g_parent = ::getppid();
  struct sigaction sa {};
  sa.sa_handler = &OnParentSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &sa, nullptr) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) {
    logs::Error("[channel]cannot watch the master process: %s", std::strerror(errno));
    return;
  }
  // The parent may have ended before the request took effect.
  if (::getppid() != g_parent) g_parentDied.store(true);
}

Error ChanInit(const std::vector<std::string>& args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  auto m = std::make_unique<ChanManager>();
  std::unique_ptr<Conn> c;
  if (auto err = FdToConn(arg(2), c)) return err;
  m->connMap["health"] = std::move(c);
  SetMsgControlOption(arg(3));
  if (auto err = FdToConn(arg(3), c)) return err;
  m->connMap["msg_control"] = std::move(c);
  if (auto err = FdToConn(arg(4), c)) return err;
  m->connMap["log_control"] = std::move(c);
  ChanManager* mgr = m.release();  // lives as long as the process
  g_manager.store(mgr);
  g_controlFd.store(mgr->Get("msg_control")->fd());
  if (g_parentDied.load()) EndControlReading();
  common::debuglog::SetLogChannelWriter(mgr);
  Conn* health = mgr->Get("health");
  if (!common::rt::Go("ChanHealthCheck", [health] { Health(health); })) return Error("cannot start the health channel task");
  return {};
}

Error ChanEpollRegister(ChanMsgInterface* handler) {
  int t = handler ? handler->ChanType() : -1;
  if (t == 1) {
    ChanManager* mgr = g_manager.load();
    Conn* c = mgr ? mgr->Get("msg_control") : nullptr;
    if (!c) return Error("master channels are not attached");
    if (!common::rt::Go("ChanMsgControl", [c, handler] { MsgControl(c, handler); }))
      return Error("cannot start the control channel task");
    return {};
  }
  if (t == 0 || t == 2) return {};
  return Error("unsupported channel message type");
}

void SendControlToMaster(std::string_view msg, std::string_view code, int initiative) {
  logs::Debug("send msg=%s to master", msg);
  std::string json = EncodeControl(msg, code, initiative);
  TheGate().Acquire();
  ChanManager* mgr = g_manager.load();
  if (Conn* c = mgr ? mgr->Get("msg_control") : nullptr) c->Send(json);
}

}  // namespace cmd::worker::channel
