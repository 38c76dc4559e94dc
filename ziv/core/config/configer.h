#pragma once
// A parsed configuration object and its typed reading (the Configer interface).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "ziv/core/config/errors.h"

namespace ziv::core::config {

class Configer {
 public:
  virtual ~Configer() = default;
  virtual Error Bool(std::string_view key, bool& out) const = 0;
  // The object at the "::"-separated section path (trimmed of surrounding white space).
  virtual Error ConfigBlock(std::string_view path, std::shared_ptr<Configer>& out) const = 0;
  virtual bool Contains(std::string_view key) const = 0;
  virtual Error Int64(std::string_view key, int64_t& out) const = 0;
  virtual Error Uint64(std::string_view key, uint64_t& out) const = 0;
  virtual Error String(std::string_view key, std::string& out) const = 0;
  virtual Error Strings(std::string_view key, std::vector<std::string>& out) const = 0;
  virtual std::vector<std::string> GetSections() const = 0;
  // The object itself (what record assignment reads).
  virtual const boost::json::object& Data() const = 0;

  bool DefaultBool(std::string_view key, bool def) const;
  int64_t DefaultInt64(std::string_view key, int64_t def) const;
  uint64_t DefaultUint64(std::string_view key, uint64_t def) const;
  std::string DefaultString(std::string_view key, std::string def) const;
  std::vector<std::string> DefaultStrings(std::string_view key, std::vector<std::string> def) const;
};

// A Configer over one JSON object.
class jsonConfig final : public Configer {
 public:
  explicit jsonConfig(boost::json::object data) : data(std::move(data)) {}
  Error Bool(std::string_view key, bool& out) const override;
  Error ConfigBlock(std::string_view path, std::shared_ptr<Configer>& out) const override;
  bool Contains(std::string_view key) const override;
  Error Int64(std::string_view key, int64_t& out) const override;
  Error Uint64(std::string_view key, uint64_t& out) const override;
  Error String(std::string_view key, std::string& out) const override;
  Error Strings(std::string_view key, std::vector<std::string>& out) const override;
  std::vector<std::string> GetSections() const override;
  const boost::json::object& Data() const override { return data; }

  boost::json::object data;

 private:
  // The member under key, or nullptr for an empty key, a missing key or JSON null.
  const boost::json::value* find(std::string_view key) const;
};

// Reads and parses the file: a Configer over its top-level object, or the open, read or parse error.
Error NewConfig(const std::string& path, std::shared_ptr<Configer>& out);
// The same from a text already in memory.
Error NewConfigFromText(std::string_view text, std::shared_ptr<Configer>& out);

}  // namespace ziv::core::config
