#pragma once
// Command-line answers: the type-length-value records of a control piece (16-bit big-endian type and
// length, then the value; no header, count or padding) and the answer record WebCliResponse. Record
// type 70 holds the command's result code: its first 8 value bytes, big-endian.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"

namespace common::fex {

using common::rt::Error;

inline constexpr uint16_t kTlvResultCode = 70;

struct TLV {
  uint16_t Type = 0;
  uint16_t Length = 0;  // of Value, in bytes
  std::string Value;    // a copy of the record's value
};

struct WebCliResponse {
  std::string Display;          // the text pieces of the answer, in arrival order
  std::vector<TLV> CmdResult;   // the records of the control piece that ended it
};

// "Truncated TLV.": fewer than 4 bytes left for a header, or a length beyond the piece.
const Error& ErrTruncatedTlv();
// "[cli]failure to get cmd result": no type-70 record, or one whose value is shorter than 8 bytes.
const Error& ErrCmdResult();

// Decodes every record of a control piece of any length; an empty piece gives no records. On an error
// out is left empty.
Error Unmarshal(std::string_view bytes, std::vector<TLV>& out);
// The code of the first type-70 record (it alone decides); logs "[cli]failure to get cmd result, tlv=%v"
// when it cannot give one.
Error GetCmdResultCode(const std::vector<TLV>& records, uint64_t& code);
// Whether any record has type 70 (an answer ends with such a control piece).
bool HasResultRecord(const std::vector<TLV>& records);

// Go-style texts of logs: "[1 2 3]" for bytes, "[{70 8 [0 0 0 0 0 0 0 0]}]" for records.
std::string BytesText(std::string_view bytes);
std::string RecordsText(const std::vector<TLV>& records);

}  // namespace common::fex
