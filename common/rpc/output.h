#pragma once
// Output modes of a request's answer: one text cache per request (the transaction's parameter
// "fetchDataCache") and the mode "fetchDataTransMode": 0 buffered (the whole answer goes out at the
// one flush with its length), 1 streamed (every flush sends what has gathered and pushes it to the
// client). A flush marks the response started with status 200, so nothing is added after it.
//
//   SetTransModeChunked(t);
//   WriteAndFlush(t, "{\"a\":1");   // reaches the client at once
//   Write(t, ",\"b\":2", true);     // kept until the next flush
//   WriteAndFlush(t, "}");
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/rt/error.h"

namespace ziv::core::context {
class Transaction;
}

namespace common::rpc {

using ziv::core::context::Transaction;

inline constexpr const char* kFetchDataTransMode = "fetchDataTransMode";
inline constexpr const char* kFetchDataCache = "fetchDataCache";
inline constexpr int kTransModeNormal = 0;
inline constexpr int kTransModeChunked = 1;

// The cache of a request's answer (its own lock: writes and flushes may come from several tasks).
struct CacheBuffer {
  std::mutex mu;
  std::string text;
};

void SetTransModeNormal(Transaction* t);
void SetTransModeChunked(Transaction* t);
common::rt::Error WriteCache(Transaction* t, std::string_view text);
common::rt::Error WriteAndFlush(Transaction* t, std::string_view text);
// keep: only cache the text; otherwise cache and flush.
common::rt::Error Write(Transaction* t, std::string_view text, bool keep);
common::rt::Error FlushCache(Transaction* t);

// Internal steps.
common::rt::Error popCache(Transaction* t, std::string& out);
common::rt::Error getTransMode(Transaction* t, int& mode);
common::rt::Error getCacheBuffer(Transaction* t, std::shared_ptr<CacheBuffer>& out);
bool isChunked(Transaction* t);

}  // namespace common::rpc
