#pragma once
// The log service "tolvLog": once started, every log line becomes a module-0 record for the master.
#include "ziv/application.h"
#include "ziv/core/logs/logs.h"

namespace service::logger {

class LogServer final : public ziv::BaseService, public ziv::core::logs::LogInterface {
 public:
  LogServer() : BaseService("tolvLog") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

  void Debug(const std::string& line) override;
  void Error(const std::string& line) override;
  void Info(const std::string& line) override;
  void Warn(const std::string& line) override;
  bool Wants(ziv::core::logs::Level l) const override;
};

}  // namespace service::logger
