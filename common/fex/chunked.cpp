// Streamed answers: the pieces of a channel's answer go into the HTTP response of the request that
// asked, in order, through a receiver task per stream, counted against a size limit.
#include <cstdio>

#include "common/fex/internal.h"
#include "common/rpc/output.h"
#include "common/rt/go.h"
#include "common/tolvutils/convert.h"
#include "ziv/core/logs/logs.h"

namespace common::fex {

namespace logs = ziv::core::logs;

const Error& ErrNoChunkedHandler() {
  static const Error e("failure to get chunked handler");
  return e;
}
const Error& ErrChunkedReceiverClosed() {
  static const Error e("chunked receiver was closed");
  return e;
}
const Error& ErrChunkedChanFull() {
  static const Error e("chunked chan is full or not open");
  return e;
}
const Error& ErrChunkedChanClosed() {
  static const Error e("chunked chan was closed");
  return e;
}

size_t IncompleteUtf8Tail(std::string_view s) {
  // Look back at most 3 bytes for the lead byte of the last sequence.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
    if (b >= 0xF5) need = 1;
    return need > back ? back : 0;
  }
  return 0;
}

std::string NetConfCut(const std::string& encoded, bool last, bool opened) {
  const size_t first = encoded.find('"');
  const size_t lastQuote = encoded.rfind('"');
  if (first == std::string::npos) return encoded;
  if (last) return opened ? encoded.substr(first + 1) : encoded;
  if (!opened) return encoded.substr(0, lastQuote);
  return lastQuote > first ? encoded.substr(first + 1, lastQuote - first - 1) : std::string();
}

Error NetConfPiece(std::string& carry, bool& opened, std::string_view msg, bool last, std::string& out) {
  std::string text = std::move(carry);
  carry.clear();
  text += msg;
  if (!last) {
    if (size_t tail = IncompleteUtf8Tail(text)) {
      carry = text.substr(text.size() - tail);
      text.resize(text.size() - tail);
    }
  }
  std::string encoded;
  if (auto err = common::tolvutils::XmlJsonEncode(text, encoded)) return err;
  out = NetConfCut(encoded, last, opened);
  opened = true;
  return {};
}

namespace {

std::string HandleText(const Conn& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", c.channel);
  return buf;
}

// Writes one piece into the transaction's response (stream lock held). keep: only into the response
// cache (a last piece always stays there for the caller's closing flush).
Error writeChunkedMsg(chunkedReceiver& r, Transaction* t, const chunkedMsg& m, bool keep) {
  keep = keep || m.isLastData;
  if (r.conn->pool->connType != NetConf) return common::rpc::Write(t, m.msg, keep);
  // writeNetConf: the reply as one JSON string over all its pieces.
  std::string cut;
  if (auto err = NetConfPiece(r.carry, r.opened, m.msg, m.isLastData, cut)) return err;
  return common::rpc::Write(t, cut, keep);
}

// Pieces written between two flushes of the response at most: the task takes what has queued while it
// wrote, in order, and flushes once.
constexpr size_t kBatchBytes = 32 * 1024;

// The receiver task.
void recvLoop(std::shared_ptr<chunkedReceiver> r) {
  Conn& c = *r->conn;
  Value outcome;
  bool handOver = false;
  std::vector<chunkedMsg> batch;
  std::string joined;  // kept across batches: no large block is made and freed per write
  joined.reserve(2 * kBatchBytes);
  for (;;) {
    auto m = r->recvChan.Recv();
    if (r->stopped.load()) {
      logs::Info("[fex]recv chunked stop, conn=%p", c.channel);
      break;
    }
    if (!m) {
      logs::Warn("[fex]chunked chan was closed, conn=%p", c.channel);
      outcome = Value::Err(ErrChunkedChanClosed());
      handOver = true;
      break;
    }
    batch.clear();
    size_t bytes = m->msg.size();
    batch.push_back(std::move(*m));
    while (!batch.back().isLastData && bytes < kBatchBytes) {
      auto more = r->recvChan.TryRecv();
      if (!more) break;
      bytes += more->msg.size();
      batch.push_back(std::move(*more));
    }
    Error err;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lk(c.streamMu);
      if (r->stopped.load() || !c.trans) {
        logs::Debug("[fex]chunked piece dropped, conn=%p", c.channel);
        dropped = true;
      } else if (c.pool->connType != NetConf && batch.size() > 1) {
        // Command-line text as it came: the pieces of the batch go out in one write.
        joined.clear();
        for (const auto& b : batch) joined += b.msg;
        err = common::rpc::Write(c.trans, joined, batch.back().isLastData);
      } else {
        for (size_t i = 0; i < batch.size() && !err; ++i) err = writeChunkedMsg(*r, c.trans, batch[i], i + 1 < batch.size());
      }
    }
    if (dropped) break;
    const bool last = batch.back().isLastData;
    r->giveSpares(batch);
    if (err || last) {
      outcome = err ? Value::Err(err) : Value();
      handOver = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(r->lock);
    r->running = false;
  }
  if (handOver) sendToReceiver(c, std::move(outcome));
}

// Queues a piece, starting the receiver when none exists.
Error sendToChunked(Conn& c, chunkedMsg m) {
  std::shared_ptr<chunkedReceiver> r;
  {
    std::lock_guard<std::mutex> lk(c.rcvMu);
    r = c.chunkedRcv;
  }
  if (!r) {
    closeChunkedReceiver(c);
    logs::Debug("[fex]new chunked receiver, conn=%p", c.channel);
    int64_t limit = c.chunkedLimit.load();
    r = std::make_shared<chunkedReceiver>(c.shared_from_this(), limit > 0 ? limit : kDefaultChunkedLimit);
    {
      std::lock_guard<std::mutex> lk(c.rcvMu);
      c.chunkedRcv = r;
    }
    r->run();
  }
  if (!r->isRunning()) {
    logs::Warn("[fex]chunked receiver was closed, conn=%p", c.channel);
    return ErrChunkedReceiverClosed();
  }
  const auto len = static_cast<int64_t>(m.msg.size());
  if (r->limit < r->queued.load() + len) {
    logs::Warn("[fex]over chunked limit size");
    return ErrOverChunkedSize();
  }
  r->queued.fetch_add(len);
  std::string spare = r->takeSpare();
  if (spare.capacity() >= m.msg.size()) {
    spare.assign(m.msg);
    m.msg.swap(spare);  // the piece's own buffer is released here, on the thread that made it
  }
  if (!r->recvChan.SendFor(std::move(m), common::rt::Seconds(1))) {
    logs::Error("[fex]chunked chan is full or not open, conn=%p", c.channel);
    return ErrChunkedChanFull();
  }
  return {};
}

// The whole answer in one piece, straight into the response cache.
void sendMsgDirect(Conn& c, const std::string& text) {
  int64_t limit = c.chunkedLimit.load();
  if (limit <= 0) limit = kDefaultChunkedLimit;
  Value outcome;
  if (static_cast<int64_t>(text.size()) > limit) {
    logs::Warn("[fex]over chunked limit size");
    outcome = Value::Err(ErrOverChunkedSize());
  } else {
    std::lock_guard<std::mutex> lk(c.streamMu);
    if (!c.trans) {
      logs::Debug("[fex]chunked piece dropped, conn=%p", c.channel);
      return;
    }
    Error err;
    if (c.pool->connType == NetConf) {
      std::string encoded;
      err = common::tolvutils::XmlJsonEncode(text, encoded);
      if (!err) err = common::rpc::WriteCache(c.trans, encoded);
    } else {
      err = common::rpc::WriteCache(c.trans, text);
    }
    if (err) outcome = Value::Err(err);
  }
  sendToReceiver(c, std::move(outcome));
}

bool streamAttached(Conn& c) {
  std::lock_guard<std::mutex> lk(c.streamMu);
  return c.trans != nullptr;
}

}  // namespace

