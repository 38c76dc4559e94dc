#pragma once
// The HTTP layer's view of one request and its answer, as the web server hands them to the router.
// The web server implements these over real connections (HTTP/1.1 and HTTP/2 streams); tests use the
// in-memory double of testing.h, which implements the very same interface.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <mutex>

#include "common/rt/error.h"

namespace ziv::core::http {

// "content-type" -> "Content-Type", "x-xss-protection" -> "X-Xss-Protection". Names with bytes
// other than letters, digits and "-" are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in arrival (or insertion) order; names are canonical, compared case-insensitively.
class Header {
 public:
  // First value of the name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // True when a field has one of the names.
  bool HasAny(std::initializer_list<std::string_view> names) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // Set for a name the caller spells canonically already (a constant such as "Content-Type").
  void SetCanonical(std::string_view name, std::string_view value);
  // Appends a field whose name the caller spells canonically (fields of that name stay).
  void AddCanonical(std::string_view name, std::string_view value);
  // AddCanonical and SetCanonical for a value the caller knows to hold no CR or LF (a constant, a
  // number): the field is marked so (ValueClean), and writers need not look for line breaks in it.
  void AddClean(std::string_view name, std::string_view value) {
    const std::pair<std::string_view, std::string_view> f{name, value};
    AddClean(std::span(&f, 1));
  }
  void SetClean(std::string_view name, std::string_view value);
  // AddClean for each field in order.
  void AddClean(std::span<const std::pair<std::string_view, std::string_view>> fields);
  void Del(std::string_view name);
  void Clear() {
    n_ = 0;
    clean_ = 0;
  }
  // Becomes a copy of o's fields (names already canonical there), reusing its own buffers.
  void Assign(const Header& o);
  std::span<const std::pair<std::string, std::string>> Fields() const { return {fields_.data(), n_}; }
  // True when field i was given its value by AddClean or SetClean (and not changed since): the value
  // holds no CR or LF. False means nothing (the value may or may not hold one).
  bool ValueClean(size_t i) const { return i < 64 && (clean_ >> i & 1) != 0; }
  // First value of the name as a view into the header (valid until the header changes), or "".
  std::string_view Value(std::string_view name) const;

