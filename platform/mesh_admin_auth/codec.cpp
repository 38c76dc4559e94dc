/*
 * Converts the admin-authentication records between their C structs and a packed little-endian
 * payload. Each message is described by a table of fields, and Pack, Unpack and Release walk that
 * table instead of having code per message. Fixed fields go out at their own width, while texts
 * and the user list are a 32-bit length or count followed by the data. Pack checks the whole
 * record before it appends anything; Unpack allocates the variable parts, which the caller gives
 * back through Release. Failures are returned as errno values.
 */
#include "codec.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "mesh_admin_auth.h"

namespace nac {

namespace {

// The field's name in the table is the struct member's own spelling, so renaming a member also
// changes the name seen by users of the table.
#define U32(T, f) \
  Field { #f, Kind::kU32, offsetof(T, f) }
// A text needs two offsets: off locates the length member and ptr the pointer member. The length
// counts the terminating NUL.
#define TEXT(T, len, f) \
  Field { #f, Kind::kText, offsetof(T, len), offsetof(T, f) }

using AuthReq = Nac_AdminAuthenReqMsg_struct;
// Table order is wire order, so moving an entry changes the format for both directions. With both
// texts empty the payload is 96 bytes: 18 numbers, two lengths and the 16 address bytes.
constexpr Field kAuthReq[] = {
    U32(AuthReq, vr_id),
    U32(AuthReq, vsys_id),
    U32(AuthReq, task_id),
    U32(AuthReq, trans_number),
    U32(AuthReq, source_index),
    U32(AuthReq, dest_index),
    U32(AuthReq, authen_type),
    TEXT(AuthReq, user_name_len, user_name),
    TEXT(AuthReq, password_len, password),
    U32(AuthReq, access_type),
    U32(AuthReq, ipv4_addr),
    Field{"ipv6_addr", Kind::kIpv6, offsetof(AuthReq, ipv6_addr)},
    U32(AuthReq, user_level),
    U32(AuthReq, line_index),
    U32(AuthReq, result),
    U32(AuthReq, trans_id),
    U32(AuthReq, vpn_id),
    U32(AuthReq, port_type),
    U32(AuthReq, author_type),
    U32(AuthReq, is_reauthen),
    U32(AuthReq, is_support_vsys),
};

using AuthAck = Nac_AdminAuthenAckMsg_struct;
// Three texts lie between the numbers, so the position of later fields depends on the text lengths
// and a payload can only be read from front to back.
constexpr Field kAuthAck[] = {
    U32(AuthAck, vr_id),
    U32(AuthAck, vsys_id),
    U32(AuthAck, task_id),
    U32(AuthAck, trans_number),
    U32(AuthAck, source_index),
    U32(AuthAck, dest_index),
    U32(AuthAck, result),
    U32(AuthAck, user_level),
    U32(AuthAck, authen_method),
    U32(AuthAck, file_author_type),
    TEXT(AuthAck, ftp_dir_len, ftp_dir),
    U32(AuthAck, delay_time),
    TEXT(AuthAck, reply_message_len, reply_message),
    U32(AuthAck, user_author_mode),
    U32(AuthAck, idle_timeout),
    U32(AuthAck, trans_id),
    TEXT(AuthAck, user_name_len, user_name),
    U32(AuthAck, lastlogin_ipv4),
    Field{"lastlogin_ipv6", Kind::kIpv6, offsetof(AuthAck, lastlogin_ipv6)},
    U32(AuthAck, lastlogin_time),
    U32(AuthAck, loginfail_cnt),
    U32(AuthAck, fail_reason),
    U32(AuthAck, user_group_id),
};

using InterReq = Nac_UserInteractReqMsg_struct;
// interact_type takes 2 bytes on the wire with no padding after it, so the fields behind it are
// not 4-byte aligned in the payload.
constexpr Field kInterReq[] = {
    U32(InterReq, vr_id),
    U32(InterReq, vsys_id),
    U32(InterReq, task_id),
    U32(InterReq, trans_number),
    U32(InterReq, source_index),
    U32(InterReq, dest_index),
    TEXT(InterReq, interact_prompt_len, interact_prompt),
    U32(InterReq, max_input_len),
    Field{"interact_type", Kind::kU16, offsetof(InterReq, interact_type)},
    U32(InterReq, interact_reason),
    U32(InterReq, access_type),
    U32(InterReq, interact_timeout),
    U32(InterReq, trans_id),
    TEXT(InterReq, user_name_len, user_name),
    U32(InterReq, min_pwd_len),
    U32(InterReq, pwd_complexity),
};

using InterAck = Nac_UserInteractAckMsg_struct;
// At least 40 bytes: nine numbers and the length of user_input.
constexpr Field kInterAck[] = {
    U32(InterAck, vr_id),           U32(InterAck, vsys_id),
    U32(InterAck, task_id),         U32(InterAck, trans_number),
    U32(InterAck, source_index),    U32(InterAck, dest_index),
    U32(InterAck, interact_reason), U32(InterAck, result),
    U32(InterAck, trans_id),        TEXT(InterAck, user_input_len, user_input),
};

using DownReq = Nac_AdminDownReqMsg_struct;
// Fixed size: eight numbers, 32 bytes.
constexpr Field kDownReq[] = {
    U32(DownReq, vr_id),        U32(DownReq, vsys_id),    U32(DownReq, task_id),     U32(DownReq, trans_number),
    U32(DownReq, source_index), U32(DownReq, dest_index), U32(DownReq, down_reason), U32(DownReq, trans_id),
};

using DownAck = Nac_AdminDownAckMsg_struct;
// Fixed size: seven numbers, 28 bytes.
constexpr Field kDownAck[] = {
    U32(DownAck, vr_id),        U32(DownAck, vsys_id),    U32(DownAck, task_id), U32(DownAck, trans_number),
    U32(DownAck, source_index), U32(DownAck, dest_index), U32(DownAck, result),
};

using CreateReq = Nac_AdminDefaultUserCreateReqMsg_struct;
// Each of the three texts carries its own length; the codec does not compare the password with its
// confirmation. The final flag is a single byte.
constexpr Field kCreateReq[] = {
    U32(CreateReq, trans_number),
    TEXT(CreateReq, user_name_len, user_name),
    TEXT(CreateReq, password_len, password),
    TEXT(CreateReq, password_confirm_len, password_confirm),
    U32(CreateReq, service_type),
    Field{"isForceChangePwd", Kind::kU8, offsetof(CreateReq, isForceChangePwd)},
};

using CreateAck = Nac_AdminDefaultUserCreateAckMsg_struct;
constexpr Field kCreateAck[] = {U32(CreateAck, trans_number), U32(CreateAck, result)};

using Recon = Nac_AdminReconciliationMsg_struct;
// The users field uses off for the entry count and ptr for the array, whose elements are laid out
// by kEntry.
constexpr Field kRecon[] = {
    U32(Recon, vr_id),
    Field{"users", Kind::kUsers, offsetof(Recon, users_len), offsetof(Recon, users)},
};

using Entry = Nac_ReconciliationTbl_struct;
// Describes one element of the users array. It has only fixed-width fields, so every entry takes
// the same number of bytes on the wire.
constexpr Field kEntry[] = {
    U32(Entry, vsys_id),    U32(Entry, task_id),  U32(Entry, source_index),
    U32(Entry, dest_index), U32(Entry, trans_id), U32(Entry, access_type),
};
// The constant is both the array stride in memory and the size per entry in the length checks, so
// a change to the struct has to be matched in the constant and in kEntry.
static_assert(sizeof(Entry) == kReconEntrySize);

#undef U32
#undef TEXT

// The accessors below and kMessagePtrs pick messages by position, so a new message belongs at the
// end and needs an entry in both.
const Message kMessages[] = {
    {"AdminAuthenReq", NAC_ADMIN_AUTHEN_REQ_MSG_ID, sizeof(AuthReq), kAuthReq},
    {"AdminAuthenAck", NAC_ADMIN_AUTHEN_ACK_MSG_ID, sizeof(AuthAck), kAuthAck},
    {"UserInteractReq", NAC_USER_INTERACT_REQ_MSG_ID, sizeof(InterReq), kInterReq},
    {"UserInteractAck", NAC_USER_INTERACT_ACK_MSG_ID, sizeof(InterAck), kInterAck},
    {"AdminDownReq", NAC_ADMIN_DOWN_REQ_MSG_ID, sizeof(DownReq), kDownReq},
    {"AdminDownAck", NAC_ADMIN_DOWN_ACK_MSG_ID, sizeof(DownAck), kDownAck},
    {"AdminDefaultUserCreateReq", NAC_ADMIN_DEFAULT_USER_CREATE_REQ_MSG_ID, sizeof(CreateReq), kCreateReq},
    {"AdminDefaultUserCreateAck", NAC_ADMIN_DEFAULT_USER_CREATE_ACK_MSG_ID, sizeof(CreateAck), kCreateAck},
    {"AdminReconciliation", NAC_ADMIN_RECONCILIATION_MSG_ID, sizeof(Recon), kRecon},
};
const Message* const kMessagePtrs[] = {&kMessages[0], &kMessages[1], &kMessages[2], &kMessages[3], &kMessages[4],
                                       &kMessages[5], &kMessages[6], &kMessages[7], &kMessages[8]};

// Get and Put go through memcpy because a field is known only by its byte offset; this avoids
// casts that would break alignment or aliasing rules. T must have the member's exact width.
template <class T>
T Get(const void* rec, uint32_t off) {
  T v;
  std::memcpy(&v, static_cast<const char*>(rec) + off, sizeof v);
  return v;
}
template <class T>
void Put(void* rec, uint32_t off, T v) {
  std::memcpy(static_cast<char*>(rec) + off, &v, sizeof v);
}

// Shifting makes the output independent of the host's byte order: 0x0102 in 2 bytes gives 02 01.
void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Bytes a field takes on the wire before any variable data.
uint64_t FixedSize(Kind k) {
  switch (k) {
    case Kind::kU32:
      return 4;
    case Kind::kU16:
      return 2;
    case Kind::kU8:
      return 1;
    case Kind::kIpv6:
      return 16;
    default:
      return 4;  // the length or count
  }
}

// Reads little-endian values from a payload, never past its end.
struct Cursor {
  const uint8_t* p;
  size_t left;
  bool Take(size_t n, const uint8_t*& at) {
    // Comparing with what is left, rather than advancing first, keeps the pointer inside the
    // payload; a refused read does not move the cursor.
    if (n > left) return false;
    at = p;
    p += n;
    left -= n;
    return true;
  }
  bool Le(int bytes, uint32_t& v) {
    const uint8_t* at;
    if (!Take(static_cast<size_t>(bytes), at)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(at[i]) << (8 * i);
    return true;
  }
};

// Reads one fixed-width field into the record, false when the payload is too short. Texts and user
// lists also give false, since Unpack handles them itself.
bool ReadFixed(Cursor& c, const Field& f, void* rec) {
  uint32_t v = 0;
  switch (f.kind) {
    case Kind::kU32:
      if (!c.Le(4, v)) return false;
      Put<uint32_t>(rec, f.off, v);
      return true;
    case Kind::kU16:
      if (!c.Le(2, v)) return false;
      Put<uint16_t>(rec, f.off, static_cast<uint16_t>(v));
      return true;
    case Kind::kU8:
      if (!c.Le(1, v)) return false;
      Put<uint8_t>(rec, f.off, static_cast<uint8_t>(v));
      return true;
    case Kind::kIpv6: {
      const uint8_t* at;
      if (!c.Take(16, at)) return false;
      // Addresses are copied as raw bytes in both directions, without byte swapping.
      std::memcpy(static_cast<char*>(rec) + f.off, at, 16);
      return true;
    }
    default:
      return false;
  }
}

// Counterpart of ReadFixed; both must use the same width for a kind, and FixedSize must agree with
// them.
void WriteFixed(std::string& out, const Field& f, const void* rec) {
  switch (f.kind) {
    case Kind::kU32:
      PutLe(out, Get<uint32_t>(rec, f.off), 4);
      break;
    case Kind::kU16:
      PutLe(out, Get<uint16_t>(rec, f.off), 2);
      break;
    case Kind::kU8:
      PutLe(out, Get<uint8_t>(rec, f.off), 1);
      break;
    case Kind::kIpv6:
      out.append(static_cast<const char*>(rec) + f.off, 16);
      break;
    default:
      break;
  }
}

}  // namespace

const Message& AdminAuthenReq() { return kMessages[0]; }
const Message& AdminAuthenAck() { return kMessages[1]; }
const Message& UserInteractReq() { return kMessages[2]; }
const Message& UserInteractAck() { return kMessages[3]; }
const Message& AdminDownReq() { return kMessages[4]; }
const Message& AdminDownAck() { return kMessages[5]; }
const Message& AdminDefaultUserCreateReq() { return kMessages[6]; }
const Message& AdminDefaultUserCreateAck() { return kMessages[7]; }
const Message& AdminReconciliation() { return kMessages[8]; }
std::span<const Field> ReconEntryFields() { return kEntry; }
std::span<const Message* const> AllMessages() { return kMessagePtrs; }

// Null for an id not in the table, so callers must check before using the result.
const Message* MessageById(uint32_t id) {
  for (const auto& m : kMessages)
    if (m.id == id) return &m;
  return nullptr;
}

const Message* MessageByName(std::string_view name) {
  for (const auto& m : kMessages)
    if (name == m.name) return &m;
  return nullptr;
}

// Appends the payload to out, keeping what it already holds. On EINVAL or EMSGSIZE out is
// unchanged, because both are decided in the first pass.
int Pack(const Message& m, const void* rec, std::string& out) {
  // The size first, in 64 bits: nothing is read through a pointer before the whole is known to fit.
  uint64_t size = 0;
  for (const Field& f : m.fields) {
    size += FixedSize(f.kind);
    if (f.kind == Kind::kText || f.kind == Kind::kUsers) {
      uint32_t n = Get<uint32_t>(rec, f.off);
      // A null pointer is accepted only with length or count 0.
      if (n > 0 && !Get<const void*>(rec, f.ptr)) return EINVAL;
      // Two users make 4 bytes of vr_id, 4 of count and 2 * 24 of entries, 56 in all. The 64-bit
      // product cannot wrap for any 32-bit count.
      size += f.kind == Kind::kText ? uint64_t{n} : uint64_t{n} * kReconEntrySize;
    }
  }
  if (size > NAC_MAX_PAYLOAD) return EMSGSIZE;
  out.reserve(out.size() + size);
  for (const Field& f : m.fields) {
    if (f.kind == Kind::kText) {
      uint32_t n = Get<uint32_t>(rec, f.off);
      PutLe(out, n, 4);
      // "admin" with length 6 goes out as 06 00 00 00, the five letters and a NUL. Length 0 sends
      // the length alone, which also keeps n - 1 from wrapping.
      if (n > 0) {
        out.append(Get<const char*>(rec, f.ptr), n - 1);
        out.push_back('\0');  // the length counts it, whatever the caller's buffer holds there
      }
    } else if (f.kind == Kind::kUsers) {
      uint32_t n = Get<uint32_t>(rec, f.off);
      PutLe(out, n, 4);
      const auto* e = Get<const char*>(rec, f.ptr);
      for (uint32_t i = 0; i < n; ++i)
        for (const Field& ef : kEntry) WriteFixed(out, ef, e + uint64_t{i} * kReconEntrySize);
    } else {
      WriteFixed(out, f, rec);
    }
  }
  return 0;
}

// Fills rec from exactly n bytes. On success the caller owns the texts and the array and frees
// them with Release; on EBADMSG the record is all zero and owns nothing.
int Unpack(const Message& m, const uint8_t* p, size_t n, void* rec) {
  // Must come first: fail releases every pointer field, so those not yet read have to be null. It
  // also means earlier contents of rec are overwritten, not freed.
  std::memset(rec, 0, m.size);
  if (!p && n > 0) return EBADMSG;
  Cursor c{p, n};
  // Frees what earlier fields allocated and clears the rest. A failed allocation is reported as
  // EBADMSG too.
  auto fail = [&] {
    Release(m, rec);
    std::memset(rec, 0, m.size);
    return EBADMSG;
  };
  for (const Field& f : m.fields) {
    if (f.kind == Kind::kText) {
      uint32_t len = 0;
      const uint8_t* at;
      if (!c.Le(4, len)) return fail();
      // An empty text stays a null pointer with length 0, not an empty string.
      if (len == 0) continue;
      // The last counted byte must be NUL, so the copy can be used as a C string.
      if (!c.Take(len, at) || at[len - 1] != 0) return fail();
      char* copy = static_cast<char*>(std::malloc(len));
      if (!copy) return fail();
      std::memcpy(copy, at, len);
      Put<uint32_t>(rec, f.off, len);
      Put<char*>(rec, f.ptr, copy);
    } else if (f.kind == Kind::kUsers) {
      uint32_t count = 0;
      if (!c.Le(4, count)) return fail();
      if (count == 0) continue;
      // Checked before allocating, so a huge count in a short payload cannot ask for a huge array.
      if (uint64_t{count} * kReconEntrySize > c.left) return fail();
      auto* entries = static_cast<char*>(std::calloc(count, kReconEntrySize));
      if (!entries) return fail();
      Put<uint32_t>(rec, f.off, count);
      Put<char*>(rec, f.ptr, entries);
      // The results of ReadFixed can be ignored here because the check above has already proved
      // that all entries are present.
      for (uint32_t i = 0; i < count; ++i)
        for (const Field& ef : kEntry) ReadFixed(c, ef, entries + uint64_t{i} * kReconEntrySize);
    } else if (!ReadFixed(c, f, rec)) {
      return fail();
    }
  }
  // Bytes left over mean that the payload does not match the table, so it is refused as a whole.
  if (c.left != 0) return fail();
  return 0;
}

// Frees the texts and the user array and resets their pointers and lengths, leaving the fixed
// fields as they are. A second call does nothing more, as the pointers are then null. The pointers
// must come from malloc or calloc, as those set by Unpack do.
void Release(const Message& m, void* rec) {
  for (const Field& f : m.fields) {
    if (f.kind != Kind::kText && f.kind != Kind::kUsers) continue;
    std::free(Get<void*>(rec, f.ptr));
    Put<void*>(rec, f.ptr, nullptr);
    Put<uint32_t>(rec, f.off, 0);
  }
}

}  // namespace nac
