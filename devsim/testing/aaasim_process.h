#pragma once
// For unit tests: runs the simulated AAA service (aaasim) on a port of its own, sends it commands and
// reads the events it records (see its usage text).
//
//   AaaSimProcess sim(AAASIM_PATH);                    // listens on a free port
//   sim.Cmd(R"(rule {"do":"silent"})");
//   auto ev = sim.WaitFor("recv", "AdminDownReq");
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "devsim/testing/sim_process.h"

namespace aaasim_testing {

namespace json = boost::json;
using Event = json::object;

inline std::string Ev(const Event& e) { return std::string(e.at("ev").as_string()); }
inline std::string Msg(const Event& e) { return e.contains("msg") ? std::string(e.at("msg").as_string()) : ""; }
inline const json::object& Fields(const Event& e) { return e.at("fields").as_object(); }
inline uint64_t Num(const json::object& o, const char* k) { return o.at(k).to_number<uint64_t>(); }

class AaaSimProcess : public devsim::testing::SimProcess {
 public:
  explicit AaaSimProcess(const std::string& path, const std::vector<std::string>& args = {"--port", "0"})
      : SimProcess(Argv(path, args)) {
    Event listening = Wait([](const Event& e) { return Ev(e) == "listening"; });
    if (!listening.empty()) port_ = static_cast<int>(Num(listening, "port"));
  }

  // The port it listens on (0 when it did not start).
  int Port() const { return port_; }

  // The events of the kind (and message).
  std::vector<Event> Of(const std::string& ev, const std::string& msg = "") const {
    std::vector<Event> r;
    for (auto& e : Events(ev))
      if (msg.empty() || Msg(e) == msg) r.push_back(std::move(e));
    return r;
  }

  // Waits until n events of the kind (and message) have been recorded; returns the n-th (empty when
  // they did not come).
  Event WaitFor(const std::string& ev, const std::string& msg = "", size_t n = 1) {
    return Wait([&](const Event& e) { return Ev(e) == ev && (msg.empty() || Msg(e) == msg); },
                std::chrono::seconds(30), n - 1);
  }

 private:
  static std::vector<std::string> Argv(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  int port_ = 0;
};

}  // namespace aaasim_testing
