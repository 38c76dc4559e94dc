#pragma once
// The answer to one request as a handler writes it (internal to the package).
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/rt/text.h"
#include "ziv/server/http1/connection.h"

namespace ziv::server::http1 {

inline constexpr size_t kWriteBufferLimit = 32 * 1024;
// Buffers larger than this are not kept for the next request.
inline constexpr size_t kKeepBuffer = 16 * 1024;

inline bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// The answer to one request.
class ConnWriter final : public http::ResponseWriter {
 public:
  ConnWriter(Connection& c, bool head, bool http10)
      : c_(c), head_(head), http10_(http10), header_(c.rs_->header), sent_(c.rs_->sent), buf_(c.rs_->body), exch_(std::make_shared<http::Exchange>()) {
    header_.Clear();
    sent_.Clear();
    buf_.clear();
  }
  http::Header& GetHeader() override { return header_; }
  http::ExchangePtr ExchangeHandle() const override { return exch_; }
  bool CanHijack() const override { return true; }
  http::Conn* Hijack() override {
    if (exch_->Finished() || c_.hijacked_) return nullptr;
    c_.hijacked_ = true;
    return &c_;
  }
  void WriteHeader(int status) override {
    if (exch_->Finished()) return;
    if (status_ != 0 || finished_) return;
    WriteHeaderLocked(status);
  }
  void WriteHeaderLocked(int status) {
    if (status_ != 0 || finished_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    // The header as it stands now is what goes out (field by field: both keep their buffers).
    sent_.Assign(header_);
    if (BodyAllowed(status_)) declared_ = http::AnswerLength(sent_);
  }
  size_t Write(std::string_view data) override {
    if (exch_->Finished() || c_.hijacked_) return 0;
    if (finished_ || failed_) return 0;
    if (status_ == 0) WriteHeaderLocked(200);
    if (head_ || !BodyAllowed(status_)) return data.size();
    size_t take = data.size();
    if (declared_ >= 0 && written_ + take > static_cast<size_t>(declared_)) {
      // Never more than the declared length: the bytes beyond it would be read as the start of the
      // next answer. The connection closes after this answer.
      take = static_cast<size_t>(declared_) - written_;
      closeAfter_ = true;
    }
    written_ += take;
    if (declared_ >= 0 && take >= kWriteBufferLimit) {
      // A large piece of an answer of known length goes out as it is, after what is buffered.
      Send(false);
      if (!failed_ && !ziv::server::conn::BlockingWrite(*c_.t_, data.substr(0, take), c_.writeDeadline_)) failed_ = true;
      return failed_ ? 0 : take;
    }
    buf_.append(data.substr(0, take));
    if (buf_.size() >= kWriteBufferLimit) Send(false);
    return failed_ ? 0 : take;
  }
  void Flush() override {
    if (exch_->Finished() || c_.hijacked_) return;
    if (finished_ || failed_) return;
    if (status_ == 0) WriteHeaderLocked(200);
    Send(false);
  }
  bool Finished() const override { return exch_->Finished(); }

  // Ends the answer; false when the connection must close afterwards. Later writes through any
  // holder of the exchange handle are refused (holders lock its mutex around each write, so the
  // writer itself never takes it).
  bool Finish() {
    exch_->Finish();
    if (finished_) return !closeAfter_ && !failed_;
    if (status_ == 0) WriteHeaderLocked(200);
    Send(true);
    finished_ = true;
    return !closeAfter_ && !failed_;
  }
  bool HeaderSent() const { return headSent_; }
  // Drops an answer not yet sent and puts the status in its place.
  void ResetToError(int status) {
    if (headSent_) return;
    header_.Clear();
    buf_.clear();
    written_ = 0;
    declared_ = -1;
    status_ = 0;
    WriteHeaderLocked(status);
  }
  void CloseAfter() { closeAfter_ = true; }

 private:
  void Send(bool final) {
    std::string& out = c_.rs_->out;
    out.clear();
    if (!headSent_) {
      bool allowBody = BodyAllowed(status_);
      if (!allowBody) {
        sent_.Del("Content-Length");
        sent_.Del("Transfer-Encoding");
      } else if (declared_ >= 0) {
        // The handler's own length frames the answer.
      } else if (final) {
        if (!head_ || written_ > 0) SetLength(buf_.size());
        declared_ = static_cast<int64_t>(buf_.size());
      } else if (!http10_) {
        chunked_ = true;
        sent_.SetCanonical("Transfer-Encoding", "chunked");
      } else {
        closeAfter_ = true;
      }
      if (!c_.keepAlive_ || closeAfter_) closeAfter_ = true;
      if (closeAfter_) sent_.SetCanonical("Connection", "close");
      else if (http10_) sent_.SetCanonical("Connection", "keep-alive");
      if (!sent_.Has("Date")) sent_.AddCanonical("Date", HttpDateView());
      AppendHead(out);
      headSent_ = true;
    }
    if (chunked_) {
      if (!buf_.empty()) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", buf_.size());
        out += hex;
        out += buf_;
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else {
      out += buf_;
    }
    buf_.clear();
    if (final && !chunked_ && declared_ >= 0 && !head_ && static_cast<int64_t>(written_) != declared_) closeAfter_ = true;
    if (!out.empty() && !ziv::server::conn::BlockingWrite(*c_.t_, out, c_.writeDeadline_)) failed_ = true;
    // A large answer's buffers are not kept by an idle connection.
    if (out.capacity() > kKeepBuffer) std::string().swap(out);
    if (buf_.capacity() > kKeepBuffer) std::string().swap(buf_);
  }

  void SetLength(size_t n) {
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, n);
    sent_.SetCanonical("Content-Length", std::string_view(num, static_cast<size_t>(r.ptr - num)));
  }

  // Appends the status line, the fields and the blank line: sized first, then copied in one piece.
  void AppendHead(std::string& out) const {
    char code[16];
    const size_t codeLen = static_cast<size_t>(std::to_chars(code, code + sizeof code, status_).ptr - code);
    std::string_view reason = http::StatusText(status_);
    constexpr std::string_view kOther = "status code ";
    size_t size = 9 + codeLen + 1 + (reason.empty() ? kOther.size() + codeLen : reason.size()) + 2 + 2;
    for (const auto& [k, v] : sent_.Fields()) size += k.size() + 2 + v.size() + 2;
    out.reserve(size + buf_.size());
    const size_t at = out.size();
    out.resize(at + size);
    char* p = out.data() + at;
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    put(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
    put({code, codeLen});
    *p++ = ' ';
    if (reason.empty()) {
      put(kOther);
      put({code, codeLen});
    } else {
      put(reason);
    }
    put("\r\n");
    for (const auto& [k, v] : sent_.Fields()) {
      put(k);
      put(": ");
      char* value = p;
      put(v);
      // Header values never carry line breaks onto the wire.
      if (common::rt::HasLineBreak(v))
        for (char* c = value; c != p; ++c)
          if (*c == '\r' || *c == '\n') *c = ' ';
      put("\r\n");
    }
    put("\r\n");
  }

  Connection& c_;
  bool head_, http10_;
  http::Header &header_, &sent_;  // the connection's, reused
  int status_ = 0;
  std::string& buf_;  // the connection's, reused
  size_t written_ = 0;
  int64_t declared_ = -1;
  bool headSent_ = false, chunked_ = false, finished_ = false, failed_ = false, closeAfter_ = false;
  http::ExchangePtr exch_;
};

}  // namespace ziv::server::http1
