#include "service/staticfile/staticfile_service.h"

#include "common/rt/snapshot.h"
#include "ziv/core/logs/logs.h"

namespace service::staticfile {

namespace {
common::rt::Snapshot<std::string>& Dir() {
  static auto* d = new common::rt::Snapshot<std::string>;
  return *d;
}
}  // namespace

StaticFileServiceConfig& ProcessStaticFileServiceConfig() {
  static auto* r = new StaticFileServiceConfig;
  return *r;
}

std::string StaticDir() { return *Dir().Load(); }
void SetStaticDir(std::string dir) { Dir().Store(std::move(dir)); }

ziv::Error StaticFileService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("the staticfile service config is nil");
  }
  auto* c = dynamic_cast<StaticFileServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("the staticfile service config format error");
  }
  SetStaticDir(c->StaticDir);
  app_ = &app;
  return {};
}

}  // namespace service::staticfile
