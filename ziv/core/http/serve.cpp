// Redirects, plain error answers and the file service of the HTTP layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/rt/text.h"
#include "ziv/core/http/http.h"

namespace ziv::core::http {
namespace {

using common::rt::TrimSpace;

// Looks for an element that is exactly "..", split at either kind of slash: "/a/../b" matches,
// "/a..b" does not. The first find is a shortcut for paths without a double dot.
bool HasDotDotElement(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Quotes are escaped too because Redirect puts the result inside a double-quoted href. Input is
// read once, so the ampersand of an added entity is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&#34;"; break;
      case '\'': r += "&#39;"; break;
      default: r += c;
    }
  }
  return r;
}

// A non-negative decimal number.
bool ParseCount(std::string_view s, int64_t& v) { return common::rt::ParseInt(s, v) && v >= 0; }

// One byte range of a file of the given size; false when the header is not a single satisfiable
// range. multi is set for a list of ranges (served as the whole file).
enum class RangeResult { kNone, kOne, kUnsatisfiable, kIgnore };
// Both ends in the header are inclusive, and start and length are meant for use with kOne. For a
// 1000-byte file "bytes=200-299" gives start 200 and length 100, and "bytes=990-2000" is cut to
// 990-999, length 10.
RangeResult ParseRange(std::string_view h, int64_t size, int64_t& start, int64_t& length) {
  if (h.empty()) return RangeResult::kNone;
  constexpr std::string_view prefix = "bytes=";
  if (h.substr(0, prefix.size()) != prefix) return RangeResult::kUnsatisfiable;
  h.remove_prefix(prefix.size());
  if (h.find(',') != std::string_view::npos) return RangeResult::kIgnore;
  h = TrimSpace(h);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  std::string_view a = TrimSpace(h.substr(0, dash)), b = TrimSpace(h.substr(dash + 1));
  int64_t x = 0, y = 0;
  if (a.empty()) {
    // suffix range: the last b bytes
    if (!ParseCount(b, y) || y == 0) return RangeResult::kUnsatisfiable;
    // A suffix longer than the file means the whole file: "bytes=-500" of 200 bytes gives start 0,
    // length 200.
    if (y > size) y = size;
    start = size - y;
    length = y;
    return size == 0 ? RangeResult::kUnsatisfiable : RangeResult::kOne;
  }
  // On an empty file this refuses every start, so size - 1 below cannot be negative.
  if (!ParseCount(a, x) || x >= size) return RangeResult::kUnsatisfiable;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!ParseCount(b, y) || y < x) return RangeResult::kUnsatisfiable;
    if (y >= size) y = size - 1;
  }
  start = x;
  length = y - x + 1;
  return RangeResult::kOne;
}

// Date comparisons are on whole seconds (HTTP dates carry no fraction).
bool ModifiedAfter(time_t mtime, std::string_view date, bool& valid) {
  std::chrono::system_clock::time_point t;
  // valid tells an unreadable date from a file that is not newer, since the result is false for
  // both.
  valid = ParseHTTPDate(date, t);
  return valid && mtime > std::chrono::system_clock::to_time_t(t);
}

