#pragma once
// Assignment of a JSON object onto a configuration record by field name (Boost.Describe).
//
// Rules by the field's kind:
//   signed integers      JSON number, converted toward zero to 64 bits (saturating), low bits kept
//   unsigned integers    JSON number, converted toward zero (negative gives 0, saturating), low bits kept
//   bool                 true/false or the words y/yes/on/true, n/no/off/false in any letter case
//   std::string          JSON string
//   vector<string>       JSON array of strings (vectors of other elements are not supported)
//   described record     JSON object, assigned recursively onto a copy that then replaces the field
//   shared_ptr/unique_ptr to a described record: created when missing, then assigned (copy on write)
//   map<string, json::value>  replaced by the object's members
//   AtomicSetting<T>     as T
// A key of the object that names no field refuses the whole object; a missing or null key keeps the
// field's value.
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ziv/core/config/errors.h"
#include "ziv/core/logs/logs.h"

namespace ziv::core::config {

// Number conversions of the file: JSON numbers are taken as double precision values and converted
// toward zero; values outside the target range saturate.
int64_t JsonToInt64(const boost::json::value& v);
uint64_t JsonToUint64(const boost::json::value& v);
// The word rules of booleans; false when the value is neither a JSON boolean nor one of the words.
bool JsonToBool(const boost::json::value& v, bool& out);

// A field that tasks already running read while the configuration file is applied over the record, or
// that a master command changes while others read it (the session ageing task's interval): it is read
// and written whole, so that neither the file's commit (an assignment of the whole record) nor a command
// races with its readers. Copies and assignments copy the value; it reads as its value.
template <class T>
class AtomicSetting {
  static_assert(std::atomic<T>::is_always_lock_free);

