#pragma once
// For the tests and the fuzz target: a head read both ways (in one pass where it is whole and plain,
// and through the tokenizer only), as comparable text.
#include <string>
#include <string_view>

#include "ziv/server/http1/head.h"

namespace ziv::server::http1::testing {

struct HeadReading {
  std::string text;    // status, bytes used and everything the request and the parser tell of the head
  bool whole = false;  // read in one pass
};

inline HeadReading ReadHead(std::string_view data, bool tokenizerOnly) {
  ziv::core::http::Request r;
  Parser p(r);
  InitParser(p);
  if (tokenizerOnly) p.TokenizerOnly();
  size_t used = 0;
  int s = FeedHead(p, data, used);
  const bool whole = p.TookWholeHead();
  std::string t = std::to_string(s) + " " + std::to_string(used);
  if (s == 0) {
    // The lines the connection counts for the head (a head read in one pass counts them as it reads).
    t += " lines=" + std::to_string(whole ? p.WholeHeadLines() : CountLineEnds(data.substr(0, used)));
    s = FillRequest(p, r);
    t += " " + std::to_string(s) + " " + r.Method + " " + r.RequestURI + " " + r.Proto + " host=" + r.Host + " hosts=" +
         std::to_string(p.Hosts()) + " keep=" + std::to_string(p.KeepAlive()) + " done=" + std::to_string(p.is_done()) +
         " chunked=" + std::to_string(p.chunked()) + " len=" + (p.content_length() ? std::to_string(*p.content_length()) : "-") +
         " cl=" + std::to_string(r.ContentLength) + " path=" + r.Path + " query=" + r.RawQuery;
    for (const auto& [k, v] : r.Header.Fields()) t += "\n" + k + ": [" + v + "]";
  }
  return {t, whole};
}

}  // namespace ziv::server::http1::testing
