#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/rt/error.h"
#include "ziv/application.h"

namespace cmd::worker::admin {

// Result of reading the command line.
struct Options {
  std::string config;  // the -config value
  int exitStatus = -1;  // >= 0: end the process with this status (help or a bad option)
};

// Reads options from args[1..] (Go flag rules: -name=value or -name value, "-h"/"-help", stops at the
// first argument that is not an option). Writes complaints and the usage text to standard error.
Options ParseOptions(const std::vector<std::string>& args);

// The worker's application object.
class AdminApp {
 public:
  ziv::Application app;
  common::rt::Error Configuration(ziv::core::config::Configuration* conf);
};

// The start-up seam: called once the application holds its services (and the logout callback), before
// the master channels attach and anything starts; the application is still initialised, so routes and
// filters may be registered on it. The product passes none. build/bin/worker-e2e (cmd/worker-e2e) adds
// its test routes through it; nothing else may.
using StartupSeam = std::function<void(ziv::Application&)>;

// Runs the start-up sequence and waits until the application is closed.
common::rt::Error AppRun(const std::vector<std::string>& args, const StartupSeam& seam = nullptr);

// The whole process: process-wide initialisation, AppRun, then the end of the process (status 0).
[[noreturn]] void Main(int argc, char** argv, const StartupSeam& seam = nullptr);

}  // namespace cmd::worker::admin
