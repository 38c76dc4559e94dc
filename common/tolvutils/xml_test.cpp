/*
 * Feeds XML text to XmlParserHandler and compares the flat token list it fills in. The start and
 * the end of an element each give its local name, and trimmed text stands between them when asked
 * for. One group of cases covers accepted documents, a second broken ones, and the last two cover
 * entity definitions and very deep nesting.
 */
#include "common/tolvutils/xml.h"

#include <gtest/gtest.h>

using common::tolvutils::XmlParserHandler;
using V = std::vector<std::string>;

namespace {

TEST(XmlParserHandler, Tokens) {
  struct Case {
    const char* name;
    std::string xml;
    bool withText;
    V want;
  } cases[] = {
      {"empty element twice", "<rpc-reply><ok/></rpc-reply>", true, {"rpc-reply", "ok", "ok", "rpc-reply"}},
      {"trimmed text", "<a> x </a>", true, {"a", "x", "a"}},
      {"text left out", "<a> x </a>", false, {"a", "a"}},
      {"empty input", "", true, {}},
      {"local names, declaration, comment, PI, doctype",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r [<!ELEMENT r ANY>]><!-- c -->"
       "<nc:rpc-reply xmlns:nc=\"urn:x\" message-id='1'><?pi x?><nc:data>\n</nc:data></nc:rpc-reply>",
       true,
       {"rpc-reply", "data", "data", "rpc-reply"}},
      {"entities and CDATA", "<a>&lt;b&gt; &amp;&#65;&#x42;<![CDATA[ <raw> ]]></a>", true, {"a", "<b> &AB", "<raw>", "a"}},
      {"text between elements", "<a>1<b/>2</a>", true, {"a", "1", "b", "b", "2", "a"}},
      {"CR LF becomes LF", "<a>x\r\ny</a>", true, {"a", "x\ny", "a"}},
  };
  for (const Case& c : cases) {
    // The old content shows that the handler replaces the vector instead of appending, even for
    // empty input. An Error tests true when it holds a failure.
    V got{"stale"};
    EXPECT_FALSE(XmlParserHandler(c.xml, c.withText, &got)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Whatever the defect, the caller gets the same message and an empty vector, with no tokens left
// from the part before the error.
TEST(XmlParserHandler, NotWellFormed) {
  const char* bad[] = {
      "<a></b>",
      "<a>",
      "</a>",
      "<a x=1></a>",
      "<a x=\"<\"></a>",
      "<a>&foo;</a>",
      "<a>&#0;</a>",
      "<a>]]></a>",
      "<!-- a -- b --><a/>",
      "<a>\x01</a>",
      "<a>\xff</a>",
      "<?xml version=\"1.1\"?><a/>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
      "<1a/>",
      "<a",
      "<!DOCTYPE a [",
  };
  for (const char* x : bad) {
    V got{"stale"};
    auto err = XmlParserHandler(x, true, &got);
    ASSERT_TRUE(err) << x;
    EXPECT_EQ(err.Text(), "parsing netconf xml failed");
    EXPECT_TRUE(got.empty()) << x;
  }
}

// Entities of a document type are never expanded: a "billion laughs" document fails fast on the
// first unknown reference instead of growing.
TEST(XmlParserHandler, NoEntityExpansion) {
  std::string doc = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    // Ten references per level over nine levels would multiply to 10^9 if they were expanded.
    for (int k = 0; k < 10; ++k) doc += "&lol" + std::to_string(i - 1 == 0 ? 0 : i - 1) + ";";
    doc += "\">";
  }
  doc += "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><lolz>&lol9;&ext;</lolz>";
  V got;
  EXPECT_TRUE(XmlParserHandler(doc, true, &got));
  // The same declarations with plain content are accepted, so it is the reference that fails, not
  // the document type.
  EXPECT_FALSE(XmlParserHandler(doc.substr(0, doc.find("<lolz>")) + "<lolz>x</lolz>", true, &got));
  EXPECT_EQ(got, (V{"lolz", "x", "lolz"}));
}

TEST(XmlParserHandler, DeepNestingNeedsNoRecursion) {
  std::string doc;
  for (int i = 0; i < 200000; ++i) doc += "<a>";
  for (int i = 0; i < 200000; ++i) doc += "</a>";
  V got;
  // One call frame per level could exhaust the stack here. Each element gives two tokens, hence
  // 400000.
  EXPECT_FALSE(XmlParserHandler(doc, false, &got));
  EXPECT_EQ(got.size(), 400000u);
}

}  // namespace