std::string chunkedReceiver::takeSpare() {
  std::lock_guard<std::mutex> lk(spareMu);
  if (spares.empty()) return {};
  std::string s = std::move(spares.back());
  spares.pop_back();
  return s;
}

void chunkedReceiver::giveSpares(std::vector<chunkedMsg>& written) {
  constexpr size_t kSpares = 256, kSpareCapacity = 64 * 1024;
  std::lock_guard<std::mutex> lk(spareMu);
  for (auto& m : written) {
    if (spares.size() >= kSpares || m.msg.capacity() > kSpareCapacity) continue;
    m.msg.clear();
    spares.push_back(std::move(m.msg));
  }
}

void chunkedReceiver::run() {
  {
    std::lock_guard<std::mutex> lk(lock);
    running = true;
  }
  auto self = shared_from_this();
  if (!common::rt::Go("FexChunked(" + HandleText(*conn) + ")", [self] { recvLoop(self); })) {
    logs::Error("[fex]cannot start the chunked receiver, conn=%p", conn->channel);
    std::lock_guard<std::mutex> lk(lock);
    running = false;
  }
}

void chunkedReceiver::stop() {
  stopped.store(true);
  (void)recvChan.TrySend(chunkedMsg{});  // wakes a waiting task; a full queue has it busy anyway
}

void closeChunkedReceiver(Conn& c) {
  std::shared_ptr<chunkedReceiver> r;
  {
    std::lock_guard<std::mutex> lk(c.rcvMu);
    r = std::move(c.chunkedRcv);
    c.chunkedRcv = nullptr;
  }
  if (r && r->isRunning()) r->stop();
}

void Conn::finishStream() {
  closeChunkedReceiver(*this);
  std::lock_guard<std::mutex> lk(streamMu);  // waits for a write in progress
  trans = nullptr;
}

Error chunkedTrans(Conn& c, int kind, Value piece) {
  const chunkedHandler* h = c.pool->protocol->chunked;
  if (!h) {
    logs::Error("[fex]failure to get chunked handler, pool=%d", c.pool->connType);
    return ErrNoChunkedHandler();
  }
  const bool last = h->isLastChunked(piece);
  bool hasReceiver;
  {
    std::lock_guard<std::mutex> lk(c.rcvMu);
    hasReceiver = c.chunkedRcv != nullptr;
  }
  if (last && !hasReceiver) {
    sendMsgDirect(c, h->getLastContent(piece));
    return {};
  }
  // buildChunkedMsg
  chunkedMsg m;
  if (last) {
    m = {h->getLastContent(piece), true};
  } else if (piece.IsText()) {
    m.msg = piece.TakeStr();
  } else {
    logs::Error("[fex]chunked recv unexpected msg=%v", piece.Describe());
    return ErrChunkedUnexpected();
  }
  return sendToChunked(c, std::move(m));
}

void doChunked(Conn& c, int kind, Value piece) {
  if (!streamAttached(c)) {
    logs::Debug("[fex]chunked piece dropped, conn=%p", c.channel);
    return;
  }
  if (auto err = chunkedTrans(c, kind, std::move(piece))) {
    if (streamAttached(c)) sendToReceiver(c, Value::Err(err));
  }
}

}  // namespace common::fex
