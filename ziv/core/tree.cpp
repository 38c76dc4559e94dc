/*
 * Stores route patterns as a tree of path segments and finds the route of a path by walking that
 * tree with backtracking. Insertion gives each plain literal its own child and sends parameters
 * and catch-alls to one shared child per node, while it builds up an expression and a list of
 * names for the endpoint. A search collects the segments that pass through shared children, joins
 * them into one text and lets the endpoints of the node it reaches match that text. A branch that
 * fails puts the collected values back, so that the next one can be tried.
 */
#include "ziv/core/tree.h"

#include <re2/re2.h>

#include <unordered_map>
#include <utility>

namespace ziv::core {

using common::rt::Error;

const Error& ErrPatternConflict() {
  // A function-local static is built once and keeps one address, which comparing errors by
  // identity depends on.
  static const Error e("Pattern conflict");
  return e;
}

const Error& ErrPatternError() {
  static const Error e("Pattern error");
  return e;
}

struct RouterTrie::Endpoint {
  std::unique_ptr<re2::RE2> regexp;  // null for patterns without parameters
  // Compared on insertion: "/a/:x" and "/a/:y" both give "([^/]+)" at the same node and so
  // conflict.
  std::string text;                  // the expression text without anchors
  // In the order of the capture groups: wildcards[i] names group i + 1.
  std::vector<std::string> wildcards;
  std::any route;
  bool wholeCatchAll = false;  // the expression is "(.+)": one catch-all taking the whole path
};

namespace {
struct Chunk;
}

struct RouterTrie::Node {
  std::unique_ptr<Chunk> chunk;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  // Set only for literal children; it must not change once the node is indexed, because the index
  // keys view it.
  std::string segment;
};

namespace {

// Beyond this many literal children a node also indexes them by segment.
constexpr size_t kIndexFrom = 8;

struct Chunk {
  std::vector<std::unique_ptr<RouterTrie::Node>> exactNodes;
  std::unique_ptr<RouterTrie::Node> regexNode;
  // Segment -> child (keys view the children's own segments), kept once there are many children.
  std::unordered_map<std::string_view, RouterTrie::Node*> index;

  RouterTrie::Node* Exact(std::string_view seg) const {
    // This bound must agree with Add(), which fills the index when the count reaches kIndexFrom.
    if (exactNodes.size() >= kIndexFrom) {
      auto it = index.find(seg);
      return it == index.end() ? nullptr : it->second;
    }
    for (const auto& c : exactNodes) {
      if (c->segment == seg) return c.get();
    }
    return nullptr;
  }
  // Expects a segment that Exact() did not find, as emplace would keep the older child under a
  // repeated key. Nodes sit behind unique_ptr, so growth of the vector leaves the indexed pointers
  // and views valid.
  void Add(std::unique_ptr<RouterTrie::Node> n) {
    exactNodes.push_back(std::move(n));
    if (exactNodes.size() == kIndexFrom) {
      for (const auto& c : exactNodes) index.emplace(c->segment, c.get());
    } else if (exactNodes.size() > kIndexFrom) {
      index.emplace(exactNodes.back()->segment, exactNodes.back().get());
    }
  }
};

using Node = RouterTrie::Node;
using Endpoint = RouterTrie::Endpoint;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsTrimChar(char c) { return c == '/' || c == ' '; }

std::string_view TrimSlashesAndBlanks(std::string_view s) {
  while (!s.empty() && IsTrimChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimChar(s.back())) s.remove_suffix(1);
  return s;
}

enum class SegKind { kLiteral, kParam, kCatchAll };

// A leading "*" makes a catch-all whatever follows it, and a ":" anywhere else makes a parameter:
// "x:id" is one, while "a*" is a literal.
SegKind Classify(std::string_view seg) {
  if (!seg.empty() && seg[0] == '*') return SegKind::kCatchAll;
  if (seg.find(':') != std::string_view::npos) return SegKind::kParam;
  return SegKind::kLiteral;
}

bool HasCatchAll(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n == "*") return true;
  }
  return false;
}

