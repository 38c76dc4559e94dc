#pragma once
// For the tests and the fuzz targets: a head read both ways (in one pass where it is whole and plain,
// and through the tokenizer only), as comparable text; a request read, body and all, as a connection
// reads it.
#include <algorithm>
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

// A request as a connection reads it.
struct RequestReading {
  int head = 1;       // the head's status (1: it never ended)
  int refused = 0;    // the body's refusal (0: none)
  bool done = false;  // the body ended (and was not refused)
  std::string body;
  // The input that waited for a line's end (after a step that took nothing) never passed its limits:
  // a chunk-size line's, and with a trailer section, the head's.
  bool withinLimits = true;
  size_t mostWaiting = 0;
  std::string Text() const {
    return "head=" + std::to_string(head) + " refused=" + std::to_string(refused) + " done=" + std::to_string(done) +
           " body=" + body;
  }
};

// Reads a request from stream as a connection does: its bytes come in reads of the sizes next() gives
// (at least one byte each), the input not yet taken is kept, the body is taken into a room of `room`
// bytes at a time.
template <class NextRead>
RequestReading ReadRequest(std::string_view stream, size_t room, NextRead next) {
  RequestReading got;
  ziv::core::http::Request r;
  Parser p(r);
  InitParser(p);
  std::string in;
  size_t inPos = 0, off = 0;
  auto read = [&] {
    if (off >= stream.size()) return false;
    in.erase(0, inPos);
    inPos = 0;
    const size_t n = std::min(std::max<size_t>(next(), 1), stream.size() - off);
    in.append(stream.substr(off, n));
    off += n;
    return true;
  };
  for (;;) {
    size_t used = 0;
    got.head = FeedHead(p, std::string_view(in).substr(inPos), used);
    inPos += used;
    if (got.head != 1 || !read()) break;
  }
  if (got.head == 0) got.head = FillRequest(p, r);
  if (got.head != 0) return got;
  std::string buf(room, '\0');
  while (!p.is_done()) {
    if (inPos < in.size()) {
      const BodyStep step = TakeBody(p, std::string_view(in).substr(inPos), buf.data(), room);
      inPos += step.used;
      got.body.append(buf.data(), step.got);
      if ((got.refused = step.status) != 0) break;
      if (step.used > 0 || step.got > 0) continue;
      const size_t waiting = in.size() - inPos, trailers = p.PendingTrailerBytes();
      got.mostWaiting = std::max(got.mostWaiting, waiting);
      if (waiting > kMaxChunkLine + 2 + trailers || p.HeadBytes() + trailers > kMaxHeaderBytes) got.withinLimits = false;
    }
    if (!read()) break;
  }
  got.done = p.is_done() && got.refused == 0;
  return got;
}

}  // namespace ziv::server::http1::testing
