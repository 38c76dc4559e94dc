#pragma once
// The display-command fetcher: one "display" command of the device's command line, run on a channel of
// its own, its output streamed into the answer as it arrives and followed by "\n" and a result code.
// A run started with a cmdId can be stopped by a second request with the same cmdId.
//
//   POST {"cmd":"display version","view":"","cmdId":"7","operation":"start"}
//     -> "display version\r\n...<sim>\n0"
//   POST {"cmd":"display version","cmdId":"7","operation":"stop"}   -> "4"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/error.h"
#include "common/tolvutils/semaphore.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::wrpc {

using common::rt::Error;
using ziv::core::context::Transaction;

inline constexpr int64_t kDisplayChunkedLimit = 31457280;

// The request body.
struct DisplayCmd {
  std::string Cmd;        // "cmd"
  std::string View;       // "view": views to enter first, separated by "/"
  std::string CmdId;      // "cmdId"
  std::string Operation;  // "operation": "start" or "stop"
};

// Parses the body: one JSON object; members are matched case-insensitively, a later one wins, null
// leaves the field empty, any other non-text value is an error.
Error buildDisplayCmd(std::string_view body, DisplayCmd& out);
// Both of cmdId and operation empty (a plain start), or both given with operation "start" or "stop".
bool checkOperation(const DisplayCmd& d);
// The whole check of a parsed command: a command of one line, a consistent operation.
bool validDisplayCmd(const DisplayCmd& d);

// The concurrency limit of a group of commands.
struct displaySemaphore {
  const char* name;
  common::tolvutils::Semaphore& semaphore;
  common::rt::Duration timeout;  // the wait for a permit of a run without cmdId
};
displaySemaphore getSemaphoreByCmd(std::string_view cmd);
common::rt::Duration getRecvTimeoutByCmd(std::string_view cmd);

// One stoppable run: its channel's close, the hand-over of its end, its start on the uptime clock.
struct execCmd {
  std::string cmdId;
  std::function<void()> close;
  common::rt::Chan<int> controller{1};  // one value: an end that comes before the stop waits is kept
  int64_t begin = 0;
};
using execCmdPtr = std::shared_ptr<execCmd>;

// The runs by session identifier followed by cmdId. A record replaces an older one of the same key;
// an entry is removed only by its own run or by a stop that found it.
void execCmdRecord(const std::string& key, const execCmdPtr& e);
void execCmdFinish(const std::string& key, const execCmdPtr& e);
execCmdPtr findExecCmd(const std::string& key);
size_t runningDisplayCount();

enum class CancelResult { kMissing, kCanceled, kClosed, kTimeout };
// Stops the run of key: waits as long as it has run when that is under 3 s (whole seconds of
// clock()), closes its channel, waits up to 15 s for its end, removes its entry.
CancelResult doCancelOperation(const std::string& key, const std::string& cmdId);

namespace detail {
// The clock of the stop's early-stop rule (tests replace it); nullptr: the uptime clock.
void SetDisplayClock(int64_t (*clock)());
// The sleep of an early stop (tests replace it); nullptr: a real sleep of that many seconds.
void SetDisplaySleep(void (*sleep)(int64_t seconds));
}  // namespace detail

// The route action.
void CmdFetchData(Transaction& t);

}  // namespace service::wrpc
