#pragma once
// A sink that keeps no line, for programs that drive the worker's code without its log service (the
// fuzz targets). With format set the lines are still formatted before they are dropped, so a fault in
// formatting what came from outside shows.
#include <string>

#include "ziv/core/logs/logs.h"

namespace ziv::core::logs {

// Installs the sink; call before any other thread logs.
inline void DiscardLogs(bool format) {
  struct Nowhere final : LogInterface {
    bool format = true;
    void Debug(const std::string&) override {}
    void Error(const std::string&) override {}
    void Info(const std::string&) override {}
    void Warn(const std::string&) override {}
    bool Wants(Level) const override { return format; }
  };
  static Nowhere sink;
  sink.format = format;
  SetSink(&sink);
}

}  // namespace ziv::core::logs
