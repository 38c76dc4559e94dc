#pragma once
// The process configuration: built-in defaults, over which the configuration file is applied.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "common/rt/error.h"
#include "ziv/core/config/assign.h"

namespace ziv::core::config {

// Base of every service configuration record (the objects held in ServiceConf). The file's section
// of a service is assigned onto a Clone of its record, which is committed with CopyFrom only when the
// whole file was accepted, so a service keeps exactly one record.
// A record without fields may derive from ConfigRecord directly: it refuses any key of its section.
// A record with fields derives from DescribedRecord<itself> and describes its fields:
//   struct MyConfig : DescribedRecord<MyConfig> { int64_t Limit = 5; };
//   BOOST_DESCRIBE_STRUCT(MyConfig, (), (Limit))
class ConfigRecord {
 public:
  virtual ~ConfigRecord() = default;
  // Assigns the section's members by field name (the file's rules).
  virtual Error AssignJson(const boost::json::object& obj);
  virtual std::unique_ptr<ConfigRecord> Clone() const;
  // Takes over every field of src (a record of the same kind; anything else is ignored).
  virtual void CopyFrom(const ConfigRecord& src);
};

template <class T>
class DescribedRecord : public ConfigRecord {
 public:
  Error AssignJson(const boost::json::object& obj) override { return AssignConfig(static_cast<T&>(*this), obj); }
  std::unique_ptr<ConfigRecord> Clone() const override {
    return std::make_unique<T>(static_cast<const T&>(*this));
  }
  void CopyFrom(const ConfigRecord& src) override {
    if (auto* s = dynamic_cast<const T*>(&src); s && s != this) static_cast<T&>(*this) = *s;
  }
};

// In-memory TLS material of the listeners (set at run time, never read from or written to a file).
struct TlsPersistence;

struct HTTPConfig {
  std::string Addr = "/tmp/web_server.sock";
  int64_t Port = 0;
  bool EnableRedirect = false;
  int64_t RedirectPort = 0;
  uint16_t TLSVersion = 0;
  bool VerifyClientCert = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::vector<std::string> ClientCaFile;
  std::shared_ptr<TlsPersistence> TLSPersistence;  // not a file key
};
BOOST_DESCRIBE_STRUCT(HTTPConfig, (), (Addr, Port, EnableRedirect, RedirectPort, TLSVersion, VerifyClientCert, TLSCertFile, TLSKeyFile, ClientCaFile))

struct ListenConfig {
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  int64_t IdleTimeout = 30;
  int64_t ReadHeaderTimeOut = 15;
  int64_t MaxSocketNum = 1000;
  bool EnableOverUDS = true;
  bool EnableTLS = false;
  HTTPConfig HTTPConf;
};
BOOST_DESCRIBE_STRUCT(ListenConfig, (), (ReadTimeout, WriteTimeout, IdleTimeout, ReadHeaderTimeOut, MaxSocketNum, EnableOverUDS, EnableTLS, HTTPConf))

struct SessionConfig {
  std::string SessionProvider = "memory";
  int64_t SessionIDLength = 0;
  // Read by the session ageing task, which runs before the configuration file is applied.
  AtomicSetting<int64_t> SessionGCInterval = 5;
  int64_t SessionCreateLifeTime = 60;
  // Written at run time by the master's session time-out command.
  AtomicSetting<int64_t> SessionLoginLifeTime = 600;
  int64_t SessionMaxNum = 400;
  std::string CookieName = "SESSIONID";
  int64_t CookieLifeTime = 0;
  std::string CookieDomain;
  bool CookieSecure = true;
  bool CookieHTTPOnly = true;
  int64_t CookieSameSite = 3;
  std::vector<std::string> UpdateExcludeURLs{"/heartbeat/", "/wconrqst/asyntimer"};
  std::vector<std::string> UpdateRawQueryURLs{"norefresh=1"};

  int64_t LoadSessionLoginLifeTime() const { return SessionLoginLifeTime.Load(); }
  void StoreSessionLoginLifeTime(int64_t v) { SessionLoginLifeTime.Store(v); }
};
BOOST_DESCRIBE_STRUCT(SessionConfig, (), (SessionProvider, SessionIDLength, SessionGCInterval, SessionCreateLifeTime, SessionLoginLifeTime, SessionMaxNum, CookieName, CookieLifeTime, CookieDomain, CookieSecure, CookieHTTPOnly, CookieSameSite, UpdateExcludeURLs, UpdateRawQueryURLs))

struct GzipConfig {
  int64_t GzipMinLength = 0;
  std::vector<std::string> GzipSupportMethod{"get", "post"};
  std::vector<std::string> GzipSupportMime{".css", ".js", ".html"};
};
BOOST_DESCRIBE_STRUCT(GzipConfig, (), (GzipMinLength, GzipSupportMethod, GzipSupportMime))

struct MonitorConfig {
  int64_t MemIdleLimit = 0;
  int64_t MemGCThreshold = 0;  // MiB; 0 means 150
};
BOOST_DESCRIBE_STRUCT(MonitorConfig, (), (MemIdleLimit, MemGCThreshold))

struct WebConfig {
  ListenConfig ListenConf;
  bool EnableSession = true;
  SessionConfig SessionConf;
  bool EnableGzip = true;
  GzipConfig GzipConf;
  bool CopyRequestBody = true;
  int64_t PostMaxMemory = 1048576;
  MonitorConfig Monitor;
};
BOOST_DESCRIBE_STRUCT(WebConfig, (), (ListenConf, EnableSession, SessionConf, EnableGzip, GzipConf, CopyRequestBody, PostMaxMemory, Monitor))

using WebConf = WebConfig;

class Configer;

struct Configuration {
  std::vector<std::string> Active;
  ::ziv::core::config::WebConfig WebConf;
  // Service name -> its configuration record (nullptr for services that have none).
  std::map<std::string, ConfigRecord*> ServiceConf;

  // Applies the JSON file over the record. Every section is assigned onto copies, which are committed
  // only when the whole file is accepted; a refused file changes nothing. Outcome in the log only.
  void AssignConfigFile(const std::string& path);
  // The same for a file already parsed.
  void AssignConfigFrom(const Configer& cfg);
  void RegServiceConfig(const std::string& name, ConfigRecord* conf) { ServiceConf[name] = conf; }
  ConfigRecord* GetServiceConfig(const std::string& name) const {
    auto it = ServiceConf.find(name);
    return it == ServiceConf.end() ? nullptr : it->second;
  }
  ::ziv::core::config::WebConfig& GetWebConfig() { return WebConf; }
};

// The process configuration object (built-in defaults at load time).
Configuration& ProcessConfig();

}  // namespace ziv::core::config
