#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/worker/admin/admin.h"
#include "cmd/worker/admin/process_init.h"
#include "cmd/worker/channel/channel.h"
#include "common/debuglog/debuglog.h"
#include "ziv/core/logs/logs.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  cmd::worker::channel::WatchParent();
  cmd::worker::admin::ProcessInit();
  std::vector<std::string> args(argv, argv + argc);
  if (auto err = cmd::worker::admin::AppRun(args)) {
    ziv::core::logs::StdLog("web-manager application start error: " + err.Text());
  }
  ziv::core::logs::StdLog("web-manager application quit");
  // The last records (why the worker ends) reach a master that still reads them.
  common::debuglog::Flush(std::chrono::seconds(1));
  std::fflush(stderr);
  // Live tasks are not waited for, and static destructors never race them.
  ::_exit(0);
}
