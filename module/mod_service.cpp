#include "module/mod_service.h"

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
  for (auto& e : ModEntries()) common::rpc::RegLocalFetchData(std::move(e.callback), std::move(e.info));
  return {};
}

void RegisterDownloaders() { diagnose::RegisterDownloaders(); }

}  // namespace module
