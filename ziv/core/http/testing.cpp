/*
 * Scripts a request body and records the answer in memory, so handlers can run without a socket.
 * StringBody feeds its text in chosen sizes and may stall; RecordingWriter keeps the first status
 * with a copy of the header at that moment. HeldAnswerEnds makes the ends of answers wait on a
 * shared channel through the seams::answerEnd hook.
 */
#include "ziv/core/http/testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>

#include "common/rt/chan.h"

namespace ziv::core::http::testing {

// With stallAt 10 and a chunk of 8, reads of longer data give 8 and 2 bytes, then "i/o timeout".
long StringBody::Read(char* buf, size_t n, std::string& err) {
  if (pos_ >= stallAt && pos_ < data_.size()) {
    err = "i/o timeout";
    return -1;
  }
  if (markRoom) {
    zeroed += static_cast<size_t>(std::count(buf, buf + n, '\0'));
    std::memset(buf, '#', n);
  }
  size_t want = chunk_;
  if (static_cast<size_t>(readCalls) < reads.size()) want = reads[static_cast<size_t>(readCalls)];
  ++readCalls;
  size_t k = std::min({n, data_.size() - pos_, want});
  if (stallAt != SIZE_MAX && pos_ < stallAt) k = std::min(k, stallAt - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return static_cast<long>(k);
}

TestRequest::TestRequest(std::string method, std::string target, std::string bodyText, size_t chunk)
    : body(bodyText, chunk) {
  req.Method = std::move(method);
  req.RequestURI = target;
  auto q = target.find('?');
  std::string rawPath = q == std::string::npos ? target : target.substr(0, q);
  if (q != std::string::npos) req.RawQuery = target.substr(q + 1);
  if (!PathUnescape(rawPath, req.Path)) req.Path = rawPath;
  req.Host = "localhost";
  req.ContentLength = static_cast<int64_t>(bodyText.size());
  // req points into this object, so a copy would still use the original's body and conn.
  req.Body = &body;
  req.Conn = &conn;
}

Conn* RecordingWriter::Hijack() {
  if (!http1 || hijacked || Finished()) return nullptr;
  hijacked = true;
  return conn ? conn : &ownConn;
}

void RecordingWriter::WriteHeader(int s) {
  if (status != 0 || Finished() || hijacked) return;
  status = s;
  sentHeader = header;
}

size_t RecordingWriter::Write(std::string_view data) {
  ++writeCalls;
  if (Finished() || hijacked) return 0;
  if (status == 0) WriteHeader(200);
  body.append(data);
  return data.size();
}

namespace {
// The held ends wait on this until it is closed (at most a minute: a test that forgets to let go fails
// rather than hangs).
std::atomic<std::shared_ptr<common::rt::Chan<char>>> heldRelease;
std::atomic<int> heldReached{0};

void HoldAnswerEnd() {
  heldReached.fetch_add(1);
  // The local shared_ptr keeps the channel alive during the wait, even if a new one is stored.
  if (auto c = heldRelease.load()) (void)c->RecvFor(std::chrono::seconds(60));
}
}  // namespace

HeldAnswerEnds::HeldAnswerEnds() {
  heldReached.store(0);
  // Count and channel are renewed before the hook is installed, so an end cannot meet the channel
  // of an earlier, released holder.
  heldRelease.store(std::make_shared<common::rt::Chan<char>>(0));
  seams::answerEnd.store(&HoldAnswerEnd);
}

HeldAnswerEnds::~HeldAnswerEnds() {
  Release();
  seams::answerEnd.store(nullptr);
}

void HeldAnswerEnds::Release() {
  if (auto c = heldRelease.load()) c->Close();
}

int HeldAnswerEnds::Reached() const { return heldReached.load(); }

}  // namespace ziv::core::http::testing