// Only endpoints with an expression are checked for conflicts. Several without one can share a
// node, and a search takes the earliest.
Error InsertEndpoint(Node* n, const std::vector<std::string>& names, const std::string& expr, const std::any& route) {
  auto ep = std::make_unique<Endpoint>();
  if (!expr.empty()) {
    for (const auto& other : n->endpoints) {
      if (other->regexp && other->text == expr) return ErrPatternConflict();
    }
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    ep->regexp = std::make_unique<re2::RE2>("^" + expr + "$", opts);
    // A literal after a catch-all enters the expression as written; one that does not compile
    // makes the pattern unusable.
    if (!ep->regexp->ok()) return ErrPatternError();
    ep->text = expr;
    ep->wholeCatchAll = expr == "(.+)";
  }
  ep->wildcards = names;
  ep->route = route;
  n->endpoints.push_back(std::move(ep));
  return {};
}

// Places segment i below n and recurses for the rest. names and expr are passed by value, so both
// branches of an optional segment extend their own copies. For "/u/:id/edit" the expression stays
// "([^/]+)", because "edit" becomes a literal child that the walk itself checks.
Error InsertAt(Node* n, const std::vector<std::string>& segs, size_t i, std::vector<std::string> names, std::string expr,
               const std::any& route) {
  if (i == segs.size()) return InsertEndpoint(n, names, expr, route);
  if (!n->chunk) n->chunk = std::make_unique<Chunk>();
  const std::string& seg = segs[i];
  SegKind kind = Classify(seg);
  if (kind != SegKind::kLiteral) {
    std::vector<std::string> ns = kind == SegKind::kCatchAll ? std::vector<std::string>{"*"} : SplitParams(seg);
    // "?:" yields one entry and "?:a:b" three; both are refused, since an optional segment must
    // have exactly one name.
    if (!ns.empty() && ns[0] == "?") {
      if (ns.size() != 2) return ErrPatternError();
      // Optional: the pattern also ends (or continues) without this segment.
      if (Error e = InsertAt(n, segs, i + 1, names, expr, route)) return e;
      ns.erase(ns.begin());
    }
    // Each name adds a group, but the segment adds only one level. For "/m/:a:b" the second value
    // therefore comes from the remainder step in Walk().
    for (const auto& name : ns) expr += name == "*" ? "/(.+)" : "/([^/]+)";
    // The joined values have no leading "/", so the expression must not start with one either.
    if (!expr.empty() && expr[0] == '/') expr.erase(0, 1);
    names.insert(names.end(), ns.begin(), ns.end());
    if (!n->chunk->regexNode) n->chunk->regexNode = std::make_unique<Node>();
    return InsertAt(n->chunk->regexNode.get(), segs, i + 1, std::move(names), std::move(expr), route);
  }
  if (HasCatchAll(names)) {
    expr += "/";
    expr += seg;
    if (!n->chunk->regexNode) n->chunk->regexNode = std::make_unique<Node>();
    return InsertAt(n->chunk->regexNode.get(), segs, i + 1, std::move(names), std::move(expr), route);
  }
  Node* next = n->chunk->Exact(seg);
  if (next) {
    // Ending on an existing literal is a conflict even where that node was only passed through:
    // "/a" fails after "/a/b", while "/a/b" works after "/a".
    if (i + 1 == segs.size()) return ErrPatternConflict();
  } else {
    auto child = std::make_unique<Node>();
    child->segment = seg;
    next = child.get();
    n->chunk->Add(std::move(child));
  }
  return InsertAt(next, segs, i + 1, std::move(names), std::move(expr), route);
}

constexpr int kFixedGroups = 21;  // whole match + 20 groups on the stack

// Plain ASCII without a line end: text that "." matches byte by byte.
bool PlainAsciiLine(std::string_view text) {
  // The cast is needed because char may be signed, and bytes from 0x80 up would then compare as
  // negative.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') return false;
  return true;
}

