#include "ziv/core/http/testing.h"

#include <algorithm>
#include <cstring>

namespace ziv::core::http::testing {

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

}  // namespace ziv::core::http::testing
