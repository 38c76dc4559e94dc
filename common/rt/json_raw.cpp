/*
 * Checks JSON text against the grammar in one forward pass and, on request, writes it compactly or
 * splits an object into its members. Scanner keeps the position and an optional output string; its
 * parsing methods advance both and return false at the first error, without rolling back. Value
 * drives String, Number and Literal and tracks open containers itself instead of recursing.
 * CompactJson passes an output and IsJsonValue none, while RawObjectMembers walks the outermost
 * object on its own and calls Value for each member. All three accept nothing but white space
 * after the value.
 */
#include "common/rt/json_raw.h"

#include <cstdint>

#include "common/rt/json_writer.h"
#include "common/rt/text.h"

namespace common::rt {

namespace {

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Reads JSON tokens from s; out (when set) receives the compact form of what was read.
class Scanner {
 public:
  Scanner(std::string_view s, std::string* out) : s_(s), out_(out) {}

  size_t pos() const { return i_; }
  // Skipped white space is never put into the output, which is what makes it compact.
  void SkipWs() {
    while (i_ < s_.size() && IsWs(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ == s_.size(); }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      Put(c);
      return true;
    }
    return false;
  }

  // One string at the position; decoded (when set) receives its value.
  bool String(std::string* decoded) {
    if (!Take('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        Put('"');
        return true;
      }
      // JSON allows control characters in a string only as escapes, so a raw line break fails
      // here.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape(decoded)) return false;
        continue;
      }
      if (c < 0x80) {
        if (out_ && (c == '<' || c == '>' || c == '&')) {
          *out_ += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        } else {
          Put(static_cast<char>(c));
        }
        if (decoded) *decoded += static_cast<char>(c);
        ++i_;
        continue;
      }
      const size_t n = Utf8Len(s_, i_);
      if (n == 0) return false;
      const std::string_view seq = s_.substr(i_, n);
      if (out_) {
        // These byte sequences are U+2028 and U+2029, which older JavaScript takes for line ends
        // inside a string literal.
        if (seq == "\xE2\x80\xA8") *out_ += "\\u2028";
        else if (seq == "\xE2\x80\xA9") *out_ += "\\u2029";
        else *out_ += seq;
      }
      if (decoded) *decoded += seq;
      i_ += n;
    }
    return false;
  }

  // One value at the position (after white space), containers read with a stack of their own.
  bool Value() {
    // Nesting costs one byte per level here instead of a call frame, so deeply nested text can't
    // exhaust a small thread stack. For {"a":[1]} it grows to "{[" and is empty again after the
    // last brace.
    std::string stack;  // '{' or '[' per open container
    for (;;) {
      SkipWs();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      bool opened = false;
      if (c == '{' || c == '[') {
        Take(c);
        SkipWs();
        // A closer is accepted without a value only right after its opener. After a comma the loop
        // demands a value, so [1,] fails.
        if (Take(c == '{' ? '}' : ']')) {
          // an empty container is a whole value
        } else {
          stack += c;
          opened = true;
        }
      } else if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == '-' || IsDigit(c)) {
        if (!Number()) return false;
      } else if (!Literal("true") && !Literal("false") && !Literal("null")) {
        return false;
      }
      // An object needs a name and colon before its first value; later names are read after each
      // comma.
      if (opened && stack.back() == '{') {
        if (!MemberName()) return false;
        continue;
      }
      if (opened) continue;
      // After a value: close containers or go to the next element.
      for (;;) {
        // Returning before white space is skipped leaves the position right behind the value, so
        // RawObjectMembers cuts slices without trailing blanks.
        if (stack.empty()) return true;
        SkipWs();
        if (Take(',')) {
          if (stack.back() == '{' && !MemberName()) return false;
          break;
        }
        // The closer must match the innermost open container, so [1} fails.
        if (!Take(stack.back() == '{' ? '}' : ']')) return false;
        stack.pop_back();
      }
    }
  }

