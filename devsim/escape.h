/*
 * Turns backslash escapes into raw bytes in one left-to-right pass, so produced characters are
 * never unescaped again.
 */
#pragma once
// The escapes of simulator command texts: \n \r \t \\ \0 \xHH.
#include <cstdlib>
#include <string>

namespace devsim {

inline std::string Unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and stays as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      r += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': r += '\n'; break;
      case 'r': r += '\r'; break;
      case 't': r += '\t'; break;
      case '0': r += '\0'; break;
      case '\\': r += '\\'; break;
      case 'x':
        if (i + 2 < s.size()) {
          // For \x41 this appends 'A'; i then rests on the last digit.
          r += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default: r += '\\'; r += c;
    }
  }
  return r;
}

}  // namespace devsim
