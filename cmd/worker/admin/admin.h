#pragma once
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

// Runs the start-up sequence and waits until the application is closed.
common::rt::Error AppRun(const std::vector<std::string>& args);

}  // namespace cmd::worker::admin
