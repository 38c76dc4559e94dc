#pragma once
// Request heads: the parser the connections use and the request it fills.
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

#include "ziv/core/http/http.h"

namespace ziv::server::http1 {

// One step of reading a request's body through its parser (its head read).
struct BodyStep {
  size_t used = 0;  // input bytes taken
  size_t got = 0;   // body bytes put into the room
  // 0, or the status of the refusal to answer before closing: 400 (a framing fault, a chunk-size line
  // past kMaxChunkLine), 431 (a trailer section past the head's limits).
  int status = 0;
};

// The parser of one request: its request line and header fields go straight into the request it was
// made for (no copy of the head of its own), the Host field apart; its body's bytes go into the room
// the reader gives (Body()), as they arrive.
class Parser final : public boost::beast::http::basic_parser<true> {
 public:
  // Where the next body bytes go: data advances and size shrinks as they are put; with no room
  // (data null) the parser stops with need_buffer.
  struct BodyRoom {
    void* data = nullptr;
    std::size_t size = 0;
  };

  // Forgets into's earlier header fields.
  explicit Parser(ziv::core::http::Request& into);

  // 10 or 11 (the parser refuses other versions' syntax).
  int Version() const { return version_; }
  // The Host fields: how many, and the first one's value.
  size_t Hosts() const { return hosts_; }
  const std::string& Host() const { return host_; }
  // Whether the connection stays open after this request: an HTTP/1.1 request unless its first
  // Connection field lists "close", an HTTP/1.0 one only when that field lists "keep-alive".
  bool KeepAlive() const;
  BodyRoom& Body() { return body_; }
  // The header fields parsed so far (those of the request filled).
  const ziv::core::http::Header& Fields() const { return into_.Header; }

  // A head that arrives whole, in the plainest form and without a body's framing fields, is read in one
  // pass of its own (TakeWholeHead); any other goes through the tokenizer. Either way the request is
  // the same. The answers below cover both.
  bool is_header_done() const { return whole_ || basic_parser::is_header_done(); }
  bool is_done() const { return whole_ || basic_parser::is_done(); }
  bool chunked() const { return !whole_ && basic_parser::chunked(); }
  boost::optional<std::uint64_t> content_length() const {
    return whole_ ? boost::none : basic_parser::content_length();
  }
  boost::optional<std::uint64_t> content_length_remaining() const {
    return whole_ ? boost::none : basic_parser::content_length_remaining();
  }
  // Reads data's head in one pass when it is whole and plain (consumed: its length); false, with nothing
  // of it kept, when the tokenizer has to read it. Only before the tokenizer has been fed.
  bool TakeWholeHead(std::string_view data, size_t& consumed);
  // Every head through the tokenizer (the tests and the fuzz target compare the two ways).
  void TokenizerOnly() { tokenizerOnly_ = true; }
  bool MayTakeWholeHead() const { return !tokenizerOnly_ && !fed_ && !whole_; }
  bool TookWholeHead() const { return whole_; }
  // The lines of a head taken whole (the request line, the fields, the empty line): its line ends,
  // as CountLineEnds counts them.
  size_t WholeHeadLines() const { return wholeLines_; }
  void MarkFed() { fed_ = true; }
  // The bytes of the head read (as FeedHead took them).
  size_t HeadBytes() const { return headBytes_; }
  // A trailer section that has come in part: its bytes and lines so far. They wait in the input until
  // the section ends and count as a head's do; the section's fields are then dropped (never merged
  // into the request's).
  size_t PendingTrailerBytes() const { return trailerBytes_; }
  size_t PendingTrailerLines() const { return trailerLines_; }

 private:
  friend int FeedHead(Parser& p, std::string_view data, size_t& consumed);
  friend BodyStep FeedBody(Parser& p, std::string_view data, char* room, size_t size);
  using text = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb method, text methodText, text target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, text, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, text nameText, text value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(text body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, text, boost::system::error_code& ec) override {
    ec = {};
    chunkHeader_ = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, text body, boost::system::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

  // Looks at a chunk header read whole, or at what has come of one: 0 or the status of its refusal.
  int CheckChunkHeader(std::string_view text);
  // A field for the request (Host is kept apart).
  void AddField(std::string_view name, std::string_view value, bool host);

  ziv::core::http::Request& into_;
  bool whole_ = false, fed_ = false, tokenizerOnly_ = false;
  int version_ = 0;
  size_t hosts_ = 0, wholeLines_ = 0, headBytes_ = 0;
  std::string host_;
  BodyRoom body_;
  // A chunk header was read by the last feed; the pending trailer section's bytes and lines, and how
  // much of it has been looked at.
  bool chunkHeader_ = false;
  size_t trailerBytes_ = 0, trailerLines_ = 0, trailerSeen_ = 0;
};

// The longest head; a trailer section counts with its head.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// The longest chunk-size line of a chunked body (the size, its extensions and the line end).
inline constexpr size_t kMaxChunkLine = 4096;

void InitParser(Parser& p);
// Feeds head bytes to the parser: 0 done, 1 need more, else the status to answer.
int FeedHead(Parser& p, std::string_view data, size_t& consumed);
// Reads the next part of the body from data (the input not yet taken) into the room [room, room +
// size): a chunk header, or the body's bytes as far as the room and the input go. A chunk-size line or
// a trailer section that has not ended stays in the input (nothing of it is taken) until it does; it
// is refused as soon as it is past its limit, so the input waiting for its end stays within it (and
// the trailer section's part is told by PendingTrailerBytes). Not once the parser is done.
BodyStep FeedBody(Parser& p, std::string_view data, char* room, size_t size);
// Reads as much of the body as data holds into the room, chunk after chunk: FeedBody step after step
// until the room is full, the body has ended, a step takes nothing (the input ends inside a chunk-size
// line or a trailer section, or is used up) or the framing is refused. The sums of the steps; a trailer
// section waiting for its end is told by PendingTrailerBytes, as after the last step.
BodyStep TakeBody(Parser& p, std::string_view data, char* room, size_t size);
// Completes the request the parser filled from its parsed head; 0 or the error status.
int FillRequest(const Parser& p, ziv::core::http::Request& r);
// The line ends ('\n') in the text (a head's lines count towards its client's memory share).
size_t CountLineEnds(std::string_view s);

}  // namespace ziv::server::http1
