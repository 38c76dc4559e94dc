#pragma once
// The request body as a handler reads it, over the connection's parser (internal to the package).
#include <algorithm>
#include <cstring>

#include "ziv/server/http1/connection.h"
#include "ziv/server/http1/writer.h"

namespace ziv::server::http1 {

using std::chrono::nanoseconds;

inline constexpr size_t kMaxDrain = 256 * 1024;

// The request body over the connection's parser.
class ConnBody final : public http::Body {
 public:
  ConnBody(Connection& c, Parser& p, bool expectContinue)
      : c_(c), p_(p), expectContinue_(expectContinue), fromGathered_(c.rs_->cut) {}
  // The answer's writer: once its head has gone out, the client is no longer invited to send its body.
  void SetWriter(const ConnWriter* w) { w_ = w; }
  // Fills buf with as much of the body as has been received, however many chunks carry it (the body
  // gathered first, then the input buffered, then what the socket holds now), and waits for more only
  // when none has come: a body costs in proportion to its bytes, not to its framing's pieces.
  long Read(char* buf, size_t n, std::string& err) override {
    if (n == 0) return 0;
    size_t got = 0;
    // First what was gathered ahead of the handler, as a reader that had been waiting for it would have
    // had it (the small arrivals that ended it each in a read of its own).
    if (ReqState& rs = *c_.rs_; rs.prePos < rs.pre.size()) {
      got = std::min(n, rs.GatheredPiece());
      std::memcpy(buf, rs.pre.data() + rs.prePos, got);
      rs.prePos += got;
      if (rs.prePos == rs.pre.size()) c_.GatheredTaken();
      return static_cast<long>(got);
    }
    if (failed_) return got > 0 ? static_cast<long>(got) : Failed(err);
    if (p_.is_done()) return static_cast<long>(got);
    if (expectContinue_) {
      expectContinue_ = false;
      // Leave to send the body, unless the final answer has begun: a 100 after it would be taken for
      // the answer to the client's next request.
      if (w_ && w_->HeaderSent()) uninvited_ = true;
      else ziv::server::conn::BlockingWrite(*c_.t_, "HTTP/1.1 100 Continue\r\n\r\n", c_.writeDeadline_);
    }
    for (;;) {
      if (ReqState& rs = *c_.rs_; rs.inPos < rs.in.size()) {
        const BodyStep step = TakeBody(p_, std::string_view(rs.in).substr(rs.inPos), buf + got, n - got);
        rs.inPos += step.used;
        got += step.got;
        if (step.got > 0) fromGathered_ = false;
        if (step.status != 0) Refuse(step.status);
        else if (p_.PendingTrailerBytes() > 0 && !c_.HoldTrailers()) Refuse(431);
        if (failed_) return got > 0 ? static_cast<long>(got) : Failed(err);
      }
      if (got == n || p_.is_done()) return static_cast<long>(got);
      if (got > 0) {
        // Some has come: more only as far as the socket holds it now (a read that came back short
        // took all there was).
        if (c_.t_->Drained()) return static_cast<long>(got);
        const auto r = c_.ReadMore();
        if (r.io == ziv::server::conn::Io::kOk) continue;
        if (r.io == ziv::server::conn::Io::kEof) Fail("unexpected EOF");
        else if (r.io == ziv::server::conn::Io::kError) Fail(c_.t_->LastError().empty() ? "read error" : c_.t_->LastError());
        return static_cast<long>(got);
      }
      std::string e;
      if (!c_.Fill(ReadDeadline(), e)) {
        Fail(e == "EOF" ? "unexpected EOF" : e);
        return Failed(err);
      }
    }
  }
  // The client asked for leave to send its body (Expect: 100-continue) and was never given it.
  bool Uninvited() const { return expectContinue_ || uninvited_; }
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
  // and never longer than the idle time-out (a body that sends nothing for that long fails). Both count
  // from now, or for the first wait after a gathering that stopped short, from its last bytes on.
  std::optional<Clock::time_point> ReadDeadline() const {
    const Clock::time_point from = fromGathered_ ? c_.rs_->lastArrival : Clock::now();
    if (perRead_.count() > 0) return from + perRead_;
    const auto& o = c_.st_->opt;
    auto idle = o.IdleLimit();
    std::optional<Clock::time_point> d = c_.reqDeadline_;
    if (idle.count() > 0) {
      auto i = from + idle;
      if (!d || i < *d) d = i;
    }
    return d;
  }
  // The body's framing failed: the reads from now on fail.
  void Refuse(int status) {
    refused_ = status;
    Fail(status == 431 ? "request trailers too large" : "malformed body");
  }
  void Fail(std::string e) {
    failed_ = true;
    failErr_ = std::move(e);
  }
  long Failed(std::string& err) const {
    err = failErr_;
    return -1;
  }
  Connection& c_;
  Parser& p_;
  const ConnWriter* w_ = nullptr;
  bool expectContinue_;
  bool uninvited_ = false;  // the answer had begun when the handler first read the body
  bool fromGathered_;       // no byte has come since the gathering stopped short
  nanoseconds perRead_{0};
  bool failed_ = false;
  int refused_ = 0;
  std::string failErr_;
};

}  // namespace ziv::server::http1