 private:
  // The slot for the next field: a kept one (its buffers reused) or a new one. Its value is not marked
  // clean (the bits of the fields after n_ are always clear).
  std::pair<std::string, std::string>& NextSlot() {
    if (n_ == fields_.size()) [[unlikely]] fields_.emplace_back();
    return fields_[n_++];
  }
  // Marks field i's value clean or not.
  void MarkClean(size_t i, bool clean) {
    if (i >= 64) return;
    const uint64_t bit = uint64_t{1} << i;
    clean_ = clean ? clean_ | bit : clean_ & ~bit;
  }
  // Removes field i, keeping its buffers behind the fields in use.
  void RemoveAt(size_t i);
  // Gives the first field of the name the value and removes the others; false when there is none.
  bool ReplaceFirst(std::string_view name, std::string_view value, bool clean = false);
  // The fields in use are the first n_; the slots after them keep their buffers for later Adds, so a
  // header that is cleared and filled again for every exchange stops allocating once it has seen its
  // largest fields.
  std::vector<std::pair<std::string, std::string>> fields_;
  size_t n_ = 0;
  // Bit i: the value of field i (of the first 64) is known to hold no line break.
  uint64_t clean_ = 0;
};

// Form values by name, in arrival order. Clear keeps the slots' buffers for reuse.
class Values {
 public:
  void Add(std::string_view name, std::string_view value);
  // First value of the name, or "" (a view valid until the values change).
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
  void Clear() { n_ = 0; }
  // Overwrites every name and value kept (also those of earlier uses) with zero bytes, then clears.
  void Wipe();
  size_t Size() const { return n_; }
  bool Empty() const { return n_ == 0; }
  const std::string& NameAt(size_t i) const { return kv_[i].first; }
  const std::string& ValueAt(size_t i) const { return kv_[i].second; }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
  size_t n_ = 0;
};

// Parses a URL-encoded query or form body ("a=1&b=x+y") into v (appending). Pairs are split at "&"
// (";" is not a separator); a pair with a malformed escape is skipped and the first such error is
// returned ("invalid URL escape \"%zz\""), the other pairs are still kept.
common::rt::Error ParseQueryInto(std::string_view query, Values& v);

enum class SameSite : int { kUnset = 0, kDefault = 1, kLax = 2, kStrict = 3, kNone = 4 };

struct Cookie {
  std::string Name, Value, Path, Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  int MaxAge = 0;  // 0: no Max-Age; < 0: "Max-Age=0" (delete now); > 0: seconds
  bool Secure = false;
  bool HttpOnly = false;
  ::ziv::core::http::SameSite SameSite = ::ziv::core::http::SameSite::kUnset;
  // The Set-Cookie value; "" when the name is not a valid token.
  std::string String() const;
};

// Cookies of a request's "Cookie" header fields, in order; invalid pairs are skipped.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter = {});
// The value of the first well-formed cookie of the name (of any name for ""), as
// ReadCookies(h, name).front().Value without building the list: a view into the header; nothing when
// there is none.
std::optional<std::string_view> FirstCookieValue(const Header& h, std::string_view name);

// The request body as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes: > 0 bytes read; 0 at the end of the body; < 0 on an error (err says which;
  // a read that waited longer than the read time-out fails with err "i/o timeout").
  virtual long Read(char* buf, size_t n, std::string& err) = 0;
  // Longest wait of each later Read (0: the server's own read time-out). A Read that waits longer
  // fails with err "i/o timeout". Bodies that never wait ignore it.
  virtual void SetReadTimeout(std::chrono::nanoseconds d) {}
};

// Room for the next read of a body gathered in s, whose first `filled` bytes hold what has come so far
// (s may be longer: room that earlier reads left). s grows only when no room is left after them, by
// `step` bytes or by as much as it holds if that is more, never past `limit` in all: what it zero-fills
// as it grows is in proportion to the bytes read, however few each read brings. Returns the room's size
// (0 once `filled` has reached `limit`); the caller cuts s to `filled` once done.
size_t GrowRoom(std::string& s, size_t filled, size_t step, size_t limit);

// A body over bytes held in memory (not owned: they must outlive the reader), delivering at most
// limit bytes. Reset points it at new bytes without allocating.
class BytesBody : public Body {
 public:
  BytesBody() = default;
  BytesBody(std::string_view data, int64_t limit) { Reset(data, limit); }
  void Reset(std::string_view data, int64_t limit);
  long Read(char* buf, size_t n, std::string& err) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Delivers at most limit bytes of another body (a negative limit delivers nothing).
class LimitedBody : public Body {
 public:
  LimitedBody() = default;
  LimitedBody(Body* inner, int64_t limit) { Reset(inner, limit); }
  void Reset(Body* inner, int64_t limit) { inner_ = inner; left_ = limit < 0 ? 0 : limit; }
  long Read(char* buf, size_t n, std::string& err) override;
  void SetReadTimeout(std::chrono::nanoseconds d) override {
    if (inner_) inner_->SetReadTimeout(d);
  }

