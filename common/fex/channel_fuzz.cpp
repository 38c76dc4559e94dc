// Feeds arbitrary bytes as what a NETCONF, command-line or console service sends on a channel. The
// library's frame cutting takes the stream whole and in reads of varying sizes (the same frames either
// way); the pieces then go through the worker's callbacks into the channel's combining, or, for a
// streamed NETCONF reply, through the writing of its pieces. Checked:
// - an answer of joined texts is exactly the texts that came since the last answer, and a NETCONF one
//   ends with the end marker;
// - a command-line answer's records are the control piece's bytes, record for record;
// - the console passes every piece on as it came;
// - the written pieces of a streamed reply make the JSON string of the whole reply, however its text
//   (and its UTF-8 sequences) was cut.
// The first input byte chooses the channel type, its state and streaming; the next two the reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fex/internal.h"
#include "common/tolvutils/convert.h"
#include "fex_client.h"
#include "platform/fex_client/frames.h"
#include "tests/fuzz/fuzz.h"
#include "ziv/core/logs/discard.h"

namespace fex = common::fex;
using fuzz::Check;

namespace {

struct Frame {
  uint8_t type;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

struct Cut {
  std::vector<Frame> frames;
  fex_client::Next end = fex_client::Next::kMore;  // kFrame: a quit frame ended the stream
  bool operator==(const Cut&) const = default;
};

// The reader's cutting: frames until a quit or a protocol error ends the channel.
Cut CutStream(std::string_view stream, uint16_t seed) {
  Cut c;
  std::string in;
  size_t off = 0;
  bool ended = false;
  fuzz::InReads(stream, seed, [&](std::string_view read) {
    if (ended) return;
    in.append(read);
    for (;;) {
      fex_client::Frame f;
      const fex_client::Next next = fex_client::NextFrame(in.data(), in.size(), off, f);
      if (next == fex_client::Next::kMore) break;
      if (next != fex_client::Next::kFrame) {
        c.end = next;
        ended = true;
        return;
      }
      Check(f.payload >= in.data() && f.payload + f.len <= in.data() + in.size());
      c.frames.push_back({f.type, std::string(f.payload, f.len)});
      if (f.type == FEX_FRAME_QUIT) {
        c.end = fex_client::Next::kFrame;
        ended = true;
        return;
      }
    }
    in.erase(0, off);
    off = 0;
  });
  return c;
}

// The records of a control piece written back: type and length big-endian, then the value.
std::string Marshal(const std::vector<fex::TLV>& records) {
  std::string out;
  for (const auto& r : records) {
    Check(r.Length == r.Value.size());
    for (int v : {r.Type >> 8, r.Type & 0xFF, r.Length >> 8, r.Length & 0xFF}) out += static_cast<char>(v);
    out += r.Value;
  }
  return out;
}

const std::string& ErrText(const common::rt::Error& e) { return fex::AsErrno(e)->ErrorMsg; }

// A channel of the worker as the pool holds it, registered for the library's callbacks.
class Channel {
 public:
  Channel(fex::ConnType type, int32_t state, size_t answers) {
    pool_.connType = type;
    pool_.protocol = fex::GetProtocol(type);
    c_ = std::make_shared<fex::Conn>();
    c_->pool = &pool_;
    c_->channel = c_.get();
    c_->Receiver = std::make_shared<fex::ReceiverQueue>(answers);
    c_->state.store(state);
    fex::storeConn(c_);
  }
  ~Channel() { Check(fex::tableErase(c_->channel, c_.get())); }
  void* handle() const { return c_->channel; }
  std::optional<fex::Value> Answer() { return c_->Receiver->TryRecv(); }
  // What the next send does before it goes out: the answer was taken, a new exchange begins.
  void NextExchange() {
    {
      std::lock_guard<std::mutex> lk(c_->combineMu);
      c_->combineBuffer.clear();
    }
    c_->setState(fex::Used);
  }

