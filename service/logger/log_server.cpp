/*
 * Routes the program's log lines into the debug log. Start installs the object as the sink; from
 * then on each level method forwards its line with its level name, and Wants answers from the same
 * module and level filter.
 */
#include "service/logger/log_server.h"

#include "common/debuglog/debuglog.h"

namespace service::logger {

namespace logs = ziv::core::logs;

ziv::Error LogServer::Start(ziv::core::config::ConfigRecord*, ziv::Application&) {
  common::debuglog::StartLogSender();
  // The sender is started before the sink is installed, so lines arriving here find it started.
  // The sink is this object, which must outlive the logging.
  logs::SetSink(this);
  return {};
}

void LogServer::Debug(const std::string& line) { logs::DebuggingContent(0, logs::kModuleProcess, "Debug", line); }
void LogServer::Error(const std::string& line) { logs::DebuggingContent(0, logs::kModuleProcess, "Error", line); }
void LogServer::Info(const std::string& line) { logs::DebuggingContent(0, logs::kModuleProcess, "Info", line); }
void LogServer::Warn(const std::string& line) { logs::DebuggingContent(0, logs::kModuleProcess, "Warn", line); }

bool LogServer::Wants(logs::Level l) const {
  return logs::DebuggingAllowed(logs::kModuleProcess, logs::LevelName(l));
}

}  // namespace service::logger
