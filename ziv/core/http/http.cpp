/*
 * Keeps the fields of an HTTP message and the pairs of a form or query, and turns cookies, percent
 * escapes, length values and status codes to and from text. Header and Values share one storage
 * scheme: a vector of string pairs whose first n_ slots are live, while the slots behind them keep
 * their buffers for the next text, written through CopyInto. Header compares names without regard
 * to case and carries a bit mask of marks that has to follow the fields when they move; Values
 * compares names exactly. The body readers hand out bytes in pieces and stop at a limit. Cookie
 * reading and writing rest on the same byte rules, and query parsing decodes each pair before
 * adding it.
 */
#include "ziv/core/http/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>

#include "common/rt/text.h"

namespace ziv::core::http {
namespace {

using common::rt::EqualFold;
using common::rt::HexValue;
using common::rt::LowerAscii;
using common::rt::TrimSpace;
using common::rt::UpperAscii;

// A name's bytes in canonical form: [0] after a "-" or at the start (upper case), [1] elsewhere
// (lower case); 0 for a byte other than a letter, a digit or "-".
constexpr auto kKeyCase = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) continue;
    t[0][c] = UpperAscii(static_cast<char>(c));
    t[1][c] = LowerAscii(static_cast<char>(c));
  }
  return t;
}();

void CopyInto(std::string& s, std::string_view v);

// out = name in canonical form ("content-type" -> "Content-Type"); a name with other bytes than
// letters, digits and "-" is copied as it is. Every request and answer passes its field names here:
// one pass writes the canonical bytes and puts the name back in the rare case of a byte of another kind.
void CanonicalKeyInto(std::string_view name, std::string& out) {
  // The copy is recased in place while name keeps the original bytes for the way back, so name
  // must not be a view into out.
  CopyInto(out, name);
  char* p = out.data();
  int lower = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = kKeyCase[lower][static_cast<unsigned char>(p[i])];
    if (c == 0) {
      // For "my_key" the "_" stops the loop at i = 2 when out reads "My_key"; only those two bytes
      // were changed, so putting them back restores the whole name.
      std::memcpy(p, name.data(), i);
      return;
    }
    p[i] = c;
    // Selects the table row for the next byte: row 0 after a "-", otherwise row 1, so "x-id"
    // becomes "X-Id".
    lower = c != '-';
  }
}

// Gives a kept slot's string the text: when the slot's old text is no shorter (a slot mostly holds what
// the same field held in the connection's previous exchange) only the length changes and the bytes are
// copied, without the general path of assign.
void CopyInto(std::string& s, std::string_view v) {
  // A longer text goes through assign because resize would first fill the added bytes with zeros
  // that are then overwritten. Shrinking with resize does not reallocate.
  if (v.size() > s.size()) {
    s.assign(v.data(), v.size());
    return;
  }
  s.resize(v.size());
  common::rt::MoveBytes(s.data(), v.data(), v.size());
}