// Needs an endpoint with an expression. params is extended only on a match.
bool MatchEndpoint(const Endpoint& ep, std::string_view text, SmallVec<RouteParam, kSearchValues>& params) {
  // "/*" guards most filters and is looked up for every request: its match is the whole (never
  // empty) text, found without the expression where the text is plain.
  if (ep.wholeCatchAll && !text.empty() && !ep.wildcards.empty() && PlainAsciiLine(text)) {
    params.push_back(RouteParam{ep.wildcards[0], text});
    return true;
  }
  int groups = ep.regexp->NumberOfCapturingGroups();
  int nsub = groups + 1;
  re2::StringPiece fixed[kFixedGroups];
  std::vector<re2::StringPiece> more;
  re2::StringPiece* sub = fixed;
  if (nsub > kFixedGroups) {
    more.resize(nsub);
    sub = more.data();
  }
  if (!ep.regexp->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::ANCHOR_BOTH, sub, nsub)) {
    return false;
  }
  size_t n = std::min(static_cast<size_t>(groups), ep.wildcards.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& g = sub[i + 1];
    params.push_back(RouteParam{ep.wildcards[i], std::string_view(g.data() ? g.data() : "", g.size())});
  }
  return true;
}

}  // namespace

std::string_view SearchResult::Get(std::string_view name, bool* found) const {
  // Runs from the back so that the last of several equal names wins; i stays one above the index
  // because size_t cannot go below zero.
  for (size_t i = params_.size(); i > 0; --i) {
    if (params_[i - 1].name == name) {
      if (found) *found = true;
      return params_[i - 1].value;
    }
  }
  if (found) *found = false;
  return {};
}

std::map<std::string, std::string> SearchResult::ParamMap() const {
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < params_.size(); ++i) m[std::string(params_[i].name)] = std::string(params_[i].value);
  return m;
}

