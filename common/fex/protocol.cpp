// What differs between the NETCONF, command-line and console channels: default pool models, the
// readiness handshake, combining of answer pieces and the last piece of a streamed answer.
#include <algorithm>
#include <thread>

#include "common/fex/internal.h"
#include "ziv/core/logs/logs.h"

namespace common::fex {

namespace logs = ziv::core::logs;

void AppendToAnswer(std::string& answer, std::string_view piece) {
  constexpr size_t kReserveFrom = size_t{1} << 20;
  const size_t size = answer.size() + piece.size();
  if (size > answer.capacity() && size > kReserveFrom) answer.reserve(std::max(size, kMaxCombined));
  answer += piece;
}

using common::rt::Seconds;

const std::string_view kNetConfClientHello =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
    "<capabilities><capability>urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>]]>]]>";

std::atomic<int64_t> g_helloPauseMs{200};

bool HasPrompt(std::string_view text) {
  for (size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
    size_t end = text.find_first_of(">\n", open + 1);
    if (end != std::string_view::npos && text[end] == '>') return true;
  }
  return false;
}

namespace {

bool EndsWithMarker(const Value& piece) {
  return piece.IsText() && piece.Str().size() >= kNetConfEndMarker.size() && piece.Str().ends_with(kNetConfEndMarker);
}

// ---- readiness ----

// The first value of the receiver within the pool's handshake time-out.
Error waitConnected(const ConnPtr& c, const char* tag, Value& out) {
  auto v = c->Receiver->RecvFor(c->pool->recvConnTimeout);
  if (!v && !c->Receiver->Closed()) {
    logs::Error(std::string(tag) + "wait recv connected timeout");
    return ErrRecvConnectedTimeout();
  }
  if (!v || c->IsClosed()) {  // the channel ended during the handshake
    logs::Error(std::string(tag) + "recv unexpected=%v", v ? v->Describe() : std::string("<nil>"));
    return ErrRecvConnectedUnexpected();
  }
  out = std::move(*v);
  return {};
}

// The first value of the handshake as a text: the library's time-out notice and other values refused.
Error connectedText(const ConnPtr& c, const std::string& tag, Value& v) {
  if (auto err = waitConnected(c, tag.c_str(), v)) return err;
  if (v.IsText("timeout")) {
    logs::Error(tag + "recv fex conn timeout");
    return ErrRecvConnectedTimeout();
  }
  if (!v.IsText()) {
    logs::Error(tag + "recv unexpected=%v", v.Describe());
    return ErrRecvConnectedUnexpected();
  }
  return {};
}

// Any text is the server's hello; the client hello answers it.
Error netConfRecvConnected(const ConnPtr& c) {
  Value v;
  if (auto err = connectedText(c, "[netconf]", v)) return err;
  logs::Debug("[netconf]begin to send netConf hello");
  if (int ret = c->fexSend(kNetConfClientHello)) {
    logs::Error("[netconf]failure to send netConf hello, ret=%d", ret);
    return FormatErrno(ErrSend(), std::to_string(ret));
  }
  common::rt::WillBlock();
  std::this_thread::sleep_for(common::rt::Millis(g_helloPauseMs.load()));
  return {};
}

// The combining reports "ok" when a piece shows the prompt.
Error webCliRecvConnected(const ConnPtr& c) {
  Value v;
  if (auto err = connectedText(c, "[webcli]", v)) return err;
  if (v.Str() == "ok") return {};
  logs::Error("[webcli]recv unexpected=%s", v.Str());
  return ErrRecvConnectedUnexpected();
}

// The library's connected text itself.
Error commonRecvConnected(const ConnPtr& c) {
  Value v;
  return connectedText(c, "[fex]", v);
}

// ---- combining ----

// Appends a text piece to the answer under way (combineMu held). True when that answers the request:
// the answer passed kMaxCombined, so it is refused and nothing of it is kept.
bool appendPiece(Conn& c, const std::string& piece, Value& answer) {
  if (c.combineBuffer.size() + piece.size() > kMaxCombined) {
    logs::Warn("[fex]over combine limit size");
    std::string().swap(c.combineBuffer);
    c.combineRefused = true;
    answer = Value::Err(ErrOverChunkedSize());
    return true;
  }
  AppendToAnswer(c.combineBuffer, piece);
  return false;
}

// Whatever comes of a refused answer is dropped, until the channel's next request.
bool refusedAnswer(Conn& c) {
  std::lock_guard<std::mutex> lk(c.combineMu);
  return c.combineRefused;
}

bool netConfCombine(Conn& c, int, const Value& piece, Value& answer) {
  if (refusedAnswer(c)) return false;
  if (!piece.IsText()) {
    logs::Error("[netconf]recv unexpected msg=%v", piece.Describe());
    answer = Value::Text(AsErrno(ErrRecvUnexpected())->ErrorMsg);
    return true;
  }
  std::lock_guard<std::mutex> lk(c.combineMu);
  if (appendPiece(c, piece.Str(), answer)) return true;
  if (!EndsWithMarker(piece)) return false;
  answer = Value::Text(std::move(c.combineBuffer));
  c.combineBuffer.clear();
  return true;
}

bool combineByCtrlData(Conn& c, const std::string& bytes, Value& answer) {
  std::vector<TLV> records;
  if (auto err = Unmarshal(bytes, records)) {
    logs::Error("[webcli]failure to unmarshal tlv, err=%s", err);
    answer = Value::Text(AsErrno(ErrInvalidTlv())->ErrorMsg);
    return true;
  }
  uint64_t code = 0;
  if (GetCmdResultCode(records, code) && !HasResultRecord(records)) {
    logs::Warn("[webcli]unknown opCode, continue");
    return false;  // the text pieces that follow still join this answer
  }
  std::lock_guard<std::mutex> lk(c.combineMu);
  answer = Value::Cli(WebCliResponse{std::move(c.combineBuffer), std::move(records)});
  c.combineBuffer.clear();
  return true;
}

bool isConnected(int kind, const Value& piece, Value& answer) {
  if (kind == 1) {
    logs::Debug("[webcli]recv update config, wait login view");
    return false;
  }
  if (piece.IsText() && HasPrompt(piece.Str())) {
    logs::Info("[webcli]connected");
    answer = Value::Text("ok");
    return true;
  }
  return false;
}

bool webCliCombine(Conn& c, int kind, const Value& piece, Value& answer) {
  if (refusedAnswer(c)) return false;
  int32_t st = c.state.load();
  if (st != Connected && st != Used && st != Idle) return isConnected(kind, piece, answer);
  if (kind == 1) return combineByCtrlData(c, piece.Str(), answer);
  std::lock_guard<std::mutex> lk(c.combineMu);
  return appendPiece(c, piece.Str(), answer);
}

// ---- last pieces of streamed answers ----

bool netConfIsLastChunked(const Value& piece) { return EndsWithMarker(piece); }
std::string netConfGetLastContent(const Value& piece) {
  if (!piece.IsText() || piece.Str().size() < kNetConfEndMarker.size()) return {};
  return piece.Str().substr(0, piece.Str().size() - kNetConfEndMarker.size());
}
bool webCliIsLastChunked(const Value& piece) { return piece.IsBytes(); }
std::string webCliGetLastContent(const Value&) { return {}; }

// ---- the table ----

ConnPoolModel newNetConfPoolModel() {
  return {NetConf, 32, Seconds(300), 50, Seconds(60), Seconds(30), Seconds(300)};
}
ConnPoolModel newCliPoolModel() {
  ConnPoolModel m;
  m.ConnType = WebCLI;
  m.ReadTimeOut = Seconds(1800);
  return m;
}
ConnPoolModel newWebConsolePoolModel() {
  ConnPoolModel m;
  m.ConnType = WebConsole;
  m.MaxConnSize = 5;
  m.MaxWaitSize = -1;
  return m;
}

const combineHandler kNetConfCombine{true, &netConfCombine};
const combineHandler kWebCliCombine{true, &webCliCombine};
const combineHandler kConsoleCombine{false, nullptr};
const chunkedHandler kNetConfChunked{&netConfIsLastChunked, &netConfGetLastContent};
const chunkedHandler kWebCliChunked{&webCliIsLastChunked, &webCliGetLastContent};

const ProtocolInfo kProtocols[] = {
    {&newNetConfPoolModel, {true, 1, &netConfRecvConnected}, &kNetConfCombine, &kNetConfChunked, 0},
    {&newCliPoolModel, {true, 2, &webCliRecvConnected}, &kWebCliCombine, &kWebCliChunked, 0},
    {&newWebConsolePoolModel, {true, 0, &commonRecvConnected}, &kConsoleCombine, nullptr, 512},
};

}  // namespace

const ProtocolInfo* GetProtocol(int32_t t) { return t >= 0 && t <= 2 ? &kProtocols[t] : nullptr; }

bool combineProcess(Conn& c, int kind, const Value& piece, Value& answer) {
  const combineHandler* h = c.pool->protocol->combine;
  if (!h) {
    logs::Warn("[fex]without combine handler");
    answer = piece;
    return true;
  }
  if (!h->needCombine || !h->combine) {
    answer = piece;
    return true;
  }
  return h->combine(c, kind, piece, answer);
}

void doCombine(Conn& c, int kind, const Value& piece) {
  Value answer;
  if (combineProcess(c, kind, piece, answer)) sendToReceiver(c, std::move(answer));
}

}  // namespace common::fex
