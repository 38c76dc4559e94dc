#pragma once
// In-memory double of the HTTP layer for tests: a request with a body from a string, and a writer
// that records the status, header and body. Same interface the web server implements.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ziv/core/http/answer_end.h"
#include "ziv/core/http/http.h"

namespace ziv::core::http::testing {

class StringBody : public Body {
 public:
  explicit StringBody(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  long Read(char* buf, size_t n, std::string& err) override;
  void SetReadTimeout(std::chrono::nanoseconds d) override { timeout = d; }

  // Simulates a client that stops sending: a read at this offset fails with "i/o timeout" (as the
  // server's read does once the read time-out has passed).
  size_t stallAt = SIZE_MAX;
  std::chrono::nanoseconds timeout{0};
  // Read sizes may follow this list (one entry per read, then chunk) to script a slow client.
  std::vector<size_t> reads;
  int readCalls = 0;
  // With markRoom, each read marks the whole room it was given, and counts (zeroed) the bytes of its
  // room that are zero when it begins: those the reader zero-filled since, as it made room.
  bool markRoom = false;
  size_t zeroed = 0;

 private:
  std::string data_;
  size_t pos_ = 0, chunk_;
};

class FakeConn : public Conn {
 public:
  std::string peer;
  bool closed = false, clientGone = false, keepAliveOff = false, tls = false;
  std::string PeerName() const override { return peer; }
  bool IsClosed() override { return clientGone || closed; }
  void Close() override { closed = true; }
  void NoKeepAlive() override { keepAliveOff = true; }
  bool IsTLS() const override { return tls; }
};

// A request for target ("/path?query"), with an optional body; Content-Length is set from the body.
struct TestRequest {
  Request req;
  StringBody body;
  FakeConn conn;
  TestRequest(std::string method, std::string target, std::string bodyText = "", size_t chunk = SIZE_MAX);
};

class RecordingWriter : public ResponseWriter {
 public:
  Header& GetHeader() override { return header; }
  void WriteHeader(int s) override;
  size_t Write(std::string_view data) override;
  void Flush() override { ++flushes; }
  bool Finished() const override { return finished || (exchange && exchange->Finished()); }
  ExchangePtr ExchangeHandle() const override { return exchange; }
  bool CanHijack() const override { return http1; }
  Conn* Hijack() override;
  // Ends the exchange as the server does when the request is over.
  void Finish() {
    if (exchange) exchange->Finish();
    finished = true;
  }

  Header header;        // the header as it stands (sent at the first WriteHeader or Write)
  Header sentHeader;    // the header as it was sent
  int status = 0;       // 0 until the header is sent
  std::string body;
  int flushes = 0;
  bool finished = false;
  ExchangePtr exchange = std::make_shared<Exchange>();  // null: a writer of no exchange
  bool http1 = true;        // an HTTP/1 exchange (can hand its connection over)
  bool hijacked = false;
  Conn* conn = nullptr;     // the connection handed over by Hijack (own FakeConn when null)
  FakeConn ownConn;
  size_t writeCalls = 0;
};

// Holds what handlers leave for the end of their answers (seams::answerEnd) while it lives, or until
// Release: for tests of the moment between an answer's last bytes and what its end gives back. One at a
// time.
class HeldAnswerEnds {
 public:
  HeldAnswerEnds();
  ~HeldAnswerEnds();
  HeldAnswerEnds(const HeldAnswerEnds&) = delete;
  HeldAnswerEnds& operator=(const HeldAnswerEnds&) = delete;
  // Lets the held ends (and every later one) go on.
  void Release();
  // How many answers' ends have come to be held so far.
  int Reached() const;
};

}  // namespace ziv::core::http::testing
