#pragma once
// The request body as a handler reads it, over the connection's parser (internal to the package).
#include <algorithm>
#include <cstring>

#include "ziv/server/http1/connection.h"

namespace ziv::server::http1 {

using std::chrono::nanoseconds;

inline constexpr size_t kMaxDrain = 256 * 1024;

// The request body over the connection's parser.
class ConnBody final : public http::Body {
 public:
  ConnBody(Connection& c, Parser& p, bool expectContinue) : c_(c), p_(p), expectContinue_(expectContinue) {}
  long Read(char* buf, size_t n, std::string& err) override {
    if (n == 0) return 0;
    // First what was read ahead of the handler.
    if (ReqState& rs = *c_.rs_; rs.prePos < rs.pre.size()) {
      size_t k = std::min(n, rs.pre.size() - rs.prePos);
      std::memcpy(buf, rs.pre.data() + rs.prePos, k);
      rs.prePos += k;
      return static_cast<long>(k);
    }
    if (failed_) {
      err = failErr_;
      return -1;
    }
    if (p_.is_done()) return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      ziv::server::conn::BlockingWrite(*c_.t_, "HTTP/1.1 100 Continue\r\n\r\n", c_.writeDeadline_);
    }
    for (;;) {
      if (ReqState& rs = *c_.rs_; rs.inPos < rs.in.size()) {
        const BodyStep step = FeedBody(p_, std::string_view(rs.in).substr(rs.inPos), buf, n);
        rs.inPos += step.used;
        if (step.status != 0) return Refuse(step.status, err);
        if (p_.PendingTrailerBytes() > 0 && !c_.HoldTrailers()) return Refuse(431, err);
        if (step.got > 0 || p_.is_done()) return static_cast<long>(step.got);
        if (step.used > 0) continue;
      }
      std::string e;
      if (!c_.Fill(ReadDeadline(), e)) return Fail(e == "EOF" ? "unexpected EOF" : e, err);
    }
  }
  // The status of the refusal when the body's framing failed (0: it did not), answered before the
  // connection closes.
  int Refused() const { return refused_; }
  void SetReadTimeout(nanoseconds d) override { perRead_ = d; }
  bool Drain() {
    char buf[4096];
    size_t total = 0;
    std::string err;
    while (!p_.is_done()) {
      long n = Read(buf, sizeof buf, err);
      if (n < 0) return false;
      if (n == 0) break;
      total += static_cast<size_t>(n);
      if (total > kMaxDrain) return false;
    }
    return true;
  }

 private:
  // The wait for more of the body: the per-read time-out when set; else the request's read deadline,
  // and never longer than the idle time-out (a body that sends nothing for that long fails).
  std::optional<Clock::time_point> ReadDeadline() const {
    if (perRead_.count() > 0) return Clock::now() + perRead_;
    const auto& o = c_.st_->opt;
    auto idle = o.IdleLimit();
    std::optional<Clock::time_point> d = c_.reqDeadline_;
    if (idle.count() > 0) {
      auto i = Clock::now() + idle;
      if (!d || i < *d) d = i;
    }
    return d;
  }
  long Refuse(int status, std::string& err) {
    refused_ = status;
    return Fail(status == 431 ? "request trailers too large" : "malformed body", err);
  }
  long Fail(std::string e, std::string& err) {
    failed_ = true;
    failErr_ = e;
    err = std::move(e);
    return -1;
  }
  Connection& c_;
  Parser& p_;
  bool expectContinue_;
  nanoseconds perRead_{0};
  bool failed_ = false;
  int refused_ = 0;
  std::string failErr_;
};

}  // namespace ziv::server::http1