 private:
  void Put(char c) {
    if (out_) *out_ += c;
  }

  // White space, a member name, white space and the colon.
  bool MemberName() {
    SkipWs();
    if (!String(nullptr)) return false;
    SkipWs();
    return Take(':');
  }

  // Expects the position on the backslash, and moves past the whole escape when it succeeds.
  bool Escape(std::string* decoded) {
    if (i_ + 1 >= s_.size()) return false;
    const char e = s_[i_ + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'u': break;
      default: return false;
    }
    if (simple) {
      // Escapes reach the output as written, so \/ isn't shortened to a plain slash.
      if (out_) out_->append(s_.substr(i_, 2));
      if (decoded) *decoded += *simple;
      i_ += 2;
      return true;
    }
    uint32_t u = 0;
    if (!Hex4(i_ + 2, u)) return false;
    if (out_) out_->append(s_.substr(i_, 6));
    i_ += 6;
    // Without a decoded value there is no need to join surrogate halves: the second is copied as
    // an escape of its own on the next round.
    if (!decoded) return true;
    if (u >= 0xD800 && u <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
      uint32_t lo = 0;
      if (Hex4(i_ + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        if (out_) out_->append(s_.substr(i_, 6));
        i_ += 6;
        AppendUtf8(*decoded, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        return true;
      }
    }
    AppendUtf8(*decoded, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);  // a lone surrogate
    return true;
  }

  // Doesn't move the position, which lets Escape look ahead at a possible low half and leave it
  // unread.
  bool Hex4(size_t at, uint32_t& v) const {
    if (at + 4 > s_.size()) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = HexValue(s_[at + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  bool Number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
    // A leading zero ends the integer part. In 01 the 1 is left over, and the caller rejects it
    // because it is no comma, closer or end.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    // The digits are copied, not converted, so long numbers lose no precision and 1.0 stays 1.0.
    if (out_) out_->append(s_.substr(start, i_ - start));
    return true;
  }

  bool Literal(std::string_view word) {
    // Text cut short, such as tru, yields a shorter slice and compares unequal. The position must
    // not be past the end, which Value has checked.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    if (out_) *out_ += word;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string* out_;
};

}  // namespace

// Names are decoded, and duplicates are kept in text order. On false, out may still hold the
// members read before the error.
bool RawObjectMembers(std::string_view text, std::vector<RawMember>& out) {
  out.clear();
  Scanner sc(text, nullptr);
  sc.SkipWs();
  if (!sc.Take('{')) return false;
  sc.SkipWs();
  if (!sc.Take('}')) {
    for (;;) {
      sc.SkipWs();
      RawMember m;
      if (!sc.String(&m.name)) return false;
      sc.SkipWs();
      if (!sc.Take(':')) return false;
      sc.SkipWs();
      const size_t start = sc.pos();
      if (!sc.Value()) return false;
      // The slice is the original text with its inner spacing and escapes: {"a": [1, 2] } gives a
      // the value [1, 2].
      m.value = text.substr(start, sc.pos() - start);
      out.push_back(std::move(m));
      sc.SkipWs();
      if (sc.Take(',')) continue;
      if (sc.Take('}')) break;
      return false;
    }
  }
  sc.SkipWs();
  return sc.AtEnd();
}

// Since out is cleared first, text must not refer to its contents. On false, out holds whatever
// was written before the error.
bool CompactJson(std::string_view text, std::string& out) {
  out.clear();
  Scanner sc(text, &out);
  if (!sc.Value()) return false;
  sc.SkipWs();
  return sc.AtEnd();
}

// Any kind of value passes, a bare number or string included; empty or blank text doesn't.
bool IsJsonValue(std::string_view text) {
  Scanner sc(text, nullptr);
  if (!sc.Value()) return false;
  sc.SkipWs();
  return sc.AtEnd();
}

}  // namespace common::rt
