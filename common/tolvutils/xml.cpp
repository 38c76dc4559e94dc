/*
 * Reads XML in one forward pass and flattens it into a list of names and texts, or of start tags
 * with depths. Run looks at the byte after each '<' and picks a handler; the handlers share the
 * position i_, and the tag handlers also share the stack of open names. A handler that returns
 * false ends the whole reading. The two public functions collect into local lists and hand them
 * over only when Run succeeds, so a caller does not see partial results.
 */
#include "common/tolvutils/xml.h"

#include <cstdint>

#include "common/rt/json_writer.h"
#include "common/rt/text.h"

namespace common::tolvutils {

namespace {

// A strict, non-validating XML token reader. It keeps open elements on a stack of its own (no
// recursion, so deep nesting cannot exhaust the task's stack) and reads no document type
// definition: a declaration is skipped as a whole, so no entity of it is ever expanded.
class Tokenizer {
 public:
  // s is viewed and not copied, so the text must outlive the reader. out must not be null, since
  // names are stored there even when withText is off; starts may be null.
  Tokenizer(std::string_view s, bool withText, std::vector<std::string>* out,
            std::vector<std::pair<size_t, std::string>>* starts = nullptr)
      : s_(s), withText_(withText), out_(out), starts_(starts) {}

  // Each handler is entered with i_ on the byte after '<' and leaves it just past its construct.
  // "<a>x</a>" with text gives a, x, a. Empty input succeeds with an empty list, while an element
  // left open fails through the final stack test.
  bool Run() {
    while (i_ < s_.size()) {
      if (s_[i_] != '<') {
        if (!Text()) return false;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      bool ok;
      switch (s_[i_]) {
        case '/': ok = EndTag(); break;
        case '?': ok = ProcInst(); break;
        case '!': ok = Bang(); break;
        default: ok = StartTag(); break;
      }
      if (!ok) return false;
    }
    return stack_.empty();
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // Bytes from 0x80 up are let through as possible parts of a UTF-8 sequence; Name decodes the
  // collected bytes afterwards and rejects broken ones.
  static bool IsNameStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
  }
  static bool IsNameByte(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
  static bool InCharRange(uint32_t r) {
    return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
           (r >= 0x10000 && r <= 0x10FFFF);
  }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool StartsWith(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  // Decodes one UTF-8 sequence at s[*i]; false when it is malformed or not an XML character.
  static bool NextRune(std::string_view s, size_t* i, uint32_t* r) {
    // The high bits of the first byte give the length n, and each further byte adds six bits. E2
    // 82 AC has n = 3 and goes from 0x2 over 0x82 to 0x20AC.
    unsigned char c = s[*i];
    size_t n;
    uint32_t v;
    if (c < 0x80) { n = 1; v = c; }
    else if ((c >> 5) == 6) { n = 2; v = c & 0x1f; }
    else if ((c >> 4) == 14) { n = 3; v = c & 0x0f; }
    else if ((c >> 3) == 30) { n = 4; v = c & 0x07; }
    else return false;
    if (*i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = s[*i + k];
      if ((d & 0xc0) != 0x80) return false;
      v = (v << 6) | (d & 0x3f);
    }
    // Smallest value allowed for each length, indexed by n. It rejects overlong forms: C0 AF
    // decodes to 0x2F, which is below 0x80. *i and *r stay unchanged on this failure.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *i += n;
    *r = v;
    return InCharRange(v);
  }

  bool Name(std::string* name) {
    size_t start = i_;
    if (i_ >= s_.size() || !IsNameStart(s_[i_])) return false;
    while (i_ < s_.size() && IsNameByte(s_[i_])) ++i_;
    *name = std::string(s_.substr(start, i_ - start));
    for (size_t k = 0; k < name->size();) {
      uint32_t r;
      if (!NextRune(*name, &k, &r)) return false;
    }
    return true;
  }

  static std::string Local(const std::string& name) {
    size_t c = name.find(':');
    // Splits only when both sides of the first colon are non-empty: "nc:rpc" gives "rpc", but ":a"
    // and "a:" stay whole. Testing c < 1 first also keeps size() - 2 from wrapping for the name
    // ":".
    if (c == std::string::npos || c < 1 || c > name.size() - 2) return name;
    return name.substr(c + 1);
  }

  // A reference after '&': one of the five predefined entities or a character reference.
  bool Reference(std::string* o) {
    ++i_;  // '&'
    size_t semi = s_.find(';', i_);
    // At most 16 bytes may stand between '&' and ';', so a stray '&' far from a semicolon fails
    // here.
    if (semi == std::string_view::npos || semi - i_ > 16) return false;
    std::string_view ref = s_.substr(i_, semi - i_);
    i_ = semi + 1;
    if (!ref.empty() && ref[0] == '#') {
      ref.remove_prefix(1);
      int base = 10;
      if (!ref.empty() && ref[0] == 'x') {
        base = 16;
        ref.remove_prefix(1);
      }
      if (ref.empty()) return false;
      uint32_t v = 0;
      for (char c : ref) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + d;
        // Checked after every digit, so v cannot overflow: the largest value before the test is
        // 0x10FFFF * 16 + 15, well within 32 bits.
        if (v > 0x10FFFF) return false;
      }
      if (!InCharRange(v) || (v >= 0xD800 && v <= 0xDFFF)) return false;
      common::rt::AppendUtf8(*o, v);
      return true;
    }
    if (ref == "lt") *o += '<';
    else if (ref == "gt") *o += '>';
    else if (ref == "amp") *o += '&';
    else if (ref == "apos") *o += '\'';
    else if (ref == "quot") *o += '"';
    else return false;
    return true;
  }

  // Character data up to the next '<' (or the quote that ends an attribute value, quote != 0).
  bool CharData(char quote, std::string* o) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // The ending byte is not consumed: Run needs the '<' to pick a handler, and StartTag steps
      // over the quote itself.
      if (quote ? c == quote : c == '<') return true;
      if (c == '<') return false;  // unescaped < inside a quoted value
      if (c == '&') {
        if (!Reference(o)) return false;
        continue;
      }
      if (!quote && c == ']' && StartsWith("]]>")) return false;
      // Line ends become a single '\n', so both "a\r\nb" and "a\rb" give "a\nb". A carriage return
      // written as a character reference goes through Reference and is kept.
      if (c == '\r') {
        *o += '\n';
        ++i_;
        if (i_ < s_.size() && s_[i_] == '\n') ++i_;
        continue;
      }
      uint32_t r;
      size_t at = i_;
      if (!NextRune(s_, &i_, &r)) return false;
      o->append(s_.substr(at, i_ - at));
    }
    // End of input may end plain text, but inside an attribute value it means the closing quote is
    // absent.
    return quote == 0;
  }

