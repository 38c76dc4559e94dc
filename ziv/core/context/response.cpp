/*
 * Sends the answer of one transaction through the HTTP layer's writer. Reset binds the writer and
 * its exchange; until then, and again after Release, the header map cannot be reached. The body
 * methods meet in bodyWriter, which sets the header fields first, sends the pending status, and
 * then writes the body whole or hands it to streamWriter for chunks and gzip. Body bytes pass
 * through WriteThrough, which tests for the end of the exchange under the exchange's lock.
 * Downloads take another path: they set their own fields and let the HTTP layer's file service
 * write through the guarded writer.
 */
#include "ziv/core/context/response.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>

#include "common/rt/text.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/mime.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/beneath.h"
#include "ziv/core/utils/files.h"
#include "ziv/core/utils/utils.h"

namespace ziv::core::context {
namespace {

constexpr std::string_view kCsp =
    "default-src 'self';script-src 'self' 'unsafe-inline' 'unsafe-eval';style-src 'self' 'unsafe-inline';"
    "img-src 'self' data:;frame-ancestors 'self';";

const Error& ErrNotWriteable() {
  static const Error e("not writeable");
  return e;
}
const Error& ErrWriteFailed() {
  static const Error e("write failed");
  return e;
}

std::mutex gzipMu;
GzipSettings& Gzip() {
  static GzipSettings g;
  return g;
}

// The view points into the text held by the std::any, so it lasts only as long as that object. A
// null const char* counts as an empty text; any other type gives false and leaves out alone.
bool TextSetting(const std::any& a, std::string_view& out) {
  if (auto* s = std::any_cast<std::string>(&a)) return out = *s, true;
  if (auto* s = std::any_cast<std::string_view>(&a)) return out = *s, true;
  if (auto* s = std::any_cast<const char*>(&a)) return out = *s ? *s : "", true;
  return false;
}

}  // namespace

void Response::Reset(Transaction* t, http::ResponseWriter* w, const config::WebConfig& c) {
  ctx = t;
  Writer = w;
  Started = false;
  NoLasting = false;
  CloseState = false;
  Status = 0;
  pendingStatus = 0;
  EnableGzip = c.EnableGzip;
  // With a handle, the write methods lock its mutex and ask it whether the exchange is over.
  // Without one they ask the writer itself and take no lock.
  exchange_ = w ? w->ExchangeHandle() : nullptr;
}

void Response::SetHeader(std::string_view name, std::string_view value) { Header().Set(name, value); }

void Response::SetSecurityHeader() {
  // The five fields that replace any of their names, then Cache-Control unless one is set.
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"X-Frame-Options", "SAMEORIGIN"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Xss-Protection", "1; mode=block"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
      {"Content-Security-Policy", kCsp},
      {"Cache-Control", "no-cache,no-store"},
  };
  // Cache-Control must stay the sixth entry: the index 5 here and first(5) below both rely on that
  // place.
  const auto& [kCacheControl, kNoCache] = kFields[5];
  http::Header& h = Header();
  // Mostly none of them is set yet: one look at the fields, then they are appended in order at once.
  if (!h.HasAny({kFields[0].first, kFields[1].first, kFields[2].first, kFields[3].first, kFields[4].first,
                 kCacheControl})) {
    h.AddClean(kFields);
    return;
  }
  // Some field is set already, so the first five are replaced one by one, while a Cache-Control of
  // the handler's own, say "max-age=60", is kept.
  for (const auto& [name, value] : std::span(kFields).first(5)) h.SetClean(name, value);
  if (!h.Has(kCacheControl)) h.AddClean(kCacheControl, kNoCache);
}

// The answer holds only for the moment: the exchange may end right after a true. That is why
// WriteThrough asks again under the lock.
bool Response::IsWritable() const {
  if (exchange_) return !exchange_->Finished();
  // Not a writer of the HTTP layer's exchanges (HTTP/1.1 or an HTTP/2 stream): only its own word counts.
  logs::Debug("not http response writer");
  return Writer && !Writer->Finished();
}

// Gives 0 both without a writer and after the end of the exchange. Callers compare the count with
// the size of the data, so an empty body is never taken for a failed write.
size_t Response::WriteThrough(std::string_view data) {
  if (!Writer) return 0;
  if (!exchange_) return Writer->Finished() ? 0 : Writer->Write(data);
  // The test and the write share one lock. The mutex is not recursive, so code that already holds
  // it must not call in here.
  std::lock_guard<std::mutex> lk(exchange_->Mutex());
  if (exchange_->Finished()) return 0;
  return Writer->Write(data);
}

