#include "module/mod_service.h"

#include "common/fex/fex.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"

#include "module/diagnose/current_cfg.h"
#include "module/diagnose/diagnose.h"

namespace module {

namespace {

common::rpc::FuncInfo Info(const char* key, const char* task, int32_t supportVsys) {
  common::rpc::FuncInfo f;
  f.FuncName = key;
  f.ServerType = 0;
  f.TaskName = task;
  f.OpType = 8;
  f.SupportVsys = supportVsys;
  return f;
}

}  // namespace

std::vector<ModEntry> ModEntries() {
  return {
      {&diagnose::GenerateCurrentCfg, Info("generateCurrentCfg", "tolvdiagnose", 0)},
  };
}

ziv::Error ModService::Start(ziv::core::config::ConfigRecord*, ziv::Application& app) {
  app_ = &app;
  // The command-line channels of the exports (the pool may exist already).
  if (auto err = common::fex::InitByDefault(common::fex::WebCLI); err && !err.Is(common::fex::ErrPoolInitialized())) {
    ziv::core::logs::Error("[mod]failure to create cli pool, err=%s", err.Text());
  }
  for (auto& e : ModEntries()) common::rpc::RegLocalFetchData(std::move(e.callback), std::move(e.info));
  return {};
}

void ModService::HandleSessionDestroyEvent(const ziv::SessionPtr& s) {
  if (s) diagnose::Exporter::Process().SessionEnded(s->SessionID());
}

void RegisterDownloaders() { diagnose::RegisterDownloaders(); }

}  // namespace module