  // Only the ends are trimmed; inner white space stays. Each call stores its own entry, so
  // "a<![CDATA[b]]>" yields two texts, not one joined text.
  void Emit(std::string text) {
    if (!withText_) return;
    size_t b = 0, e = text.size();
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (b < e && ws(text[b])) ++b;
    while (e > b && ws(text[e - 1])) --e;
    if (e > b) out_->push_back(text.substr(b, e - b));
  }

  bool Text() {
    std::string t;
    if (!CharData(0, &t)) return false;
    Emit(std::move(t));
    return true;
  }

  bool StartTag() {
    std::string name;
    if (!Name(&name)) return false;
    // Recorded before the name is pushed, so the stack size equals the number of open ancestors:
    // "<a><b/></a>" gives (0, a) and (1, b).
    if (starts_) starts_->emplace_back(stack_.size(), Local(name));
    for (;;) {
      SkipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '/') {
        ++i_;
        if (i_ >= s_.size() || s_[i_] != '>') return false;
        ++i_;
        // An empty element gives its name twice, just as a start and end tag would, and never
        // enters the stack.
        out_->push_back(Local(name));
        out_->push_back(Local(name));
        return true;
      }
      if (s_[i_] == '>') {
        ++i_;
        out_->push_back(Local(name));
        stack_.push_back(std::move(name));
        return true;
      }
      // Attributes are parsed only to check their form and to find the real end of the tag, since
      // a value may contain '>'. Their names and values are then dropped.
      std::string attr, value;
      if (!Name(&attr)) return false;
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != '=') return false;
      ++i_;
      SkipSpace();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
      char q = s_[i_++];
      if (!CharData(q, &value) || i_ >= s_.size()) return false;
      ++i_;  // closing quote
    }
  }