bool EtagListHasStar(std::string_view v) {
  while (!v.empty()) {
    auto comma = v.find(',');
    if (TrimSpace(v.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// Drops the headers that describe a body, as a 304 has none. Last-Modified, set earlier by
// ServeContent, stays.
void WriteNotModified(ResponseWriter& w) {
  Header& h = w.GetHeader();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

}  // namespace

// Works on the text alone, without asking the file system. "/a/b/../c" becomes "/a/c", "/../a"
// becomes "/a" and "a/.." becomes ".". out is cleared first, so p must not be a view into it.
void CleanPathInto(std::string_view p, std::string& out) {
  out.clear();
  if (p.empty()) {
    out.push_back('.');
    return;
  }
  bool rooted = p.front() == '/';
  if (rooted) out += '/';
  size_t base = out.size();  // ".." never climbs over this point
  size_t dotdotFloor = base;  // for unrooted paths, leading ".." elements stay
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el == ".") continue;
    if (el == "..") {
      if (out.size() > dotdotFloor) {
        // drop the last element
        size_t k = out.size();
        while (k > dotdotFloor && out[k - 1] != '/') --k;
        // k stands just after the slash before the element, and k - 1 drops that slash as well:
        // "/a/b" has k = 3 and becomes "/a". At the floor there is no such slash to drop, so "/a"
        // becomes "/".
        out.resize(k > dotdotFloor ? k - 1 : dotdotFloor);
      } else if (!rooted) {
        if (out.size() > base) out += '/';
        out += "..";
        // Raising the floor keeps a later ".." from removing this one: "../.." stays whole, while
        // "../a/.." becomes "..".
        dotdotFloor = out.size();
      }
      continue;
    }
    if (out.size() > base) out += '/';
    out.append(el);
  }
  if (out.empty()) out.push_back('.');
}

std::string CleanPath(std::string_view p) {
  std::string r;
  CleanPathInto(p, r);
  return r;
}

// Uses fixed English names, which strftime would take from the locale. For t = 0 it appends "Thu,
// 01 Jan 1970 00:00:00 " and then zone, which is a mere label: the time is UTC whatever it says.
void AppendHTTPDate(std::string& out, std::time_t t, std::string_view zone) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [&out](int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  };
  out.append(kDays + 3 * tm.tm_wday, 3);
  out += ", ";
  two(tm.tm_mday);
  out += ' ';
  out.append(kMonths + 3 * tm.tm_mon, 3);
  out += ' ';
  const long year = 1900L + tm.tm_year;
  std::string y = std::to_string(year < 0 ? -year : year);
  if (year < 0) out += '-';
  // Pads after the sign, so year 33 gives "0033".
  if (y.size() < 4) out.append(4 - y.size(), '0');
  out += y;
  out += ' ';
  two(tm.tm_hour);
  out += ':';
  two(tm.tm_min);
  out += ':';
  two(tm.tm_sec);
  out += ' ';
  out += zone;
}

// Formats again when the second has changed, and needs no lock because both variables are per
// thread. The view points into this thread's text, which a later call may rewrite, so copy it to
// keep it.
std::string_view HttpDateView() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    text.clear();
    AppendHTTPDate(text, t);
    last = t;
  }
  return text;
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::string r;
  r.reserve(29);
  AppendHTTPDate(r, std::chrono::system_clock::to_time_t(t));
  return r;
}

// Tries three date forms in turn, each with a fresh tm so that a failed try leaves nothing behind.
// t is written on success alone.
bool ParseHTTPDate(std::string_view s, std::chrono::system_clock::time_point& t) {
  std::string in(s);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(in.c_str(), layout, &tm);
    if (end && *end == '\0') {
      // timegm reads the fields as UTC; mktime would shift them by the local zone.
      t = std::chrono::system_clock::from_time_t(timegm(&tm));
      return true;
    }
  }
  return false;
}

// Content-Length is removed because a handler may have set it for the body this text replaces. The
// headers must be set before WriteHeader sends them.
void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.GetHeader();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

// A relative url is joined to the directory of r.Path and cleaned: from "/a/b", "../c?x=1" becomes
// "/a/../c", then "/c", and "/c?x=1" is sent. A url with a scheme or a leading "//" is kept as
// given.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  // A target without a scheme is resolved against the request's path.
  bool hasScheme = false;
  auto colon = target.find(':');
  // A colon ends a scheme when target starts with a letter and has no "/", "?" or "#" before the
  // colon: "mailto:x" has a scheme, "a/b:c" has none.
  if (colon != std::string::npos && colon > 0) {
    hasScheme = std::isalpha(static_cast<unsigned char>(target[0])) &&
                target.find_first_of("/?#") > colon;
  }
  if (!hasScheme && target.rfind("//", 0) != 0) {
    // The query is set aside so that CleanPath cannot change slashes and dots inside it.
    std::string query;
    auto q = target.find('?');
    if (q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    if (target.empty() || target.front() != '/') {
      std::string olddir = r.Path.empty() ? "/" : r.Path;
      auto slash = olddir.rfind('/');
      olddir = slash == std::string::npos ? "/" : olddir.substr(0, slash + 1);
      target = olddir + target;
    }
    // CleanPath drops a final slash, so it is noted here and put back afterwards.
    bool trailing = !target.empty() && target.back() == '/';
    target = CleanPath(target);
    if (trailing && target != "/") target += '/';
    target += query;
  }
  Header& h = w.GetHeader();
  // Must be read before the type is set below. When the handler has already set a type, neither
  // type nor body is added here.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", target);
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadType && r.Method == "GET") {
    std::string body = "<a href=\"";
    body += HtmlEscape(target);
    body += "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path,
               const std::function<std::string(std::string_view ext)>& typeByExt) {
  if (HasDotDotElement(r.Path) || HasDotDotElement(r.RequestURI.substr(0, r.RequestURI.find('?')))) {
    Error(w, "invalid URL path", 400);
    return;
  }
  auto failFor = [&](int e) {
    if (e == ENOENT || e == ENOTDIR) Error(w, "404 page not found", 404);
    else if (e == EACCES || e == EPERM) Error(w, "403 Forbidden", 403);
    else Error(w, "500 Internal Server Error", 500);
  };
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The kind of file is not known until fstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    failFor(errno);
    return;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks the open descriptor rather than path, so size and time belong to the file that will be
  // read even if path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    failFor(errno);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ServeContent(w, r, fd, st, path, typeByExt);
}

