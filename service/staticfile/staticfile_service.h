#pragma once
#include <string>

#include <boost/describe.hpp>

#include "ziv/application.h"
#include "ziv/service.h"

namespace service::staticfile {

// Configuration record of "StaticFileService" (section "StaticFileService" of ServiceConf).
struct StaticFileServiceConfig : ziv::core::config::DescribedRecord<StaticFileServiceConfig> {
  std::string StaticDir;  // the static directory
};
BOOST_DESCRIBE_STRUCT(StaticFileServiceConfig, (), (StaticDir))

// The process-wide record, existing from load time.
StaticFileServiceConfig& ProcessStaticFileServiceConfig();

// The static directory kept by the service's start ("" until it started).
std::string StaticDir();
void SetStaticDir(std::string dir);

class StaticFileService final : public ziv::BaseService {
 public:
  StaticFileService() : BaseService("StaticFileService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::staticfile
