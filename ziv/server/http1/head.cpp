#include <ctime>

#include "common/rt/text.h"
#include "ziv/server/http1/head.h"
#include "ziv/server/http1/http1.h"

namespace ziv::server::http1 {

namespace http = ziv::core::http;
namespace bhttp = boost::beast::http;

namespace {

bool TargetToRequest(std::string_view target, http::Request& r) {
  r.RequestURI.assign(target.data(), target.size());
  std::string_view t = target;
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

}  // namespace

int FillRequest(const Parser& p, http::Request& r) {
  const auto& m = p.get();
  if (m.version() != 10 && m.version() != 11) return 505;
  r.Method.assign(m.method_string().data(), m.method_string().size());
  r.ProtoMajor = 1;
  r.ProtoMinor = m.version() % 10;
  r.Proto = r.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  r.Header.Clear();
  size_t hosts = 0;
  std::string_view host;
  for (const auto& f : m) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    // Host becomes r.Host and is not kept among the fields.
    if (!common::rt::EqualFold(name, "Host")) r.Header.Add(name, value);
    else if (hosts++ == 0) host = value;
  }
  if (hosts > 1) return 400;
  if (hosts == 0 && r.ProtoMinor == 1) return 400;
  r.Host.assign(host.data(), host.size());
  if (!TargetToRequest(m.target(), r)) return 400;
  if (p.chunked()) r.ContentLength = -1;
  else if (auto cl = p.content_length()) r.ContentLength = static_cast<int64_t>(*cl);
  else r.ContentLength = 0;
  if (p.chunked() && r.ProtoMinor == 0) return 400;
  return 0;
}

static int StatusOfParseError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_version) return 505;
  return 400;
}

// The framing of a request with Transfer-Encoding fields (RFC 9112 sections 6.1 and 6.3): the list
// must end in "chunked", applied once; any other coding is not understood. An HTTP/1.0 request may
// not carry the field at all. 0 when the request has none or it frames the body as chunked.
static int CheckTransferEncoding(const Parser& p) {
  const auto& m = p.get();
  bool present = false, chunked = false, other = false, last = false;
  for (const auto& f : m) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view coding = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      if (chunked) return 400;  // a coding after chunked, or chunked twice
      last = common::rt::EqualFold(coding, "chunked");
      chunked = last;
      other = other || !last;
    }
  }
  if (!present) return 0;
  if (!last || m.version() < 11) return 400;
  return other ? 501 : 0;
}

int FeedHead(Parser& p, std::string_view data, size_t& consumed) {
  consumed = 0;
  boost::system::error_code ec;
  while (!p.is_header_done()) {
    size_t n = 0;
    try {
      n = p.put(boost::asio::buffer(data.data() + consumed, data.size() - consumed), ec);
    } catch (const std::length_error&) {
      return 431;  // a single name or value longer than a header field can hold
    }
    consumed += n;
    if (ec == bhttp::error::need_more) return 1;
    if (ec) return StatusOfParseError(ec);
    if (n == 0 && !p.is_header_done()) return 1;
  }
  return CheckTransferEncoding(p);
}

void InitParser(Parser& p) {
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(boost::none);
}

std::string_view HttpDateView() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    text.clear();
    http::AppendHTTPDate(text, t);
    last = t;
  }
  return text;
}

int ParseRequestHead(std::string_view data, http::Request& out, size_t& consumed) {
  Parser p;
  InitParser(p);
  int s = FeedHead(p, data, consumed);
  if (s != 0) return s;
  return FillRequest(p, out);
}

}  // namespace ziv::server::http1
