// Simulated master process. Makes three socket pairs (health, control, log), starts the worker with
// its ends, and then:
//   - records every NUL-terminated record the worker writes, as JSON lines on standard output:
//       {"ev":"control","t":<ms>,"data":"<record>"}   control messages
//       {"ev":"log","t":<ms>,"data":"<record>"}       log records
//       {"ev":"oplog","t":<ms>,"data":"<record>"}     operation-log records
//       {"ev":"health","t":<ms>,"data":"<answer>"}    health answers
//       {"ev":"exit","t":<ms>,"status":<n>} or {"ev":"signal","t":<ms>,"signal":<n>}
//   - acknowledges each control message with "9999" (at once, after a delay, or never);
//   - takes commands on standard input, one per line:
//       send <text>        one write on the control socket (escapes \n \r \t \\ \0 \xHH)
//       health [<text>]    one query on the health socket (default "?")
//       ack                sends "9999"
//       ackmode auto|never|delay <ms>
//       close health|control|log
//       stall health|control|log    stops reading that socket (the worker's writes back up)
//       resume health|control|log   reads it again
//       signal <n>         sends a signal to the worker
// With --hold, a second process keeps copies of the master's socket ends open until the input ends,
// so that a worker whose master has died does not see its channels end ({"ev":"holder","pid":<n>}).
// With --log FILE, the log and operation-log records go to FILE as lines instead, each with its time:
//   2024/05/06 07:08:09 Error [process]...        a log record: its "Level" and "Content"
//   2024/05/06 07:08:09 oplog {"logType":...}      an operation-log record as received
// (--stderr may name the same file: both append.)
// Usage: mastersim [--ack auto|never|delay:<ms>] [--stderr FILE] [--log FILE] [--hold] -- <worker> [args...]
// In the worker's arguments {health} {control} {log} stand for the descriptors; without any of them
// the three descriptors are appended (after "-config=" when no argument is given).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "devsim/escape.h"

#include "common/rt/json_writer.h"

namespace {

std::mutex g_out;
const auto g_t0 = std::chrono::steady_clock::now();
std::atomic<int> g_ackMode{0};  // 0 auto, 1 never, 2 delay
std::atomic<int> g_ackDelayMs{0};
int g_fd[3] = {-1, -1, -1};     // master ends: health, control, log
std::mutex g_sendMu[3];
std::mutex g_stallMu;
std::condition_variable g_stallCv;
bool g_stalled[3] = {false, false, false};
pid_t g_child = -1;
// Set once the worker has exited (still unreaped then): from that point its pid may be reused as soon as
// it is reaped, so no signal goes to it any more.
std::mutex g_childMu;
bool g_childGone = false;

void SignalChild(int sig) {
  std::lock_guard<std::mutex> lk(g_childMu);
  if (g_child > 0 && !g_childGone) ::kill(g_child, sig);
}
int g_logFd = -1;               // --log: where log and operation-log records go as lines

long long Ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_t0).count();
}

