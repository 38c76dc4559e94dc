/*
 * Answers media-type look-ups from two built-in tables merged into one map. The map is built by
 * the first call that needs it and is const afterwards, so look-ups take no lock. A path is first
 * cut down to its extension and then takes the same route as a bare extension.
 */
#include "ziv/core/mime.h"

#include <map>
#include <utility>

#include "common/rt/error.h"
#include "common/rt/text.h"
#include "ziv/core/logs/logs.h"

namespace ziv::core {

namespace {

// The framework's own table.
const std::pair<const char*, const char*> kMediaTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".a", "application/octet-stream"},
    {".bin", "application/mac-binary"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".bz", "application/x-bzip"},
    {".cer", "application/x-x509-ca-cert"},
    {".conf", "text/plain"},
    {".crl", "application/pkcs-crl"},
    {".crt", "application/pkix-cert"},
    {".crx", "application/x-chrome-extension"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".deb", "application/x-debian-package"},
    {".der", "application/x-x509-ca-cert"},
    {".doc", "application/msword"},
    {".exe", "application/octet-stream"},
    {".gif", "image/gif"},
    {".gz", "application/x-compressed"},
    {".gzip", "application/x-gzip"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".jps", "image/x-jps"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".mime", "message/rfc822"},
    {".p10", "application/pkcs10"},
    {".p12", "application/pkcs-12"},
    {".p7a", "application/x-pkcs7-signature"},
    {".p7b", "application/x-pkcs7-certificates"},
    {".p7c", "application/pkcs7-mime"},
    {".p7m", "application/pkcs7-mime"},
    {".p7r", "application/x-pkcs7-certreqresp"},
    {".p7s", "application/pkcs7-signature"},
    {".pdf", "application/pdf"},
    {".pfx", "application/x-pkcs12"},
    {".rar", "application/x-rar-compressed"},
    {".text", "text/plain"},
    {".xml", "text/xml"},
    {".z", "application/x-compress"},
    {".zip", "application/zip"},
};

// The platform's common types.
const std::pair<const char*, const char*> kCommonTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Works on a lower-cased copy, so "Charset=" counts as well.
bool HasCharset(std::string_view type) { return common::rt::ToLower(type).find("charset=") != std::string::npos; }

class Registry {
 public:
  Registry() {
    // Common types go in first and unchecked, so their keys must be written in lower case with the
    // dot, and their text types with a charset. The second loop then overwrites shared keys: ".js"
    // ends as application/javascript, while ".mjs" keeps its common type.
    for (const auto& [ext, type] : kCommonTypes) types_[ext] = type;
    for (const auto& [ext, type] : kMediaTypes) {
      // A refused entry is logged and left out; the remaining ones still load.
      if (auto err = AddExtensionType(ext, type)) ziv::core::logs::Error("AddExtensionType error");
    }
  }
  std::string Lookup(std::string_view ext) const {
    auto it = types_.find(ext);
    if (it != types_.end()) return it->second;
    // Keys are stored in lower case, so ".HTML" misses above and is found here as ".html". An
    // extension already in lower case never pays for this copy.
    it = types_.find(common::rt::ToLower(ext));
    return it == types_.end() ? std::string() : it->second;
  }

 private:
  common::rt::Error AddExtensionType(std::string_view ext, std::string_view type) {
    if (ext.empty() || ext[0] != '.') return common::rt::Error("extension must begin with a dot");
    if (type.empty() || type.find('/') == std::string_view::npos) return common::rt::Error("invalid media type");
    std::string t(type);
    // rfind from position 0 is a prefix test. "text/csv" becomes "text/csv; charset=utf-8";
    // "application/json" stays as it is.
    if (t.rfind("text/", 0) == 0 && !HasCharset(t)) t += "; charset=utf-8";
    types_[common::rt::ToLower(ext)] = std::move(t);
    return {};
  }
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> types_;
};

const Registry& TheRegistry() {
  // Initialisation of a local static runs once even when threads race to it. The object is never
  // deleted, so look-ups stay valid while the process ends.
  static const auto* r = new Registry;
  return *r;
}

}  // namespace

void RegisterMediaTypes() { (void)TheRegistry(); }

std::string TypeByExtension(std::string_view ext) { return TheRegistry().Lookup(ext); }

std::string TypeByPath(std::string_view path) {
  // The directory part goes first, or "/a.b/c" would yield ".b/c". Only the last dot counts:
  // "x.tar.gz" gives ".gz".
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return TypeByExtension(base.substr(dot));
}

}  // namespace ziv::core
