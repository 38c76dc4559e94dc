/*
 * Implements the locked text map and the tagged value that sessions store. A factory sets the kind
 * and the one field that goes with it, and the reader of that kind hands the field back; a reader
 * of another kind returns the shared type error before it touches its output. A map value holds a
 * pointer, so copies of the value lead to one map, whose own lock guards its contents.
 */
#include "ziv/core/sessions/db/value.h"

#include <mutex>

namespace ziv::core::sessions::db {

const common::rt::Error& ErrDataTypeAssert() {
  static const common::rt::Error e("data type assert failed");
  return e;
}

bool ConcurrentMap::Load(const std::string& key, std::string& out) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return false;
  // Copied while the lock is held, so a later Store or Delete cannot change what the caller got.
  out = it->second;
  return true;
}

void ConcurrentMap::Store(const std::string& key, std::string value) {
  std::unique_lock lk(mu_);
  m_[key] = std::move(value);
}

void ConcurrentMap::Delete(const std::string& key) {
  std::unique_lock lk(mu_);
  m_.erase(key);
}

void ConcurrentMap::DeleteWiped(const std::string& key) {
  std::unique_lock lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return;
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as useless
  // just before the erase.
  volatile char* p = it->second.data();
  for (size_t i = 0; i < it->second.size(); ++i) p[i] = 0;
  m_.erase(it);
}

void ConcurrentMap::Clear() {
  std::unique_lock lk(mu_);
  m_.clear();
}

size_t ConcurrentMap::Len() const {
  std::shared_lock lk(mu_);
  return m_.size();
}

void ConcurrentMap::Range(const std::function<bool(const std::string&, const std::string&)>& fn) const {
  // The callback runs on a copy, after the lock is released, so it may call Store or Delete on
  // this same map; such changes do not show in the current pass.
  std::unordered_map<std::string, std::string> snap;
  {
    std::shared_lock lk(mu_);
    snap = m_;
  }
  for (const auto& [k, v] : snap)
    if (!fn(k, v)) return;
}

Value Value::Int(int64_t v) {
  Value r;
  r.kind_ = ValueKind::kInt;
  r.i_ = v;
  return r;
}
Value Value::Uint32(uint32_t v) {
  Value r;
  r.kind_ = ValueKind::kUint32;
  r.i_ = v;
  return r;
}
Value Value::Int64(int64_t v) {
  Value r;
  r.kind_ = ValueKind::kInt64;
  r.i_ = v;
  return r;
}
Value Value::Text(std::string v) {
  Value r;
  r.kind_ = ValueKind::kText;
  r.s_ = std::move(v);
  return r;
}
Value Value::Bool(bool v) {
  Value r;
  r.kind_ = ValueKind::kBool;
  r.i_ = v ? 1 : 0;
  return r;
}
Value Value::Map(std::shared_ptr<ConcurrentMap> m) {
  Value r;
  // A null pointer is kept as it is, and ReadMap returns it without an error.
  r.kind_ = ValueKind::kMap;
  r.m_ = std::move(m);
  return r;
}
Value Value::Err(common::rt::Error e) {
  Value r;
  r.kind_ = ValueKind::kError;
  r.err_ = std::move(e);
  return r;
}

common::rt::Error Value::ReadInt(int64_t& out) const {
  if (kind_ != ValueKind::kInt) return ErrDataTypeAssert();
  out = i_;
  return {};
}
common::rt::Error Value::ReadUint32(uint32_t& out) const {
  if (kind_ != ValueKind::kUint32) return ErrDataTypeAssert();
  // Loses nothing, since Uint32 is the only factory that sets this kind and it stored a 32-bit
  // number.
  out = static_cast<uint32_t>(i_);
  return {};
}
common::rt::Error Value::ReadInt64(int64_t& out) const {
  if (kind_ != ValueKind::kInt64) return ErrDataTypeAssert();
  out = i_;
  return {};
}
common::rt::Error Value::ReadText(std::string& out) const {
  if (kind_ != ValueKind::kText) return ErrDataTypeAssert();
  out = s_;
  return {};
}
common::rt::Error Value::ReadBool(bool& out) const {
  if (kind_ != ValueKind::kBool) return ErrDataTypeAssert();
  out = i_ != 0;
  return {};
}
common::rt::Error Value::ReadMap(std::shared_ptr<ConcurrentMap>& out) const {
  if (kind_ != ValueKind::kMap) return ErrDataTypeAssert();
  out = m_;
  return {};
}

bool Value::operator==(const Value& o) const {
  // Kinds come first because the numeric ones share i_: Int(5) and Int64(5) hold the same number
  // but are not equal.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case ValueKind::kText: return s_ == o.s_;
    case ValueKind::kMap: return m_ == o.m_;
    case ValueKind::kError: return err_.Is(o.err_);
    default: return i_ == o.i_;
  }
}

}  // namespace ziv::core::sessions::db
