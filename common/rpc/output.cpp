/*
 * Gathers a request's answer in a text cache held by its transaction and sends it to the client on
 * a flush. WriteCache appends, popCache empties the cache, and FlushCache pops the text, sets the
 * headers and writes, with the mode deciding between a body of known length and a stream. The mode
 * has to be set before the first write, since setting it starts a new cache. A flush takes the
 * output lock first and the cache lock inside it; code that needs both must keep that order.
 */
#include "common/rpc/output.h"

#include <any>
#include <charconv>

#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/utils.h"

namespace common::rpc {

namespace logs = ziv::core::logs;
using common::rt::Error;

namespace {

constexpr std::string_view kContentType = "application/x-www-form-urlencoded; charset=utf-8";

const Error& ErrModeNotExist() {
  static const Error e("trans mode not exist");
  return e;
}
const Error& ErrParseMode() {
  static const Error e("failure to parse trans mode");
  return e;
}
const Error& ErrParseCache() {
  static const Error e("failure to parse cache buffer");
  return e;
}
const Error& ErrNotWriteable() {
  static const Error e("not writeable");
  return e;
}
const Error& ErrWrite() {
  static const Error e("write failed");
  return e;
}
const Error& ErrNoTransaction() {
  static const Error e("nil transaction");
  return e;
}

// The old cache is replaced by an empty one, so text cached before the mode was set is not sent.
void SetMode(Transaction* t, int mode) {
  if (!t) return;
  t->SetParam(kFetchDataTransMode, mode);
  t->SetParam(kFetchDataCache, std::make_shared<CacheBuffer>());
}

std::string MaskedSession(Transaction* t) {
  return t->GetSession() ? ziv::core::utils::Anonymize(t->GetSession()->SessionID()) : std::string();
}

}  // namespace

void SetTransModeNormal(Transaction* t) { SetMode(t, kTransModeNormal); }
void SetTransModeChunked(Transaction* t) { SetMode(t, kTransModeChunked); }

Error getTransMode(Transaction* t, int& mode) {
  std::any v;
  if (!t || !t->GetParam(kFetchDataTransMode, v)) return ErrModeNotExist();
  // The cast needs exactly an int: a stored string "1" is a parse error, and mode is then left as
  // it was.
  if (auto* m = std::any_cast<int>(&v)) {
    mode = *m;
    return {};
  }
  return ErrParseMode();
}

bool isChunked(Transaction* t) {
  int mode = 0;
  // Any error counts as streamed, so a request that never set a mode can still flush more than
  // once.
  if (getTransMode(t, mode)) return true;
  return mode == kTransModeChunked;
}

Error getCacheBuffer(Transaction* t, std::shared_ptr<CacheBuffer>& out) {
  if (!t) return ErrNoTransaction();
  std::any v;
  // Without a mode call there is no cache yet, so the first use stores one for later calls to
  // find.
  if (!t->GetParam(kFetchDataCache, v)) {
    out = std::make_shared<CacheBuffer>();
    t->SetParam(kFetchDataCache, out);
    return {};
  }
  if (auto* c = std::any_cast<std::shared_ptr<CacheBuffer>>(&v); c && *c) {
    out = *c;
    return {};
  }
  return ErrParseCache();
}

Error WriteCache(Transaction* t, std::string_view text) {
  std::shared_ptr<CacheBuffer> c;
  if (auto err = getCacheBuffer(t, c)) return err;
  std::lock_guard<std::mutex> lk(c->mu);
  c->text.append(text);
  return {};
}

Error popCache(Transaction* t, std::string& out) {
  std::shared_ptr<CacheBuffer> c;
  if (auto err = getCacheBuffer(t, c)) return err;
  std::lock_guard<std::mutex> lk(c->mu);
  // After the swap the cache holds whatever the caller had in out, and the clear drops it. With
  // "ab" cached and "x" in out, the caller gets "ab" and the cache is empty.
  out.swap(c->text);
  c->text.clear();
  return {};
}

Error FlushCache(Transaction* t) {
  if (!t) return ErrNoTransaction();
  auto& out = t->Output;
  // Held from the pop to the last write, so two tasks that flush at once cannot send their texts
  // in the wrong order or mixed.
  std::lock_guard<std::mutex> lk(out.Mutex);
  std::string text;
  // The text leaves the cache before the checks below, so a flush that is refused or cut short
  // loses it and a retry does not send it again.
  if (auto err = popCache(t, text)) return err;
  // Comes before the writable check, so an extra flush with nothing cached is no error even after
  // a buffered answer has gone out.
  if (text.empty()) return {};
  const bool chunked = isChunked(t);
  // Buffered: the one body goes out with its length; nothing may follow it.
  if (!out.IsWritable() || (!chunked && out.Started)) {
    logs::Error("not writeable, sessionId=%s", MaskedSession(t));
    return ErrNotWriteable();
  }
  out.SetSecurityHeader();
  out.SetHeader("Content-Type", kContentType);
  if (!chunked) {
    // 24 characters hold the 20 digits of the largest 64-bit size. to_chars writes no terminator,
    // hence the explicit length.
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, text.size());
    out.SetHeader("Content-Length", std::string_view(num, static_cast<size_t>(r.ptr - num)));
  }
  out.WriteHeader(200);  // started: the router adds nothing after the answer
  if (out.WriteThrough(text) < text.size()) return ErrWrite();
  if (chunked) out.Flush();
  return {};
}

Error WriteAndFlush(Transaction* t, std::string_view text) {
  if (auto err = WriteCache(t, text)) return err;
  return FlushCache(t);
}

Error Write(Transaction* t, std::string_view text, bool keep) {
  return keep ? WriteCache(t, text) : WriteAndFlush(t, text);
}

}  // namespace common::rpc
