// The frames: the protocol library's callbacks, which turn frames into streams and answers into frames.
#include "ziv/server/http2/session_impl.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/rt/format.h"
#include "common/rt/text.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server/http2/seams.h"

namespace ziv::server::http2 {

// ---- callbacks ----

// A new stream's id is above every id its peer has used (RFC 9113 section 5.1.1). The protocol library
// ignores a HEADERS frame below them that names no stream it knows, since it cannot tell a new stream
// from a late frame of one it has forgotten; late frames come only on streams reset here (a reset that
// crossed the peer's trailers), which the session remembers for a while. Any other is a connection
// error.
int SessionImpl::OnBeginFrame(nghttp2_session* s, const nghttp2_frame_hd* hd, void* u) {
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;  // the library checks the rest
  auto* self = static_cast<SessionImpl*>(u);
  if (hd->stream_id > self->lastOpened_) {
    self->lastOpened_ = hd->stream_id;
    return 0;
  }
  if (nghttp2_session_find_stream(s, hd->stream_id) || self->ResetLately(hd->stream_id)) return 0;
  if (self->result_) return 0;  // already said
  std::string why = common::rt::Format("stream %d opened below stream %d", hd->stream_id, self->lastOpened_);
  ziv::core::logs::Debug("[http2] connection from %s: %s", self->peer_, why);
  self->result_ = Error("http2: " + why);
  // The frame itself is ignored; the connection ends once the GOAWAY is out.
  nghttp2_session_terminate_session(s, NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

int SessionImpl::OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(self->shared_from_this(), f->hd.stream_id, self->peer_, self->tls_, self->set_.connection);
  st->req.Proto = "HTTP/2.0";
  st->req.ProtoMajor = 2;
  st->req.ProtoMinor = 0;
  st->req.RemoteAddr = self->peer_;
  st->req.Body = &st->body;
  st->req.Conn = &st->conn;
  nghttp2_session_set_stream_user_data(s, f->hd.stream_id, st.get());
  self->streams_[f->hd.stream_id] = std::move(st);
  return 0;
}

int SessionImpl::OnHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers ignored
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  auto* self = static_cast<SessionImpl*>(u);
  const size_t cost = namelen + valuelen + 32;
  st->headerBytes += cost;
  if (st->headerBytes > kMaxHeaderList) return self->RefuseHeadLocked(*st, "header list too large");
  if (!self->ChargeLocked(*st, cost)) return self->RefuseHeadLocked(*st, "header list beyond the memory share");
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  http::Request& r = st->req;
  if (n == ":method") {
    r.Method = v;
  } else if (n == ":path") {
    r.RequestURI = v;
  } else if (n == ":authority") {
    r.Host = v;
  } else if (n.starts_with(':')) {
    // ":scheme"; nothing else gets past the library's checks
  } else if (n == "host") {
    if (r.Host.empty()) r.Host = v;
  } else if (n == "cookie") {
    // HTTP/2 may split the cookie list; an HTTP/1 handler expects one field.
    if (st->hasCookie) st->cookie += "; ";
    st->cookie += v;
    st->hasCookie = true;
  } else {
    r.Header.Add(http::CanonicalHeaderKey(n), v);
  }
  return 0;
}

void SessionImpl::RequestComplete(Stream& st, bool endStream) {
  if (st.refused) return;
  http::Request& r = st.req;
  if (st.hasCookie) r.Header.Add("Cookie", st.cookie);
  if (endStream) {
    st.inEof = true;
    r.ContentLength = 0;
  } else {
    r.ContentLength = -1;
    // The session has checked the value's form (digits only).
    if (int64_t n = 0; common::rt::ParseInt(r.Header.Value("Content-Length"), n) && n >= 0) r.ContentLength = n;
    const std::string_view expect = r.Header.Value("Expect");
    st.expectContinue = expect == "100-continue" || expect == "100-Continue";
  }
  std::string_view target = r.RequestURI;
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() < target.size()) r.RawQuery = target.substr(path.size() + 1);
  bool ok = r.Method != "CONNECT" && !path.empty() && path[0] == '/' && http::PathUnescape(path, r.Path);
  if (!ok) {
    StartResponseLocked(st, r.Method == "CONNECT" ? 405 : 400, true);
    return;
  }
  // A small body (or one of unknown length, up to the same size) comes in before the handler runs.
  if (!endStream && r.ContentLength <= static_cast<int64_t>(kReadAheadMax)) {
    st.readingAhead = true;
    st.lastData = Clock::now();
    ++readingAhead_;
    InviteBodyLocked(st);  // the session reads it, so it asks for it now
    return;
  }
  ReadyLocked(st);
}

