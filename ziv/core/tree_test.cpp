/*
 * Tests the route trie from outside, through insertion, search and the path helpers. Most search
 * tests build a small trie whose route values are strings, often the pattern itself, so that the
 * result shows which pattern won. Find() turns a search into plain copies that can be compared
 * after the search result is gone. Further tests cover insertion errors, reuse of one
 * SearchResult, and sizes beyond the fixed buffers and the linear child scan.
 */
#include "ziv/core/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ziv::core;
using Params = std::map<std::string, std::string>;

namespace {

struct Found {
  bool ok = false;
  std::string route;
  Params params;
};

// any_cast throws unless the stored value is exactly a std::string, so tests that use this must
// insert std::string routes and not bare literals.
Found Find(const RouterTrie& t, std::string_view path) {
  Found f;
  const std::any* v = t.Search(path, &f.params);
  if (v) {
    f.ok = true;
    f.route = std::any_cast<std::string>(*v);
  }
  return f;
}

// An Error is true on failure, so EXPECT_FALSE reports a pattern that could not be inserted, and
// the build goes on with the next one.
RouterTrie Build(std::vector<std::string> patterns) {
  RouterTrie t;
  for (const auto& p : patterns) {
    EXPECT_FALSE(t.Insert(p, std::string(p))) << p;
  }
  return t;
}

struct SearchCase {
  std::vector<std::string> patterns;
  std::string path;
  std::string route;  // "" for no route
  // Compared as a whole map, so a surplus parameter fails the case as well as a missing one.
  Params params;
};

}  // namespace

