#pragma once
// What the memory table asks of its symbolising program (worker-symbolize, beside the worker) and what the
// program answers, as text: the program reads addresses of object files, one a line, until its input
// ends, and writes one line for each, in order. Both sides use only the C++ and C libraries: the program
// is built from this file and its own main alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mgmt::monitor::memory {

// An address of code as an object file's own tables count it: the running address less the load bias of
// the object that holds it. Line "<address in hexadecimal> <file>".
struct ObjectAddress {
  std::string file;
  uint64_t address = 0;
};

// What an object file's tables say of an address: the symbol that holds it (empty: none) and the
// address's offset from the symbol's start; from the line tables the source file and line and the
// function (the outermost one where calls were inlined; empty: none). Line
// "<offset in hexadecimal> <line>\t<symbol>\t<function>\t<file>".
struct SymbolFound {
  std::string symbol;
  uint64_t offset = 0;
  std::string file;
  int line = 0;
  std::string function;
};

// A tab or a line feed inside a text becomes a blank, so that no text ends its field or line early. A
// line that cannot be read is skipped.
std::string EncodeAddresses(const std::vector<ObjectAddress>& addresses);
std::vector<ObjectAddress> DecodeAddresses(std::string_view text);
std::string EncodeFound(const std::vector<SymbolFound>& found);
std::vector<SymbolFound> DecodeFound(std::string_view text);

// Writes all of s to fd; false when it cannot.
bool WriteAll(int fd, std::string_view s);

}  // namespace mgmt::monitor::memory
