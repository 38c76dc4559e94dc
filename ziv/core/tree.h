#pragma once
// RouterTrie: maps URL path patterns to route values and finds the route of a request path together
// with the parameters it captures. Patterns are "/"-separated segments: literals, parameters
// (":name", optionally "?:name") and the catch-all "*". Patterns and paths arrive lower-cased.
//
// A trie is built by one task before serving and afterwards only searched; searches run concurrently
// without a lock. A search allocates nothing once its SearchResult has warmed up (up to 20 collected
// values live in a fixed buffer).
#include <any>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"

namespace re2 {
class RE2;
}

namespace ziv::core {

// The trie's errors (compared by identity).
const common::rt::Error& ErrPatternConflict();  // "Pattern conflict"
const common::rt::Error& ErrPatternError();     // "Pattern error"

// One captured parameter: the name points into the trie, the value into the SearchResult.
struct RouteParam {
  std::string_view name;
  std::string_view value;
};

// Small vector with a fixed in-place buffer of N entries; grows into the heap only beyond that.
template <class T, size_t N>
class SmallVec {
 public:
  void clear() {
    n_ = 0;
    more_.clear();
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void push_back(const T& v) {
    if (n_ < N) {
      fixed_[n_] = v;
    } else {
      more_.push_back(v);
    }
    ++n_;
  }
  void pop_back() {
    if (n_ > N) more_.pop_back();
    --n_;
  }
  void resize_down(size_t n) {
    while (n_ > n) pop_back();
  }
  const T& operator[](size_t i) const { return i < N ? fixed_[i] : more_[i - N]; }
  T& operator[](size_t i) { return i < N ? fixed_[i] : more_[i - N]; }

 private:
  std::array<T, N> fixed_{};
  std::vector<T> more_;
  size_t n_ = 0;
};

inline constexpr size_t kSearchValues = 20;

// What a search found. Reuse one object across searches to keep the search allocation-free.
class SearchResult {
 public:
  // The route value found, or nullptr.
  const std::any* route = nullptr;
  const SmallVec<RouteParam, kSearchValues>& Params() const { return params_; }
  // Value of the last parameter of that name ("" when absent); found reports presence.
  std::string_view Get(std::string_view name, bool* found = nullptr) const;
  // The parameters as a map (a convenience for tests and callers off the hot path).
  std::map<std::string, std::string> ParamMap() const;

 private:
  friend class RouterTrie;
  void reset() {
    route = nullptr;
    params_.clear();
    values_.clear();
  }
  SmallVec<std::string_view, kSearchValues> values_;  // collected segments (views into the path)
  SmallVec<RouteParam, kSearchValues> params_;
  std::string joined_;  // the cleaned, joined values the parameter values point into
};

class RouterTrie {
 public:
  RouterTrie();
  ~RouterTrie();
  RouterTrie(RouterTrie&&) noexcept;
  RouterTrie& operator=(RouterTrie&&) noexcept;
  RouterTrie(const RouterTrie&) = delete;
  RouterTrie& operator=(const RouterTrie&) = delete;

  // Adds the pattern with its route value; ErrPatternConflict() or ErrPatternError() on failure
  // (parts of a failed pattern that were added before the failing step stay).
  common::rt::Error Insert(std::string_view pattern, std::any route);

  // Finds the route of the path; false (out.route == nullptr) when nothing matches. The parameter
  // views stay valid until the next search with the same result object, and while the path lives.
  bool Search(std::string_view path, SearchResult& out) const;

  // Convenience: route value (nullptr for none) and parameters by name.
  const std::any* Search(std::string_view path, std::map<std::string, std::string>* params) const;

  struct Node;
  struct Endpoint;

 private:
  std::unique_ptr<Node> root_;
};

// Splits a pattern into segments: leading and trailing "/" and blanks are stripped; an empty rest
// gives none; "//" inside gives an empty segment.
std::vector<std::string> SplitPath(std::string_view pattern);

// Parameter names of a parameter segment: ":id" -> [id], "?:id" -> [?, id], ":a:b" -> [a, b].
std::vector<std::string> SplitParams(std::string_view segment);

// Lexical clean of a relative path as if it were rooted: "." removed, ".." removes the segment before
// it and never climbs above the start; the result has no leading "/" and is "." when nothing is left.
// Works in place on s, which must begin with "/"; returns the view of the cleaned text within s.
std::string_view CleanRootedInPlace(std::string& s);

}  // namespace ziv::core
