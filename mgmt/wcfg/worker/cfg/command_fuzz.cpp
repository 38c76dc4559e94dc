// Feeds arbitrary bytes as one read of the master's control channel: the command code split off, then
// the payload through the decoders of the command table: the strict JSON payload (each member read as
// every kind), the configuration snapshot ("0E9D"), the announced RPC servers ("RPC1"), the warning
// banner with its base64 texts ("050F"), the decimal payloads ("2561", "0512") and the root-CA answer
// ("CERT"). Checked: a refusal says why; a member taken is the member sent (numbers in range, texts
// byte for byte; its raw text reads back as the same value).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/worker/channel/channel.h"
#include "common/rpc/server.h"
#include "common/rt/text.h"
#include "mgmt/wcfg/worker/cfg/json_payload.h"
#include "mgmt/wcfg/worker/cfg/recon_info.h"
#include "service/auth/certificate/pem.h"
#include "tests/fuzz/fuzz.h"
#include "ziv/core/logs/discard.h"

namespace cfg = mgmt::wcfg::worker::cfg;
namespace json = boost::json;
using fuzz::Check;

namespace {

// Whether the value holds a number beyond the range of a double (the parser reads it as an infinity,
// which has no JSON text).
bool HasInfinity(const json::value& v) {
  if (v.is_double()) return !std::isfinite(v.as_double());
  if (v.is_array()) return std::any_of(v.as_array().begin(), v.as_array().end(), HasInfinity);
  if (v.is_object()) {
    for (const auto& kv : v.as_object())
      if (HasInfinity(kv.value())) return true;
  }
  return false;
}

// Each member of the payload read as every kind: taken exactly when it is of that kind, as sent.
void Members(const cfg::JsonPayload& p, const json::object& o) {
  for (const auto& kv : o) {
    const std::string_view key = kv.key();
    const json::value& v = kv.value();
    // A later member of the same name is the one read.
    if (&o.find(key)->value() != &v) continue;
    const bool missing = v.is_null();
    Check((p.Find(key) == nullptr) == missing);

    int64_t i = -1;
    const bool isInt = v.is_int64() || (v.is_uint64() && v.as_uint64() <= std::numeric_limits<int64_t>::max());
    Check(p.Int(key, i) == (missing || isInt));
    if (isInt) Check(i == (v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64())));

    uint32_t u = 1;
    const bool isU32 = (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= std::numeric_limits<uint32_t>::max()) ||
                       (v.is_uint64() && v.as_uint64() <= std::numeric_limits<uint32_t>::max());
    Check(p.Uint32(key, u) == (missing || isU32));
    if (isU32) Check(u == (v.is_int64() ? static_cast<uint64_t>(v.as_int64()) : v.as_uint64()));

    std::string t = "x";
    Check(p.Text(key, t) == (missing || v.is_string()));
    if (v.is_string()) Check(t == std::string_view(v.as_string()));
    if (missing) Check(t.empty() && u == 0 && i == 0);

    bool b = true;
    Check(p.Bool(key, b) == (missing || v.is_bool()));
    if (v.is_bool()) Check(b == v.as_bool());

    // The raw text is JSON of the same kind, a text or an integer the same value (a number beyond 64
    // bits is a double, whose text need not come back digit for digit).
    boost::system::error_code ec;
    json::value raw = json::parse(p.Raw(key), ec);
    if (ec) {
      Check(HasInfinity(v));
      continue;
    }
    Check(raw.kind() == v.kind());
    if (v.is_string() || v.is_int64() || v.is_uint64() || v.is_bool()) Check(raw == v);
  }
}

void Snapshot(std::string_view payload) {
  cfg::ReconInfo r;
  std::string err;
  if (!cfg::DecodeReconInfo(payload, r, err)) {
    Check(!err.empty());
    return;
  }
  std::vector<int64_t> ports;
  if (!r.rpcServerInfo.empty() && !common::rpc::DecodeServers(r.rpcServerInfo, ports, err)) Check(!err.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (ziv::core::logs::DiscardLogs(true), true);
  (void)once;
  // One read of the channel: a full read gives one byte less (the terminator's place).
  const std::string_view message(reinterpret_cast<const char*>(data),
                                 std::min(size, cmd::worker::channel::kReadSize - 1));
  std::string_view code, payload;
  if (!cmd::worker::channel::SplitCommand(message, code, payload)) {
    Check(message.size() < 4);
    return 0;
  }
  Check(code.size() == 4 && code.data() == message.data() && payload.data() == message.data() + 4);
  Check(payload.size() == message.size() - 4 || (payload.size() == message.size() - 5 && message.back() == '\0'));

  cfg::JsonPayload p;
  std::string err;
  if (p.Parse(payload, err)) {
    boost::system::error_code ec;
    json::value v = json::parse(payload, ec);
    Check(!ec && v.is_object());
    Members(p, v.as_object());
  } else {
    Check(!err.empty());
  }
  Snapshot(payload);
  std::vector<int64_t> ports;
  if (!common::rpc::DecodeServers(payload, ports, err)) Check(!err.empty());
  // The banner's texts ("050F", and the snapshot's).
  std::string en, ch, text;
  if (p.Decode(payload, {}, {{"warningEn", &en}, {"warningCh", &ch}}, err)) {
    for (const std::string* t : {&en, &ch}) (void)cfg::Base64Text(*t, text);
  }

  int64_t n = 0, m = 0;
  if (cfg::Atoi(payload, n)) Check(common::rt::ParseInt(payload, m) && m == n);
  const std::string ca = service::auth::certificate::getLastCa(payload);
  Check(payload.find(ca) != std::string_view::npos);
  return 0;
}
