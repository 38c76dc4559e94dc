// Fuzzes URL-encoded form parsing (query strings and form bodies).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ziv/core/http/form.h"
#include "ziv/core/http/http.h"

namespace http = ziv::core::http;

namespace {
// Fills as much of the buffer as it can on each read and returns 0 once the text is used up. It
// holds a view, so the input must outlive it.
class OnceBody : public http::Body {
 public:
  explicit OnceBody(std::string_view d) : d_(d) {}
  long Read(char* buf, size_t n, std::string&) override {
    size_t k = std::min(n, d_.size());
    std::copy(d_.begin(), d_.begin() + static_cast<std::ptrdiff_t>(k), buf);
    d_.remove_prefix(k);
    return static_cast<long>(k);
  }

 private:
  std::string_view d_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Values v;
  (void)http::ParseQueryInto(in, v);
  for (size_t i = 0; i < v.Size(); ++i) (void)v.Get(v.NameAt(i));
  // The first newline splits the input: "a=1", newline, "b=2" gives the query "a=1" and the body
  // "b=2". Without a newline the whole input is the query and the body is empty.
  auto split = in.find('\n');
  http::Request r;
  r.Method = "POST";
  r.RawQuery = std::string(in.substr(0, split));
  OnceBody body(split == std::string_view::npos ? std::string_view() : in.substr(split + 1));
  r.Body = &body;
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  (void)http::ParseForm(r);
  // Body fields come before query fields.
  if (r.PostForm.Size() > r.Form.Size()) __builtin_trap();
  return 0;
}
