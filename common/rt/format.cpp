/*
 * Renders a printf-style format over a span of FmtArg values by appending to a string.
 * AppendFormatArgs scans the format once, copies literal text, parses flags, width and precision
 * into a Spec, and hands each verb with the next argument to One. One chooses the text by the
 * argument's kind, with help from IntText, DoubleText, HexBytes and Quote, and Pad applies the
 * width. A mistake in the format becomes a %! mark in the output rather than a failure. Bad calls
 * AppendFormatArgs again with %v, which One accepts for every kind, so that recursion ends after
 * one level.
 */
#include "common/rt/format.h"

#include <cinttypes>
#include <cstdio>

namespace common::rt {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 stands for "not given", which keeps an explicit precision of 0 distinct from none.
  int width = -1, prec = -1;
};

const char* KindName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kInt: return "int";
    case FmtArg::kUint: return "uint";
    case FmtArg::kDouble: return "float64";
    case FmtArg::kStr: return "string";
    case FmtArg::kBool: return "bool";
    case FmtArg::kPtr: return "pointer";
    case FmtArg::kNil: return "nil";
  }
  return "?";
}

// Width counts bytes, and a body that already fills it is appended whole, never cut. The minus
// flag wins over the zero flag.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int w = sp.width;
  if (w < 0 || static_cast<int>(body.size()) >= w) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(w) - body.size();
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -42 under %06d has a fill of 3 and becomes -00042.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string IntText(const FmtArg& a, char verb, const Spec& sp) {
  char buf[72];
  bool neg = a.kind == FmtArg::kInt && a.i < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude has no
  // int64 form. Hex verbs get the magnitude too, so -255 under %x prints -ff.
  uint64_t mag = a.kind == FmtArg::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  const char* f = verb == 'x' ? "%" PRIx64 : verb == 'X' ? "%" PRIX64 : "%" PRIu64;
  std::snprintf(buf, sizeof buf, f, mag);
  std::string digits(buf);
  // Precision is a least number of digits, and the sign is added later and not counted: -7 under
  // %.3d gives -007.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
  std::string r;
  if (neg) r = "-"; else if (sp.plus) r = "+"; else if (sp.space) r = " ";
  if (sp.sharp && (verb == 'x' || verb == 'X')) r += verb == 'x' ? "0x" : "0X";
  return r + digits;
}

std::string HexBytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string r;
  r.reserve(s.size() * 2);
  // The bytes must be unsigned here: a negative char would index before the digit table.
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

std::string Quote(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        // Control bytes without a short escape become two hex digits, so byte 1 prints as \x01.
        // Bytes from 0x80 up are copied as they are, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          r += b;
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  return r + "\"";
}

std::string DoubleText(double v, char verb, const Spec& sp) {
  // Holds the format built for snprintf. The parser caps precision at 4096, so the longest one,
  // such as %+.4096f, takes 9 bytes with its terminator. Width and zero fill are left to Pad.
  char f[16];
  char* p = f;
  *p++ = '%';
  if (sp.plus) *p++ = '+';
  if (sp.prec >= 0) p += std::snprintf(p, 8, ".%d", sp.prec);
  *p++ = verb == 'v' ? 'g' : verb;
  *p = 0;
  char buf[128];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

void Bad(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += KindName(a);
  out += '=';
  std::string v;
  // Printing through a plain %v keeps the flags and width of the failed verb out of the mark.
  AppendFormatArgs(v, "%v", std::span<const FmtArg>(&a, 1));
  out += v;
  out += ')';
}

void One(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kInt:
    case FmtArg::kUint:
      if (verb == 'd' || verb == 'v' || verb == 'x' || verb == 'X') return Pad(out, IntText(a, verb, sp), sp, true);
      if (verb == 'c') {
        // Only the low byte is kept: 321 is 0x141 and prints as A.
        std::string c(1, static_cast<char>(a.u));
        return Pad(out, c, sp, false);
      }
      if (verb == 's') {  // integers printed with %s still show their value
        // Not passed as numeric, so the zero flag fills with blanks: 42 under %05s gets three
        // spaces before it.
        return Pad(out, IntText(a, 'd', sp), sp, false);
      }
      return Bad(out, verb, a);
    case FmtArg::kDouble:
      if (verb == 'f' || verb == 'g' || verb == 'e' || verb == 'v' || verb == 'F') return Pad(out, DoubleText(a.d, verb == 'F' ? 'f' : verb, sp), sp, true);
      return Bad(out, verb, a);
    case FmtArg::kStr: {
      std::string_view s = a.s;
      if (verb == 's' || verb == 'v') {
        // Precision limits the bytes shown: abc under %.2s gives ab. The test for a negative value
        // comes first, since -1 cast to size_t would be huge.
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
        return Pad(out, s, sp, false);
      }
      if (verb == 'x' || verb == 'X') return Pad(out, HexBytes(s, verb == 'X'), sp, false);
      if (verb == 'q') return Pad(out, Quote(s), sp, false);
      return Bad(out, verb, a);
    }
    case FmtArg::kBool:
      if (verb == 't' || verb == 'v' || verb == 's') return Pad(out, a.b ? "true" : "false", sp, false);
      return Bad(out, verb, a);
    case FmtArg::kPtr:
      if (verb == 'p' || verb == 'v' || verb == 'x') {
        if (!a.p) return Pad(out, verb == 'p' ? "0x0" : "<nil>", sp, false);
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(a.p));
        return Pad(out, buf, sp, false);
      }
      return Bad(out, verb, a);
    case FmtArg::kNil:
      if (verb == 's' || verb == 'v') return Pad(out, verb == 's' ? "%!s(<nil>)" : "<nil>", sp, false);
      return Pad(out, std::string("%!") + verb + "(<nil>)", sp, false);
  }
}

}  // namespace

// Appends to what out already holds. Arguments are used strictly in order, one per verb.
void AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FmtArg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. A 0 met here is a flag, so %05d sets zero and leaves
    // 5 as the width.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      // Capping after each digit keeps the int from overflowing however many digits follow, and
      // bounds the padding one verb can ask for.
      if (sp.width > 4096) sp.width = 4096;
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot with no digits after it means precision 0, so %.s prints an empty string.
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        if (sp.prec > 4096) sp.prec = 4096;
        ++i;
      }
    }
    // The format ended inside a verb, as in "%5". No argument is used up, so one waiting for it is
    // then listed as extra.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Scanning goes on after the mark, so the literal text that follows is still written.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    One(out, verb, sp, args[next++]);
  }
  // Arguments left over are listed with their kinds: format "a" with 1 and "b" gives a%!(EXTRA
  // int=1, string=b).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += KindName(args[k]);
      out += '=';
      One(out, 'v', Spec{}, args[k]);
    }
    out += ')';
  }
}

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  AppendFormatArgs(out, fmt, args);
  return out;
}

}  // namespace common::rt