void SessionImpl::ReadyLocked(Stream& st) {
  if (st.readingAhead) {
    st.readingAhead = false;
    --readingAhead_;
  }
  if (active_ >= set_.maxConcurrentStreams) {
    // The peer has more streams open with handlers than it was told it may: refuse, and give up on a
    // peer that ignores the refusals. (Streams it reset count no more, whatever their handlers do: those
    // are bounded by the handler budget, and the rate of resets by the protocol library.)
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    if (++refused_ > 4ull * set_.maxConcurrentStreams) nghttp2_session_terminate_session(s_, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  ++running_;
  ++active_;
  st.ready = st.counted = true;
  ready_.push_back(streams_[st.id]);
}

int SessionImpl::OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  bool endStream = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->RequestComplete(*st, endStream);
  } else if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && endStream) {
    st->inEof = true;
    st->expectContinue = false;
    st->Signal();
    if (st->readingAhead) self->ReadyLocked(*st);
  }
  return 0;
}

bool SessionImpl::ChargeLocked(Stream& st, size_t n) {
  // Room is made as for an HTTP/1.1 body: from the addresses over their share of the memory.
  if (!held_.SetMakingRoom(heldBytes_ + n)) return false;
  heldBytes_ += n;
  st.charged += n;
  return true;
}

void SessionImpl::UnchargeLocked(Stream& st) {
  st.bodyCharged = 0;
  if (dead_) st.charged = 0;  // the session's end gave everything back
  if (st.charged == 0) return;
  heldBytes_ -= st.charged;
  st.charged = 0;
  (void)held_.Set(heldBytes_);
}

void SessionImpl::RefundBodyLocked(Stream& st, size_t n) {
  n = std::min(n, st.bodyCharged);
  if (n == 0 || dead_) return;
  st.bodyCharged -= n;
  st.charged -= n;
  heldBytes_ -= n;
  (void)held_.Set(heldBytes_);
}

void SessionImpl::DropBodyLocked(Stream& st, uint32_t code) {
  GiveUpLocked(st, code);
  st.dropped = true;
  if (st.readingAhead) {
    st.readingAhead = false;
    --readingAhead_;
  }
  RefundBodyLocked(st, st.bodyCharged);
  ConsumeLocked(st, st.unconsumed);
  std::string().swap(st.in);
  st.inPos = 0;
  st.Signal();
}

int SessionImpl::RefuseHeadLocked(Stream& st, const char* why) {
  ziv::core::logs::Debug("[http2] stream %d from %s refused: %s", st.id, peer_, why);
  st.refused = true;
  UnchargeLocked(st);
  if (++refusedHeads_ >= kRefusedHeadsBeforeGoaway) nghttp2_session_terminate_session(s_, NGHTTP2_ENHANCE_YOUR_CALM);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
}

