#include "cmd/worker/admin/admin.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cmd/worker/admin/process_init.h"
#include "cmd/worker/channel/channel.h"
#include "common/debuglog/debuglog.h"
#include "common/fex/fex.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/timer.h"
#include "common/tolvutils/random.h"
#include "mgmt/monitor/keeper_service.h"
#include "mgmt/monitor/memory/allocator.h"
#include "mgmt/monitor/memory/memory.h"
#include "mgmt/monitor/memory/scavenger.h"
#include "mgmt/wcfg/worker/cfg/wcfg_service.h"
#include "module/mod_service.h"
#include "service/auth/auth_service.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/userctl/userctl.h"
#include "service/logger/log_server.h"
#include "service/security/security_service.h"
#include "service/staticfile/staticfile_service.h"
#include "service/wcli/wcli_service.h"
#include "service/wcon/wcon_service.h"
#include "service/wload/wload_service.h"
#include "service/wrpc/wrpc_service.h"
#include "talex.h"
#include "wplugin/plugin_service.h"
#include "ziv/core/config/config.h"
#include "ziv/core/logs/logs.h"
#include "ziv/conn_record.h"
#include "ziv/core/throttle.h"
#include "ziv/server/poll/budget.h"

namespace cmd::worker::admin {

namespace logs = ziv::core::logs;
using common::rt::Error;

namespace {

void WriteStderr(const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

const char* kUsage = "Usage of worker:\n  -config string\n    \tInput Config File Path\n";

void CfgReconTimer() {
  common::rt::Ticker ticker(common::rt::Seconds(3600));
  for (;;) {
    channel::SendControlToMaster("CfgReconciliation", "1", 1);
    ticker.C().Recv();
  }
}

// Connections are bounded by the listeners' MaxSocketNum, not by a default descriptor limit: the soft
// limit goes up to the hard one.
void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logs::Error("open file limit unknown: %s", std::strerror(errno));
    return;
  }
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_max;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= want) return;
  rlim_t before = rl.rlim_cur;
  rl.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logs::Error("open file limit stays %d: %s", static_cast<uint64_t>(before), std::strerror(errno));
    return;
  }
  logs::Info("open file limit raised from %d to %d", static_cast<uint64_t>(before), static_cast<uint64_t>(want));
}

// The master has gone (its control channel ended or the process died): the application closes as on
// "0001". When it is not running yet, AppRun closes it once it has started.
std::atomic<bool> g_masterGone{false};

void MasterGone(ziv::Application& app, std::string_view why) {
  if (g_masterGone.exchange(true)) return;
  logs::Info("web-manager master gone (%s), the application closes", why);
  if (app.IsState(ziv::kStateRunning)) app.Close();
}

void StartCfgReconTimer() {
  if (!common::rt::Go("CfgReconciliation", &CfgReconTimer)) logs::Error("cannot start the configuration reconciliation task");
}

void CfgReconciliation() {
  channel::SendControlToMaster("Capset", "3", 1);
  StartCfgReconTimer();
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is not an option
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      WriteStderr("bad flag syntax: " + a + "\n" + kUsage);
      o.exitStatus = 2;
      return o;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      WriteStderr(kUsage);
      o.exitStatus = 0;
      return o;
    }
    if (name != "config") {
      WriteStderr("flag provided but not defined: -" + name + "\n" + kUsage);
      o.exitStatus = 2;
      return o;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        WriteStderr("flag needs an argument: -" + name + "\n" + kUsage);
        o.exitStatus = 2;
        return o;
      }
      value = args[++i];
    }
    o.config = value;
  }
  return o;
}

