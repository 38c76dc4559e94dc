#include "ziv/core/http/http.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace ziv::core::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsTokenChar(unsigned char c) {
  static const std::string_view seps = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && seps.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidCookieValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string SanitizeCookieValue(std::string_view v) {
  std::string r;
  for (unsigned char c : v)
    if (ValidCookieValueByte(c)) r += static_cast<char>(c);
  if (!r.empty() && (r.front() == ' ' || r.front() == ',' || r.back() == ' ' || r.back() == ',')) r = "\"" + r + "\"";
  return r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size() + 0 && i + 2 > in.size() - 1) return false;
      int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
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
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-')) return std::string(name);
  std::string r(name);
  bool upper = true;
  for (auto& c : r) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return r;
}

std::string Header::Get(std::string_view name) const {
  for (auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> r;
  for (auto& f : fields_)
    if (EqualFold(f.first, name)) r.push_back(f.second);
  return r;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(CanonicalHeaderKey(name), std::string(value)); }

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](auto& f) { return EqualFold(f.first, name); }), fields_.end());
}

std::string Cookie::String() const {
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
    if (d.front() == '.') d.remove_prefix(1);
    b += "; Domain=" + std::string(d);
  }
  if (Expires) {
    std::time_t t = std::chrono::system_clock::to_time_t(*Expires);
    if (t >= 1601 * 0 && t > -11644473600LL) {
      std::tm tm;
      gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      b += "; Expires=";
      b += buf;
    }
  }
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

std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter) {
  std::vector<Cookie> r;
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = Trim(line);
    while (!rest.empty()) {
      std::string_view part;
      auto semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      part = Trim(part);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view name = eq == std::string_view::npos ? part : part.substr(0, eq);
      std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      if (!filter.empty() && filter != name) continue;
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (!std::all_of(val.begin(), val.end(), [](char c) { return ValidCookieValueByte(static_cast<unsigned char>(c)); })) continue;
      Cookie c;
      c.Name = std::string(name);
      c.Value = std::string(val);
      r.push_back(std::move(c));
    }
  }
  return r;
}

std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool PathUnescape(std::string_view in, std::string& out) { return Unescape(in, out, false); }
bool QueryUnescape(std::string_view in, std::string& out) { return Unescape(in, out, true); }

}  // namespace ziv::core::http
