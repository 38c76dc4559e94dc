// The deadlines of a connection's streams: bodies read ahead that stop coming, answers held back.
#include "ziv/server/http2/session_impl.h"

#include "ziv/core/logs/logs.h"

namespace ziv::server::http2 {

std::optional<Clock::time_point> SessionImpl::ReadAheadDeadlineLocked(std::optional<Clock::time_point> now) {
  const auto wait = BodyWait();
  if (readingAhead_ == 0 || wait.count() <= 0) return std::nullopt;
  std::optional<Clock::time_point> first;
  for (auto& [id, st] : streams_) {
    if (!st->readingAhead) continue;
    auto end = st->lastData + wait;
    if (now && end <= *now) {
      // Nothing of its body came for that long: the stream ends, having held no handler.
      st->readingAhead = false;
      --readingAhead_;
      GiveUpLocked(*st, NGHTTP2_CANCEL);
      continue;
    }
    if (!first || end < *first) first = end;
  }
  return first;
}

// A window that lets anything through starts the wait again (ReadData). The stream is reset with CANCEL,
// as a body that stops coming: the peer broke no rule (a window may stay shut), the server gives the
// answer up. RST_STREAM frees what the stream holds, its hold on the file's descriptor too, and what its
// handler holds until its answer is out (AfterAnswer).
// The write time-out bounds the whole answer, as it does an HTTP/1.1 answer's: one still held back past
// its deadline (by a window, however little it opens, by the socket or by its turn) is reset the same
// way. Only bytes already held back when the holder last let go count: what a handler has just queued
// has not yet been offered to the peer. What the stream holds is let go at once, whether or not the
// reset can go out; and when the socket is what holds the answer back (it has taken nothing since it
// last refused, and the answer's windows are open), no reset could reach the peer: the connection ends
// (heldBySocket_), as an HTTP/1.1 connection does at its write deadline.
std::optional<Clock::time_point> SessionImpl::StallsLocked(std::optional<Clock::time_point> expireAt) {
  const auto wait = set_.idleTimeout;
  const bool timed = set_.writeTimeout.count() > 0;
  if ((wait.count() <= 0 && !timed) || streams_.empty()) return std::nullopt;
  const bool connectionShut = nghttp2_session_get_remote_window_size(s_) <= 0;
  std::optional<Clock::time_point> now = expireAt, first;
  auto reset = [&](int32_t id, Stream& st, const char* why) {
    ziv::core::logs::Debug("[http2] stream %d to %s reset: %s", id, peer_, why);
    GiveUpLocked(st, NGHTTP2_CANCEL);
    st.stalled = false;
    ++stalledResets_;
  };
  for (auto& [id, st] : streams_) {
    const bool pending = !st->ended && (st->outPos < st->out.size() || st->file.left > 0);
    if (!expireAt) st->heldBack = pending;
    if (pending && st->writeBy) {
      if (expireAt && st->heldBack && *st->writeBy <= *expireAt) {
        if (writeStalled_ && !connectionShut && nghttp2_session_get_stream_remote_window_size(s_, id) > 0)
          heldBySocket_ = true;
        reset(id, *st, "its answer was not out within the write time-out");
        continue;
      }
      first = Earliest(first, *st->writeBy);
    }
    if (wait.count() <= 0) continue;
    if (!pending || (!connectionShut && nghttp2_session_get_stream_remote_window_size(s_, id) > 0)) {
      st->stalled = false;
      continue;
    }
    if (!st->stalled) {
      if (!now) now = Clock::now();
      st->stalled = true;
      st->stalledSince = *now;
    }
    const auto end = st->stalledSince + wait;
    if (expireAt && end <= *expireAt) {
      reset(id, *st, "its window stayed shut");
      continue;
    }
    first = Earliest(first, end);
  }
  return first;
}

}  // namespace ziv::server::http2