 private:
  fex::ConnPool pool_;
  fex::ConnPtr c_;
};

// Hands the frames to the worker's callbacks as the library does and checks each answer.
void Combine(const std::vector<Frame>& frames, fex::ConnType type, int32_t state) {
  Channel ch(type, state, frames.size() + 1);
  std::string texts;  // the texts delivered since the last answer
  for (const Frame& f : frames) {
    const auto len = static_cast<int>(f.payload.size());
    const std::string terminated = f.payload;  // a NUL-terminated copy, as the library passes texts
    std::string piece;                          // what the worker takes from the piece
    switch (f.type) {
      case FEX_FRAME_ACCEPT:
        fex::RecvConnected(ch.handle(), 0, terminated.c_str(), len);
        piece = fex::TextOf(terminated.c_str(), len);
        break;
      case FEX_FRAME_TEXT:
        fex::RecvMsg(ch.handle(), 0, terminated.c_str(), len);
        piece = fex::TextOf(terminated.c_str(), len);
        if (piece != "timeout") texts += piece;
        break;
      case FEX_FRAME_CONTROL:
        fex::RecvMsg(ch.handle(), 1, f.payload.data(), len);
        piece = f.payload;
        break;
      default:
        return;  // quit: the library calls nothing after it but the quit callback
    }
    std::optional<fex::Value> a = ch.Answer();
    if (!a) continue;
    Check(!ch.Answer());  // one piece, one answer at most
    if (type == fex::WebConsole) {
      // Every piece is its own answer, as it came.
      Check(f.type == FEX_FRAME_CONTROL ? a->IsBytes() && a->Str() == piece : a->IsText(piece));
    } else if (a->IsCli()) {
      Check(type == fex::WebCLI && f.type == FEX_FRAME_CONTROL);
      Check(a->Cli().Display == texts && Marshal(a->Cli().CmdResult) == f.payload);
      Check(fex::HasResultRecord(a->Cli().CmdResult));
    } else {
      Check(a->IsText());
      const std::string& t = a->Str();
      if (t != "timeout" && t != "ok") {
        if (type == fex::NetConf && f.type == FEX_FRAME_TEXT) {
          Check(t == texts && t.ends_with(fex::kNetConfEndMarker));
        } else {
          Check(f.type == FEX_FRAME_CONTROL &&
                t == ErrText(type == fex::NetConf ? fex::ErrRecvUnexpected() : fex::ErrInvalidTlv()));
        }
      }
    }
    texts.clear();
    ch.NextExchange();
  }
}

// The pieces of a streamed NETCONF reply as the receiver writes them, until its last piece.
void Stream(const std::vector<Frame>& frames) {
  const fex::chunkedHandler* h = fex::GetProtocol(fex::NetConf)->chunked;
  std::string carry, written, whole;
  bool opened = false;
  for (const Frame& f : frames) {
    if (f.type != FEX_FRAME_TEXT) {
      if (f.type == FEX_FRAME_CONTROL) return;  // ends the stream with an error
      continue;
    }
    const fex::Value piece = fex::Value::Text(fex::TextOf(f.payload.c_str(), static_cast<int>(f.payload.size())));
    const bool last = h->isLastChunked(piece);
    const std::string content = last ? h->getLastContent(piece) : piece.Str();
    std::string out;
    Check(!fex::NetConfPiece(carry, opened, content, last, out));
    Check(carry.size() <= 3);
    written += out;
    whole += content;
    if (last) {
      std::string encoded;
      Check(!common::tolvutils::XmlJsonEncode(whole, encoded));
      Check(written == encoded);
      carry.clear(), written.clear(), whole.clear();
      opened = false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (ziv::core::logs::DiscardLogs(true), true);
  (void)once;
  if (size < 3) return 0;
  const auto type = static_cast<fex::ConnType>(data[0] % 3);
  const int32_t state = data[0] & 4 ? fex::WaitConnected : fex::Used;
  const bool streamed = data[0] & 8;
  const uint16_t seed = static_cast<uint16_t>(data[1] | data[2] << 8);
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  const Cut cut = CutStream(stream, seed);
  Check(cut == CutStream(stream, 0));
  if (streamed && type == fex::NetConf) {
    Stream(cut.frames);
  } else {
    Combine(cut.frames, type, state);
  }
  return 0;
}