bool IsTokenChar(unsigned char c) {
  static constexpr auto kToken = [] {
    std::array<bool, 256> t{};
    // Starts from the visible ASCII bytes and takes the separators out. Control bytes, 0x7f and
    // bytes from 0x80 up stay false.
    for (int b = 0x21; b < 0x7f; ++b) t[b] = true;
    for (char sep : std::string_view("()<>@,;:\\\"/[]?={} \t")) t[static_cast<unsigned char>(sep)] = false;
    return t;
  }();
  return kToken[c];
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

constexpr auto kCookieValueBytes = [] {
  std::array<bool, 256> t{};
  // Has to accept the same bytes as AllCookieValueBytes: writing a cookie drops the other bytes,
  // while reading one skips the whole cookie.
  for (int b = 0x20; b < 0x7f; ++b) t[b] = b != '"' && b != ';' && b != '\\';
  return t;
}();

bool ValidCookieValueByte(unsigned char b) { return kCookieValueBytes[b]; }

// Every byte of v is one of a cookie value's (the printable ones but '"', ';' and '\\'; spaces too).
bool AllCookieValueBytes(std::string_view v) {
  const char* end = v.data() + v.size();
  return common::rt::FirstOutsideRange<'"', ';', '\\'>(v.data(), end, 0x20, 0x7e) == end;
}

// Quotes are added only when a space or comma stands at either end of what is left, since a reader
// would trim an outer space. "a;b " loses the ";" and becomes "ab " in quotes; "a b" stays
// unquoted.
std::string SanitizeCookieValue(std::string_view v) {
  std::string r;
  for (unsigned char c : v)
    if (ValidCookieValueByte(c)) r += static_cast<char>(c);
  if (!r.empty() && (r.front() == ' ' || r.front() == ',' || r.back() == ' ' || r.back() == ',')) r = "\"" + r + "\"";
  return r;
}

// Decodes %XX, and "+" as a space when plusIsSpace is set: "a%2Bb+c" then gives "a+b c". On false,
// out holds what was decoded before the bad escape. in must not view out, which is cleared before
// in is read.
bool Unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  if (in.find('%') == std::string_view::npos && (!plusIsSpace || in.find('+') == std::string_view::npos)) {
    out.assign(in.data(), in.size());  // nothing to decode
    return true;
  }
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes.
      if (i + 2 >= in.size()) return false;
      int h = HexValue(in[i + 1]), l = HexValue(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      // Steps over the digits so that decoded text is not decoded again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string r;
  CanonicalKeyInto(name, r);
  return r;
}

std::string Header::Get(std::string_view name) const { return std::string(Value(name)); }

bool Header::Has(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i)
    if (EqualFold(fields_[i].first, name)) return true;
  return false;
}

bool Header::HasAny(std::initializer_list<std::string_view> names) const {
  for (size_t i = 0; i < n_; ++i)
    for (std::string_view name : names)
      if (EqualFold(fields_[i].first, name)) return true;
  return false;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> r;
  for (size_t i = 0; i < n_; ++i)
    if (EqualFold(fields_[i].first, name)) r.push_back(fields_[i].second);
  return r;
}

// The first match wins. An absent field and an empty one both give an empty view, so use Has to
// tell them apart. The view points into the field's string and must not be used after the fields
// change.
std::string_view Header::Value(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i)
    if (EqualFold(fields_[i].first, name)) return fields_[i].second;
  return {};
}

void Header::RemoveAt(size_t i) {
  // Rotating keeps the order of the other fields and parks the removed slot, with its buffers,
  // just behind the live ones: removing index 1 from a b c d leaves a c d live and b spare. i must
  // be below n_.
  std::rotate(fields_.begin() + static_cast<std::ptrdiff_t>(i), fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              fields_.begin() + static_cast<std::ptrdiff_t>(n_));
  --n_;
  // The marks of the fields after i move down with them (the slots behind the fields have none).
  if (i < 64) {
    // With i = 1 and marks 1101 (fields 0, 2 and 3), below is 1, bit 0 stays, and the upper bits
    // shift down to give 111. A field moving from index 64 to 63 gets a zero bit and so counts as
    // unmarked. The guard also keeps the shift count below the width of the mask.
    const uint64_t below = (uint64_t{1} << i) - 1;
    clean_ = (clean_ & below) | ((clean_ >> 1) & ~below);
  }
}

void Header::Set(std::string_view name, std::string_view value) {
  if (!ReplaceFirst(name, value)) Add(name, value);
}

void Header::SetCanonical(std::string_view name, std::string_view value) {
  if (!ReplaceFirst(name, value)) AddCanonical(name, value);
}

// The name is stored as given, so the caller must pass it in canonical form already. Lookups would
// still find another spelling, but it would be kept that way.
void Header::AddCanonical(std::string_view name, std::string_view value) {
  auto& f = NextSlot();
  CopyInto(f.first, name);
  CopyInto(f.second, value);
}

void Header::AddClean(std::span<const std::pair<std::string_view, std::string_view>> fields) {
  // Spare slots count as room and the vector never shrinks here: with 5 slots, 3 of them live, 4
  // new fields resize it to 7.
  if (fields_.size() < n_ + fields.size()) fields_.resize(n_ + fields.size());
  for (const auto& [name, value] : fields) {
    auto& f = fields_[n_];
    CopyInto(f.first, name);
    CopyInto(f.second, value);
    MarkClean(n_++, true);
  }
}