int SessionImpl::OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  if (!st || st->handlerDone || st->closed || st->ended) {
    nghttp2_session_consume(s, id, len);  // nobody reads it
    return 0;
  }
  auto* self = static_cast<SessionImpl*>(u);
  // Body bytes wait here until the handler reads them: they count against the client's share, and a
  // stream whose body would pass it is reset.
  if (!self->ChargeLocked(*st, len)) {
    ziv::core::logs::Debug("[http2] stream %d from %s reset: its body is beyond the memory share", st->id, self->peer_);
    nghttp2_session_consume(s, id, len);
    self->DropBodyLocked(*st, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  st->bodyCharged += len;
  st->expectContinue = false;  // it has begun to come
  if (st->inPos > 0 && st->inPos >= st->in.size() / 2) {
    st->in.erase(0, st->inPos);
    st->inPos = 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->unconsumed += len;
  st->Signal();
  if (st->readingAhead) {
    st->lastData = Clock::now();
    // A body beyond the size read ahead is the handler's to read.
    if (st->in.size() - st->inPos >= kReadAheadMax) self->ReadyLocked(*st);
  }
  return 0;
}

int SessionImpl::OnStreamClose(nghttp2_session* s, int32_t id, uint32_t, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> st = std::move(it->second);
  self->streams_.erase(it);
  if (st->readingAhead) {
    st->readingAhead = false;
    --self->readingAhead_;
  }
  // A request whose handler is still to return keeps what it holds counted until then (the peer may
  // reset streams faster than their handlers return); its unread body is given back now.
  self->RefundBodyLocked(*st, st->bodyCharged);
  if (!st->ready || st->handlerDone) self->UnchargeLocked(*st);
  self->UncountLocked(*st);
  st->closed = true;
  self->StreamEndedLocked(*st);
  st->in.clear();
  st->inPos = 0;
  st->file.Close();
  RunAfterAnswer(*st);
  std::string().swap(st->out);
  st->outPos = 0;
  self->ConsumeLocked(*st, st->unconsumed);
  st->Signal();
  self->lastActive_ = Clock::now();
  return 0;
}

// The answer is complete while the client is still sending its body: ask it to stop (RST_STREAM
// NO_ERROR after the last frame of the answer), as a client would otherwise upload all of it.
int SessionImpl::OnFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  if (f->hd.type == NGHTTP2_RST_STREAM) {
    auto* self = static_cast<SessionImpl*>(u);
    self->resets_[self->resetAt_++ % self->resets_.size()] = f->hd.stream_id;
    return 0;
  }
  if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM) || (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS)) return 0;
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (st && !st->inEof && !st->closed) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t SessionImpl::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  auto* st = static_cast<Stream*>(src->ptr);
  st->stalled = false;  // the window has let this call through
  size_t k = 0;
  if (size_t avail = st->out.size() - st->outPos; avail > 0) {
    k = std::min(length, avail);
    std::memcpy(buf, st->out.data() + st->outPos, k);
    st->outPos += k;
    if (st->outPos == st->out.size()) {
      st->out.clear();
      st->outPos = 0;
    }
    if (avail >= self->set_.maxQueuedPerStream && avail - k < self->set_.maxQueuedPerStream) st->Signal();
  } else if (st->file.left > 0) {
    // Straight from the file into the frame, as much as the window and the frame take.
    FilePart& f = st->file;
    if (!f.file) {  // asked back: the stream is being reset
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (auto seam = seams::fileRead.load(std::memory_order_relaxed)) seam();
    f.file->Read();
    ssize_t n;
    do {
      n = ::pread(f.file->Fd(), buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), f.left)), f.at);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ziv::core::logs::Debug("[http2] stream %d to %s reset: its file ended %d bytes early (%s)", st->id, self->peer_,
                             f.left, n < 0 ? std::strerror(errno) : "shrank");
      f.Close();
      st->Signal();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM INTERNAL_ERROR
    }
    k = static_cast<size_t>(n);
    f.at += n;
    f.left -= n;
    if (f.left == 0) {
      f.Close();
      st->Signal();  // a write waiting for the part's end
    }
  } else if (!st->outEof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (st->outEof && st->outPos == st->out.size() && st->file.left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(k);
}

bool SessionImpl::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &SessionImpl::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &SessionImpl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &SessionImpl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &SessionImpl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &SessionImpl::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &SessionImpl::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &SessionImpl::OnFrameSend);
  // Late frames of reset streams come within a round trip: the resets of two windows of streams.
  resets_.assign(std::max<size_t>(8, 2 * size_t{set_.maxConcurrentStreams}), 0);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Rapid reset: a client that resets streams faster than this is told to go away.
  nghttp2_option_set_stream_reset_rate_limit(opt, 4 * set_.maxConcurrentStreams, 32);
  int rv = nghttp2_session_server_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    result_ = Error(std::string("http2: ") + nghttp2_strerror(rv));
    dead_ = true;
    return false;
  }
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, set_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(set_.streamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, set_.connectionWindow);
  return true;
}

}  // namespace ziv::server::http2
