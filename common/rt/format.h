#pragma once
// Type-safe printf-style formatting with the verbs of the worker's log formats:
// %s %d %v %t %x %X %p %q %f %g %c %% with flags, width and precision. Arguments are checked by
// type at compile time; a verb that does not suit its argument is written as "%!d(string=abc)"
// and a missing argument as "%!d(MISSING)", so a bad format never reads past its arguments.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/rt/error.h"

namespace common::rt {

struct FmtArg {
  enum Kind : uint8_t { kInt, kUint, kDouble, kStr, kBool, kPtr, kNil } kind = kNil;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
    const void* p;
  };
  std::string_view s;
  FmtArg() : i(0) {}
};

inline FmtArg MakeFmtArg(bool v) { FmtArg a; a.kind = FmtArg::kBool; a.b = v; return a; }
inline FmtArg MakeFmtArg(char v) { FmtArg a; a.kind = FmtArg::kInt; a.i = v; return a; }
template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
FmtArg MakeFmtArg(T v) { FmtArg a; a.kind = FmtArg::kInt; a.i = v; return a; }
template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
FmtArg MakeFmtArg(T v) { FmtArg a; a.kind = FmtArg::kUint; a.u = v; return a; }
template <class T>
  requires std::is_enum_v<T>
FmtArg MakeFmtArg(T v) { return MakeFmtArg(static_cast<std::underlying_type_t<T>>(v)); }
template <class T>
  requires std::is_floating_point_v<T>
FmtArg MakeFmtArg(T v) { FmtArg a; a.kind = FmtArg::kDouble; a.d = v; return a; }
inline FmtArg MakeFmtArg(std::string_view v) { FmtArg a; a.kind = FmtArg::kStr; a.s = v; return a; }
inline FmtArg MakeFmtArg(const std::string& v) { return MakeFmtArg(std::string_view(v)); }
inline FmtArg MakeFmtArg(const char* v) {
  if (!v) { FmtArg a; a.kind = FmtArg::kNil; return a; }
  return MakeFmtArg(std::string_view(v));
}
inline FmtArg MakeFmtArg(char* v) { return MakeFmtArg(static_cast<const char*>(v)); }
inline FmtArg MakeFmtArg(const Error& e) {
  if (!e) { FmtArg a; a.kind = FmtArg::kNil; return a; }
  return MakeFmtArg(std::string_view(e.Text()));
}
inline FmtArg MakeFmtArg(const void* v) { FmtArg a; a.kind = FmtArg::kPtr; a.p = v; return a; }
inline FmtArg MakeFmtArg(std::nullptr_t) { FmtArg a; a.kind = FmtArg::kNil; return a; }

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args);
void AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string Format(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, {});
  } else {
    const FmtArg arr[] = {MakeFmtArg(a)...};
    return FormatArgs(fmt, arr);
  }
}

}  // namespace common::rt