void Event(const char* ev, const std::string& data) {
  std::string line = "{\"ev\":\"";
  line += ev;
  line += "\",\"t\":" + std::to_string(Ms()) + ",\"data\":";
  common::rt::AppendJsonString(line, data, false);
  line += "}\n";
  std::lock_guard<std::mutex> lk(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// One record of the log socket as a line of the --log file: a log record's level and content, an
// operation-log record (or anything that is not a log record) as received; line breaks escaped.
void LogLine(const std::string& rec, bool oplog) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char stamp[32];
  ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string text = oplog ? "oplog " + rec : rec;
  if (!oplog) {
    boost::system::error_code ec;
    auto v = boost::json::parse(rec, ec);
    const auto* o = ec ? nullptr : v.if_object();
    const auto* level = o ? o->if_contains("Level") : nullptr;
    const auto* content = o ? o->if_contains("Content") : nullptr;
    if (level && level->is_string() && content && content->is_string()) {
      text = std::string(level->get_string()) + " " + std::string(content->get_string());
    }
  }
  std::string line = stamp;
  for (char c : text) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  // One write per line (the file is opened for appending, shared with the worker's standard error).
  (void)!::write(g_logFd, line.data(), line.size());
}

void EventRaw(const std::string& json) {
  std::lock_guard<std::mutex> lk(g_out);
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One write per message. The worker takes every read as one message, so the next message on the same
// socket goes out only once the worker has read this one (the unread byte count drops to 0).
void SendOn(int which, const std::string& data) {
  std::lock_guard<std::mutex> lk(g_sendMu[which]);
  if (g_fd[which] < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(g_fd[which], data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
  for (int i = 0; i < 2000; ++i) {
    int unread = 0;
    if (::ioctl(g_fd[which], SIOCOUTQ, &unread) != 0 || unread == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Ack() {
  switch (g_ackMode.load()) {
    case 0: SendOn(1, "9999"); break;
    case 2: {
      int d = g_ackDelayMs.load();
      std::thread([d] {
        std::this_thread::sleep_for(std::chrono::milliseconds(d));
        SendOn(1, "9999");
      }).detach();
      break;
    }
    default: break;
  }
}

// Reads NUL-terminated records from one socket until end of stream.
void Reader(int which) {
  std::string buf;
  char tmp[65536];
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(g_stallMu);
      g_stallCv.wait(lk, [which] { return !g_stalled[which]; });
    }
    ssize_t n = ::recv(g_fd[which], tmp, sizeof tmp, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    buf.append(tmp, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\0')) != std::string::npos) {
      std::string rec = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      if (which == 0) {
        Event("health", rec);
      } else if (which == 1) {
        // The acknowledgement goes out (and is read) before the message is reported, so a test that
        // sends its next command on seeing this answer can never get ahead of the "9999".
        Ack();
        Event("control", rec);
      } else {
        const bool oplog = rec.find("\"logType\"") != std::string::npos;
        if (g_logFd >= 0) LogLine(rec, oplog);
        else Event(oplog ? "oplog" : "log", rec);
      }
    }
  }
}

using devsim::Unescape;

int SocketByName(const std::string& w) { return w == "health" ? 0 : w == "control" ? 1 : w == "log" ? 2 : -1; }

void Commands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("send ", 0) == 0) {
      SendOn(1, Unescape(line.substr(5)));
    } else if (line == "send") {
      SendOn(1, "");
    } else if (line.rfind("health", 0) == 0) {
      SendOn(0, line.size() > 7 ? Unescape(line.substr(7)) : "?");
    } else if (line == "ack") {
      SendOn(1, "9999");
    } else if (line.rfind("ackmode ", 0) == 0) {
      std::string m = line.substr(8);
      if (m == "auto") g_ackMode = 0;
      else if (m == "never") g_ackMode = 1;
      else if (m.rfind("delay ", 0) == 0) {
        g_ackDelayMs = std::atoi(m.c_str() + 6);
        g_ackMode = 2;
      }
    } else if (line.rfind("close ", 0) == 0) {
      int which = SocketByName(line.substr(6));
      if (which >= 0) ::shutdown(g_fd[which], SHUT_RDWR);
    } else if (line.rfind("stall ", 0) == 0 || line.rfind("resume ", 0) == 0) {
      bool stall = line[0] == 's';
      int which = SocketByName(line.substr(stall ? 6 : 7));
      if (which >= 0) {
        std::lock_guard<std::mutex> lk(g_stallMu);
        g_stalled[which] = stall;
        g_stallCv.notify_all();
      }
    } else if (line.rfind("signal ", 0) == 0) {
      SignalChild(std::atoi(line.c_str() + 7));
    }
  }
  // End of input: whoever drove us has gone, and the master goes away with it. Its sockets close (the
  // worker ends on that); a worker still running after a grace period is killed, so nothing outlives
  // its driver.
  for (int k = 0; k < 3; ++k) ::shutdown(g_fd[k], SHUT_RDWR);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  SignalChild(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  std::string stderrFile, logFile;
  bool hold = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--ack" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m == "never") g_ackMode = 1;
      else if (m.rfind("delay:", 0) == 0) {
        g_ackMode = 2;
        g_ackDelayMs = std::atoi(m.c_str() + 6);
      }
    } else if (a == "--stderr" && i + 1 < argc) {
      stderrFile = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      logFile = argv[++i];
    } else if (a == "--hold") {
      hold = true;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: mastersim [--ack auto|never|delay:<ms>] [--stderr FILE] [--log FILE] [--hold] -- <worker> [args...]\n");
    return 2;
  }
  if (!logFile.empty()) {
    g_logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (g_logFd < 0) {
      std::perror(logFile.c_str());
      return 1;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  int child[3];
  for (int k = 0; k < 3; ++k) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      std::perror("socketpair");
      return 1;
    }
    g_fd[k] = sv[0];
    child[k] = sv[1];
  }
  std::vector<std::string> args;
  bool placed = false;
  for (int k = i; k < argc; ++k) {
    std::string a = argv[k];
    const char* names[3] = {"{health}", "{control}", "{log}"};
    for (int n = 0; n < 3; ++n) {
      if (a == names[n]) {
        a = std::to_string(child[n]);
        placed = true;
      }
    }
    args.push_back(a);
  }
  if (!placed) {
    if (args.size() == 1) args.push_back("-config=");  // position 1 always holds the option
    for (int k = 0; k < 3; ++k) args.push_back(std::to_string(child[k]));
  }

  g_child = ::fork();
  if (g_child == 0) {
    for (int k = 0; k < 3; ++k) {
      int flags = ::fcntl(child[k], F_GETFD);
      ::fcntl(child[k], F_SETFD, flags & ~FD_CLOEXEC);
    }
    if (!stderrFile.empty()) {
      // Truncated, unless --log names the same file (opened already); appended either way.
      int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | (stderrFile == logFile ? 0 : O_TRUNC), 0644);
      if (fd >= 0) {
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    std::perror("execv");
    ::_exit(127);
  }
  for (int k = 0; k < 3; ++k) ::close(child[k]);
  if (hold) {
    pid_t holder = ::fork();
    if (holder == 0) {
      // The master's ends stay open here; the driver's input (shared with the master, never read
      // here) reports a hang-up once it ends. Its report stream is the master's alone.
      ::close(1);
      pollfd in{0, 0, 0};
      while (::poll(&in, 1, -1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    EventRaw("{\"ev\":\"holder\",\"t\":" + std::to_string(Ms()) + ",\"pid\":" + std::to_string(holder) + "}");
  }
  std::thread readers[3] = {std::thread(Reader, 0), std::thread(Reader, 1), std::thread(Reader, 2)};
  std::thread(Commands).detach();
  // The exit is seen without reaping, so that the pid cannot be reused before signals stop going to it.
  siginfo_t exited{};
  while (::waitid(P_PID, static_cast<id_t>(g_child), &exited, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lk(g_childMu);
    g_childGone = true;
  }
  int status = 0;
  while (::waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
  }
  for (auto& t : readers) t.join();
  if (WIFEXITED(status)) {
    EventRaw("{\"ev\":\"exit\",\"t\":" + std::to_string(Ms()) + ",\"status\":" + std::to_string(WEXITSTATUS(status)) + "}");
  } else if (WIFSIGNALED(status)) {
    EventRaw("{\"ev\":\"signal\",\"t\":" + std::to_string(Ms()) + ",\"signal\":" + std::to_string(WTERMSIG(status)) + "}");
  }
  std::fflush(stdout);
  ::_exit(0);
}
