#pragma once
// Session values: a tagged value that keeps the exact type it was stored with, so that a reader
// asking for another type is refused instead of getting a silent conversion.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/rt/error.h"

namespace ziv::core::sessions::db {

// "data type assert failed": the value read is not of the type asked for.
const common::rt::Error& ErrDataTypeAssert();

// A map from text to text that several request tasks may use at the same time.
class ConcurrentMap {
 public:
  bool Load(const std::string& key, std::string& out) const;
  void Store(const std::string& key, std::string value);
  void Delete(const std::string& key);
  // Delete, with the value overwritten by zero bytes first (for a secret).
  void DeleteWiped(const std::string& key);
  void Clear();
  size_t Len() const;
  // Calls fn with a snapshot of every pair, in no fixed order, until it returns false.
  void Range(const std::function<bool(const std::string&, const std::string&)>& fn) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> m_;
};

enum class ValueKind : uint8_t {
  kInt,     // integer
  kUint32,  // unsigned 32-bit
  kInt64,   // signed 64-bit
  kText,
  kBool,
  kMap,     // shared ConcurrentMap
  kError,   // an error value returned by a store in place of a value
};

class Value {
 public:
  static Value Int(int64_t v);
  static Value Uint32(uint32_t v);
  static Value Int64(int64_t v);
  static Value Text(std::string v);
  static Value Bool(bool v);
  static Value Map(std::shared_ptr<ConcurrentMap> m);
  static Value Err(common::rt::Error e);

  ValueKind Kind() const { return kind_; }
  bool IsError() const { return kind_ == ValueKind::kError; }

  // Typed readers: copy the value into out and return no error when the kind matches; otherwise
  // return ErrDataTypeAssert() and leave out unchanged (an error value matches no reader).
  common::rt::Error ReadInt(int64_t& out) const;
  common::rt::Error ReadUint32(uint32_t& out) const;
  common::rt::Error ReadInt64(int64_t& out) const;
  common::rt::Error ReadText(std::string& out) const;
  common::rt::Error ReadBool(bool& out) const;
  common::rt::Error ReadMap(std::shared_ptr<ConcurrentMap>& out) const;
  // The error of a kError value (none for the other kinds).
  common::rt::Error AsError() const { return kind_ == ValueKind::kError ? err_ : common::rt::Error(); }

  // Same kind and equal content (maps compare by identity, errors by identity).
  bool operator==(const Value& o) const;
  // == Int(v), == Text(t), without making the other value.
  bool IsInt(int64_t v) const { return kind_ == ValueKind::kInt && i_ == v; }
  bool IsText(std::string_view t) const { return kind_ == ValueKind::kText && s_ == t; }

 private:
  ValueKind kind_ = ValueKind::kInt;
  int64_t i_ = 0;  // kInt, kUint32, kInt64, kBool
  std::string s_;
  std::shared_ptr<ConcurrentMap> m_;
  common::rt::Error err_;
};

}  // namespace ziv::core::sessions::db
