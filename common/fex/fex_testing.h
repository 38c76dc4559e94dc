#pragma once
// For the package tests: requests of a logged-in administrator, and the simulated services (fexsim)
// on a directory of their own that the package uses as its socket directory.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/fex/internal.h"
#include "common/rpc/testing.h"
#include "ziv/core/sessions/session.h"

namespace common::fex::testing {

using common::rpc::testing::SessionTransaction;
using ziv::core::sessions::Value;

// A request whose session holds the identity a channel needs (all five values unless told otherwise).
struct Admin : SessionTransaction {
  explicit Admin(bool withGroup = true) {
    session->Set("userName", Value::Text("admin"));
    session->Set("destIndex", Value::Uint32(7));
    session->Set("userLevel", Value::Uint32(3));
    session->Set("remoteIP", Value::Text("10.1.1.1"));
    if (withGroup) session->Set("userGroupId", Value::Uint32(1));
    option.Ctx = get();
  }
  ConnOption option;
};

// fexsim serving a fresh directory, which becomes the package's socket directory.
class FexSim : public common::rpc::testing::Sim {
 public:
  explicit FexSim(const std::string& tag = "fex")
      : FexSim(std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(Next()))) {}
  ~FexSim() { std::filesystem::remove_all(dir); }
  std::string dir;
  // Waits for the n-th (from 0) event of the kind on channel chan (any channel when chan is 0).
  boost::json::object WaitChan(const std::string& ev, int chan, size_t n = 0) {
    return Wait([&](const boost::json::object& e) { return e.at("ev") == ev.c_str() && (chan == 0 || e.at("chan").as_int64() == chan); },
                std::chrono::seconds(30), n);
  }
  // The number of events of the kind once at least n have been read (fexsim writes an event before it
  // answers, but its lines reach the test on a thread of their own: counting at once may miss the last).
  size_t Count(const std::string& ev, size_t n) {
    if (n > 0) WaitChan(ev, 0, n - 1);
    return Events(ev).size();
  }

 private:
  explicit FexSim(std::filesystem::path d) : SimProcess(Args(d)), dir(d.string() + "/") {
    Wait([](const boost::json::object& e) { return e.at("ev") == "ready"; });
    SetSocketDir(dir);
  }
  static std::vector<std::string> Args(const std::filesystem::path& d) {
    std::filesystem::create_directories(d);
    return {common::rpc::testing::BuildPath("bin/fexsim"), "--dir", d.string()};
  }
  static int Next() {
    static int n = 0;
    return n++;
  }
};

}  // namespace common::fex::testing