  bool EndTag() {
    ++i_;  // '/'
    std::string name;
    if (!Name(&name)) return false;
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != '>') return false;
    ++i_;
    // The stack holds full names, so prefixes must match too: "</y:a>" does not close "<x:a>",
    // although both have the local name "a".
    if (stack_.empty() || stack_.back() != name) return false;
    stack_.pop_back();
    out_->push_back(Local(name));
    return true;
  }

  // <?target ...?>; the XML declaration must name version 1.0 and UTF-8 when it names them.
  bool ProcInst() {
    ++i_;  // '?'
    std::string target;
    if (!Name(&target)) return false;
    size_t end = s_.find("?>", i_);
    if (end == std::string_view::npos) return false;
    std::string_view body = s_.substr(i_, end - i_);
    i_ = end + 2;
    if (target != "xml") return true;
    // Finds key, '=' and a quoted value in the declaration, allowing white space around '='. An
    // empty result stands for no usable value, and the checks below accept it.
    auto param = [&](std::string_view key) -> std::string_view {
      size_t k = body.find(key);
      if (k == std::string_view::npos) return {};
      size_t j = k + key.size();
      while (j < body.size() && IsSpace(body[j])) ++j;
      if (j >= body.size() || body[j] != '=') return {};
      ++j;
      while (j < body.size() && IsSpace(body[j])) ++j;
      if (j >= body.size() || (body[j] != '"' && body[j] != '\'')) return {};
      size_t close = body.find(body[j], j + 1);
      if (close == std::string_view::npos) return {};
      return body.substr(j + 1, close - j - 1);
    };
    std::string_view ver = param("version");
    if (!ver.empty() && ver != "1.0") return false;
    std::string enc = common::rt::ToLower(param("encoding"));
    // us-ascii can pass because ASCII bytes are valid UTF-8 and need no conversion.
    return enc.empty() || enc == "utf-8" || enc == "us-ascii";
  }

  bool Bang() {
    ++i_;  // '!'
    if (StartsWith("--")) {  // comment: "--" may appear only as its end
      // The search starts behind the opening dashes, and the first "--" found must be followed by
      // '>'. So "<!-- a -- b -->" fails.
      size_t dd = s_.find("--", i_ + 2);
      if (dd == std::string_view::npos || dd + 2 >= s_.size() || s_[dd + 2] != '>') return false;
      i_ = dd + 3;
      return true;
    }
    if (StartsWith("-")) return false;
    if (StartsWith("[")) {
      if (!StartsWith("[CDATA[")) return false;
      i_ += 7;
      size_t end = s_.find("]]>", i_);
      if (end == std::string_view::npos) return false;
      std::string_view raw = s_.substr(i_, end - i_);
      i_ = end + 3;
      std::string t;
      // '&' and '<' are plain text here, so Reference is not used, but line ends and characters
      // follow the same rules as in CharData.
      for (size_t k = 0; k < raw.size();) {
        if (raw[k] == '\r') {
          t += '\n';
          ++k;
          if (k < raw.size() && raw[k] == '\n') ++k;
          continue;
        }
        uint32_t r;
        size_t at = k;
        if (!NextRune(raw, &k, &r)) return false;
        t.append(raw.substr(at, k - at));
      }
      Emit(std::move(t));
      return true;
    }
    // A declaration such as <!DOCTYPE ...>: skipped up to its matching '>', nested brackets,
    // quoted texts and comments included.
    int depth = 0;
    // For <!DOCTYPE a [<!ENTITY b "c>">]> the inner '<' raises depth to 1, the quoted '>' is
    // jumped over, the next '>' lowers depth to 0 and the last one ends the declaration. Comments
    // must be tested before '<' is counted, as their text may hold unpaired quotes or brackets.
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        size_t close = s_.find(c, i_ + 1);
        if (close == std::string_view::npos) return false;
        i_ = close + 1;
        continue;
      }
      if (c == '<' && StartsWith("<!--")) {
        size_t end = s_.find("-->", i_ + 4);
        if (end == std::string_view::npos) return false;
        i_ = end + 3;
        continue;
      }
      ++i_;
      if (c == '<') {
        ++depth;
      } else if (c == '>') {
        if (depth == 0) return true;
        --depth;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool withText_;
  std::vector<std::string>* out_;
  std::vector<std::pair<size_t, std::string>>* starts_;
  std::vector<std::string> stack_;
};

}  // namespace

namespace {
const common::rt::Error& ErrXmlParse() {
  static const common::rt::Error err("parsing netconf xml failed");
  return err;
}
}  // namespace

common::rt::Error XmlParserHandler(std::string_view text, bool withText, std::vector<std::string>* out) {
  std::vector<std::string> list;
  Tokenizer t(text, withText, &list);
  // On failure the caller's old content is cleared too, so an earlier result cannot be mistaken
  // for this one.
  if (!t.Run()) {
    out->clear();
    return ErrXmlParse();
  }
  *out = std::move(list);
  return {};
}

common::rt::Error XmlStartTags(std::string_view text, std::vector<std::pair<size_t, std::string>>* out) {
  std::vector<std::string> list;
  std::vector<std::pair<size_t, std::string>> starts;
  // The name list is filled only because the reader always writes to it; it is discarded on
  // return.
  Tokenizer t(text, false, &list, &starts);
  if (!t.Run()) {
    out->clear();
    return ErrXmlParse();
  }
  *out = std::move(starts);
  return {};
}

}  // namespace common::tolvutils
