// Feeds arbitrary bytes as the payload of each AAA message kind (the first byte chooses it): through
// the library's unpacking for the kinds the worker receives, through the codec for the others. A
// payload taken packs back to the same bytes; a refused one leaves the record zero; releasing frees
// everything (the leak check sees the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mesh_admin_auth.h"
#include "platform/mesh_admin_auth/codec.h"
#include "tests/fuzz/fuzz.h"

namespace {

using fuzz::Check;

bool AllZero(const void* rec, size_t n) {
  const auto* p = static_cast<const unsigned char*>(rec);
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

template <class T>
T Get(const void* rec, uint32_t off) {
  T v;
  std::memcpy(&v, static_cast<const char*>(rec) + off, sizeof v);
  return v;
}

// The library's unpacking and releasing, for the kinds the worker receives.
struct Received {
  uint32_t id;
  int (*unpack)(const uint8_t*, uint32_t, void*);
  void (*release)(void*);
};
template <class Rec, int (*U)(const uint8_t*, uint32_t, Rec*), void (*F)(Rec*)>
constexpr Received Kind(uint32_t id) {
  return {id, [](const uint8_t* p, uint32_t n, void* r) { return U(p, n, static_cast<Rec*>(r)); },
          [](void* r) { F(static_cast<Rec*>(r)); }};
}
const Received kReceived[] = {
    Kind<Nac_AdminAuthenAckMsg_struct, &Nac_AdminAuthenAckMsg__unpack, &Nac_AdminAuthenAckMsg_free__unpacked>(
        NAC_ADMIN_AUTHEN_ACK_MSG_ID),
    Kind<Nac_UserInteractReqMsg_struct, &Nac_UserInteractReqMsg__unpack, &Nac_UserInteractReqMsg_free__unpacked>(
        NAC_USER_INTERACT_REQ_MSG_ID),
    Kind<Nac_AdminDownReqMsg_struct, &Nac_AdminDownReqMsg__unpack, &Nac_AdminDownReqMsg_free__unpacked>(
        NAC_ADMIN_DOWN_REQ_MSG_ID),
    Kind<Nac_AdminDownAckMsg_struct, &Nac_AdminDownAckMsg__unpack, &Nac_AdminDownAckMsg_free__unpacked>(
        NAC_ADMIN_DOWN_ACK_MSG_ID),
    Kind<Nac_AdminDefaultUserCreateAckMsg_struct, &Nac_AdminDefaultUserCreateAckMsg__unpack,
         &Nac_AdminDefaultUserCreateAckMsg_free__unpacked>(NAC_ADMIN_DEFAULT_USER_CREATE_ACK_MSG_ID),
    Kind<Nac_AdminReconciliationMsg_struct, &Nac_AdminReconciliationMsg__unpack,
         &Nac_AdminReconciliationMsg_free__unpacked>(NAC_ADMIN_RECONCILIATION_MSG_ID),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto all = nac::AllMessages();
  const nac::Message& m = *all[data[0] % all.size()];
  const uint8_t* p = data + 1;
  const auto n = static_cast<uint32_t>(size - 1);

  void* rec = std::malloc(m.size);  // exactly the record: a write past it is caught
  Check(rec != nullptr);
  std::memset(rec, 0xA5, m.size);
  const Received* lib = nullptr;
  for (const Received& k : kReceived)
    if (k.id == m.id) lib = &k;
  const uint8_t* payload = n ? p : nullptr;
  const int rc = lib ? lib->unpack(payload, n, rec) : nac::Unpack(m, payload, n, rec);
  if (rc != 0) {
    Check(AllZero(rec, m.size));
    std::free(rec);
    return 0;
  }
  // Texts end in their NUL; a length of 0 goes with no pointer.
  for (const nac::Field& f : m.fields) {
    if (f.kind != nac::Kind::kText && f.kind != nac::Kind::kUsers) continue;
    const uint32_t len = Get<uint32_t>(rec, f.off);
    const char* ptr = Get<const char*>(rec, f.ptr);
    Check((len == 0) == (ptr == nullptr));
    if (f.kind == nac::Kind::kText && len > 0) Check(ptr[len - 1] == '\0');
  }
  std::string again;
  Check(nac::Pack(m, rec, again) == 0);
  Check(again == std::string(reinterpret_cast<const char*>(p), n));
  if (lib) {
    lib->release(rec);
  } else {
    nac::Release(m, rec);
  }
  for (const nac::Field& f : m.fields) {
    if (f.kind != nac::Kind::kText && f.kind != nac::Kind::kUsers) continue;
    Check(Get<uint32_t>(rec, f.off) == 0 && Get<const void*>(rec, f.ptr) == nullptr);
  }
  std::free(rec);
  return 0;
}