 private:
  Body* inner_ = nullptr;
  int64_t left_ = 0;
};

// What the framework may do with the connection a request arrived on.
class Conn {
 public:
  virtual ~Conn() = default;
  // The peer socket name as the front end set it (Unix socket), or "ip:port" for TCP.
  virtual std::string PeerName() const = 0;
  // True when the client has gone (peek without consuming).
  virtual bool IsClosed() = 0;
  // Takes the connection over from the HTTP layer and closes it (no further answer is written).
  virtual void Close() = 0;
  // Keep-alive is off for this connection after the current answer.
  virtual void NoKeepAlive() = 0;
  virtual bool IsTLS() const { return false; }
  // True for an HTTP/2 stream (ziv::server::http2::Http2StreamConn), which shares its connection.
  virtual bool IsStream() const { return false; }
  // True for a connection of the server's own listeners (ziv::server::conn::ServerConn).
  virtual bool IsServerConn() const { return false; }
  // Close with a result: false when closing the taken-over connection failed.
  virtual bool CloseChecked() {
    Close();
    return true;
  }
};

struct MultipartForm;

struct Request {
  std::string Method;      // exactly as received
  std::string RequestURI;  // the request target exactly as received
  std::string Path;        // the decoded path of the target
  std::string RawQuery;    // the query after "?", not decoded
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1, ProtoMinor = 1;
  ::ziv::core::http::Header Header;
  std::string Host;
  int64_t ContentLength = 0;  // -1: unknown (chunked)
  std::string RemoteAddr;
  ::ziv::core::http::Body* Body = nullptr;       // never null for a request from the server (may be at its end)
  ::ziv::core::http::Conn* Conn = nullptr;       // null in tests that do not need it

