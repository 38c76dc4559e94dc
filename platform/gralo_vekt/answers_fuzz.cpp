// Feeds arbitrary bytes as what an RPC server sends on a link: frames cut from the stream whole and in
// reads of varying sizes (the same frames and the same protocol error either way), checked, added to
// the answers of the requests they name, and each complete answer given to the caller as a record.
// Checked: the record holds what the frames held (texts byte for byte with their NUL, numbers as sent,
// a missing number 0, the size limits as listed); a record whose memory ran out part way owns no more
// than it shows; all of it is released (the leak check sees the rest). The first input byte chooses
// the longest frame taken and where memory runs out; the next two the reads.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gralo_vekt/answers.h"
#include "tests/fuzz/fuzz.h"

namespace json = boost::json;
using fuzz::Check;

namespace {

constexpr uint32_t kMaxFrames[] = {VEKT_DEFAULT_MAX_FRAME, 4096, 256, 16};
constexpr size_t kMaxPending = 64;  // requests awaited at once on the link

struct Bodies {
  std::vector<std::string> list;
  bool error = false;  // the link was closed for a protocol error
};

// The frames of the stream as the link's reader cuts and checks them; a protocol error ends it.
Bodies ReadBodies(std::string_view stream, uint16_t seed, uint32_t maxFrame) {
  Bodies b;
  std::string in;
  size_t off = 0;
  fuzz::InReads(stream, seed, [&](std::string_view read) {
    if (b.error) return;
    in.append(read);
    for (;;) {
      std::string_view body;
      const int next = gralo_vekt::NextFrame(in, off, maxFrame, body);
      if (next == 0) break;
      gralo_vekt::ServerFrame f;
      if (next < 0 || !gralo_vekt::DecodeFrame(body, f)) {
        b.error = true;
        return;
      }
      Check(body.size() <= maxFrame && body.data() >= in.data() && body.data() + body.size() <= in.data() + in.size());
      b.list.emplace_back(body);
    }
    if (off > 0 && (off == in.size() || off > (1u << 20))) {
      in.erase(0, off);
      off = 0;
    }
  });
  return b;
}

// The caller's allocator: counts what is out, and can run out after a number of blocks.
struct Memory {
  static inline long out = 0;
  static inline int left = -1;  // blocks before it runs out; -1 never
  static void* Alloc(size_t n) {
    if (left == 0) return nullptr;
    if (left > 0) --left;
    ++out;
    return std::malloc(n);
  }
  static void Free(void* p) {
    if (!p) return;
    --out;
    std::free(p);
  }
};

void Release(VEKT_ANSWER_S& a) {
  Memory::Free(a.pText);
  Memory::Free(a.pFilePath);
  Memory::Free(a.pSizeLimit);
  a = VEKT_ANSWER_S{};
}

const json::value* Member(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// A number as the record gives it: 0 when missing.
int64_t Num(const json::object& o, const char* key) {
  const json::value* v = Member(o, key);
  if (!v) return 0;
  return v->is_int64() ? v->as_int64() : static_cast<int64_t>(v->as_uint64());
}

void CheckText(const char* got, const std::string& want) {
  Check(got != nullptr && std::memcmp(got, want.data(), want.size()) == 0 && got[want.size()] == '\0');
}

// The record of a complete answer against the frames it came from (chunks: the streamed pieces).
void CheckAnswer(const gralo_vekt::Pending& p, const std::string& chunks, const VEKT_ANSWER_S& a) {
  if (!p.isResult) {
    if (p.hasText) {
      CheckText(a.pText, p.text);
    } else {
      Check(a.pText == nullptr);
    }
    Check(a.pFilePath == nullptr && a.pSizeLimit == nullptr && a.uiOk == 0 && a.uiErrno == 0);
    return;
  }
  const json::object& o = p.result;
  const json::value* ok = Member(o, "ok");
  Check(a.uiOk == (ok && ok->as_bool() ? 1u : 0u));
  Check(a.uiErrno == static_cast<uint32_t>(Num(o, "errno")));
  const json::value* data = Member(o, "getDataResult");
  if (p.chunked || data) {
    CheckText(a.pText, chunks + (data ? std::string(data->as_string()) : std::string()));
  } else {
    Check(a.pText == nullptr);
  }
  if (const json::value* f = Member(o, "filePath")) {
    CheckText(a.pFilePath, std::string(f->as_string()));
  } else {
    Check(a.pFilePath == nullptr);
  }
  Check(a.iFileState == Num(o, "fileState") && a.llFileTypeBitMap == Num(o, "fileTypeBitMap"));
  Check(a.llDeleteExportFileFlag == Num(o, "deleteExportFileFlag"));
  Check(a.llDeleteUploadFileFlag == Num(o, "deleteUploadFileFlag"));
  if (const json::value* l = Member(o, "fileTypeSizeLimit")) {
    const json::array& arr = l->as_array();
    Check(a.uiSizeLimitLen == arr.size() && a.pSizeLimit != nullptr);
    for (size_t i = 0; i < arr.size(); ++i)
      Check(a.pSizeLimit[i] == (arr[i].is_int64() ? arr[i].as_int64() : static_cast<int64_t>(arr[i].as_uint64())));
  } else {
    Check(a.pSizeLimit == nullptr && a.uiSizeLimitLen == static_cast<uint32_t>(Num(o, "fileTypeSizeLimit_len")));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t maxFrame = kMaxFrames[data[0] % 4];
  const int runOut = data[0] >> 2 & 3;  // 3: memory never runs out
  const uint16_t seed = static_cast<uint16_t>(data[1] | data[2] << 8);
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  const Bodies bodies = ReadBodies(stream, seed, maxFrame);
  const Bodies whole = ReadBodies(stream, 0, maxFrame);
  Check(bodies.list == whole.list && bodies.error == whole.error);

  std::map<uint64_t, std::unique_ptr<gralo_vekt::Pending>> pending;
  for (const std::string& body : bodies.list) {
    gralo_vekt::ServerFrame f;
    Check(gralo_vekt::DecodeFrame(body, f));
    auto it = pending.find(f.id);
    if (it == pending.end()) {
      if (pending.size() == kMaxPending) continue;  // not awaited: dropped
      it = pending.emplace(f.id, std::make_unique<gralo_vekt::Pending>()).first;
    }
    if (!gralo_vekt::AddToAnswer(*it->second, f)) continue;
    gralo_vekt::Pending& p = *it->second;
    const std::string chunks = p.chunks;
    VEKT_ANSWER_S a;
    std::memset(&a, 0x5A, sizeof a);
    Memory::left = runOut == 3 ? -1 : runOut;
    const int rc = gralo_vekt::FillAnswer(p, &Memory::Alloc, &a);
    Memory::left = -1;
    Check(rc == 0 || rc == ENOMEM);
    if (rc == 0) CheckAnswer(p, chunks, a);
    Release(a);
    Check(Memory::out == 0);
    pending.erase(it);
  }
  return 0;
}
