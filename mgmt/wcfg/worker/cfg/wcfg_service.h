#pragma once
// The master-command service: its handler CmdChan looks every command code up in a fixed table.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/worker/channel/channel.h"
#include "ziv/application.h"

namespace mgmt::wcfg::worker::cfg {

using Reply = std::optional<std::string>;
using WcfgCallback = std::function<Reply(std::string_view payload, std::string_view code)>;

class WebCfgService final : public ziv::BaseService {
 public:
  WebCfgService() : BaseService("WebCfgService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;
};

class CmdChan final : public cmd::worker::channel::ChanMsgInterface {
 public:
  int ChanType() override { return 1; }
  Reply ReceiveAndResponse(std::string_view payload, std::string_view code) override;
};

// The application kept by the service when it started (nullptr before).
ziv::Application* KeptApplication();

// The command table (filled once at load time; read only afterwards).
using CommandMap = std::map<std::string, WcfgCallback, std::less<>>;
const CommandMap& CommandTable();
// Runs the handler of the code (compared byte for byte); an unknown code, or a handler that throws
// (logged with the code), gives no reply.
Reply DispatchCommand(const CommandMap& table, std::string_view payload, std::string_view code);

// Handlers.
Reply WorkerGraceShutdown(std::string_view payload, std::string_view code);
Reply DebugSwitch(std::string_view payload, std::string_view code);

}  // namespace mgmt::wcfg::worker::cfg
