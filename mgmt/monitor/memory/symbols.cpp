/*
 * Turns address and symbol records into lines of text and back, and writes such text to a
 * descriptor. Each encoder has a decoder that reads the same layout, so a change of separator or
 * number base must be made in both. A decoder drops a bad line and goes on, so its result can be
 * shorter than the input.
 */
#include "mgmt/monitor/memory/symbols.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "mgmt/monitor/memory/lines.h"

namespace mgmt::monitor::memory {

namespace {

void AppendText(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out += s;
  // Only the part just appended is searched, so the tabs and line feeds that already part fields
  // and lines in out stay.
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
}

template <typename T>
void AppendNumber(std::string& out, T v, int base) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// The whole of s as a number; false for anything else.
template <typename T>
bool ReadNumber(std::string_view s, T* v, int base) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *v, base);
  // from_chars stops at the first foreign character without an error, so the end is checked too:
  // "12x" is refused, not read as 12.
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The text up to the next occurrence of sep (all of s when there is none), and s past it.
std::string_view Cut(std::string_view& s, char sep) {
  const size_t at = s.find(sep);
  const std::string_view head = s.substr(0, at);
  s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  return head;
}

}  // namespace

std::string EncodeAddresses(const std::vector<ObjectAddress>& addresses) {
  std::string out;
  for (const ObjectAddress& a : addresses) {
    AppendNumber(out, a.address, 16);
    out += ' ';
    AppendText(out, a.file);
    out += '\n';
  }
  return out;
}

std::vector<ObjectAddress> DecodeAddresses(std::string_view text) {
  std::vector<ObjectAddress> out;
  ForEachLine(text, [&](std::string_view line) {
    // The first blank ends the address, so a path may hold blanks: "1f40 /opt/my lib.so" gives
    // 0x1f40 and "/opt/my lib.so".
    const size_t blank = line.find(' ');
    ObjectAddress a;
    if (blank == std::string_view::npos || blank + 1 == line.size() || !ReadNumber(line.substr(0, blank), &a.address, 16)) return true;
    a.file = std::string(line.substr(blank + 1));
    out.push_back(std::move(a));
    return true;
  });
  return out;
}

std::string EncodeFound(const std::vector<SymbolFound>& found) {
  std::string out;
  for (const SymbolFound& f : found) {
    AppendNumber(out, f.offset, 16);
    out += ' ';
    // A negative line number is written as 0, because DecodeFound refuses the whole line for a
    // negative one.
    AppendNumber(out, std::max(f.line, 0), 10);
    out += '\t';
    AppendText(out, f.symbol);
    out += '\t';
    AppendText(out, f.function);
    out += '\t';
    AppendText(out, f.file);
    out += '\n';
  }
  return out;
}

std::vector<SymbolFound> DecodeFound(std::string_view text) {
  std::vector<SymbolFound> out;
  ForEachLine(text, [&](std::string_view line) {
    if (std::count(line.begin(), line.end(), '\t') != 3) return true;
    std::string_view numbers = Cut(line, '\t');
    // The cuts must run in field order; after the third one, what is left in line is the file.
    const std::string_view symbol = Cut(line, '\t'), function = Cut(line, '\t');
    const std::string_view offset = Cut(numbers, ' ');
    SymbolFound f;
    if (!ReadNumber(offset, &f.offset, 16) || !ReadNumber(numbers, &f.line, 10) || f.line < 0) return true;
    f.symbol = std::string(symbol);
    f.function = std::string(function);
    f.file = std::string(line);
    out.push_back(std::move(f));
    return true;
  });
  return out;
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // 0 counts as a failure, since trying again could loop for ever; part of s may already be
    // written when this returns false.
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace mgmt::monitor::memory
