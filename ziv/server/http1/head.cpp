#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "common/rt/text.h"
#include "ziv/server/http1/head.h"
#include "ziv/server/http1/http1.h"

namespace ziv::server::http1 {

namespace http = ziv::core::http;
namespace bhttp = boost::beast::http;

namespace {

// The request's target (RequestURI, as received) into its path, query and, for the absolute form,
// host.
bool TargetToRequest(http::Request& r) {
  std::string_view t = r.RequestURI;
  if (t.empty()) return false;
  if (t[0] != '/' && t != "*") {
    // absolute form: scheme://authority/path
    auto s = t.find("://");
    if (s == std::string_view::npos) return false;
    auto rest = t.substr(s + 3);
    auto slash = rest.find_first_of("/?");
    std::string_view auth = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    if (r.Host.empty()) r.Host = std::string(auth);
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string_view path = t, query;
  if (auto q = t.find('?'); q != std::string_view::npos) {
    path = t.substr(0, q);
    query = t.substr(q + 1);
  }
  if (path.empty()) path = "/";
  r.RawQuery.assign(query.data(), query.size());
  return http::PathUnescape(path, r.Path);
}

// Longest name or value of a header field (with its ": " or line end), as the connections have always
// taken them; a longer one is refused as too large.
constexpr size_t kMaxFieldPart = 65535;

// A field value (or an item of one) without the blanks (spaces, tabs) around it.
std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

Parser::Parser(http::Request& into) : into_(into) { into_.Header.Clear(); }

void Parser::on_request_impl(boost::beast::http::verb, text methodText, text target, int version,
                             boost::system::error_code& ec) {
  ec = {};
  into_.Method.assign(methodText.data(), methodText.size());
  into_.RequestURI.assign(target.data(), target.size());
  version_ = version;
}

void Parser::on_field_impl(boost::beast::http::field name, text nameText, text value, boost::system::error_code& ec) {
  if (nameText.size() + 2 > kMaxFieldPart || value.size() + 2 > kMaxFieldPart) {
    ec = bhttp::error::header_limit;
    return;
  }
  ec = {};
  // A trailer field is not the request's: a front end that passes the body on as it is need not look
  // at it, so it must not stand for a header field (a Cookie, a Host) here.
  if (basic_parser::is_header_done()) return;
  AddField(std::string_view(nameText.data(), nameText.size()), TrimBlanks(std::string_view(value.data(), value.size())),
           name == bhttp::field::host);
}

void Parser::AddField(std::string_view name, std::string_view value, bool host) {
  // Host becomes the request's host and is not kept among the fields.
  if (host) {
    if (hosts_++ == 0) host_.assign(value.data(), value.size());
    return;
  }
  into_.Header.Add(name, value);
}

namespace {

// What the one-pass reading of a head takes, byte by byte: a strict part of what the tokenizer
// accepts, so that both read a head they both take alike.
enum : uint8_t { kMethodByte = 1, kTargetByte = 2, kNameByte = 4, kValueByte = 8, kTokenByte = 16 };
constexpr auto kHeadBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] |= kTargetByte | kValueByte;
  t[' '] |= kValueByte;
  t['\t'] |= kValueByte;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kMethodByte | kNameByte | kTokenByte;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kNameByte | kTokenByte;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kNameByte | kTokenByte;
  for (unsigned char c : {'-', '_'}) t[c] |= kNameByte | kTokenByte;
  return t;
}();

// Heads longer than this go through the tokenizer (far below every limit of a head and of its fields).
constexpr size_t kWholeHeadMax = 16 * 1024;

const char* Skip(const char* p, const char* end, uint8_t kind) {
  while (p < end && (kHeadBytes[static_cast<unsigned char>(*p)] & kind)) ++p;
  return p;
}

// The same for a kind that holds every byte from lo to '~': sixteen bytes at a time while they are all
// in that range, then the first byte outside it decides.
const char* SkipText(const char* p, const char* end, unsigned char lo, uint8_t kind) {
  for (;;) {
    p = common::rt::SkipRangeByVectors(p, end, lo, '~');
    if (end - p < 16) return Skip(p, end, kind);
    if (!(kHeadBytes[static_cast<unsigned char>(*p)] & kind)) return p;
    ++p;  // of the kind though outside the range (a tab in a value)
  }
}

// Whether a field name is one of the names told apart (their lengths tell most names apart first).
bool NameIs(std::string_view name, std::string_view known) {
  return name.size() == known.size() && common::rt::EqualFold(name, known);
}

}  // namespace

bool Parser::TakeWholeHead(std::string_view data, size_t& consumed) {
  const char* const begin = data.data();
  const char* const end = begin + std::min(data.size(), kWholeHeadMax);
  // "METHOD SP target SP HTTP/1.x CRLF"
  const char* p = Skip(begin, end, kMethodByte);
  if (p == begin || p == end || *p != ' ') return false;
  const std::string_view method(begin, static_cast<size_t>(p - begin));
  const char* const target = ++p;
  p = SkipText(p, end, 0x21, kTargetByte);
  if (p == target || end - p < 11 || *p != ' ' || std::memcmp(p + 1, "HTTP/1.", 7) != 0 || (p[8] != '0' && p[8] != '1') ||
      p[9] != '\r' || p[10] != '\n') {
    return false;
  }
  into_.Method.assign(method.data(), method.size());
  into_.RequestURI.assign(target, static_cast<size_t>(p - target));
  version_ = p[8] == '1' ? 11 : 10;
  p += 11;
  size_t lines = 1;
  // Fields up to the empty line: "name:" OWS value OWS CRLF, no folded lines. The fields that frame a
  // body (Content-Length, Transfer-Encoding) and a Connection field of more than one token are left to
  // the tokenizer, with the whole head.
  for (;;) {
    if (end - p < 2) break;
    if (p[0] == '\r') {
      if (p[1] != '\n') break;
      consumed = static_cast<size_t>(p + 2 - begin);
      wholeLines_ = lines + 1;
      whole_ = true;
      return true;
    }
    const char* const name = p;
    p = Skip(p, end, kNameByte);
    if (p == name || p == end || *p != ':') break;
    const std::string_view n(name, static_cast<size_t>(p - name));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    p = SkipText(p, end, 0x20, kValueByte);
    if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') break;
    const char* last = p;
    while (last > value && (last[-1] == ' ' || last[-1] == '\t')) --last;
    const std::string_view v(value, static_cast<size_t>(last - value));
    p += 2;
    ++lines;
    if (NameIs(n, "Content-Length") || NameIs(n, "Transfer-Encoding")) break;
    if ((NameIs(n, "Connection") || NameIs(n, "Proxy-Connection")) &&
        (v.empty() || Skip(v.data(), v.data() + v.size(), kTokenByte) != v.data() + v.size())) {
      break;
    }
    AddField(n, v, NameIs(n, "Host"));
  }
  // Not taken: the tokenizer reads the head from its start.
  into_.Header.Clear();
  hosts_ = 0;
  host_.clear();
  return false;
}

std::size_t Parser::on_body_impl(text body, boost::system::error_code& ec) {
  if (!body_.data) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const size_t n = std::min(body_.size, body.size());
  std::memcpy(body_.data, body.data(), n);
  body_.data = static_cast<char*>(body_.data) + n;
  body_.size -= n;
  if (n == body.size()) ec = {};
  else ec = bhttp::error::need_buffer;
  return n;
}

bool Parser::KeepAlive() const {
  // The first Connection field, if any.
  std::string_view c;
  bool present = false;
  for (const auto& [name, value] : into_.Header.Fields()) {
    if (NameIs(name, "Connection")) {
      c = value;
      present = true;
      break;
    }
  }
  bhttp::token_list tokens(boost::beast::string_view(c.data(), c.size()));
  if (version_ < 11) return present && tokens.exists("keep-alive");
  return !present || !tokens.exists("close");
}

int FillRequest(const Parser& p, http::Request& r) {
  const int version = p.Version();
  if (version != 10 && version != 11) return 505;
  r.ProtoMajor = 1;
  r.ProtoMinor = version % 10;
  r.Proto = r.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  if (p.Hosts() > 1) return 400;
  if (p.Hosts() == 0 && r.ProtoMinor == 1) return 400;
  r.Host.assign(p.Host());
  if (!TargetToRequest(r)) return 400;
  if (p.chunked()) r.ContentLength = -1;
  else if (auto cl = p.content_length()) r.ContentLength = static_cast<int64_t>(*cl);
  else r.ContentLength = 0;
  if (p.chunked() && r.ProtoMinor == 0) return 400;
  return 0;
}

// A request line refused for its version (data: from the line's start, none of it taken yet): 505 for
// a version of the form "HTTP/d.d" that is not 1.0 or 1.1, 400 for anything else, a line that ends in
// other than CRLF (a bare LF) among them: a front end that ends lines otherwise would read another
// request than this.
static int StatusOfVersion(std::string_view data) {
  // "method SP target SP version": neither the method nor the target holds a blank.
  const size_t sp = data.find(' ');
  const size_t at = sp == std::string_view::npos ? sp : data.find(' ', sp + 1);
  if (at == std::string_view::npos) return 400;
  const std::string_view v = data.substr(at + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() < 8 || v.substr(0, 5) != "HTTP/" || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return 400;
  if (v.size() > 8 && v.substr(8, 2) != std::string_view("\r\n").substr(0, v.size() - 8)) return 400;
  return v[5] == '1' && (v[7] == '0' || v[7] == '1') ? 400 : 505;
}

static int StatusOfParseError(const boost::system::error_code& ec, std::string_view data) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_version) return StatusOfVersion(data);
  return 400;
}