  // Filled by ParseForm / ParseMultipartForm: Form holds the body's fields first, then the query's;
  // PostForm only the body's.
  Values Form;
  Values PostForm;
  std::shared_ptr<::ziv::core::http::MultipartForm> MultipartForm;
  bool FormParsed = false;
  // Clears the parsed form so the request object can carry the next request (keeps buffers).
  void ResetForm() {
    Form.Clear();
    PostForm.Clear();
    MultipartForm.reset();
    FormParsed = false;
  }
};

// The state of one exchange, shared between the HTTP layer and every holder of a writer: once the
// layer has finished the exchange (under the lock), writes through the handle are refused. A task
// that outlives its request can thus never write into the next exchange of the same connection.
class Exchange {
 public:
  // Held by a writer for the length of one write through the handle.
  std::mutex& Mutex() { return mu_; }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Ends the exchange: waits for a write in progress through the handle, then refuses later ones.
  void Finish() {
    std::lock_guard<std::mutex> lk(mu_);
    finished_.store(true, std::memory_order_release);
  }
  // Only for a handle nobody else holds any more (use_count() == 1): begins a new exchange.
  void Reuse() { finished_.store(false, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> finished_{false};
};
using ExchangePtr = std::shared_ptr<Exchange>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& GetHeader() = 0;
  // Sends the status line and the header; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sends the header with 200 first when not yet sent). Returns the bytes
  // accepted; fewer than given means the client has gone or the answer is finished.
  virtual size_t Write(std::string_view data) = 0;
  virtual void Flush() = 0;
  // Writes length bytes of the regular file fd from offset as the next part of the body (sends the
  // header with 200 first when not yet sent), as Write would write them. A writer of a real connection
  // takes a descriptor of its own and may send the bytes after the handler has returned, reading the
  // file in bounded pieces as the client takes them, so a client that reads slowly or not at all holds
  // neither the whole file in memory nor a thread; the caller closes fd as usual. Returns the bytes
  // accepted (fewer: the client has gone, the answer is finished or the file could not be read). This
  // default reads the file in bounded pieces and writes each through Write.
  virtual int64_t WriteFile(int fd, int64_t offset, int64_t length);
  // Runs done once nothing of the answer is left to send: it has gone out whole, or cannot go out any
  // more (the client has gone, the connection has ended). For what a handler holds while its answer
  // goes out, such as a permit of a bounded number of downloads. A writer that sends part of the answer
  // after the handler has returned (WriteFile) runs it then, on the connection's thread, so done must
  // not block. This default runs it at once.
  virtual void AfterAnswer(std::function<void()> done) { done(); }
  // True once the request this writer belongs to has ended: later writes are refused.
  virtual bool Finished() const = 0;
  // The shared state of the current exchange (see Exchange); null for writers that have none.
  virtual ExchangePtr ExchangeHandle() const { return nullptr; }
  // True for a writer that can hand its connection over (an HTTP/1 exchange); false for an HTTP/2
  // stream and other writers.
  virtual bool CanHijack() const { return false; }
  // Takes the connection over: the HTTP layer stops managing it and writes nothing more on it.
  // Null when it cannot (taken over before, exchange over, or not supported).
  virtual ::ziv::core::http::Conn* Hijack() { return nullptr; }
};

// Writes the redirect: status code, "Location" (a relative target is resolved against the request's
// path) and, for a GET without a "Content-Type" yet, a short HTML body with the link.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// The file service: serves the file at path with "Content-Length", "Last-Modified", conditional
// requests (If-Modified-Since, If-Unmodified-Since, If-None-Match, If-Match -> 304/412) and single
// byte ranges (206, 416). Keeps a "Content-Type" already set, otherwise takes it by extension through
// typeByExt (may be null). Answers 400 for a request path with a ".." element, 404 for a missing file
// and for a directory (never listed), 403 when it may not be read, 500 on other errors.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path,
               const std::function<std::string(std::string_view ext)>& typeByExt = nullptr);
// The same for a file the caller has opened (blocking reads) and whose status it read; path gives the
// extension. The caller keeps and closes fd.
void ServeContent(ResponseWriter& w, const Request& r, int fd, const struct stat& st, const std::string& path,
                  const std::function<std::string(std::string_view ext)>& typeByExt = nullptr);

// Lexical path cleaning: repeated slashes made single, "." elements removed, ".." resolved against
// the element before it ("" gives "."; a rooted path stays rooted and never climbs above "/").
std::string CleanPath(std::string_view p);
// Into out, reusing its buffer.
void CleanPathInto(std::string_view p, std::string& out);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") of t, in whole seconds; the same in any locale.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Appends the date of t (seconds since 1970, UTC) with another last word in place of "GMT" when zone
// says so (a cookie's "Expires" of the response writer reads "UTC").
void AppendHTTPDate(std::string& out, std::time_t t, std::string_view zone = "GMT");
// The "Date" field's text of the current second, as answers carry it (formatted once per second on each
// thread; the view stays valid until the thread's next call).
std::string_view HttpDateView();
// Parses the three HTTP date forms (RFC 1123, RFC 850, asctime); false when none fits.
bool ParseHTTPDate(std::string_view s, std::chrono::system_clock::time_point& t);

// The "Content-Length" a handler set on its answer: the number, or -1 without one. A value that is not
// a non-negative decimal number is removed from h (the server then frames the answer itself).
int64_t AnswerLength(Header& h);
// The number a "Content-Length" value gives, or -1 when it is not a non-negative decimal number.
int64_t LengthOfValue(std::string_view v);

// Writes a plain-text error answer (Content-Type "text/plain; charset=utf-8", nosniff, the text and "\n").
void Error(ResponseWriter& w, std::string_view text, int code);

// Standard reason phrase of a status: every registered code ("" when unknown).
std::string_view StatusText(int status);
// The reason phrase of a status line: StatusText, or "status code <n>" for a code without one.
std::string ReasonPhrase(int status);

// Decodes %XX escapes ("+" stays); false on a malformed escape.
bool PathUnescape(std::string_view in, std::string& out);
// Query component decoding: "+" is a blank; false on a malformed escape.
bool QueryUnescape(std::string_view in, std::string& out);
// The first malformed percent escape of s as the error `invalid URL escape "%zz"` (the "%" and at
// most two bytes after it); none when every escape is well formed.
common::rt::Error EscapeError(std::string_view s);
// The same error told by its kind and offset only, never by the text's bytes (for logs of texts that
// may hold a secret, such as a request body): `invalid URL escape at offset 12`.
common::rt::Error EscapeErrorAt(std::string_view s);
// Query component encoding: a blank becomes "+", every byte but [A-Za-z0-9-_.~] "%XX" (upper case).
std::string QueryEscape(std::string_view s);

}  // namespace ziv::core::http
