#pragma once
// The service "ModService": enters the fetch keys that the worker answers itself into the RPC client's
// local fetch table, in the order of its entry table.
#include <vector>

#include "common/rpc/local_fetcher.h"
#include "ziv/application.h"

namespace module {

// One entry of the local fetch table.
struct ModEntry {
  common::rpc::LocalFetchDataCb callback;
  common::rpc::FuncInfo info;
};

// The entries ModService.Start makes, in order.
std::vector<ModEntry> ModEntries();

// Lets go of the diagnostic export of a session that has ended.
void SessionEnded(const ziv::SessionPtr& s);

class ModService final : public ziv::BaseService {
 public:
  ModService() : BaseService("ModService") {}
  // Keeps the application and enters ModEntries() in order; never fails.
  ziv::Error Start(ziv::core::config::ConfigRecord*, ziv::Application& app) override;
  // The diagnostic export of an ended session is not kept for anybody.
  void HandleSessionDestroyEvent(const ziv::SessionPtr& s) override;

 private:
  ziv::Application* app_ = nullptr;
};

// Registers every downloader of "/directDownload" and every asynchronous export handler of the
// transfer service (service/wload/download.h). Called once by the worker's wiring before the services
// start; a package that adds a downloader adds its registration here.
void RegisterDownloaders();

}  // namespace module
