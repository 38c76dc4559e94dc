// Fuzzes multipart parsing: the streamed part reader and the form built from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ziv/core/http/form.h"
#include "ziv/core/http/http.h"

namespace http = ziv::core::http;

namespace {
// Delivers the body in reads of varying sizes, so part boundaries fall across reads.
class ChoppyBody : public http::Body {
 public:
  ChoppyBody(std::string_view d, uint8_t seed) : d_(d), seed_(seed | 1) {}
  long Read(char* buf, size_t n, std::string&) override {
    size_t want = 1 + (seed_ = static_cast<uint8_t>(seed_ * 37 + 11)) % 97;
    size_t k = std::min({n, d_.size(), want});
    std::copy(d_.begin(), d_.begin() + static_cast<std::ptrdiff_t>(k), buf);
    d_.remove_prefix(k);
    return static_cast<long>(k);
  }

 private:
  std::string_view d_;
  uint8_t seed_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    ChoppyBody body(in, data[0]);
    http::MultipartReader mr(&body, "XyZ");
    http::Part p;
    common::rt::Error err;
    char buf[64];
    std::string e;
    int parts = 0;
    while (mr.NextPart(p, err) && ++parts < 200) {
      while (p.Read(buf, sizeof buf, e) > 0) {
      }
    }
  }
  ChoppyBody body(in, data[0]);
  http::Request r;
  r.Method = "POST";
  r.Body = &body;
  r.Header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  (void)http::ParseMultipartForm(r, data[0] * 8, data[0] * 64);
  return 0;
}