TEST(RouterTrie, SearchTable) {
  const SearchCase cases[] = {
      // exact preferred over parameter
      {{"/a/b", "/a/:x"}, "/a/b", "/a/b", {}},
      {{"/a/b", "/a/:x"}, "/a/c", "/a/:x", {{"x", "c"}}},
      // catch-all needs at least one segment
      {{"/exportsecurity/*"}, "/exportsecurity/d/e.zip", "/exportsecurity/*", {{"*", "d/e.zip"}}},
      {{"/exportsecurity/*"}, "/exportsecurity", "", {}},
      {{"/exportsecurity/*"}, "/exportsecurity/", "", {}},
      {{"/*"}, "/x", "/*", {{"*", "x"}}},
      {{"/*"}, "/x/y", "/*", {{"*", "x/y"}}},
      {{"/*"}, "/", "", {}},
      {{"/*"}, "//", "", {}},
      // a catch-all's value is text "." matches: UTF-8 without line ends
      {{"/*"}, "/caf\xc3\xa9/x", "/*", {{"*", "caf\xc3\xa9/x"}}},
      {{"/*"}, "/a\xff", "", {}},
      {{"/*"}, "/\xc3", "", {}},
      {{"/*"}, "/a\nb", "", {}},
      {{"/*"}, "/a\rb", "/*", {{"*", "a\rb"}}},
      {{"/x/*"}, "/x/a\nb", "", {}},
      // optional segment
      {{"/a/?:id"}, "/a", "/a/?:id", {}},
      {{"/a/?:id"}, "/a/7", "/a/?:id", {{"id", "7"}}},
      {{"/a/?:id"}, "/a/7/8", "", {}},
      // parameter before catch-all, both orders
      {{"/a/:x", "/a/*"}, "/a/1", "/a/:x", {{"x", "1"}}},
      {{"/a/:x", "/a/*"}, "/a/1/2", "/a/*", {{"*", "1/2"}}},
      {{"/a/*", "/a/:x"}, "/a/1", "/a/*", {{"*", "1"}}},
      // literal after catch-all
      {{"/a/*/c"}, "/a/x/y/c", "/a/*/c", {{"*", "x/y"}}},
      {{"/a/*/c"}, "/a/x/y/d", "", {}},
      // trailing slashes
      {{"/keepalive"}, "/keepalive/", "/keepalive", {}},
      {{"/keepalive"}, "/keepalive//", "/keepalive", {}},
      {{"/keepalive"}, "/keepalive/x", "", {}},
      {{"/keepalive"}, "keepalive", "", {}},
      {{"/keepalive"}, "", "", {}},
      // catch-all values are cleaned as rooted paths: never above the start
      {{"/a/*"}, "/a/x/../y", "/a/*", {{"*", "y"}}},
      {{"/exportsecurity/*"}, "/exportsecurity/../../etc/x", "/exportsecurity/*", {{"*", "etc/x"}}},
      {{"/exportsecurity/*"}, "/exportsecurity/x/./../../y", "/exportsecurity/*", {{"*", "y"}}},
      {{"/exportsecurity/*"}, "/exportsecurity/..", "/exportsecurity/*", {{"*", "."}}},
      {{"/a/*"}, "/a/x//y", "/a/*", {{"*", "x/y"}}},
      {{"/a/*"}, "/a/./x", "/a/*", {{"*", "x"}}},
      {{"/a/*"}, "/a/x/.", "/a/*", {{"*", "x"}}},
      {{"/a/*"}, "/a/x/y/", "/a/*", {{"*", "x/y"}}},
      {{"/*"}, "/.x/..y/z.", "/*", {{"*", ".x/..y/z."}}},
      {{"/*"}, "/x/..", "/*", {{"*", "."}}},
      // blanks around the segments of a catch-all's text, as searches have always kept or dropped them
      {{"/*"}, "/ x", "/*", {{"*", " x"}}},
      {{"/*"}, "/x / y", "/*", {{"*", "x / y"}}},
      {{"/*"}, "/x/y/ z", "/*", {{"*", "x/y/z"}}},
      {{"/*"}, "/x/y ", "/*", {{"*", "x/y "}}},
      {{"/*"}, "/x ", "/*", {{"*", "x "}}},
      {{"/:p/*"}, "/a/b/c", "/:p/*", {{"p", "a"}, {"*", "b/c"}}},
      // several names in one segment, text around names dropped
      {{"/f/:name.zip"}, "/f/report", "/f/:name.zip", {{"name", "report"}}},
      {{"/m/:a:b"}, "/m/1/2", "/m/:a:b", {{"a", "1"}, {"b", "2"}}},
      // parameters with a literal tail
      {{"/u/:id/edit"}, "/u/42/edit", "/u/:id/edit", {{"id", "42"}}},
      {{"/u/:id/edit"}, "/u/42/view", "", {}},
      // root pattern
      {{"/"}, "/", "/", {}},
      {{"/"}, "/x", "", {}},
      // "//" inside a pattern is an empty segment no path matches
      {{"/a//b"}, "/a/b", "", {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own trie, so no pattern can affect another case.
    RouterTrie t = Build(c.patterns);
    Found f = Find(t, c.path);
    std::string where = "path " + c.path + " patterns[0] " + c.patterns[0];
    EXPECT_EQ(f.ok, !c.route.empty()) << where;
    EXPECT_EQ(f.route, c.route) << where;
    EXPECT_EQ(f.params, c.params) << where;
  }
}

TEST(RouterTrie, InsertErrors) {
  struct Case {
    std::vector<std::string> before;
    std::string pattern;
    const common::rt::Error* want;  // nullptr: success
  } cases[] = {
      {{"/a/b"}, "/a", &ErrPatternConflict()},
      {{"/a"}, "/a/b", nullptr},
      {{"/a"}, "/a", &ErrPatternConflict()},
      {{"/a/:y"}, "/a/:x", &ErrPatternConflict()},
      {{"/a/:y"}, "/a/*", nullptr},
      {{}, "/a/?:", &ErrPatternError()},
      {{}, "/a/?:a:b", &ErrPatternError()},
      {{}, "/a/?:id", nullptr},
      {{"/"}, "/", nullptr},  // two endpoints without expression; the first wins
      {{}, "/a/*/(", &ErrPatternError()},  // literal after catch-all that does not compile
  };
  for (const auto& c : cases) {
    RouterTrie t;
    // ASSERT ends the test here, since the outcome of the next insertion means nothing without the
    // patterns before it.
    for (const auto& p : c.before) ASSERT_FALSE(t.Insert(p, std::string("before")));
    common::rt::Error e = t.Insert(c.pattern, std::string("new"));
    if (c.want) {
      EXPECT_TRUE(e.Is(*c.want)) << c.pattern << " got " << e.Text();
    } else {
      EXPECT_FALSE(e) << c.pattern << " got " << e.Text();
    }
  }
  EXPECT_EQ(ErrPatternConflict().Text(), "Pattern conflict");
  EXPECT_EQ(ErrPatternError().Text(), "Pattern error");
}

TEST(RouterTrie, FirstInsertedEndpointWins) {
  RouterTrie t;
  // "/" has no segments, so both routes land on the root without an expression and no conflict is
  // raised; the search stops at the earlier one.
  ASSERT_FALSE(t.Insert("/", std::string("first")));
  ASSERT_FALSE(t.Insert("/", std::string("second")));
  EXPECT_EQ(Find(t, "/").route, "first");
}

TEST(RouterTrie, SplitHelpers) {
  EXPECT_EQ(SplitPath(" /a/b/ "), (std::vector<std::string>{"a", "b"}));
  // Trimming leaves nothing, which gives no segments rather than one empty segment.
  EXPECT_EQ(SplitPath("///"), std::vector<std::string>{});
  EXPECT_EQ(SplitPath("/a//b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitParams(":id"), std::vector<std::string>{"id"});
  EXPECT_EQ(SplitParams("?:id"), (std::vector<std::string>{"?", "id"}));
  EXPECT_EQ(SplitParams(":a:b"), (std::vector<std::string>{"a", "b"}));
  // The "." ends the name, and the text after it is dropped.
  EXPECT_EQ(SplitParams(":name.zip"), std::vector<std::string>{"name"});
  // The "?" cuts off a name that has no characters yet, so an empty one is recorded before it.
  EXPECT_EQ(SplitParams(":?"), (std::vector<std::string>{"", "?"}));
}

TEST(RouterTrie, CleanRooted) {
  // "/a/../b" loses a to the "..", and "/../../x" has nothing to climb out of. "..." and "..b" are
  // ordinary names, because only a segment of exactly one or two dots is special.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b", "a/b"},   {"/a/./b", "a/b"}, {"/a/../b", "b"}, {"/../../x", "x"},
      {"/..", "."},      {"/", "."},        {"/a//b/", "a/b"}, {"/a/b/..", "a"},
      {"/...", "..."},   {"/a/..b", "a/..b"},
  };
  for (const auto& c : cases) {
    // The function changes its argument and can return a view into it, so it needs a copy that
    // lives until the comparison is done.
    std::string s = c.in;
    EXPECT_EQ(CleanRootedInPlace(s), c.want) << c.in;
  }
}

TEST(RouterTrie, ManyValuesBeyondTheFixedBuffer) {
  RouterTrie t;
  std::string pattern, path;
  // 30 parameters exceed the 20 fixed entries for values and for parameters, and their 31
  // submatches exceed the 21 on the stack, so the heap path of all three is used. p29 ends up at
  // index 29 - 20 = 9 of the overflow vector.
  for (int i = 0; i < 30; ++i) {
    pattern += "/:p" + std::to_string(i);
    path += "/v" + std::to_string(i);
  }
  ASSERT_FALSE(t.Insert(pattern, std::string("deep")));
  Params p;
  ASSERT_NE(t.Search(path, &p), nullptr);
  EXPECT_EQ(p.size(), 30u);
  EXPECT_EQ(p["p0"], "v0");
  EXPECT_EQ(p["p29"], "v29");
}

TEST(RouterTrie, ResultReuseKeepsValuesApart) {
  RouterTrie t = Build({"/a/:x", "/b/*"});
  // One object serves all three searches, so anything left over from an earlier one would show up
  // in a later one.
  SearchResult r;
  ASSERT_TRUE(t.Search("/b/q/r", r));
  EXPECT_EQ(r.Get("*"), "q/r");
  ASSERT_TRUE(t.Search("/a/z", r));
  EXPECT_EQ(r.Get("x"), "z");
  // Starts as true to prove that Get() writes false for an absent name.
  bool found = true;
  EXPECT_EQ(r.Get("*", &found), "");
  EXPECT_FALSE(found);
  // A miss must clear the route and the parameters of the search before it.
  EXPECT_FALSE(t.Search("/c", r));
  EXPECT_EQ(r.route, nullptr);
  EXPECT_TRUE(r.Params().empty());
}

TEST(RouterTrie, ManyLiteralChildren) {
  RouterTrie t;
  // 20 children pass the limit of 8, so these lookups go through the index, including the children
  // added before it existed.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(t.Insert("/s" + std::to_string(i) + "/page", std::string("page")));
  ASSERT_FALSE(t.Insert("/:any/page", std::string("param")));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Find(t, "/s" + std::to_string(i) + "/page").route, "page") << i;
  // No literal child is called s99, so the search falls back to the parameter child.
  Found f = Find(t, "/s99/page");
  EXPECT_EQ(f.route, "param");
  EXPECT_EQ(f.params, (Params{{"any", "s99"}}));
  // s13 exists only as a step toward "page", yet a pattern that ends on it is still a conflict.
  EXPECT_TRUE(t.Insert("/s13", std::string("x")).Is(ErrPatternConflict()));
  // Here "page" is not the last segment, so the existing node is simply extended by a child.
  EXPECT_FALSE(t.Insert("/s13/page/more", std::string("x")));
}
