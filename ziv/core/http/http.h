#pragma once
// The HTTP layer's view of one request and its answer, as the web server hands them to the router.
// The web server implements these over real connections (HTTP/1.1 and HTTP/2 streams); tests use the
// in-memory double of testing.h, which implements the very same interface.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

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

// The request body as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes: > 0 bytes read; 0 at the end of the body; < 0 on an error (err says which;
  // a read that waited longer than the read time-out fails with err "i/o timeout").
  virtual long Read(char* buf, size_t n, std::string& err) = 0;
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
};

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
};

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
  // True once the request this writer belongs to has ended: later writes are refused.
  virtual bool Finished() const = 0;
};

// Standard reason phrase of a status ("" when unknown).
std::string_view StatusText(int status);

// Decodes %XX escapes ("+" stays); false on a malformed escape.
bool PathUnescape(std::string_view in, std::string& out);
// Query component decoding: "+" is a blank; false on a malformed escape.
bool QueryUnescape(std::string_view in, std::string& out);

}  // namespace ziv::core::http