// Borrows fd, which the caller closes. Preconditions come before the range, so a 304 or 412 is
// settled without looking at Range.
void ServeContent(ResponseWriter& w, const Request& r, int fd, const struct stat& st, const std::string& path,
                  const std::function<std::string(std::string_view ext)>& typeByExt) {
  // A directory is never listed; only regular files are served.
  if (S_ISDIR(st.st_mode)) {
    Error(w, "404 page not found", 404);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    Error(w, "403 Forbidden", 403);
    return;
  }
  const time_t mtime = st.st_mtime;
  const int64_t size = st.st_size;
  const Header& in = r.Header;
  Header& out = w.GetHeader();
  // Set before the preconditions so that a 304 carries it too.
  if (mtime > 0) out.Set("Last-Modified", FormatHTTPDate(std::chrono::system_clock::from_time_t(mtime)));

  // Preconditions (no entity tags are sent, so only "*" matches a tag list).
  bool valid = false;
  if (in.Has("If-Match")) {
    if (!EtagListHasStar(in.Value("If-Match"))) {
      w.WriteHeader(412);
      return;
    }
  } else if (in.Has("If-Unmodified-Since") && ModifiedAfter(mtime, in.Value("If-Unmodified-Since"), valid)) {
    w.WriteHeader(412);
    return;
  }
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  // When present, this header displaces If-Modified-Since even if it does not match.
  if (in.Has("If-None-Match")) {
    if (EtagListHasStar(in.Value("If-None-Match"))) {
      if (getOrHead) WriteNotModified(w);
      else w.WriteHeader(412);
      return;
    }
  } else if (getOrHead && in.Has("If-Modified-Since")) {
    bool after = ModifiedAfter(mtime, in.Value("If-Modified-Since"), valid);
    // An unreadable date leaves valid false, and the file is served as if the header were absent.
    if (valid && !after) {
      WriteNotModified(w);
      return;
    }
  }

  if (!out.Has("Content-Type")) {
    std::string type;
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // The dot must follow the last slash: "/a.d/file" has no extension, "/a.d/x.css" gives ".css".
    if (typeByExt && dot != std::string::npos && (slash == std::string::npos || dot > slash))
      type = typeByExt(std::string_view(path).substr(dot));
    out.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }

  int64_t start = 0, length = size;
  int status = 200;
  std::string_view rangeHeader = in.Value("Range");
  if (!rangeHeader.empty() && in.Has("If-Range")) {
    // The range applies only while the file is unchanged since the given date.
    std::chrono::system_clock::time_point t;
    // The date must equal mtime to the second. An entity tag does not parse as a date, so it
    // brings the whole file.
    if (!ParseHTTPDate(in.Value("If-Range"), t) || std::chrono::system_clock::to_time_t(t) != mtime) rangeHeader = {};
  }
  switch (ParseRange(rangeHeader, size, start, length)) {
    case RangeResult::kNone:
    case RangeResult::kIgnore:
      start = 0;
      length = size;
      break;
    case RangeResult::kUnsatisfiable:
      {
        std::string cr = "bytes */";
        cr += std::to_string(size);
        out.Set("Content-Range", cr);
      }
      Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeResult::kOne:
      status = 206;
      {
        std::string cr = "bytes ";
        cr += std::to_string(start);
        cr += '-';
        // The last position is inclusive: start 200 and length 100 give "bytes 200-299/1000".
        cr += std::to_string(start + length - 1);
        cr += '/';
        cr += std::to_string(size);
        out.Set("Content-Range", cr);
      }
      break;
  }
  out.Set("Accept-Ranges", "bytes");
  out.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.Method == "HEAD") return;
  // The writer reads the file as the client takes it; a short body (the file shrank, the client went)
  // tells the client, since the header is out.
  w.WriteFile(fd, start, length);
}

// Returns how many bytes Write took, which is below length when the file ends early, a read fails
// or the writer takes less. pread uses its own offset and leaves the descriptor's position alone.
int64_t ResponseWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  if (length <= 0) return 0;
  // Large pieces: each goes through the writer (and TLS or HTTP/2 framing) in one call.
  constexpr int64_t kPiece = 256 * 1024;
  // A length of 600 KiB goes out as pieces of 256, 256 and 88 KiB; a shorter one gets a buffer of
  // just its size.
  std::string buf(static_cast<size_t>(std::min(length, kPiece)), '\0');
  int64_t off = offset, left = length;
  while (left > 0) {
    ssize_t k = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))), off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    size_t put = Write(std::string_view(buf.data(), static_cast<size_t>(k)));
    off += static_cast<int64_t>(put);
    left -= static_cast<int64_t>(put);
    if (put < static_cast<size_t>(k)) break;
  }
  return length - left;
}

}  // namespace ziv::core::http