// The framing of a request with Transfer-Encoding fields (RFC 9112 sections 6.1 and 6.3): the list
// must end in "chunked", applied once; any other coding is not understood. An HTTP/1.0 request may
// not carry the field at all. 0 when the request has none or it frames the body as chunked.
static int CheckTransferEncoding(const Parser& p) {
  bool present = false, chunked = false, other = false, last = false;
  for (const auto& [name, value] : p.Fields().Fields()) {
    if (!common::rt::EqualFold(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view v = value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      const std::string_view coding = TrimBlanks(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (coding.empty()) continue;
      if (chunked) return 400;  // a coding after chunked, or chunked twice
      last = common::rt::EqualFold(coding, "chunked");
      chunked = last;
      other = other || !last;
    }
  }
  if (!present) return 0;
  if (!last || p.Version() < 11) return 400;
  return other ? 501 : 0;
}

// Sixteen bytes at a time (the compiler's vectors: SSE2, NEON).
size_t CountLineEnds(std::string_view s) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  size_t n = 0, i = 0;
  while (s.size() - i >= 16) {
    // Each lane counts up to 255 line ends before the lanes are summed.
    Bytes lanes = {};
    for (size_t blocks = std::min<size_t>((s.size() - i) / 16, 255); blocks > 0; --blocks, i += 16) {
      Bytes w;
      std::memcpy(&w, s.data() + i, 16);
      lanes -= reinterpret_cast<Bytes>(w == '\n');  // a true lane is all ones: minus one is plus one
    }
    for (int k = 0; k < 16; ++k) n += lanes[k];
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

static int FeedHeadBytes(Parser& p, std::string_view data, size_t& consumed) {
  consumed = 0;
  if (p.MayTakeWholeHead() && p.TakeWholeHead(data, consumed)) return 0;
  p.MarkFed();
  boost::system::error_code ec;
  while (!p.is_header_done()) {
    const size_t n = p.put(boost::asio::buffer(data.data() + consumed, data.size() - consumed), ec);
    consumed += n;
    if (ec == bhttp::error::need_more) return 1;
    if (ec) return StatusOfParseError(ec, data.substr(consumed - n));
    if (n == 0 && !p.is_header_done()) return 1;
  }
  return CheckTransferEncoding(p);
}

int FeedHead(Parser& p, std::string_view data, size_t& consumed) {
  const int s = FeedHeadBytes(p, data, consumed);
  p.headBytes_ += consumed;
  return s;
}

// From the start of a chunk header: the line end of the chunk before it (from the second chunk on), the
// size line and, for the last chunk, the trailer section.
int Parser::CheckChunkHeader(std::string_view text) {
  const std::string_view rest = text.substr(text.starts_with("\r\n") ? 2 : 0);
  // The size line ends at its first CR (the tokenizer refuses a CR without its LF); before it, no LF.
  const size_t cr = rest.find('\r');
  const size_t line = cr == std::string_view::npos ? rest.size() : cr;
  if (line + 2 > kMaxChunkLine || std::memchr(rest.data(), '\n', line)) return 400;
  if (cr == std::string_view::npos || cr + 2 > rest.size()) return 0;
  // A line that has ended: the last chunk's, and its trailer section (whole or in part) after it.
  const std::string_view trailers = rest.substr(cr + 2);
  if (headBytes_ + trailers.size() > kMaxHeaderBytes) return 431;
  // Its lines end in CRLF; each is counted once however often the section is looked at.
  for (size_t i = trailerSeen_; i < trailers.size(); ++i) {
    const void* lf = std::memchr(trailers.data() + i, '\n', trailers.size() - i);
    if (!lf) break;
    i = static_cast<size_t>(static_cast<const char*>(lf) - trailers.data());
    if (rest[cr + 1 + i] != '\r') return 400;
    ++trailerLines_;
  }
  trailerSeen_ = trailerBytes_ = trailers.size();
  return 0;
}

BodyStep FeedBody(Parser& p, std::string_view data, char* room, size_t size) {
  BodyStep r;
  auto& body = p.Body();
  body.data = room;
  body.size = size;
  p.chunkHeader_ = false;
  boost::system::error_code ec;
  r.used = p.put(boost::asio::buffer(data.data(), data.size()), ec);
  r.got = size - body.size;
  body = {};
  if (ec == bhttp::error::need_buffer) ec = {};
  const bool more = ec == bhttp::error::need_more;
  if (ec && !more) {
    r.status = ec == bhttp::error::header_limit ? 431 : 400;
    return r;
  }
  if (!p.chunked() || !(p.chunkHeader_ || more)) return r;
  // A chunk header read now (the input taken is the whole of it), or one waiting for its end (the
  // input left, from where it waited before).
  r.status = p.CheckChunkHeader(p.chunkHeader_ ? data.substr(0, r.used) : data.substr(r.used));
  // Once read, a chunk header holds nothing of the input (trailer fields are dropped).
  if (p.chunkHeader_) p.trailerBytes_ = p.trailerLines_ = p.trailerSeen_ = 0;
  return r;
}

BodyStep TakeBody(Parser& p, std::string_view data, char* room, size_t size) {
  BodyStep all;
  while (all.got < size && all.used < data.size() && !p.is_done()) {
    const BodyStep step = FeedBody(p, data.substr(all.used), room + all.got, size - all.got);
    all.used += step.used;
    all.got += step.got;
    if ((all.status = step.status) != 0 || step.used == 0) break;
  }
  return all;
}

void InitParser(Parser& p) {
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(boost::none);
}

int ParseRequestHead(std::string_view data, http::Request& out, size_t& consumed) {
  Parser p(out);
  InitParser(p);
  int s = FeedHead(p, data, consumed);
  if (s != 0) return s;
  return FillRequest(p, out);
}

}  // namespace ziv::server::http1
