// The file-operation message: one connection per call, one request frame, one answer frame.
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "v8_fileop.h"

namespace json = boost::json;

namespace {

constexpr uint32_t kMaxFrame = 65536;
constexpr int kAnswerWaitMs = 5000;

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gives 0, which fails the next check.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // The mask drops the length marker: for n = 2 it is 0xFF >> 3 = 0x1F, so C3 A9 gives 3 << 6
      // | 0x29 = 0xE9.
      uint32_t cp = c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), surrogates and
      // values past U+10FFFF.
      ok = cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character right after a broken lead byte survives: C3 41
      // becomes U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Owns the socket, so each return after its creation closes it; -1 means there is nothing to
// close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool SendAll(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    // A send may take only part of the buffer, hence the offset. MSG_NOSIGNAL makes a closed peer
    // an error return instead of a SIGPIPE, which ends the process by default.
    ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes before the deadline: 0, or an error code.
int RecvAll(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // Computed anew in each round, so interruptions and partial reads use up one time budget
    // instead of restarting it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return V8_FILEOP_ERR_TIMEOUT;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return V8_FILEOP_ERR_TIMEOUT;
    if (r < 0) return V8_FILEOP_ERR_PROTOCOL;
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all n bytes came, so the frame can't be completed.
    if (k <= 0) return V8_FILEOP_ERR_PROTOCOL;
    got += static_cast<size_t>(k);
  }
  return 0;
}

}  // namespace

// Returns the hub's own "ret" once the answer has passed its checks, else a V8_FILEOP_ERR code.
// Socket and buffers are local, so calls from several threads don't mix.
extern "C" int send_v8_file_op_msg(int32_t index, const char* op, const char* type, const char* name) {
  if (!op || !type || !name) return V8_FILEOP_ERR_INVALID;
  std::string hub = "v8_fileop";
  if (const char* h = std::getenv("V8_FILEOP_HUB"); h && *h) hub = h;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The address is an abstract one: sun_path[0] stays zero and the name follows it, so the name
  // must fit beside that byte.
  if (hub.size() + 1 > sizeof sa.sun_path) return V8_FILEOP_ERR_REFUSED;
  std::memcpy(sa.sun_path + 1, hub.data(), hub.size());
  // Counts just the bytes in use, since zeros after an abstract name would be part of the name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + hub.size());
  Fd s;
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return V8_FILEOP_ERR_REFUSED;
  int rc;
  do {
    rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return V8_FILEOP_ERR_REFUSED;
  json::object req{{"op", "fileop"},
                   {"index", index},
                   {"operation", ValidUtf8(op)},
                   {"type", ValidUtf8(type)},
                   {"file", ValidUtf8(name)}};
  std::string body = json::serialize(req);
  if (body.size() > kMaxFrame) return V8_FILEOP_ERR_INVALID;
  std::string frame(4, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  // The length goes lowest byte first and counts the body alone: 300 (0x12C) is sent as 2C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (8 * i));
  frame += body;
  // Taken before sending and shared by both reads below, so header and body together get one wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  if (!SendAll(s.fd, frame)) return V8_FILEOP_ERR_PROTOCOL;
  unsigned char head[4];
  if (int e = RecvAll(s.fd, reinterpret_cast<char*>(head), 4, deadline)) return e;
  const uint32_t alen = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  // Checked before the allocation, so a bad header can't ask for gigabytes.
  if (alen < 1 || alen > kMaxFrame) return V8_FILEOP_ERR_PROTOCOL;
  std::string answer(alen, '\0');
  if (int e = RecvAll(s.fd, answer.data(), alen, deadline)) return e;
  boost::system::error_code ec;
  json::value v = json::parse(answer, ec);
  if (ec || !v.is_object()) return V8_FILEOP_ERR_PROTOCOL;
  const json::value* ret = v.as_object().if_contains("ret");
  const json::value* idx = v.as_object().if_contains("index");
  // The echoed index ties the answer to this request. A fraction or a string in either field is
  // not an int64 and fails too.
  if (!ret || !ret->is_int64() || !idx || !idx->is_int64() || idx->as_int64() != index) return V8_FILEOP_ERR_PROTOCOL;
  const int64_t r = ret->as_int64();
  if (r < INT32_MIN || r > INT32_MAX) return V8_FILEOP_ERR_PROTOCOL;
  return static_cast<int>(r);
}
