#pragma once
// The three master channels: "health" (queries answered with two counts), "msg_control" (commands
// from the master, and the worker's own messages through the acknowledgement gate) and
// "log_control" (log and operation-log records). Every message the worker writes ends with one NUL.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"

namespace cmd::worker::channel {

using Error = common::rt::Error;

inline constexpr size_t kReadSize = 5120;
inline constexpr size_t kSendBuffer = 256000;

// The command handler of the control channel.
class ChanMsgInterface {
 public:
  virtual ~ChanMsgInterface() = default;
  virtual int ChanType() = 0;
  // The answer bytes, or nullopt for no answer (the worker then replies "ok").
  virtual std::optional<std::string> ReceiveAndResponse(std::string_view payload, std::string_view code) = 0;
};

// Attaches health (position 2), control (3) and log (4) and starts the health task.
Error ChanInit(const std::vector<std::string>& args);
// Type 1 starts the control task with the handler; 0 and 2 do nothing; others are refused.
Error ChanEpollRegister(ChanMsgInterface* handler);
// Sends {"MsgType":code,"Initiative":initiative,"Msg":msg} through the acknowledgement gate.
void SendControlToMaster(std::string_view msg, std::string_view code, int initiative);

// The two health counts (connection records, online administrators); installed by the wiring before
// ChanInit starts the health task.
void SetHealthCounters(std::function<uint64_t()> connRecords, std::function<uint64_t()> onlineAdmins);

// Called once, on the control task, when the master has gone: the control channel reached its end
// (end-of-file or a closed socket) or the parent's death signal arrived (WatchParent). why says which.
// Installed by the wiring before the control task starts; without one the control task just ends.
void OnMasterGone(std::function<void(std::string_view why)> f);

// Asks the kernel for SIGHUP when the parent process (the master) dies, and makes that signal end
// the control channel as its end-of-file would. A SIGHUP while the parent lives keeps its usual
// effect. Called first in main, before any task starts.
void WatchParent();

// The JSON envelope of a control message.
std::string EncodeControl(std::string_view msg, std::string_view code, int initiative);
// The master's acknowledgement of the worker's outstanding control message.
inline constexpr std::string_view kAcknowledgement = "9999";
// A read from the master that begins with the acknowledgement: the rest of the read, when there is a rest,
// is the next message (the master acknowledges an answer and sends its next command at once). Takes the
// acknowledgements off the front of message and returns how many there were.
size_t TakeAcknowledgements(std::string_view& message);
// Splits a message read from the master into code and payload; false when it is shorter than 4 bytes.
bool SplitCommand(std::string_view message, std::string_view& code, std::string_view& payload);

}  // namespace cmd::worker::channel