 public:
  using Value = T;
  AtomicSetting(T v = T{}) : v_(v) {}  // NOLINT: a setting is written as its value
  AtomicSetting(const AtomicSetting& o) : v_(o.Load()) {}
  AtomicSetting& operator=(const AtomicSetting& o) {
    Store(o.Load());
    return *this;
  }
  AtomicSetting& operator=(T v) {
    Store(v);
    return *this;
  }
  operator T() const { return Load(); }  // NOLINT
  T Load() const { return v_.load(std::memory_order_relaxed); }
  void Store(T v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<T> v_;
};

namespace detail {

template <class T> struct IsAtomicSetting : std::false_type {};
template <class T> struct IsAtomicSetting<AtomicSetting<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type { using Elem = T; };
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct IsRecordPtr : std::false_type {};
template <class T> struct IsRecordPtr<std::shared_ptr<T>> : boost::describe::has_describe_members<T> {
  using Elem = T;
};
template <class T> struct IsRecordPtr<std::unique_ptr<T>> : boost::describe::has_describe_members<T> {
  using Elem = T;
};

// A number that identifies a field kind in error texts (bool 1, int8..int64 3..6, uint8..uint64
// 8..11, float 13, double 14, map 21, pointer 22, list 23, text 24, record 25, anything else 26).
template <class T>
constexpr int KindNumber() {
  if constexpr (IsAtomicSetting<T>::value) return KindNumber<typename T::Value>();
  else if constexpr (std::is_same_v<T, bool>) return 1;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return sizeof(T) == 1 ? 3 : sizeof(T) == 2 ? 4 : sizeof(T) == 4 ? 5 : 6;
  else if constexpr (std::is_integral_v<T>) return sizeof(T) == 1 ? 8 : sizeof(T) == 2 ? 9 : sizeof(T) == 4 ? 10 : 11;
  else if constexpr (std::is_same_v<T, float>) return 13;
  else if constexpr (std::is_floating_point_v<T>) return 14;
  else if constexpr (IsMap<T>::value) return 21;
  else if constexpr (std::is_pointer_v<T> || IsRecordPtr<T>::value) return 22;
  else if constexpr (IsVector<T>::value) return 23;
  else if constexpr (std::is_same_v<T, std::string>) return 24;
  else if constexpr (std::is_class_v<T>) return 25;
  else return 26;
}

template <class T>
constexpr bool kAssignable =
    IsAtomicSetting<T>::value || std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string> || IsVector<T>::value ||
    IsMap<T>::value || IsRecordPtr<T>::value || boost::describe::has_describe_members<T>::value;

}  // namespace detail

template <class T>
Error AssignConfig(T& rec, const boost::json::object& obj);

// One field's rule; its errors are about the key.
template <class F>
Error AssignField(F& field, const boost::json::value& v, std::string_view key) {
  namespace json = boost::json;
  if constexpr (detail::IsAtomicSetting<F>::value) {
    typename F::Value value = field.Load();
    if (auto err = AssignField(value, v, key)) return err;
    field.Store(value);
  } else if constexpr (std::is_same_v<F, bool>) {
    bool b = false;
    if (!JsonToBool(v, b)) return About(ErrWrongValue(), key);
    field = b;
  } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
    if (!v.is_number()) return About(ErrWrongValue(), key);
    field = static_cast<F>(JsonToInt64(v));  // keeps the low bits
  } else if constexpr (std::is_integral_v<F>) {
    if (!v.is_number()) return About(ErrWrongValue(), key);
    field = static_cast<F>(JsonToUint64(v));
  } else if constexpr (std::is_same_v<F, std::string>) {
    if (!v.is_string()) return About(ErrWrongValue(), key);
    field.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (detail::IsVector<F>::value) {
    using E = typename detail::IsVector<F>::Elem;
    if constexpr (!std::is_same_v<E, std::string>) {
      return About(ErrNonSupportField(), key, " type is " + std::to_string(detail::KindNumber<E>()));
    } else {
      if (!v.is_array()) return About(ErrWrongValue(), key);
      F out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        if (!e.is_string()) return About(ErrWrongValue(), key);
        out.emplace_back(e.get_string().data(), e.get_string().size());
      }
      field = std::move(out);
    }
  } else if constexpr (detail::IsMap<F>::value) {
    if constexpr (!std::is_same_v<F, std::map<std::string, json::value>>) {
      return About(ErrNonSupportField(), key, ", the field is not a map from text to any value");
    } else {
      if (!v.is_object()) return About(ErrNonExistentItem(), key);
      F out;
      for (const auto& kv : v.get_object()) out.emplace(std::string(kv.key()), kv.value());
      field = std::move(out);
    }
  } else if constexpr (detail::IsRecordPtr<F>::value) {
    using E = typename detail::IsRecordPtr<F>::Elem;
    if (!v.is_object()) return About(ErrNonExistentItem(), key);
    // A new record, never the one the pointer shares: the assignment works on copies.
    auto fresh = field ? std::make_unique<E>(*field) : std::make_unique<E>();
    if (auto err = AssignConfig(*fresh, v.get_object())) return err;
    field = F(fresh.release());
  } else if constexpr (boost::describe::has_describe_members<F>::value) {
    if (!v.is_object()) return About(ErrNonExistentItem(), key);
    F copy = field;
    if (auto err = AssignConfig(copy, v.get_object())) return err;
    field = std::move(copy);
  } else {
    return About(ErrNonSupportField(), key);
  }
  return {};
}

// Assigns obj onto rec (a described record): every key must name a field; fields are assigned in
// declaration order; a rule's error ends the assignment.
template <class T>
Error AssignConfig(T& rec, const boost::json::object& obj) {
  namespace logs = ziv::core::logs;
  if constexpr (!boost::describe::has_describe_members<T>::value) {
    return ErrNonSupportObject();
  } else {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    for (const auto& kv : obj) {
      bool known = false;
      boost::mp11::mp_for_each<Members>([&](auto D) { known = known || kv.key() == D.name; });
      if (!known) {
        logs::Error("ConfigBlock has item not matches the configuration structure.");
        return About(ErrNonSupportItem(), kv.key());
      }
    }
    Error err;
    boost::mp11::mp_for_each<Members>([&](auto D) {
      if (err) return;
      using F = std::remove_reference_t<decltype(rec.*D.pointer)>;
      auto it = obj.find(D.name);
      if (it == obj.end() || it->value().is_null()) {
        logs::Debug("ConfigBlock not contains %s", D.name);
        return;
      }
      if constexpr (std::is_const_v<F>) {
        logs::Error("%s is non-settable config object field", D.name);
        err = About(ErrNonSettableField(), D.name);
      } else if constexpr (!detail::kAssignable<F>) {
        logs::Error("%s is non-support config object field", D.name);
        err = About(ErrNonSupportField(), D.name);
      } else {
        err = AssignField(rec.*D.pointer, it->value(), D.name);
      }
    });
    return err;
  }
}

// The JSON value of a described record (the fields the file may set, in declaration order).
template <class T>
boost::json::value ToJson(const T& v) {
  namespace json = boost::json;
  if constexpr (detail::IsAtomicSetting<T>::value) {
    return ToJson(v.Load());
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return json::value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return json::value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return json::value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::value(json::string(v));
  } else if constexpr (detail::IsVector<T>::value) {
    json::array a;
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (std::is_same_v<T, std::map<std::string, json::value>>) {
    json::object o;
    for (const auto& kv : v) o[kv.first] = kv.second;
    return o;
  } else if constexpr (detail::IsRecordPtr<T>::value) {
    return v ? ToJson(*v) : json::value(nullptr);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    json::object o;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto D) { o[D.name] = ToJson(v.*D.pointer); });
    return o;
  } else {
    return nullptr;
  }
}

// Copies src into dst through the JSON text of src (every described field).
template <class T>
void DeepCopy(T& dst, const T& src) {
  namespace logs = ziv::core::logs;
  std::string text = boost::json::serialize(ToJson(src));
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) {
    logs::Error("[Assign Configuration] failure to marshal");
    return;
  }
  T fresh = dst;
  if (auto err = AssignConfig(fresh, v.get_object())) {
    logs::Error("[Assign Configuration] failure to unmarshal");
    return;
  }
  dst = std::move(fresh);
}

}  // namespace ziv::core::config