void Header::SetClean(std::string_view name, std::string_view value) {
  if (!ReplaceFirst(name, value, true)) AddClean(name, value);
}

bool Header::ReplaceFirst(std::string_view name, std::string_view value, bool clean) {
  // Replace the first field in place (keeping its buffers), drop the others.
  for (size_t i = 0; i < n_; ++i) {
    if (!EqualFold(fields_[i].first, name)) continue;
    CopyInto(fields_[i].second, value);
    // The mark belongs to the value, so the old one must not outlive the replaced text.
    MarkClean(i, clean);
    // Going backwards, RemoveAt shifts only fields that were already examined, so no index is
    // skipped. Stopping at i + 1 spares the field just written.
    for (size_t j = n_; j-- > i + 1;)
      if (EqualFold(fields_[j].first, name)) RemoveAt(j);
    return true;
  }
  return false;
}

// Fields of the same name are kept beside the new one; Set is the call that replaces them.
void Header::Add(std::string_view name, std::string_view value) {
  auto& f = NextSlot();
  CanonicalKeyInto(name, f.first);
  CopyInto(f.second, value);
}

void Header::Del(std::string_view name) {
  for (size_t j = n_; j-- > 0;)
    if (EqualFold(fields_[j].first, name)) RemoveAt(j);
}

void Header::Assign(const Header& o) {
  // Without this, setting n_ to 0 would empty the source before it is copied.
  if (&o == this) return;
  n_ = 0;
  for (const auto& [k, v] : o.Fields()) {
    auto& f = NextSlot();
    CopyInto(f.first, k);
    CopyInto(f.second, v);
  }
  // The fields were copied in order from index 0, so each bit of the other mask fits the same
  // index here.
  clean_ = o.clean_;
}

void Values::Add(std::string_view name, std::string_view value) {
  if (n_ == kv_.size()) kv_.emplace_back();
  CopyInto(kv_[n_].first, name);
  CopyInto(kv_[n_].second, value);
  ++n_;
}

void Values::Wipe() {
  // Goes over the spare slots too, not just the first n_, because they may still hold text from
  // earlier use.
  for (auto& [k, v] : kv_) {
    common::rt::WipeString(k);
    common::rt::WipeString(v);
  }
  n_ = 0;
}

// Names match byte for byte, unlike those of Header, and the first match wins.
std::string_view Values::Get(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i)
    if (kv_[i].first == name) return kv_[i].second;
  return {};
}

bool Values::Has(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i)
    if (kv_[i].first == name) return true;
  return false;
}

std::vector<std::string> Values::All(std::string_view name) const {
  std::vector<std::string> r;
  for (size_t i = 0; i < n_; ++i)
    if (kv_[i].first == name) r.push_back(kv_[i].second);
  return r;
}

// A bad pair is skipped and parsing goes on, so v may gain pairs even when an error is returned;
// the error is that of the first bad pair. "a=1&b=%zz&c" adds a = "1" and c = "", and reports
// "%zz". Pairs already in v stay.
common::rt::Error ParseQueryInto(std::string_view query, Values& v) {
  common::rt::Error first;
  // Kept for the thread so that their buffers serve later pairs and calls; Add copies their text
  // before they are overwritten.
  thread_local std::string key, val;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first "=" only: "a=b=c" has the name "a" and the value "b=c".
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view val0 = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!QueryUnescape(k, key)) {
      if (!first) first = EscapeError(k);
      continue;
    }
    if (!QueryUnescape(val0, val)) {
      if (!first) first = EscapeError(val0);
      continue;
    }
    v.Add(key, val);
  }
  return first;
}