int64_t Response::WriteFileThrough(int fd, int64_t offset, int64_t length) {
  if (!Writer) return 0;
  if (!exchange_) return Writer->Finished() ? 0 : Writer->WriteFile(fd, offset, length);
  std::lock_guard<std::mutex> lk(exchange_->Mutex());
  if (exchange_->Finished()) return 0;
  return Writer->WriteFile(fd, offset, length);
}

void Response::AfterAnswer(std::function<void()> done) {
  if (Writer) {
    // Stays empty for a writer without an exchange; otherwise it covers both the test and the
    // handover.
    std::unique_lock<std::mutex> lk;
    if (exchange_) lk = std::unique_lock<std::mutex>(exchange_->Mutex());
    if (exchange_ ? !exchange_->Finished() : !Writer->Finished()) {
      Writer->AfterAnswer(std::move(done));
      return;
    }
  }
  // The lock ended with the block above, so done may itself write through this response without
  // blocking on the exchange's mutex.
  done();
}

// Touches neither Status nor Started; Response::WriteHeader sets both before it calls this.
void Response::GuardedWriter::WriteHeader(int status) {
  if (!r_.Writer) return;
  if (!r_.exchange_) {
    if (!r_.Writer->Finished()) r_.Writer->WriteHeader(status);
    return;
  }
  std::lock_guard<std::mutex> lk(r_.exchange_->Mutex());
  if (!r_.exchange_->Finished()) r_.Writer->WriteHeader(status);
}

// The first status wins: after WriteHeader(404), a WriteHeader(200) does nothing. The status is
// recorded even if the exchange is already over and the layer is no longer told.
void Response::WriteHeader(int status) {
  if (Status > 0) return;
  Status = status;
  Started = true;
  guarded_.WriteHeader(status);
}

// Called once the header fields are complete. The value is zeroed first, and Transaction::Render
// reads that zero as a sign that the status has been taken care of.
void Response::sendPendingStatus() {
  if (pendingStatus == 0) return;
  int s = pendingStatus;
  pendingStatus = 0;
  WriteHeader(s);
}

void Response::Flush() {
  if (!Writer) return;
  if (!exchange_) {
    Writer->Flush();
    return;
  }
  std::lock_guard<std::mutex> lk(exchange_->Mutex());
  if (!exchange_->Finished()) Writer->Flush();
}

// err is assigned only on failure, so a success leaves the caller's earlier value in place. If the
// exchange ends between the check and the write, data that is not empty gives "write failed".
size_t Response::Write(std::string_view data, Error& err) {
  if (!IsWritable()) {
    logs::Error("not writeable, sessionId=%s", maskedSessionId());
    err = ErrNotWriteable();
    return 0;
  }
  Started = true;
  size_t n = WriteThrough(data);
  if (n < data.size()) err = ErrWriteFailed();
  return n;
}

std::string Response::maskedSessionId() const {
  if (!ctx || !ctx->GetSession()) return "";
  return utils::Anonymize(ctx->GetSession()->SessionID());
}

// Yields to a Content-Type that is already set. The views below point into scratch_, which must
// not change before the type has been looked up.
void Response::contentTypeFromPath() {
  http::Header& h = Header();
  if (h.Has("Content-Type") || !ctx || !ctx->Input.HttpRequest) return;
  http::CleanPathInto(ctx->Input.HttpRequest->Path, scratch_);
  std::string_view p = scratch_;
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // Only the last path element is searched: "/js/app.min.js" gives ".js", while "/v1.2/users" has
  // no dot in "users" and gets no type.
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return;
  std::string_view ext = last.substr(dot);
  if (ext.size() <= 1 && ext == ".") {
    // a lone "." has no type
  }
  std::string type = TypeByExtension(ext);
  if (!type.empty()) h.Set("Content-Type", type);
}

// When produce is given, body is ignored. An exchange that is already over is logged and not
// reported as an error.
Error Response::bodyWriter(std::string_view body, bool compress, const BodyProducer* produce) {
  // The closing step runs however the writer ends.
  struct Closing {
    Response& r;
    ~Closing() {
      // Read when the writer ends, so a NoLasting set while the body was being produced still
      // counts.
      if (r.NoLasting) {
        logs::Error("close socket for no lasting ");
        if (r.ctx) r.ctx->CloseConn();
      }
    }
  } closing{*this};
  SetSecurityHeader();
  contentTypeFromPath();
  if (!IsWritable()) {
    logs::Error("resp un writeable, sessionId=%s", maskedSessionId());
    return Error();
  }
  if (produce) return streamWriter(*produce, compress);
  // A compressed body in memory becomes a producer with a single chunk, so one code path does all
  // the compressing.
  if (compress) return streamWriter([body](const Emit& emit) { return emit(body); }, true);
  http::Header& h = Header();
  // A 64-bit size has at most 20 digits, so the number fits. to_chars writes no terminator; the
  // length comes from res.ptr, for 1234 it is num + 4.
  char num[24];
  auto res = std::to_chars(num, num + sizeof num, body.size());
  h.SetClean("Content-Length", std::string_view(num, static_cast<size_t>(res.ptr - num)));
  sendPendingStatus();
  if (WriteThrough(body) < body.size()) return ErrWriteFailed();
  return Error();
}

