// The wire codec of the AAA message records (mesh_admin_auth.h describes the format), shared by the
// library and the simulated AAA service: one table of fields per message, and packing, unpacking and
// releasing of the native records driven by it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nac {

enum class Kind : uint8_t {
  kU32,
  kU16,
  kU8,
  kIpv6,   // 16 bytes
  kText,   // len at off, pointer at ptr
  kUsers,  // count at off, pointer to entries of Nac_ReconciliationTbl_struct at ptr
};

struct Field {
  const char* name;  // the native field's name (for a text or list: the pointer's)
  Kind kind;
  uint32_t off;      // the value, or the length / count
  uint32_t ptr = 0;  // texts and lists: the pointer
};

struct Message {
  const char* name;  // "AdminAuthenReq", ...
  uint32_t id;
  uint32_t size;  // of the native record
  std::span<const Field> fields;
};

const Message& AdminAuthenReq();
const Message& AdminAuthenAck();
const Message& UserInteractReq();
const Message& UserInteractAck();
const Message& AdminDownReq();
const Message& AdminDownAck();
const Message& AdminDefaultUserCreateReq();
const Message& AdminDefaultUserCreateAck();
const Message& AdminReconciliation();
// The six fields of one reconciliation entry.
std::span<const Field> ReconEntryFields();
inline constexpr uint32_t kReconEntrySize = 24;

std::span<const Message* const> AllMessages();
const Message* MessageById(uint32_t id);
const Message* MessageByName(std::string_view name);

// Appends the payload of the native record to out. 0, or an errno value: EINVAL for a text or list
// with a length but no pointer, EMSGSIZE when the payload would pass the largest one.
int Pack(const Message& m, const void* rec, std::string& out);
// Fills the native record (zeroed first) from a payload, allocating its texts and lists with malloc.
// 0, or EBADMSG with the record zero again and owning nothing.
int Unpack(const Message& m, const uint8_t* p, size_t n, void* rec);
// Frees the record's texts and lists and zeroes their lengths and pointers.
void Release(const Message& m, void* rec);

}  // namespace nac
