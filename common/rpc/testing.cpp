/*
 * Runs the simulators that tests talk to and records what the process logs. The simulator helpers
 * send commands and then wait for events the child reports, filtering those by port and operation.
 * The log helper installs one shared sink that tests query by exact line.
 */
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

RpcSim::RpcSim() : Sim({BuildPath("bin/rpcsim")}) {}

int RpcSim::Serve(const std::string& list) {
  // Counted before the command goes out, so that the wait can pass over the events of earlier
  // servers; a second Serve passes 1 here.
  size_t before = Events("listening").size();
  Cmd("serve 0" + (list.empty() ? std::string() : " " + list));
  json::object e = Wait([](const json::object& e) { return e.at("ev") == "listening"; }, std::chrono::seconds(30), before);
  // No matching event within the limit gives -1 instead of a port.
  return e.empty() ? -1 : static_cast<int>(e.at("port").as_int64());
}

std::vector<json::object> RpcSim::Frames(int port, const std::string& op) const {
  std::vector<json::object> out;
  for (auto& e : Events("recv"))
    if (e.at("port").as_int64() == port && e.at("frame").as_object().at("op") == op.c_str())
      out.push_back(e.at("frame").as_object());
  return out;
}

// The outcome of the wait is not reported: the list can be shorter than n when time ran out, or
// longer when more frames came, so check its size.
std::vector<json::object> RpcSim::WaitFrames(int port, const std::string& op, size_t n) {
  common::rt::Eventually([&] { return Frames(port, op).size() >= n; });
  return Frames(port, op);
}

namespace {
// The process id separates parallel test processes and the counter separates hubs within one, as
// in rpctest_4711_0 and then rpctest_4711_1.
std::string UniqueHub() {
  static std::atomic<int> n{0};
  return "rpctest_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}
}  // namespace

QodbSim::QodbSim() : QodbSim(UniqueHub()) {}

// The base is built first and copies h into the arguments before h is moved into the member.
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

// Drops everything up to the first ": ", so level Info with "a: b: c" is stored as "Info b: c". A
// line without that mark is kept whole.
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

// Each check takes the lock anew through Count, so other threads can add lines between checks.
bool CaptureLog::WaitFor(const std::string& line, std::chrono::milliseconds limit) const {
  return common::rt::Eventually([&] { return Has(line); }, limit);
}

SessionTransaction::SessionTransaction() : t(ziv::core::context::NewTransaction()) {
  // One provider serves all transactions of the process; the counter gives each its own session
  // id.
  static auto prov = std::make_shared<ziv::core::sessions::provider>(
      std::make_shared<ziv::core::sessions::db::MemDB>(), [] { return int64_t{0}; }, std::array<int64_t, 3>{600, 600, 600});
  static std::atomic<int> n{0};
  session = prov->New("rpc-test-session-" + std::to_string(n++) + "-0123456789abcdef");
  t->SetSession(session);
}

}  // namespace common::rpc::testing
