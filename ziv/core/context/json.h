#pragma once
// JSON encoding of values for answers, through the worker's one JSON writer: records described with
// Boost.Describe give their fields under their names in declaration order, maps give their keys in
// sorted order, "<" ">" "&" in strings are escaped by the writer. A type may also encode itself with a
// member `void WriteJson(common::rt::JsonWriter&) const`.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "common/rt/error.h"
#include "common/rt/json_writer.h"

namespace ziv::core::context {

namespace jsondetail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsUMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsUMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
// A described field's key as the writer writes it ("name":), made when compiling; `plain` is false
// for a name the writer would escape (or reject byte by byte), which then goes through the writer.
template <class D>
struct FieldKey {
  static constexpr std::string_view name = D::name;
  static constexpr bool plain = [] {
    for (char c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return true;
  }();
  static constexpr auto text = [] {
    std::array<char, name.size() + 3> a{};
    a[0] = '"';
    for (size_t i = 0; i < name.size(); ++i) a[i + 1] = name[i];
    a[name.size() + 1] = '"';
    a[name.size() + 2] = ':';
    return a;
  }();
};
template <class T>
concept SelfEncoding = requires(const T& v, common::rt::JsonWriter& w) { v.WriteJson(w); };
}  // namespace jsondetail

// Writes a floating-point number (shortest round-trip form); false for NaN and infinities.
bool WriteJsonDouble(common::rt::JsonWriter& w, double d);
void WriteJsonValue(common::rt::JsonWriter& w, const boost::json::value& v, common::rt::Error& err);

template <class T>
void EncodeJson(common::rt::JsonWriter& w, const T& v, common::rt::Error& err) {
  using U = std::remove_cvref_t<T>;
  if (err) return;
  if constexpr (jsondetail::SelfEncoding<U>) {
    v.WriteJson(w);
  } else if constexpr (std::is_same_v<U, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<U>) {
    w.Uint(v);
  } else if constexpr (std::is_enum_v<U>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!WriteJsonDouble(w, static_cast<double>(v))) err = common::rt::Error("json: unsupported value: " + std::to_string(static_cast<double>(v)));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    w.Null();
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    WriteJsonValue(w, v, err);
  } else if constexpr (jsondetail::IsOptional<U>::value || jsondetail::IsSharedPtr<U>::value || std::is_pointer_v<U>) {
    if (!v) w.Null();
    else EncodeJson(w, *v, err);
  } else if constexpr (jsondetail::IsVector<U>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeJson(w, e, err);
    w.EndArray();
  } else if constexpr (jsondetail::IsMap<U>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      if constexpr (std::is_convertible_v<const typename U::key_type&, std::string_view>) w.Key(k);
      else w.Key(std::to_string(k));
      EncodeJson(w, e, err);
    }
    w.EndObject();
  } else if constexpr (jsondetail::IsUMap<U>::value) {
    std::vector<const typename U::value_type*> items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(&e);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.BeginObject();
    for (auto* e : items) {
      if constexpr (std::is_convertible_v<const typename U::key_type&, std::string_view>) w.Key(e->first);
      else w.Key(std::to_string(e->first));
      EncodeJson(w, e->second, err);
    }
    w.EndObject();
  } else if constexpr (boost::describe::has_describe_members<U>::value) {
    w.BeginObject();
    boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_any_access>>([&](auto D) {
      using Key = jsondetail::FieldKey<decltype(D)>;
      if constexpr (Key::plain) {
        w.WrittenKey(std::string_view(Key::text.data(), Key::text.size()));
      } else {
        w.Key(D.name);
      }
      EncodeJson(w, v.*D.pointer, err);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(U) == 0, "EncodeJson: type has no JSON form");
  }
}

}  // namespace ziv::core::context
