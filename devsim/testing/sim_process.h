#pragma once
// For unit tests: a simulator of the build run as a child process (through the build's emulator when
// the build is for another architecture), commands on its standard input, JSON events read from its
// standard output.
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim::testing {

// The path of a program of the build (bin/<name>) or of a file under the build directory.
std::string BuildPath(const std::string& rel);

class SimProcess {
 public:
  // argv[0]: the program's path.
  explicit SimProcess(std::vector<std::string> argv);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Sends a command and waits for its {"ev":"ok"} (the event; an "error" fails the test's assertion).
  boost::json::object Cmd(const std::string& line);
  // The first event from the after-th on that satisfies pred; an empty object after the time-out.
  boost::json::object Wait(const std::function<bool(const boost::json::object&)>& pred,
                           std::chrono::milliseconds limit = std::chrono::seconds(30), size_t after = 0);
  std::vector<boost::json::object> Events(const std::string& ev) const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> events_;
};

}  // namespace devsim::testing