// Returns how many bytes may be written at offset filled, 0 once the limit is reached. The size of
// s is room, not content, so the caller must track filled and cut s at the end. A full string
// grows by the larger of step and filled: with 4096 filled, step 1024 and limit 10000 it grows to
// 8192 and 4096 is returned; when those are full it grows to 10000 and 1808 is returned.
size_t GrowRoom(std::string& s, size_t filled, size_t step, size_t limit) {
  if (filled >= limit) return 0;
  if (s.size() <= filled) s.resize(filled + std::min(limit - filled, std::max(step, filled)));
  return std::min(s.size(), limit) - filled;
}

void BytesBody::Reset(std::string_view data, int64_t limit) {
  // A negative limit would become a huge size_t below and let all of data through; as 0 it gives
  // an empty body.
  if (limit < 0) limit = 0;
  data_ = data.substr(0, static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(data.size()))));
  pos_ = 0;
}

long BytesBody::Read(char* buf, size_t n, std::string&) {
  size_t k = std::min(n, data_.size() - pos_);
  // The test avoids calling memcpy with null pointers when nothing is left or n is 0.
  if (k) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return static_cast<long>(k);
}

long LimitedBody::Read(char* buf, size_t n, std::string& err) {
  // A used-up limit looks the same as the end of the body, so a caller cannot tell from the 0
  // whether the inner body held more.
  if (left_ <= 0 || !inner_) return 0;
  if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
  long k = inner_->Read(buf, n, err);
  // Only bytes delivered count against the limit; an end (0) or an error (negative) is passed on
  // and leaves it as it was.
  if (k > 0) left_ -= k;
  return k;
}

std::string Cookie::String() const {
  // A name that is not a token gives an empty string, not a partial cookie, so callers should
  // expect "".
  if (!IsToken(Name)) return "";
  std::string b = Name + "=" + SanitizeCookieValue(Value);
  if (!Path.empty()) {
    std::string p;
    for (unsigned char c : Path)
      if (0x20 <= c && c < 0x7f && c != ';') p += static_cast<char>(c);
    b += "; Path=" + p;
  }
  if (!Domain.empty()) {
    std::string_view d = Domain;
    // One leading dot is removed: ".example.com" is written as "example.com".
    if (d.front() == '.') d.remove_prefix(1);
    b += "; Domain=" + std::string(d);
  }
  // An expiry before the year 1601 is not a valid cookie date and is left out.
  if (Expires && std::chrono::system_clock::to_time_t(*Expires) >= -11644473600LL) {
    b += "; Expires=" + FormatHTTPDate(*Expires);
  }
  // Zero means no attribute at all. A negative value is written as 0, which tells the client to
  // drop the cookie at once.
  if (MaxAge > 0) b += "; Max-Age=" + std::to_string(MaxAge);
  else if (MaxAge < 0) b += "; Max-Age=0";
  if (HttpOnly) b += "; HttpOnly";
  if (Secure) b += "; Secure";
  switch (SameSite) {
    case ::ziv::core::http::SameSite::kNone: b += "; SameSite=None"; break;
    case ::ziv::core::http::SameSite::kLax: b += "; SameSite=Lax"; break;
    case ::ziv::core::http::SameSite::kStrict: b += "; SameSite=Strict"; break;
    default: break;
  }
  return b;
}

namespace {

// Calls f(name, value) for each well-formed cookie of the Cookie fields (of the name only, unless the
// filter is empty) until f returns false. A field's pairs are split at ";" and trimmed of white
// space; a pair's name is what comes before its first "=" (trimmed), its value what follows it. The
// trimming is done only where it can matter: a part that is all white space has no name, and the
// white space after a value is looked at only for a pair that is kept.
template <typename F>
void ForEachCookie(const Header& h, std::string_view filter, F&& f) {
  // With an empty filter, the line a=1; b="x y" ; =2; c yields a with 1, b with x y and c with an
  // empty value; the pair without a name fails the token test.
  for (const auto& [key, line] : h.Fields()) {
    if (!EqualFold(key, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      const std::string_view name = TrimSpace(part.substr(0, eq));
      if (!filter.empty() && filter != name) continue;
      if (!IsToken(name)) continue;
      std::string_view val;
      if (eq != std::string_view::npos) {
        // Only the end is trimmed: white space right after the "=" stays part of the value.
        val = part.substr(eq + 1);
        while (!val.empty() && common::rt::IsSpace(val.back())) val.remove_suffix(1);
      }
      // The size test keeps a lone quote from counting as both ends. Quotes left after this step
      // fail the byte check below and drop the pair.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (!AllCookieValueBytes(val)) continue;
      // Ends the whole walk, including any further Cookie fields.
      if (!f(name, val)) return;
    }
  }
}

}  // namespace

// Cookies of the same name are all kept, in the order of the fields; an empty filter takes every
// name.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter) {
  std::vector<Cookie> r;
  ForEachCookie(h, filter, [&](std::string_view name, std::string_view val) {
    Cookie c;
    c.Name = std::string(name);
    c.Value = std::string(val);
    r.push_back(std::move(c));
    return true;
  });
  return r;
}

