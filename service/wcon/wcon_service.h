#pragma once
// The web console: a terminal of the device's console in a browser page. A page opens a console line
// (a console channel of its own), sends keystrokes or command lines and polls for output; answers are
// short texts whose first character tells the page what to do next.
//
//   POST act=connect&vsys=public&timeFlag=T&language=0        -> "0Connected."
//   GET  ?vsys=public&timeFlag=T&language=0                     -> "0Login authentication\r\n\r\n<sim>"
//   POST act=cmdsub&cmd=display+version%0D&...                  -> "0"
//   POST act=disconnect&...                                     -> "2\r\n\r\nConnection lost."
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fex/fex.h"
#include "ziv/application.h"
#include "ziv/core/config/config.h"
#include "ziv/core/router.h"
#include "ziv/service.h"

namespace service::wcon {

using common::rt::Error;
using ziv::core::context::Transaction;

// Configuration record of "WconService" (section "WconService" of ServiceConf). No built-in values.
struct WconServiceConfig : ziv::core::config::DescribedRecord<WconServiceConfig> {
  int64_t WconMaxLineNum = 0;  // console channels open at once at most
  int64_t WconMaxTimeOut = 0;  // read, not used
  std::vector<std::string> WconURLList;
};
BOOST_DESCRIBE_STRUCT(WconServiceConfig, (), (WconMaxLineNum, WconMaxTimeOut, WconURLList))

// The process-wide record, existing from load time.
WconServiceConfig& ProcessWconServiceConfig();

class WconService final : public ziv::BaseService {
 public:
  WconService() : BaseService("WconService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

class WconController : public ziv::core::BaseController {
 public:
  WconController();
  // "post:WConServer" and "get:WConServer".
  void WConServer(Transaction& t);
};

// ---- answers ----
inline constexpr std::string_view kConnected = "0Connected.";
inline constexpr std::string_view kAlreadyConnected = "0\r\nAlready connected.";
inline constexpr std::string_view kTooManyConnections = "1\r\n\r\nToo many concurrent connections.";
inline constexpr std::string_view kConnectionFailed = "1\r\n\r\nConnection failed.";
inline constexpr std::string_view kConnectionLost = "2\r\n\r\nConnection lost.";

// ---- lines ----

// One console line. The record lives as long as any request holding it; its flags and time stamp are
// written by overlapping requests of its page.
struct lineConnection {
  common::fex::ConnPtr conn;
  std::string key;  // session identifier followed by the page's timeFlag
  std::atomic<int64_t> lastUpdate{0};
  std::atomic<bool> recvTheFirst{false};  // output came since the line opened or the last single key
  std::atomic<bool> recvFinish{false};    // the last output ended at a prompt or a question
  std::atomic<bool> onBannerText{false};  // the device waits for banner text
  bool alive() const { return conn && !conn->IsClosed(); }
};
using linePtr = std::shared_ptr<lineConnection>;

class lineConnectionManager {
 public:
  // Inserts unless the key is present (the old line is kept); false then.
  bool add(const std::string& key, const linePtr& line);
  linePtr get(const std::string& key);
  void del(const std::string& key);
  // Removes the entry of key only when it is line.
  bool delIf(const std::string& key, const linePtr& line);
  std::vector<linePtr> snapshot();
  size_t size();

 private:
  std::shared_mutex lock_;
  std::map<std::string, linePtr> lineResource_;
};
lineConnectionManager& lineTable();

// The answer to one piece of output, with the line's flags updated (wconSendMsgToQueue).
std::string classifyOutput(lineConnection& line, const std::string& text);
// The text ends at a command prompt ("<...>" or "[...]" on its last line).
bool endsAtPrompt(std::string_view text);

// What a new line needs of the channel layer (tests give their own).
struct lineOpener {
  // The console pool's number of open channels; false when there is no pool.
  std::function<bool(int64_t& open)> openCount;
  // A console channel of its own.
  std::function<Error(common::fex::ConnPtr& out)> get;
};
// createLineConnect: under the creation lock, checks the key again, the pool and the limit, opens the
// channel and adds the line. "" on success; otherwise the answer.
std::string createLineConnect(const std::string& key, int64_t maxLines, const lineOpener& o, linePtr& out);
// Closes and removes lines whose channel closed or that have been idle for the idle time.
void sweepLines(int64_t now);
// The idle time of a line in whole seconds.
int64_t lineIdleSeconds();

}  // namespace service::wcon
