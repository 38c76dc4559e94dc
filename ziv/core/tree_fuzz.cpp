// Fuzz target of the route trie: random patterns inserted, then random paths searched.
// Input: lines; a line starting with "+" is a pattern to insert, any other line a path to search.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ziv/core/tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ziv::core::RouterTrie t;
  ziv::core::SearchResult r;
  int patterns = 0;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (!line.empty() && line[0] == '+') {
      // Bound the trie so the backtracking search stays small.
      if (++patterns > 32) continue;
      (void)t.Insert(line.substr(1), std::string(line));
    } else if (t.Search(line, r)) {
      for (size_t i = 0; i < r.Params().size(); ++i) {
        volatile size_t n = r.Params()[i].value.size();
        (void)n;
      }
    }
  }
  return 0;
}
