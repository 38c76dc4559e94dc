#pragma once
// The lines of a text, for the readers of the heap profile and of the symbolising program's exchange
// (standard library only: the program is built without the worker's libraries).
#include <string_view>

namespace mgmt::monitor::memory {

// Calls f(line) for every line of text, without its end of line; false from f stops.
template <class F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!f(line)) return;
  }
}

}  // namespace mgmt::monitor::memory
