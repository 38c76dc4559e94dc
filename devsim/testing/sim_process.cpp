/*
 * Runs a simulator as a child process joined by two pipes: commands go down one, and a reader
 * thread turns each JSON line from the other into an entry of events_. That list only grows and is
 * shared under mu_, so Wait and Events can look back at events that arrived before they were
 * called. Cmd builds on Wait by matching its reply by position among the ok and error events,
 * which needs one Cmd at a time.
 */
#include "devsim/testing/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace devsim::testing {

namespace json = boost::json;

std::string BuildPath(const std::string& rel) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path() / rel).string();  // tests/<binary> -> <build>/<rel>
}

SimProcess::SimProcess(std::vector<std::string> argv) {
#ifdef WORKER_SIM_EMULATOR
  argv.insert(argv.begin(), WORKER_SIM_EMULATOR);
#endif
  // A simulator that died must fail the test through its missing answers, not end it with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps these descriptors out of the new program; the dup2 copies on 0 and 1 lack
  // the flag and survive.
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) std::abort();
  // Nothing is allocated between fork and exec: other threads may hold the allocator's locks.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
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
        // v owns its data, so the line can be erased before v is checked; a partial line stays in
        // buf for the next read.
        buf.erase(0, pos + 1);
        if (ec || !v.is_object()) continue;
        std::lock_guard<std::mutex> lk(mu_);
        events_.push_back(std::move(v.as_object()));
        cv_.notify_all();
      }
    }
  });
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::close(in_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // The child's exit closes its end of the pipe, so read returns 0 and the thread ends; out_ must
  // stay open until then.
  if (reader_.joinable()) reader_.join();
  ::close(out_);
}

json::object SimProcess::Cmd(const std::string& line) {
  size_t before;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Counted before the write, or a quick reply would be counted as old. With 2 earlier replies,
    // Wait skips 2 matches and returns the third.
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

json::object SimProcess::Wait(const std::function<bool(const json::object&)>& pred, std::chrono::milliseconds limit, size_t after) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t seen = 0;
    // Each wake rescans from the start with mu_ held, so pred must not call Events or Wait.
    for (auto& e : events_)
      if (pred(e) && seen++ == after) return e;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return {};
  }
}

std::vector<json::object> SimProcess::Events(const std::string& ev) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<json::object> out;
  for (auto& e : events_)
    if (e.at("ev") == ev.c_str()) out.push_back(e);
  return out;
}

}  // namespace devsim::testing
