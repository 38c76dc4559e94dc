#include "common/rpc/testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "common/rt/eventually.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/provider.h"

namespace common::rpc::testing {

namespace json = boost::json;

std::string BuildPath(const std::string& rel) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path() / rel).string();  // tests/<binary> -> <build>/<rel>
}

Sim::Sim(std::vector<std::string> argv) {
#ifdef WORKER_SIM_EMULATOR
  argv.insert(argv.begin(), WORKER_SIM_EMULATOR);
#endif
  // A simulator that died must fail the test through its missing answers, not end it with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  reader_ = std::thread([this] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        boost::system::error_code ec;
        json::value v = json::parse(std::string_view(buf.data(), pos), ec);
        buf.erase(0, pos + 1);
        if (ec || !v.is_object()) continue;
        std::lock_guard<std::mutex> lk(mu_);
        events_.push_back(std::move(v.as_object()));
        cv_.notify_all();
      }
    }
  });
}

Sim::~Sim() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::close(in_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  ::close(out_);
}

json::object Sim::Cmd(const std::string& line) {
  size_t before;
  {
    std::lock_guard<std::mutex> lk(mu_);
    before = 0;
    for (auto& e : events_)
      if (e.at("ev") == "ok" || e.at("ev") == "error") ++before;
  }
  std::string l = line + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t w = ::write(in_, l.data() + off, l.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  json::object ev = Wait([](const json::object& e) { return e.at("ev") == "ok" || e.at("ev") == "error"; },
                         std::chrono::seconds(30), before);
  EXPECT_EQ(ev.if_contains("ev") ? json::serialize(ev.at("ev")) : "", "\"ok\"") << line << " " << json::serialize(ev);
  return ev;
}

json::object Sim::Wait(const std::function<bool(const json::object&)>& pred, std::chrono::milliseconds limit, size_t after) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t seen = 0;
    for (auto& e : events_)
      if (pred(e) && seen++ == after) return e;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return {};
  }
}

std::vector<json::object> Sim::Events(const std::string& ev) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<json::object> out;
  for (auto& e : events_)
    if (e.at("ev") == ev.c_str()) out.push_back(e);
  return out;
}

RpcSim::RpcSim() : Sim({BuildPath("bin/rpcsim")}) {}

int RpcSim::Serve(const std::string& list) {
  size_t before = Events("listening").size();
  Cmd("serve 0" + (list.empty() ? std::string() : " " + list));
  json::object e = Wait([](const json::object& e) { return e.at("ev") == "listening"; }, std::chrono::seconds(30), before);
  return e.empty() ? -1 : static_cast<int>(e.at("port").as_int64());
}

std::vector<json::object> RpcSim::Frames(int port, const std::string& op) const {
  std::vector<json::object> out;
  for (auto& e : Events("recv"))
    if (e.at("port").as_int64() == port && e.at("frame").as_object().at("op") == op.c_str())
      out.push_back(e.at("frame").as_object());
  return out;
}

std::vector<json::object> RpcSim::WaitFrames(int port, const std::string& op, size_t n) {
  common::rt::Eventually([&] { return Frames(port, op).size() >= n; });
  return Frames(port, op);
}

namespace {
std::string UniqueHub() {
  static std::atomic<int> n{0};
  return "rpctest_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}
}  // namespace

QodbSim::QodbSim() : QodbSim(UniqueHub()) {}

QodbSim::QodbSim(std::string h) : Sim({BuildPath("bin/qodbsim"), "--hub", h}), hub(std::move(h)) {
  Wait([](const json::object& e) { return e.at("ev") == "ready"; });
}

CaptureLog& InstallLog() {
  static auto* log = new CaptureLog;  // tasks may log after a test: the sink is never destroyed
  log->Clear();
  ziv::core::logs::SetSink(log);
  return *log;
}

void CaptureLog::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
}

void CaptureLog::Add(const std::string& level, const std::string& l) {
  std::lock_guard<std::mutex> lk(mu_);
  auto p = l.find(": ");
  lines_.push_back(level + " " + (p == std::string::npos ? l : l.substr(p + 2)));
}

size_t CaptureLog::Count(const std::string& line) const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (auto& l : lines_)
    if (l == line) ++n;
  return n;
}

std::vector<std::string> CaptureLog::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

bool CaptureLog::WaitFor(const std::string& line, std::chrono::milliseconds limit) const {
  return common::rt::Eventually([&] { return Has(line); }, limit);
}

SessionTransaction::SessionTransaction() : t(ziv::core::context::NewTransaction()) {
  static auto prov = std::make_shared<ziv::core::sessions::provider>(
      std::make_shared<ziv::core::sessions::db::MemDB>(), [] { return int64_t{0}; }, std::array<int64_t, 3>{600, 600, 600});
  static std::atomic<int> n{0};
  session = prov->New("rpc-test-session-" + std::to_string(n++) + "-0123456789abcdef");
  t->SetSession(session);
}

}  // namespace common::rpc::testing
