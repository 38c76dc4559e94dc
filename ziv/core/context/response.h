#pragma once
// The response record of a transaction: one way for every service to answer. Security headers on every
// body, the content type taken from the request path, the body with its exact length or gzip-compressed,
// a check that the exchange can still be written, closing after the body when the per-session
// connection limit asks for it, cookies, file downloads and JSON answers.
#include <sys/stat.h>

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"
#include "ziv/core/config/config.h"
#include "ziv/core/http/http.h"

namespace ziv::core::context {

class Transaction;
using common::rt::Error;

// "application/json; charset=utf-8"
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The response record. It is itself a response writer (what the session manager and the body readers
// are given): its header map is the HTTP layer's, its Write and WriteHeader replace the layer's.
class Response : public http::ResponseWriter {
 public:
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Transaction* ctx = nullptr;                 // the owning transaction (set by Init)
  http::ResponseWriter* Writer = nullptr;     // the HTTP layer's writer of this exchange (set by Init)
  bool Started = false;                       // set by WriteHeader, Write and Redirect
  bool NoLasting = false;                     // close the connection after the body writer wrote
  int64_t Status = 0;                         // the first status recorded through WriteHeader; 0 none
  bool EnableGzip = false;                    // copy of WebConfig::EnableGzip (not consulted here)
  bool CloseState = false;                    // set once CloseConn took the connection over and closed it
  std::mutex Mutex;                           // held by CloseConn and by the output modes' flushes

  void Lock() { Mutex.lock(); }
  void Unlock() { Mutex.unlock(); }

  // The HTTP layer's response header map.
  http::Header& Header() { return Writer->GetHeader(); }
  // Sets the header under the canonical form of the name, replacing earlier values.
  void SetHeader(std::string_view name, std::string_view value);
  // X-Frame-Options, X-Content-Type-Options, X-XSS-Protection, Strict-Transport-Security,
  // Content-Security-Policy, and Cache-Control "no-cache,no-store" when none is set yet.
  void SetSecurityHeader();
  // The body writer without compression: security headers, content type from the path, exact
  // Content-Length. Nothing is written (and no error returned) when the exchange is over.
  Error WriteBody(std::string_view body);
  // The body writer, gzip-compressed (level 9, no Content-Length) when the request's first
  // "Accept-Encoding" value contains "gzip".
  Error WriteCompress(std::string_view body);
  // A body made of chunks: produce hands each chunk to emit, in order, and stops at emit's first error.
  using Emit = std::function<Error(std::string_view chunk)>;
  using BodyProducer = std::function<Error(const Emit& emit)>;
  // WriteCompress for a body too large to hold: the chunks go out as produce makes them (no
  // Content-Length; gzip-compressed on the same condition). An error of produce ends the body there
  // and is returned.
  Error WriteCompressStream(const BodyProducer& produce);
  // When writable: marks Started and writes through the HTTP layer; otherwise logs and returns 0
  // with the error "not writeable".
  size_t Write(std::string_view data, Error& err);
  // False once the HTTP layer has finished the exchange (the shared exchange handle says so).
  bool IsWritable() const;
  // Cookie with up to four settings: s0 int64_t seconds (Expires/Max-Age), s1 text Domain,
  // s2 Secure unless the boolean false, s3 HttpOnly when the boolean true. Texts may be given as
  // std::string, std::string_view or const char*.
  void SetCookie(std::string_view name, std::string_view value, std::initializer_list<std::any> settings = {});
  // A file download (download headers, then the HTTP layer's file service). The name defaults to
  // the last element of path.
  void Download(const std::string& path, std::string_view name = {});
  // The same for a file the caller opened (blocking reads) and whose status it read: the same headers,
  // ranges and conditional requests. The caller keeps and closes fd.
  void DownloadContent(int fd, const struct stat& st, const std::string& path, std::string_view name = {});
  // Download of rel opened beneath dir (ziv::core::utils::OpenBeneath): a file that cannot be reached
  // without leaving dir answers as a missing one.
  void DownloadBeneath(const std::string& dir, const std::string& rel, std::string_view name = {});

  // ---- http::ResponseWriter (the record as a writer) ----
  http::Header& GetHeader() override { return Writer->GetHeader(); }
  // If Status is already > 0 nothing; otherwise records it, marks Started, writes it through the layer.
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override {
    Error e;
    return Write(data, e);
  }
  void Flush() override;
  bool Finished() const override { return !IsWritable(); }
  http::ExchangePtr ExchangeHandle() const override { return exchange_; }
  bool CanHijack() const override { return Writer && Writer->CanHijack(); }
  http::Conn* Hijack() override { return Writer ? Writer->Hijack() : nullptr; }

  // The status that Render records just before the body writer sends its header (0: none).
  int pendingStatus = 0;
  // A writer over the HTTP layer's that refuses once the exchange is over and records no status
  // (handed to the file service, redirects and status handlers).
  http::ResponseWriter& Guarded() { return guarded_; }

  // Used by Transaction::Init.
  void Reset(Transaction* t, http::ResponseWriter* w, const config::WebConfig& c);
  // Lets go of the exchange once the request has been served.
  void Release() {
    Writer = nullptr;
    exchange_.reset();
  }
  // Writes through the HTTP layer while holding the exchange's lock, so the layer cannot end the
  // exchange in the middle; returns the bytes written (0 when the exchange is over).
  size_t WriteThrough(std::string_view data);
  // The same for a part of a file (ResponseWriter::WriteFile).
  int64_t WriteFileThrough(int fd, int64_t offset, int64_t length);
  int64_t WriteFile(int fd, int64_t offset, int64_t length) override { return WriteFileThrough(fd, offset, length); }
  // Hands done to the HTTP layer's writer while the exchange lasts (ResponseWriter::AfterAnswer); runs
  // it at once after.
  void AfterAnswer(std::function<void()> done) override;

 private:
  Error bodyWriter(std::string_view body, bool compress, const BodyProducer* produce = nullptr);
  Error streamWriter(const BodyProducer& produce, bool compress);
  bool acceptsGzip() const;
  void downloadHeaders(const std::string& path, std::string_view name);
  void contentTypeFromPath();
  std::string maskedSessionId() const;
  void sendPendingStatus();
  class GuardedWriter : public http::ResponseWriter {
   public:
    explicit GuardedWriter(Response& r) : r_(r) {}
    http::Header& GetHeader() override { return r_.Writer->GetHeader(); }
    void WriteHeader(int status) override;
    size_t Write(std::string_view data) override { return r_.WriteThrough(data); }
    int64_t WriteFile(int fd, int64_t offset, int64_t length) override { return r_.WriteFileThrough(fd, offset, length); }
    void AfterAnswer(std::function<void()> done) override { r_.AfterAnswer(std::move(done)); }
    void Flush() override { r_.Flush(); }
    bool Finished() const override { return !r_.IsWritable(); }
    http::ExchangePtr ExchangeHandle() const override { return r_.exchange_; }

   private:
    Response& r_;
  };
  GuardedWriter guarded_{*this};
  http::ExchangePtr exchange_;
  std::string scratch_;  // reused for the decimal length, the cleaned path and gzip output
};

// The renderer interface (`Render`): Render writes the body, WriteContentType sets the content type.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual Error Render(Transaction& t) = 0;
  virtual void WriteContentType(Transaction& t) = 0;
  // True for a renderer with nothing to write (Render then writes and records nothing).
  virtual bool Empty() const { return false; }
};

// Sets the response's "Content-Type" to the values (joined by ", ") unless it has one already.
void WriteContentType(Transaction& t, std::initializer_list<std::string_view> values);

// Records the compression settings (minimum length, upper-cased methods, lower-cased extensions).
void InitGzip(const config::GzipConfig& g);
struct GzipSettings {
  int64_t MinLength = 32;
  std::vector<std::string> Methods;
  std::vector<std::string> Extensions;
};
const GzipSettings& CurrentGzipSettings();

}  // namespace ziv::core::context
