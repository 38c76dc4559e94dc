#pragma once
// The status-handler registry: which body goes with an error status. The transaction's Exception
// writes the status line and then runs the handler registered for that status, if any.
//
// The namespace carries a trailing underscore because errno is a macro of the C library.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ziv/core/http/http.h"

namespace ziv::core::errno_ {

// An HTTP handler operation over the raw response writer and the request.
using HandlerFunc = std::function<void(http::ResponseWriter&, http::Request&)>;

struct errorInfo {
  HandlerFunc Handler;
  int64_t status = 0;
};

// The registered handler of a status, or nullptr. The registry is filled at process initialisation
// (errHandlerInit: 500 -> internalServerError) and by start-up code before serving; it is only read
// while serving.
const errorInfo* FindHandler(int64_t status);

// Registers (or replaces) the handler of a status. Start-up only.
void RegisterHandler(int64_t status, HandlerFunc h);

// The 500 body: logs the call stack of the calling task at Info level as "internalServerError %s"
// and writes "Internal Server Error" as the body.
void internalServerError(http::ResponseWriter& w, http::Request& r);

// Writes text as the body; logs "customAbort: WriteString error %s" when the write fails.
void responseError(http::ResponseWriter& w, std::string_view text);

// The call stack of the calling task, one frame a line ("file:line"), from the caller outwards.
std::string CallStack(int skip = 1);

}  // namespace ziv::core::errno_
