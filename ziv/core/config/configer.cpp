/*
 * Turns a file or a text into a Configer over its top-level JSON object and reads typed values
 * from it. NewConfig loads the bytes and hands them to NewConfigFromText, which accepts only an
 * object. The typed reads go through find, so they agree on what counts as missing, and they
 * report a wrong type as a separate error. ConfigBlock gives a nested object its own Configer.
 */
#include "ziv/core/config/configer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ziv/core/config/assign.h"

namespace ziv::core::config {

namespace json = boost::json;

const json::value* jsonConfig::find(std::string_view key) const {
  if (key.empty()) return nullptr;
  auto it = data.find(key);
  if (it == data.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

bool jsonConfig::Contains(std::string_view key) const { return find(key) != nullptr; }

Error jsonConfig::Bool(std::string_view key, bool& out) const {
  const auto* v = find(key);
  if (!v) return About(ErrNonExistentItem(), key);
  // JsonToBool leaves out alone when it refuses, so the caller's value survives a failed read.
  if (!JsonToBool(*v, out)) return About(ErrWrongValue(), key);
  return {};
}

Error jsonConfig::Int64(std::string_view key, int64_t& out) const {
  const auto* v = find(key);
  if (!v) return About(ErrNonExistentItem(), key);
  // Needed before the conversion, which reads v as a number without checking.
  if (!v->is_number()) return About(ErrWrongValue(), key);
  out = JsonToInt64(*v);
  return {};
}

Error jsonConfig::Uint64(std::string_view key, uint64_t& out) const {
  const auto* v = find(key);
  if (!v) return About(ErrNonExistentItem(), key);
  if (!v->is_number()) return About(ErrWrongValue(), key);
  out = JsonToUint64(*v);
  return {};
}

Error jsonConfig::String(std::string_view key, std::string& out) const {
  const auto* v = find(key);
  if (!v) return About(ErrNonExistentItem(), key);
  if (!v->is_string()) return About(ErrWrongValue(), key);
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Error jsonConfig::Strings(std::string_view key, std::vector<std::string>& out) const {
  const auto* v = find(key);
  if (!v) return About(ErrNonExistentItem(), key);
  if (!v->is_array()) return About(ErrWrongValue(), key);
  // Collected aside, so a bad element, such as the 2 in ["A",2], leaves out unchanged.
  std::vector<std::string> r;
  r.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return About(ErrWrongValue(), key);
    r.emplace_back(e.get_string().data(), e.get_string().size());
  }
  out = std::move(r);
  return {};
}

Error jsonConfig::ConfigBlock(std::string_view path, std::shared_ptr<Configer>& out) const {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!path.empty() && isSpace(path.front())) path.remove_prefix(1);
  while (!path.empty() && isSpace(path.back())) path.remove_suffix(1);
  // Carries no path, unlike the typed reads; the caller has to name the section in its own
  // message.
  if (path.empty()) return ErrNonExistentItem();
  const json::object* cur = &data;
  // Takes one step per round: "o::p" enters o, drops "o::" from the path, then enters p and stops
  // because no separator is left.
  for (;;) {
    size_t sep = path.find("::");
    std::string_view step = path.substr(0, sep);
    auto it = cur->find(step);
    // The test for an empty step refuses "o::" and "::o", even if the object has a member with an
    // empty name.
    if (step.empty() || it == cur->end() || !it->value().is_object()) return ErrNonExistentItem();
    cur = &it->value().get_object();
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 2);
  }
  // Copies the nested object, so the block stays valid after its parent is gone.
  out = std::make_shared<jsonConfig>(*cur);
  return {};
}

std::vector<std::string> jsonConfig::GetSections() const {
  std::vector<std::string> r;
  r.reserve(data.size());
  // Lists null members too, which the typed reads treat as missing.
  for (const auto& kv : data) r.emplace_back(kv.key());
  return r;
}

bool Configer::DefaultBool(std::string_view key, bool def) const {
  bool v = false;
  // An error converts to true, so def is returned for a missing member and for one of the wrong
  // type; the other defaults work alike.
  return Bool(key, v) ? def : v;
}
int64_t Configer::DefaultInt64(std::string_view key, int64_t def) const {
  int64_t v = 0;
  return Int64(key, v) ? def : v;
}
uint64_t Configer::DefaultUint64(std::string_view key, uint64_t def) const {
  uint64_t v = 0;
  return Uint64(key, v) ? def : v;
}
std::string Configer::DefaultString(std::string_view key, std::string def) const {
  std::string v;
  return String(key, v) ? def : v;
}
std::vector<std::string> Configer::DefaultStrings(std::string_view key, std::vector<std::string> def) const {
  std::vector<std::string> v;
  return Strings(key, v) ? def : v;
}

Error NewConfigFromText(std::string_view text, std::shared_ptr<Configer>& out) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error(ec.message());
  if (!v.is_object()) return Error("the configuration is not a JSON object");
  // Set only on success; on an error the caller's pointer is unchanged.
  out = std::make_shared<jsonConfig>(std::move(v.get_object()));
  return {};
}

Error NewConfig(const std::string& path, std::shared_ptr<Configer>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Built before the close, which may overwrite errno.
      Error err("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return NewConfigFromText(text, out);
}

}  // namespace ziv::core::config
