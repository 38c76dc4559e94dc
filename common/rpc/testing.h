#pragma once
// Test helpers of the package: the simulators run as child processes (events read from their
// standard output), a captured log, and transactions with a session.
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim/testing/sim_process.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"

namespace common::rpc::testing {

using devsim::testing::BuildPath;
using Sim = devsim::testing::SimProcess;

// rpcsim: Serve starts a server on a port of its choice and returns the port.
class RpcSim : public Sim {
 public:
  RpcSim();
  int Serve(const std::string& list = "");
  // The frames a server received with that op, in order.
  std::vector<boost::json::object> Frames(int port, const std::string& op) const;
  // Waits until n frames of the op arrived on the port; returns them.
  std::vector<boost::json::object> WaitFrames(int port, const std::string& op, size_t n);
};

// qodbsim on a hub of its own; the process's database pool is created on it.
class QodbSim : public Sim {
 public:
  QodbSim();
  explicit QodbSim(std::string hub);
  std::string hub;
};

// Log lines "<Level> <message>" of the process.
class CaptureLog : public ziv::core::logs::LogInterface {
 public:
  void Clear();
  void Debug(const std::string& l) override { Add("Debug", l); }
  void Error(const std::string& l) override { Add("Error", l); }
  void Info(const std::string& l) override { Add("Info", l); }
  void Warn(const std::string& l) override { Add("Warn", l); }
  size_t Count(const std::string& line) const;
  bool Has(const std::string& line) const { return Count(line) > 0; }
  std::vector<std::string> Lines() const;
  // Waits until the line was logged.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void Add(const std::string& level, const std::string& l);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The process's captured log, emptied and installed as the log sink.
CaptureLog& InstallLog();

// A transaction (no HTTP exchange) with a fresh session holding the values.
struct SessionTransaction {
  SessionTransaction();
  std::unique_ptr<ziv::core::context::Transaction> t;
  ziv::core::sessions::SessionPtr session;
  ziv::core::context::Transaction* get() { return t.get(); }
};

}  // namespace common::rpc::testing
