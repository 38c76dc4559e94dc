// Route look-ups per second of the route trie with 200 routes, against a reference in the same run:
// a linear scan that matches every registered pattern segment by segment (and, for the literal
// routes alone, a std::map look-up). Allocations during the timed trie loop are counted through a
// replaced operator new; any allocation fails the run.
#if defined(__GNUC__) && !defined(__clang__)
// The replaced operator new uses malloc, so the matching free is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ziv/core/tree.h"

namespace {
// Only the difference between two readings matters: start-up and the set-up in main also raise the
// counter. Relaxed order is enough because just the total is used.
std::atomic<long> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must return a non-null pointer or throw, so a
  // request for 0 bytes asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the replaced form above, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

struct Route {
  std::string pattern;
  std::vector<std::string> segs;
};

// Runs of slashes count as one and a trailing slash adds nothing: "/svc3//4711/" gives "svc3",
// "4711". No segment is ever empty, which lets LinearFind read r[j][0]. The views point into p, so
// its text must outlive out.
void Split(std::string_view p, std::vector<std::string_view>& out) {
  out.clear();
  while (!p.empty()) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty()) break;
    size_t k = p.find('/');
    out.push_back(p.substr(0, k));
    if (k == std::string_view::npos) break;
    p.remove_prefix(k);
  }
}

// The reference: first registered pattern that matches, segment by segment.
int LinearFind(const std::vector<Route>& routes, std::string_view path, std::vector<std::string_view>& segs) {
  Split(path, segs);
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i].segs;
    bool ok = true;
    size_t j = 0;
    for (; j < r.size() && ok; ++j) {
      if (r[j] == "*") {
        ok = j < segs.size();
        j = r.size();
        break;
      }
      if (j >= segs.size()) {
        ok = false;
      } else if (r[j][0] != ':' && r[j] != segs[j]) {
        ok = false;
      }
    }
    // Without a closing "*", both sides must end together: "/svc3/:id" uses up two segments and so
    // does not match "/svc3/4711/detail".
    if (ok && (j == segs.size() || (!r.empty() && r.back() == "*"))) return static_cast<int>(i);
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 2000;
  std::vector<Route> routes;
  // Order matters to the reference, which takes the first match: the literal shapes stand before
  // ":id", so "/svc3/page" gives route 3*5+0 = 15 and not 17. Each entry of paths is made to match
  // the shape at the same index.
  const char* shapes[] = {"/svc%d/page", "/svc%d/list", "/svc%d/:id", "/svc%d/:id/detail", "/svc%d/files/*"};
  const char* paths[] = {"/svc%d/page", "/svc%d/list", "/svc%d/4711", "/svc%d/4711/detail", "/svc%d/files/a/b/c.zip"};
  std::vector<std::string> lookups;
  char buf[64];
  for (int i = 0; i < 40; ++i) {
    for (int s = 0; s < 5; ++s) {
      std::snprintf(buf, sizeof buf, shapes[s], i);
      Route r{buf, {}};
      std::vector<std::string_view> v;
      Split(r.pattern, v);
      // Copies the segments into strings of their own: v points into r.pattern, and a short
      // string's characters change address when r is moved into routes.
      r.segs.assign(v.begin(), v.end());
      routes.push_back(std::move(r));
      std::snprintf(buf, sizeof buf, paths[s], i);
      lookups.emplace_back(buf);
    }
  }
  lookups.emplace_back("/nothing/here");

  ziv::core::RouterTrie trie;
  std::map<std::string, int, std::less<>> literal;
  for (size_t i = 0; i < routes.size(); ++i) {
    // A true result means failure. The stored value is the route's index, the same number
    // LinearFind returns, so the two can be compared directly.
    if (trie.Insert(routes[i].pattern, static_cast<int>(i))) {
      std::fprintf(stderr, "insert %s failed\n", routes[i].pattern.c_str());
      return 2;
    }
    if (routes[i].pattern.find_first_of(":*") == std::string::npos) literal.emplace(routes[i].pattern, static_cast<int>(i));
  }

  // Both agree on every look-up before timing.
  ziv::core::SearchResult res;
  std::vector<std::string_view> segs;
  segs.reserve(64);
  for (const auto& p : lookups) {
    int want = LinearFind(routes, p, segs);
    // The value went in as an int, and any_cast to another type would throw. A miss becomes -1, as
    // in LinearFind.
    int got = trie.Search(p, res) ? std::any_cast<int>(*res.route) : -1;
    if (want != got) {
      std::fprintf(stderr, "mismatch on %s: trie %d, reference %d\n", p.c_str(), got, want);
      return 2;
    }
  }

  // Collects every result and is printed at the end, so the compiler cannot drop the timed
  // look-ups as unused.
  long sink = 0;
  const long n = rounds * static_cast<long>(lookups.size());

  // Read after the agreement pass, so allocations made while res is first filled stay out of the
  // count.
  long before = g_allocs.load();
  auto t0 = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    for (const auto& p : lookups) sink += trie.Search(p, res) ? 1 : 0;
  }
  auto t1 = std::chrono::steady_clock::now();
  long trieAllocs = g_allocs.load() - before;

  auto t2 = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    for (const auto& p : lookups) sink += LinearFind(routes, p, segs);
  }
  auto t3 = std::chrono::steady_clock::now();

  // Literal routes only: the trie against std::map.
  std::vector<std::string> lit;
  for (const auto& p : lookups) {
    if (literal.count(p)) lit.push_back(p);
  }
  // With 40 services, 80 of the 201 paths are literal; 2000 rounds make 160000 look-ups here
  // against 402000 above.
  const long nl = rounds * static_cast<long>(lit.size());
  auto t4 = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    for (const auto& p : lit) sink += trie.Search(p, res) ? 1 : 0;
  }
  auto t5 = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    for (const auto& p : lit) sink += literal.find(p) != literal.end() ? 1 : 0;
  }
  auto t6 = std::chrono::steady_clock::now();

  double trieRate = n / Seconds(t1 - t0), linRate = n / Seconds(t3 - t2);
  double trieLit = nl / Seconds(t5 - t4), mapLit = nl / Seconds(t6 - t5);
  std::printf("routes: %zu, look-up paths: %zu (incl. one miss), rounds: %ld\n", routes.size(), lookups.size(), rounds);
  std::printf("trie:           %12.0f look-ups/s\n", trieRate);
  std::printf("linear scan:    %12.0f look-ups/s   trie/linear = %.2f\n", linRate, trieRate / linRate);
  std::printf("literal routes: trie %12.0f /s, std::map %12.0f /s   trie/map = %.2f\n", trieLit, mapLit, trieLit / mapLit);
  std::printf("allocations in the timed trie loop: %ld (%ld look-ups)\n", trieAllocs, n);
  std::printf("(checksum %ld)\n", sink);
  // 1 means the trie allocated while timed; 2 is kept for a failed insert or a mismatch.
  return trieAllocs == 0 ? 0 : 1;
}
