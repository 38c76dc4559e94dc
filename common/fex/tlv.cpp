/*
 * Decodes the control pieces of command-line answers and picks the result code out of them.
 * Unmarshal turns raw bytes into a record list; HasResultRecord and GetCmdResultCode then work on
 * that list, and the text functions render bytes and records for log lines.
 */
#include "common/fex/tlv.h"

#include "ziv/core/logs/logs.h"

namespace common::fex {

namespace logs = ziv::core::logs;

const Error& ErrTruncatedTlv() {
  static const Error e("Truncated TLV.");
  return e;
}

const Error& ErrCmdResult() {
  static const Error e("[cli]failure to get cmd result");
  return e;
}

namespace {
// The caller must make sure that off + 1 is inside b. Bytes 1 and 2 give 1 << 8 | 2 = 258.
uint16_t Be16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) << 8 | static_cast<unsigned char>(b[off + 1]));
}
}  // namespace

Error Unmarshal(std::string_view bytes, std::vector<TLV>& out) {
  out.clear();
  std::vector<TLV> records;
  size_t off = 0;
  while (off < bytes.size()) {
    size_t remaining = bytes.size() - off;
    if (remaining < 4) return ErrTruncatedTlv();
    TLV t;
    t.Type = Be16(bytes, off);
    t.Length = Be16(bytes, off + 2);
    // The check above keeps remaining - 4 from wrapping. With 8 bytes left, a Length of 4 passes
    // and 5 is refused.
    if (t.Length > remaining - 4) return ErrTruncatedTlv();
    t.Value.assign(bytes.substr(off + 4, t.Length));
    records.push_back(std::move(t));
    off += 4 + size_t{records.back().Length};
  }
  // Handed over only after the whole piece decoded, so a bad last record does not leave the
  // earlier ones in out.
  out = std::move(records);
  return {};
}

bool HasResultRecord(const std::vector<TLV>& records) {
  for (const auto& r : records)
    if (r.Type == kTlvResultCode) return true;
  return false;
}

Error GetCmdResultCode(const std::vector<TLV>& records, uint64_t& code) {
  for (const auto& r : records) {
    if (r.Type != kTlvResultCode) continue;
    if (r.Value.size() < 8) break;  // the first type-70 record decides; nothing is read past its value
    uint64_t v = 0;
    // The unsigned cast stops a byte of 0x80 or more from sign-extending over the bits already
    // gathered.
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(r.Value[static_cast<size_t>(i)]);
    code = v;
    return {};
  }
  logs::Error("[cli]failure to get cmd result, tlv=%v", RecordsText(records));
  return ErrCmdResult();
}

std::string BytesText(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

std::string RecordsText(const std::vector<TLV>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ' ';
    out += '{' + std::to_string(records[i].Type) + ' ' + std::to_string(records[i].Length) + ' ' +
           BytesText(records[i].Value) + '}';
  }
  out += ']';
  return out;
}

}  // namespace common::fex
