#pragma once
// The process configuration: built-in defaults, over which the configuration file is applied.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "common/rt/error.h"

namespace ziv::core::config {

// Base of every service configuration record (the objects held in ServiceConf).
class ConfigRecord {
 public:
  virtual ~ConfigRecord() = default;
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
  int64_t SessionGCInterval = 5;
  int64_t SessionCreateLifeTime = 60;
  // Written at run time by the master's session time-out command: read and write it only through
  // LoadSessionLoginLifeTime / StoreSessionLoginLifeTime.
  int64_t SessionLoginLifeTime = 600;
  int64_t SessionMaxNum = 400;
  std::string CookieName = "SESSIONID";
  int64_t CookieLifeTime = 0;
  std::string CookieDomain;
  bool CookieSecure = true;
  bool CookieHTTPOnly = true;
  int64_t CookieSameSite = 3;
  std::vector<std::string> UpdateExcludeURLs{"/heartbeat/", "/wconrqst/asyntimer"};
  std::vector<std::string> UpdateRawQueryURLs{"norefresh=1"};

  int64_t LoadSessionLoginLifeTime() const {
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(SessionLoginLifeTime)).load();
  }
  void StoreSessionLoginLifeTime(int64_t v) { std::atomic_ref<int64_t>(SessionLoginLifeTime).store(v); }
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

struct Configuration {
  std::vector<std::string> Active;
  ::ziv::core::config::WebConfig WebConf;
  // Service name -> its configuration record (nullptr for services that have none).
  std::map<std::string, ConfigRecord*> ServiceConf;
};

// The process configuration object (built-in defaults at load time).
Configuration& ProcessConfig();

}  // namespace ziv::core::config