std::vector<std::string> SplitPath(std::string_view pattern) {
  std::vector<std::string> out;
  pattern = TrimSlashesAndBlanks(pattern);
  if (pattern.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t p = pattern.find('/', start);
    if (p == std::string_view::npos) {
      out.emplace_back(pattern.substr(start));
      break;
    }
    out.emplace_back(pattern.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

// The character that ends a name is then examined itself, so the second ":" in ":a:b" closes a and
// opens b. Text outside names is dropped. An empty name is kept when another character ends it,
// but left out at the end of the segment.
std::vector<std::string> SplitParams(std::string_view segment) {
  std::vector<std::string> names;
  std::string cur;
  bool inName = false;
  for (char c : segment) {
    if (inName) {
      if (IsNameChar(c)) {
        cur += c;
        continue;
      }
      names.push_back(cur);
      cur.clear();
      inName = false;
    }
    if (c == '?') {
      names.emplace_back("?");
    } else if (c == ':') {
      inName = true;
    }
  }
  if (inName && !cur.empty()) names.push_back(cur);
  return names;
}

// r reads and w writes; w never passes r, so unread text is not overwritten. For "/a/b/.." w is 4
// after b, and ".." moves it back to 2, the slash before b, which leaves "a".
std::string_view CleanRootedInPlace(std::string& s) {
  const size_t n = s.size();
  size_t r = 1, w = 1;
  while (r < n) {
    if (s[r] == '/') {
      ++r;
    } else if (s[r] == '.' && (r + 1 == n || s[r + 1] == '/')) {
      ++r;
    } else if (s[r] == '.' && s[r + 1] == '.' && (r + 2 == n || s[r + 2] == '/')) {
      r += 2;
      if (w > 1) {
        --w;
        while (w > 1 && s[w] != '/') --w;
      }
    } else {
      if (w != 1) s[w++] = '/';
      while (r < n && s[r] != '/') s[w++] = s[r++];
    }
  }
  // This view is of a string literal, not of s.
  if (w == 1) return ".";
  return std::string_view(s).substr(1, w - 1);
}

// These members are defined here because unique_ptr can destroy a Node only where its type is
// complete. A moved-from trie has no root and needs a new value before use.
RouterTrie::RouterTrie() : root_(std::make_unique<Node>()) {}
RouterTrie::~RouterTrie() = default;
RouterTrie::RouterTrie(RouterTrie&&) noexcept = default;
RouterTrie& RouterTrie::operator=(RouterTrie&&) noexcept = default;

// The route is copied into each endpoint, and an optional segment makes more than one.
Error RouterTrie::Insert(std::string_view pattern, std::any route) {
  std::vector<std::string> segs = SplitPath(pattern);
  return InsertAt(root_.get(), segs, 0, {}, {}, route);
}

namespace {

// The collected values as one text: "/"-joined (empty ones left out) and cleaned as a rooted path. The
// values are views into the searched path; when they follow one another there, one "/" apart, and none
// is empty, "." or "..", that stretch of the path already is the text and nothing is copied.
std::string_view JoinValues(const SmallVec<std::string_view, kSearchValues>& values, std::string& joined) {
  // For "/x/y" the values x and y are one "/" apart and the path itself serves as text; for
  // "/x//y" they are two bytes apart and "x/y" is built in joined.
  bool inPlace = !values.empty();
  for (size_t i = 0; i < values.size() && inPlace; ++i) {
    const std::string_view v = values[i];
    inPlace = !v.empty() && v != "." && v != ".." &&
              (i == 0 || (v.data() == values[i - 1].data() + values[i - 1].size() + 1 && v.data()[-1] == '/'));
  }
  if (inPlace) {
    const char* begin = values[0].data();
    const std::string_view last = values[values.size() - 1];
    return std::string_view(begin, static_cast<size_t>(last.data() + last.size() - begin));
  }
  joined.clear();
  joined += '/';
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) continue;
    if (joined.size() > 1) joined += '/';
    joined += values[i];
  }
  return CleanRootedInPlace(joined);
}

bool SearchEndpoints(const Node* n, SearchResult& r, SmallVec<std::string_view, kSearchValues>& values,
                     SmallVec<RouteParam, kSearchValues>& params, std::string& joined, const std::any*& route) {
  bool built = false;
  std::string_view cleaned;
  for (const auto& ep : n->endpoints) {
    if (!ep->regexp) {
      // This keeps "/a" from matching "/a/x", where the remainder step has collected x.
      if (values.empty()) {
        route = &ep->route;
        return true;
      }
      continue;
    }
    // The endpoints of a node share the same values, so the text is joined at most once per call.
    if (!built) {
      cleaned = JoinValues(values, joined);
      built = true;
    }
    params.clear();
    if (MatchEndpoint(*ep, cleaned, params)) {
      route = &ep->route;
      return true;
    }
  }
  params.clear();
  return false;
}

struct Searcher {
  SearchResult& r;
  SmallVec<std::string_view, kSearchValues>& values;
  SmallVec<RouteParam, kSearchValues>& params;
  std::string& joined;

  // When this returns false, values is as it was on entry; the callers rely on that to try their
  // next branch.
  bool Walk(const Node* n, std::string_view rest) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return SearchEndpoints(n, r, values, params, joined, r.route);
    size_t p = rest.find('/');
    std::string_view seg = rest.substr(0, p);
    std::string_view tail = p == std::string_view::npos ? std::string_view() : rest.substr(p);
    if (n->chunk) {
      // Literal segments are unique among the children: at most one can match.
      if (const Node* c = n->chunk->Exact(seg); c && Walk(c, tail)) return true;
      if (n->chunk->regexNode) {
        values.push_back(seg);
        if (Walk(n->chunk->regexNode.get(), tail)) return true;
        values.pop_back();
      }
    }
    if (n->endpoints.empty()) return false;
    // A catch-all ending here takes the whole remainder.
    size_t mark = values.size();
    values.push_back(seg);
    std::string_view more = TrimSlashesAndBlanks(tail);
    while (!more.empty()) {
      size_t q = more.find('/');
      values.push_back(more.substr(0, q));
      if (q == std::string_view::npos) break;
      more.remove_prefix(q + 1);
    }
    if (SearchEndpoints(n, r, values, params, joined, r.route)) return true;
    values.resize_down(mark);
    return false;
  }
};

}  // namespace

bool RouterTrie::Search(std::string_view path, SearchResult& out) const {
  out.reset();
  if (path.empty() || path[0] != '/') return false;
  Searcher s{out, out.values_, out.params_, out.joined_};
  return s.Walk(root_.get(), path);
}

const std::any* RouterTrie::Search(std::string_view path, std::map<std::string, std::string>* params) const {
  // r ends with this call, so its views are copied into the map; the returned pointer aims into
  // the trie and stays usable.
  SearchResult r;
  Search(path, r);
  if (params) *params = r.ParamMap();
  return r.route;
}

}  // namespace ziv::core
