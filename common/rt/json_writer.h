#pragma once
// The worker's one JSON writer: compact, members in the order written, "<" ">" "&" written as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by \ufffd.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::rt {

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i);

// Appends the code point r (at most 0x10FFFF) in UTF-8.
void AppendUtf8(std::string& o, uint32_t r);

// Appends s as a JSON string literal (with quotes).
void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml = true);
// The same with a byte written before the literal and one after it (none for 0), as a writer puts
// its separator and a key's colon: short literals go out in one piece.
void AppendJsonText(std::string& out, char before, std::string_view s, char after, bool escapeHtml = true);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter& BeginObject() { Sep(); out_ += '{'; first_ = true; return *this; }
  JsonWriter& EndObject() { out_ += '}'; first_ = false; return *this; }
  JsonWriter& BeginArray() { Sep(); out_ += '['; first_ = true; return *this; }
  JsonWriter& EndArray() { out_ += ']'; first_ = false; return *this; }
  JsonWriter& Key(std::string_view k) {
    AppendJsonText(out_, SepChar(), k, ':');
    afterKey_ = true;
    return *this;
  }
  // A key already in its written form, quotes and colon included ("name":), as a record's field
  // names are made once: nothing in it is looked at again.
  JsonWriter& WrittenKey(std::string_view text) {
    Sep();
    out_ += text;
    afterKey_ = true;
    return *this;
  }
  JsonWriter& String(std::string_view s) { AppendJsonText(out_, SepChar(), s, 0); return *this; }
  JsonWriter& Int(int64_t v) { Sep(); AppendNumber(v); return *this; }
  JsonWriter& Uint(uint64_t v) { Sep(); AppendNumber(v); return *this; }
  JsonWriter& Bool(bool v) { Sep(); out_ += v ? "true" : "false"; return *this; }
  JsonWriter& Null() { Sep(); out_ += "null"; return *this; }
  JsonWriter& Raw(std::string_view json) { Sep(); out_ += json; return *this; }

 private:
  void Sep() {
    if (char c = SepChar()) out_ += c;
  }
  // What goes before the next value: "," between the members of an object or array, nothing after
  // a key or before the first.
  char SepChar() {
    if (afterKey_) {
      afterKey_ = false;
      return 0;
    }
    const char c = first_ ? 0 : ',';
    first_ = false;
    return c;
  }
  // The decimal digits, written straight into the output.
  template <typename T>
  void AppendNumber(T v) {
    char b[24];
    out_.append(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, v).ptr - b));
  }
  std::string& out_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace common::rt
