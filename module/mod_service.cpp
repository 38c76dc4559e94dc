#include "module/mod_service.h"

#include "common/fex/fex.h"
#include "module/commfetch/commfetch.h"
#include "module/diagnose/current_cfg.h"
#include "module/diagnose/diagnose.h"
#include "service/auth/authcallback/authcallback.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"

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
  std::vector<ModEntry> entries{
      {&commfetch::GetDeviceServiceData, Info("getDeviceServiceData", "aaa", 0)},
      {&commfetch::GetCurUserTaskGroupData, Info("getCurUserTaskGroups", "tolvfetcher", 1)},
      {&commfetch::GetRelationsOfTaskGroups, Info("getRelationsOfTaskGroups", "aaa", 1)},
  };
  // The log-file tree's keys (InitDebugLog's table), then the running-configuration export.
  for (auto& e : diagnose::debugLogEntries()) entries.push_back({std::move(e.first), std::move(e.second)});
  entries.push_back({&diagnose::GenerateCurrentCfg, Info("generateCurrentCfg", "tolvdiagnose", 0)});
  return entries;
}

ziv::Error ModService::Start(ziv::core::config::ConfigRecord*, ziv::Application& app) {
  app_ = &app;
  // The command-line channels of the exports (the pool may exist already).
  if (auto err = common::fex::InitByDefault(common::fex::WebCLI); err && !err.Is(common::fex::ErrPoolInitialized())) {
    ziv::core::logs::Error("[mod]failure to create cli pool, err=%s", err.Text());
  }
  auto entries = ModEntries();
  for (size_t i = 0; i < entries.size(); ++i) {
    common::rpc::RegLocalFetchData(std::move(entries[i].callback), std::move(entries[i].info));
    // The heartbeat's configuration-commit state, entered after the first row.
    if (i == 0) service::auth::authcallback::AddHeartBeatCallBack("commit", &commfetch::GetEngineConfigCommit);
  }
  // A session forced out by the AAA service ends silently, with its logout only.
  service::auth::authcallback::AddLogoutCallBack(&SessionEnded, "module.SessionEnded");
  return {};
}

void ModService::HandleSessionDestroyEvent(const ziv::SessionPtr& s) { SessionEnded(s); }

void SessionEnded(const ziv::SessionPtr& s) {
  if (s) diagnose::Exporter::Process().SessionEnded(s->SessionID());
}

void RegisterDownloaders() { diagnose::RegisterDownloaders(); }

}  // namespace module