// Returns the first acceptable value, so an earlier pair with bad bytes is passed over for a later
// one. The view points into h and lasts only while its fields are unchanged. No value means no
// such cookie, while an empty view means a cookie with an empty value.
std::optional<std::string_view> FirstCookieValue(const Header& h, std::string_view name) {
  std::optional<std::string_view> r;
  ForEachCookie(h, name, [&](std::string_view, std::string_view val) {
    r = val;
    return false;
  });
  return r;
}

int64_t AnswerLength(Header& h) {
  std::string_view v = h.Value("Content-Length");
  // Only an absent field returns here. One that is present but empty goes on, fails to parse and
  // is removed.
  if (v.empty() && !h.Has("Content-Length")) return -1;
  // Parsed before Del, which moves the slots that v points into. The first field alone decides,
  // but Del removes all of that name.
  const int64_t n = LengthOfValue(v);
  if (n < 0) h.Del("Content-Length");
  return n;
}

int64_t LengthOfValue(std::string_view v) {
  int64_t n = 0;
  // Text that does not parse and negative numbers share the result -1, so "-5" is treated like
  // "abc".
  return common::rt::ParseInt(v, n) && n >= 0 ? n : -1;
}

// An unlisted code gives "", which ReasonPhrase relies on to choose its fallback.
std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Never empty: 299, for example, gives "status code 299".
std::string ReasonPhrase(int status) {
  std::string_view t = StatusText(status);
  return t.empty() ? "status code " + std::to_string(status) : std::string(t);
}

namespace {
// Where the first malformed percent escape of s begins; npos when every escape is well formed.
size_t BadEscapeAt(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The same test as in Unescape, so the two agree on what is malformed. In "a%41%4" the escape
    // at 1 passes, i moves on to 4, and 4 + 2 >= 6 returns 4.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return i;
    i += 2;
  }
  return std::string_view::npos;
}
}  // namespace

common::rt::Error EscapeError(std::string_view s) {
  const size_t at = BadEscapeAt(s);
  if (at == std::string_view::npos) return {};
  // substr stops at the end of s, so a cut-off escape is quoted as it stands, such as "%4".
  return common::rt::Error("invalid URL escape \"" + std::string(s.substr(at, 3)) + "\"");
}

// Reports only the position, so none of the text of s ends up in the message.
common::rt::Error EscapeErrorAt(std::string_view s) {
  const size_t at = BadEscapeAt(s);
  if (at == std::string_view::npos) return {};
  return common::rt::Error("invalid URL escape at offset " + std::to_string(at));
}

// "+" is an ordinary byte in a path: "a+b" stays as it is here, while QueryUnescape turns it into
// "a b".
bool PathUnescape(std::string_view in, std::string& out) { return Unescape(in, out, false); }
bool QueryUnescape(std::string_view in, std::string& out) { return Unescape(in, out, true); }

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  // Taken as unsigned so that bytes from 0x80 up give table indexes of 0 to 15; a negative char
  // would index before the table. Such bytes are escaped one at a time, so 0xC3 0xA9 becomes
  // "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      r += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal "+" takes the branch below and becomes "%2B", so QueryUnescape gets both
      // characters back: "a b+" is written as "a+b%2B".
      r += '+';
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

}  // namespace ziv::core::http
