// A small JSON request through a pooled transaction: Init, PostParse (body copy, decoding, form),
// a JSON answer with security headers and exact length, serialised by a lean writer the way the web
// server would. Counts heap allocations per request after warm-up (replaced operator new) and
// prints the time per request against a reference that builds the same answer bytes by hand.
#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ziv/core/context/transaction.h"
#include "ziv/core/http/http.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
std::atomic<bool> gTrace{false};  // BENCH_TRACE_ALLOC=1: print the stack of each measured allocation
}

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (gTrace.load(std::memory_order_relaxed)) {
    // Tracing is off while the stack is printed: an operator new call made by the printing itself
    // would otherwise enter this branch again and recurse.
    gTrace = false;
    void* frames[16];
    int k = backtrace(frames, 16);
    backtrace_symbols_fd(frames, k, 2);
    std::fputs("----\n", stderr);
    gTrace = true;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace http = ziv::core::http;
namespace ctx = ziv::core::context;

namespace {

class ReplayBody : public http::Body {
 public:
  std::string_view data;
  size_t pos = 0;
  // Hands out the next piece and returns 0 once all is read. The 49 bytes of kBody read through a
  // 32-byte buffer come as 32, 17, then 0. pos must not pass data.size(), or the unsigned
  // subtraction would wrap; prepare therefore sets data and pos together.
  long Read(char* buf, size_t n, std::string&) override {
    size_t k = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return static_cast<long>(k);
  }
};

// Serialises status line, header and body into one reusable buffer, as a connection would.
class LeanWriter : public http::ResponseWriter {
 public:
  http::Header header;
  std::string out;
  int status = 0;
  http::ExchangePtr exchange = std::make_shared<http::Exchange>();

  // Must run before each answer: WriteHeader does nothing while status is still set from the last
  // one. Clearing out normally keeps its capacity, so later answers need no new buffer.
  void Begin() {
    header.Clear();
    out.clear();
    status = 0;
    exchange->Reuse();
  }
  http::Header& GetHeader() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins; a later call would put a second header block into the output.
    if (status) return;
    status = s;
    char line[64];
    // %s needs terminated text, hence the std::string around the status text.
    int n = std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", s, std::string(http::StatusText(s)).c_str());
    out.append(line, static_cast<size_t>(n));
    for (auto& [k, v] : header.Fields()) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
  }
  size_t Write(std::string_view d) override {
    // The first write sends the header block, so fields set after it no longer reach the output.
    if (!status) WriteHeader(200);
    out.append(d);
    return d.size();
  }
  void Flush() override {}
  bool Finished() const override { return exchange->Finished(); }
  http::ExchangePtr ExchangeHandle() const override { return exchange; }
};

struct Answer {
  int64_t code;
  std::string message;
  std::vector<int64_t> items;
};
// Boost.Describe sees only the members listed here, so a new field must be added to the list too.
// The hand-written JSON in reference has the same three in the same order.
BOOST_DESCRIBE_STRUCT(Answer, (), (code, message, items))

constexpr std::string_view kBody = R"({"action":"query","id":42,"name":"interface%2F1"})";

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  ziv::core::config::WebConfig conf;
  http::Request req;
  ReplayBody body;
  LeanWriter w;
  auto t = ctx::NewTransaction();
  Answer answer{0, "ok: interface/1 <up>", {1, 2, 3, 4}};
  std::string sink;

  auto prepare = [&] {
    req.Method = "POST";
    req.RequestURI = "/api/v1/status?lang=en";
    req.Path = "/api/v1/status";
    req.RawQuery = "lang=en";
    req.Host = "localhost";
    req.ContentLength = static_cast<int64_t>(kBody.size());
    // The request headers are set on the first pass only and then stay in req, so the measured
    // passes do not pay for building them.
    if (req.Header.Fields().empty()) {
      req.Header.Set("Content-Type", "application/json");
      req.Header.Set("Accept-Encoding", "gzip, deflate");
      req.Header.Set("Cookie", "SESSIONID=abcdefghijklmnopqrstuvwxyz012345");
    }
    req.ResetForm();
    // Rewinds the body; without this the second request would read 0 bytes.
    body.data = kBody;
    body.pos = 0;
    req.Body = &body;
    w.Begin();
  };
  auto once = [&] {
    prepare();
    t->Init(w, req, conf);
    // A true result from PostParse or JSON is an error. Aborting keeps a failed request from being
    // timed as a fast one.
    if (t->PostParse()) std::abort();
    if (t->GetForm("lang") != "en") std::abort();
    if (t->JSON(200, answer)) std::abort();
    w.exchange->Finish();
  };
  // Reference: the same answer bytes built directly, with the body copied once.
  std::string ref, refBody;
  auto reference = [&] {
    refBody.assign(kBody);
    ref.clear();
    char json[128];
    int jn = std::snprintf(json, sizeof json, R"({"code":%d,"message":"ok: interface/1 \u003cup\u003e","items":[1,2,3,4]})", 0);
    char head[640];
    // snprintf returns the full length even when it cuts the text, so head must stay larger than
    // the block for the append below to be valid.
    int hn = std::snprintf(head, sizeof head,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nX-Frame-Options: SAMEORIGIN\r\n"
                           "X-Content-Type-Options: nosniff\r\nX-Xss-Protection: 1; mode=block\r\n"
                           "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\nContent-Security-Policy: "
                           "default-src 'self';script-src 'self' 'unsafe-inline' 'unsafe-eval';style-src 'self' "
                           "'unsafe-inline';img-src 'self' data:;frame-ancestors 'self';\r\nCache-Control: "
                           "no-cache,no-store\r\nContent-Length: %d\r\n\r\n",
                           jn);
    ref.append(head, static_cast<size_t>(hn));
    ref.append(json, static_cast<size_t>(jn));
  };

  for (int i = 0; i < 1000; ++i) once();  // warm-up: buffers reach their sizes
  for (int i = 0; i < 1000; ++i) reference();
  // Compares lengths, not bytes: a header or escape that changes the size on one side only stops
  // the run before timing.
  if (w.out.size() != ref.size()) {
    std::fprintf(stderr, "answers differ:\n%s\n---\n%s\n", w.out.c_str(), ref.c_str());
    return 1;
  }

  // The variable only has to exist; its value is not looked at. The traced request runs before a0
  // is read, so it does not enter the figures.
  if (std::getenv("BENCH_TRACE_ALLOC")) {
    gTrace = true;
    once();
    gTrace = false;
  }
  // The counter is read outside the t0 to t1 span, and a1 closes the transaction's count before
  // the reference starts to add its own.
  uint64_t a0 = gAllocs.load();
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) once();
  auto t1 = std::chrono::steady_clock::now();
  uint64_t a1 = gAllocs.load();
  for (long i = 0; i < n; ++i) reference();
  auto t2 = std::chrono::steady_clock::now();
  uint64_t a2 = gAllocs.load();

  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
  double refNs = std::chrono::duration<double, std::nano>(t2 - t1).count() / static_cast<double>(n);
  std::printf("transaction: %.1f ns/request, %.4f allocations/request\n", ns, static_cast<double>(a1 - a0) / static_cast<double>(n));
  std::printf("reference:   %.1f ns/request, %.4f allocations/request\n", refNs, static_cast<double>(a2 - a1) / static_cast<double>(n));
  std::printf("ratio transaction/reference: %.2f\n", ns / refNs);
  // Compares the raw counts because the printed average can hide a few: one allocation in 200000
  // requests shows as 0.0000 but still gives 2.
  return a1 == a0 ? 0 : 2;
}
