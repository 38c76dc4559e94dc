#pragma once
// For unit tests: runs the simulated AAA service (aaasim) on a port of its own, sends it commands and
// reads the events it records (see its usage text).
//
//   AaaSimProcess sim(AAASIM_PATH);                    // listens on a free port
//   sim.Cmd(R"(rule {"do":"silent"})");
//   auto ev = sim.WaitEvent([](const auto& e) { return Ev(e) == "recv"; });
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rt/eventually.h"

namespace aaasim_testing {

namespace json = boost::json;
using Event = json::object;

inline std::string Ev(const Event& e) { return std::string(e.at("ev").as_string()); }
inline std::string Msg(const Event& e) { return e.contains("msg") ? std::string(e.at("msg").as_string()) : ""; }
inline const json::object& Fields(const Event& e) { return e.at("fields").as_object(); }
inline uint64_t Num(const json::object& o, const char* k) { return o.at(k).to_number<uint64_t>(); }

class AaaSimProcess {
 public:
  explicit AaaSimProcess(const std::string& path, std::vector<std::string> args = {"--port", "0"}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toSim_ = in[1];
    fromSim_ = out[0];
    reader_ = std::thread([this] { Read(); });
    if (pid_ > 0 && common::rt::Eventually([&] { return !Of("listening").empty(); }))
      port_ = static_cast<int>(Num(Of("listening").front(), "port"));
  }
  ~AaaSimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(toSim_);
    reader_.join();
    ::close(fromSim_);
  }
  AaaSimProcess(const AaaSimProcess&) = delete;
  AaaSimProcess& operator=(const AaaSimProcess&) = delete;

  // The port it listens on (0 when it did not start).
  int Port() const { return port_; }

  // Sends a command and returns its "ok" or "error" event (an empty object when none came).
  Event Cmd(const std::string& line) {
    size_t before = Of("ok").size() + Of("error").size();
    std::string l = line + "\n";
    if (::write(toSim_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
    Event got;
    common::rt::Eventually([&] {
      std::lock_guard<std::mutex> lk(mu_);
      size_t seen = 0;
      for (const auto& e : events_) {
        std::string ev = Ev(e);
        if (ev != "ok" && ev != "error") continue;
        if (seen++ == before) {
          got = e;
          return true;
        }
      }
      return false;
    });
    return got;
  }

  std::vector<Event> Of(const std::string& ev, const std::string& msg = "") const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Event> r;
    for (const auto& e : events_)
      if (Ev(e) == ev && (msg.empty() || Msg(e) == msg)) r.push_back(e);
    return r;
  }

  // Waits until n events of the kind (and message) have been recorded; returns the n-th (empty when
  // they did not come).
  Event WaitFor(const std::string& ev, const std::string& msg = "", size_t n = 1) {
    Event got;
    common::rt::Eventually([&] {
      auto all = Of(ev, msg);
      if (all.size() < n) return false;
      got = all[n - 1];
      return true;
    });
    return got;
  }

 private:
  void Read() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(fromSim_, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        boost::system::error_code ec;
        json::value v = json::parse(buf.substr(0, pos), ec);
        buf.erase(0, pos + 1);
        if (ec || !v.is_object()) continue;
        std::lock_guard<std::mutex> lk(mu_);
        events_.push_back(v.as_object());
      }
    }
  }

  pid_t pid_ = -1;
  int toSim_ = -1, fromSim_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace aaasim_testing