Error Response::WriteBody(std::string_view body) { return bodyWriter(body, false); }

bool Response::acceptsGzip() const {
  return ctx && ctx->Input.HttpRequest &&
         ctx->Input.HttpRequest->Header.Value("Accept-Encoding").find("gzip") != std::string_view::npos;
}

Error Response::WriteCompress(std::string_view body) { return bodyWriter(body, acceptsGzip()); }

Error Response::WriteCompressStream(const BodyProducer& produce) { return bodyWriter({}, acceptsGzip(), &produce); }

// The header goes out without a length; each chunk is written (compressed) as it comes.
Error Response::streamWriter(const BodyProducer& produce, bool compress) {
  http::Header& h = Header();
  // A length set earlier would be wrong here, since the final size is not known when the header
  // goes out.
  h.Del("Content-Length");
  if (!compress) {
    sendPendingStatus();
    Error err = produce([this](std::string_view chunk) -> Error {
      if (WriteThrough(chunk) < chunk.size()) return ErrWriteFailed();
      return Error();
    });
    if (!err) Flush();
    return err;
  }
  h.Set("Content-Encoding", "gzip");
  sendPendingStatus();
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot start the compressor");
  // Declared after the successful start, so deflateEnd runs on every later return and never on a
  // stream that was not started.
  struct Ender {
    z_stream& zs;
    ~Ender() { deflateEnd(&zs); }
  } ender{zs};
  char out[16 * 1024];
  // Compresses what is given (flush Z_FINISH ends the stream) and writes what comes out.
  auto pump = [&](std::string_view in, int flush) -> Error {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // A full buffer may mean that more output is waiting, so deflate is called again. With
    // Z_FINISH the loop also goes on while zlib answers Z_OK, until it reports Z_STREAM_END. A
    // small chunk often yields nothing yet, and then nothing is written.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      rc = deflate(&zs, flush);
      size_t have = sizeof out - zs.avail_out;
      if (have > 0 && WriteThrough(std::string_view(out, have)) < have) return ErrWriteFailed();
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
    if (flush == Z_FINISH && rc != Z_STREAM_END) return Error("gzip: compression failed");
    return Error();
  };
  Error err = produce([&](std::string_view chunk) -> Error {
    // Chunks beyond what one call of deflate takes are fed in parts.
    while (chunk.size() > (1u << 30)) {
      // avail_in is an unsigned int and would lose the high bits of a larger size. A chunk of 2.5
      // GiB goes in as 1, 1 and 0.5 GiB.
      if (auto e = pump(chunk.substr(0, 1u << 30), Z_NO_FLUSH)) return e;
      chunk.remove_prefix(1u << 30);
    }
    return pump(chunk, Z_NO_FLUSH);
  });
  if (err) return err;  // the stream is left unfinished
  // Brings out what zlib still holds and the gzip trailer. Even a producer that emitted nothing
  // thus ends in a complete, empty gzip stream.
  if (auto e = pump({}, Z_FINISH)) return e;
  Flush();
  return Error();
}

void Response::SetCookie(std::string_view name, std::string_view value, std::initializer_list<std::any> settings) {
  std::string c;
  c.reserve(name.size() + value.size() + 64);
  // Line ends become "-" in the name and blanks in the value. A ";" in the value becomes a blank
  // too, so it cannot start an attribute: "a;b" goes out as "a b".
  for (char ch : name) c += (ch == '\r' || ch == '\n') ? '-' : ch;
  c += '=';
  for (char ch : value) c += (ch == '\r' || ch == '\n' || ch == ';') ? ' ' : ch;
  const std::any* s = settings.begin();
  size_t n = settings.size();
  if (n > 0) {
    // The cast needs exactly int64_t: a plain int such as 3600 does not match and leaves the
    // cookie without a lifetime. An int64_t 3600 gives Expires in one hour and Max-Age=3600; zero
    // or less gives Max-Age=0, which drops the cookie at once.
    if (auto* secs = std::any_cast<int64_t>(&s[0])) {
      if (*secs > 0) {
        std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + *secs;
        c += "; Expires=";
        http::AppendHTTPDate(c, t, "UTC");
        c += "; Max-Age=";
        c += std::to_string(*secs);
      } else {
        c += "; Max-Age=0";
      }
    }
  }
  std::string_view domain;
  if (n > 1 && TextSetting(s[1], domain)) {
    c += "; Domain=";
    c += domain;
  }
  if (n > 2) {
    auto* b = std::any_cast<bool>(&s[2]);
    // A third setting of any kind but the boolean false asks for Secure; with fewer than three
    // settings the attribute is left out.
    if (!(b && !*b)) c += "; Secure";
  }
  if (n > 3) {
    auto* b = std::any_cast<bool>(&s[3]);
    if (b && *b) c += "; HttpOnly";
  }
  // Added, not set, so that several cookies each keep a field of their own.
  Header().Add("Set-Cookie", c);
}