Error AdminApp::Configuration(ziv::core::config::Configuration* conf) {
  if (auto err = app.Init(conf)) return err;
  ziv::core::ThrottleHooks memory;
  memory.memoryTable = [] { return mgmt::monitor::memory::WcfgMemoryUsage().value_or(std::vector<ziv::core::MemUsageInfo>()); };
  memory.release = &mgmt::monitor::memory::ReleaseFreeMemory;
  ziv::core::SetProcessThrottleHooks(std::move(memory));
  app.startHook = [](ziv::Application& a) {
    ziv::core::ThrottleStart(a.Config);
    if (!mgmt::monitor::memory::StartScavenger()) logs::Error("cannot start the memory scavenger task");
    // What clients may make the web server hold (request heads, HTTP/2 header lists, bodies read
    // ahead): an eighth of the throttle's limit, an eighth of that per client address.
    int64_t limit = ziv::core::ProcessThrottle().Limit();
    if (limit <= 0) limit = ziv::core::kDefaultMemoryLimit;
    ziv::server::poll::Budget::Get().SetMemoryLimit(limit / 8);
  };
  static wplugin::PluginService plugin;
  static mgmt::wcfg::worker::cfg::WebCfgService wcfg;
  static service::staticfile::StaticFileService staticfile;
  static mgmt::monitor::KeeperService keeper;
  static service::security::SecurityService security;
  static service::wrpc::WebRpcService wrpc;
  static service::wload::WebWloadService wload;
  static service::auth::AdminAuthService auth;
  static service::wcli::WCLIService wcli;
  static service::wcon::WconService wcon;
  static module::ModService mod;
  static service::logger::LogServer tolvLog;
  module::RegisterDownloaders();
  app.AddService(&plugin, &wplugin::ProcessPluginConfig());
  app.AddService(&wcfg, nullptr);
  app.AddService(&staticfile, &service::staticfile::ProcessStaticFileServiceConfig());
  app.AddService(&keeper, nullptr);
  app.AddService(&security, &service::security::ProcessSecurityServiceConfig());
  app.AddService(&wrpc, &service::wrpc::ProcessWRPCServiceConfig());
  app.AddService(&wload, &service::wload::ProcessWLOADServiceConfig());
  app.AddService(&auth, &service::auth::ProcessAuthServiceConfig());
  app.AddService(&wcli, &service::wcli::ProcessWCLIServiceConfig());
  app.AddService(&wcon, &service::wcon::ProcessWconServiceConfig());
  app.AddService(&mod, nullptr);
  app.AddService(&tolvLog, nullptr);
  service::auth::authcallback::AddLogoutCallBack(&common::fex::CleanByUserLogout, "common/fex.CleanByUserLogout");
  return {};
}

Error AppRun(const std::vector<std::string>& args, const StartupSeam& seam) {
  Options opts = ParseOptions(args);
  if (opts.exitStatus >= 0) {
    std::fflush(stderr);
    ::_exit(opts.exitStatus);
  }
  common::tolvutils::RandomInit();
  logs::Info("web-manager talex init=%d", work_talex_init());
  RaiseFileLimit();

  static AdminApp admin;  // one per process, lives until the process ends
  if (auto err = admin.Configuration(&ziv::core::config::ProcessConfig())) {
    logs::Info("web-manager application Configuration error=%s", err);
    return err;
  }
  if (seam) seam(admin.app);
  logs::Info("tolv worker begin to start");
  // The health task starts with the channels: what it calls is in place before.
  channel::SetHealthCounters([] { return ziv::ConnRecordCount(); },
                             [] { return static_cast<uint64_t>(service::auth::userctl::OnlineUserNum()); });
  channel::OnMasterGone([](std::string_view why) { MasterGone(admin.app, why); });
  if (auto err = channel::ChanInit(args)) {
    logs::Info("master parameter error=%s", err);
    return err;
  }
  if (!opts.config.empty()) {
    // Its outcome is reported in the log only: a refused file leaves the built-in values in force.
    admin.app.Config->AssignConfigFile(opts.config);
  }
  logs::Info("web-manager application start ... ");
  if (auto err = admin.app.Start()) return err;
  // A master that went while the application started is not served.
  if (g_masterGone.load()) {
    admin.app.Close();
    admin.app.Wait();
    return {};
  }
  CfgReconciliation();
  logs::Info("web-manager application wait exit ");
  admin.app.Wait();
  return {};
}

void Main(int argc, char** argv, const StartupSeam& seam) {
  mgmt::monitor::memory::StartHeapSampling();  // before any other thread
  ::signal(SIGPIPE, SIG_IGN);
  channel::WatchParent();
  ProcessInit();
  std::vector<std::string> args(argv, argv + argc);
  if (auto err = AppRun(args, seam)) logs::StdLog("web-manager application start error: " + err.Text());
  logs::StdLog("web-manager application quit");
  // The last records (why the worker ends) reach a master that still reads them.
  common::debuglog::Flush(std::chrono::seconds(1));
  std::fflush(stderr);
  // Live tasks are not waited for, and static destructors never race them.
  ::_exit(0);
}

}  // namespace cmd::worker::admin