void Response::downloadHeaders(const std::string& path, std::string_view name) {
  std::string_view dl = name;
  // Without a name the last path element serves, trailing slashes dropped: "/data/report.pdf/"
  // gives "report.pdf".
  if (dl.empty()) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    dl = slash == std::string_view::npos ? p : p.substr(slash + 1);
  }
  // Downloads do not pass through bodyWriter, so the protective fields are set here. Set replaces
  // whatever the handler put there before.
  http::Header& h = Header();
  h.Set("Content-Disposition", "attachment; filename=" + http::QueryEscape(dl));
  h.Set("Content-Description", "File Transfer");
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Transfer-Encoding", "binary");
  h.Set("Expires", "0");
  h.Set("Cache-Control", "must-revalidate");
  h.Set("Pragma", "public");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "SAMEORIGIN");
  h.Set("X-Xss-Protection", "1;mode=block");
  h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  h.Set("X-Download-Options", "noopen");
}

// Without a request only the header fields are set. The file service writes through guarded_, so
// the status it sends does not show in Status.
void Response::Download(const std::string& path, std::string_view name) {
  downloadHeaders(path, name);
  if (!ctx || !ctx->Input.HttpRequest) return;
  http::ServeFile(guarded_, *ctx->Input.HttpRequest, path, [](std::string_view ext) { return TypeByExtension(ext); });
}

void Response::DownloadBeneath(const std::string& dir, const std::string& rel, std::string_view name) {
  const utils::Fd file(utils::OpenBeneath(dir, rel));
  const int fd = file.get();
  if (fd < 0) {
    // Copied at once, because later calls may overwrite errno.
    const int e = errno;
    // A way out of the directory answers as a missing file.
    if (e == ENOENT || e == ENOTDIR || e == EXDEV || e == ELOOP) http::Error(guarded_, "404 page not found", 404);
    else if (e == EACCES || e == EPERM) http::Error(guarded_, "403 Forbidden", 403);
    else http::Error(guarded_, "500 Internal Server Error", 500);
    return;
  }
  struct stat st;
  // The status is taken from the open descriptor, not from the path, so it belongs to the file
  // being served even if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The joined path supplies the default download name: "/srv/files" and "a/b.txt" give "b.txt".
    DownloadContent(fd, st, dir + "/" + rel, name);
  } else {
    http::Error(guarded_, "500 Internal Server Error", 500);
  }
}

void Response::DownloadContent(int fd, const struct stat& st, const std::string& path, std::string_view name) {
  downloadHeaders(path, name);
  if (!ctx || !ctx->Input.HttpRequest) return;
  http::ServeContent(guarded_, *ctx->Input.HttpRequest, fd, st, path,
                     [](std::string_view ext) { return TypeByExtension(ext); });
}

void WriteContentType(Transaction& t, std::initializer_list<std::string_view> values) {
  http::Header& h = t.Output.Header();
  // The first type set wins. contentTypeFromPath yields in the same way, so a renderer's type
  // stands even when the path ends in ".html".
  if (h.Has("Content-Type")) return;
  for (auto v : values) h.AddCanonical("Content-Type", v);
}

void InitGzip(const config::GzipConfig& g) {
  std::lock_guard<std::mutex> lk(gzipMu);
  GzipSettings& s = Gzip();
  // Zero or less keeps the length in force, at first 32. The two lists are always replaced, so an
  // empty configured list empties them.
  if (g.GzipMinLength > 0) s.MinLength = g.GzipMinLength;
  s.Methods.clear();
  for (const auto& m : g.GzipSupportMethod) s.Methods.push_back(common::rt::ToUpper(m));
  s.Extensions.clear();
  for (const auto& e : g.GzipSupportMime) s.Extensions.push_back(common::rt::ToLower(e));
}

const GzipSettings& CurrentGzipSettings() { return Gzip(); }

}  // namespace ziv::core::context
