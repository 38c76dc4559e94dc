#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ziv/core/http/form.h"
#include "ziv/core/http/http.h"
#include "ziv/core/http/testing.h"

namespace http = ziv::core::http;
namespace ht = ziv::core::http::testing;

TEST(Http, CleanPath) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},         {"/", "/"},           {"//a///b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"}, {"a/../../b", "../b"}, {"./", "."},          {"/a/b/..", "/a"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(http::CleanPath(in), want) << in;
}

TEST(Http, ParseQueryKeepsGoodPairsAndReportsBadEscape) {
  http::Values v;
  auto err = http::ParseQueryInto("a=1&b=x+y&bad=%zz&c=%41&&d", v);
  EXPECT_TRUE(err);
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_EQ(v.Get("c"), "A");
  EXPECT_TRUE(v.Has("d"));
}

// Writers skip the line-break check for values marked clean: a mark follows its field through removals
// of others, is dropped when any other way gives the field a value, and goes with a copy.
TEST(Http, HeaderCleanMarksFollowTheirFields) {
  http::Header h;
  h.AddClean("A", "1");
  h.Add("b", "x\r\ny");
  h.AddClean("C", "3");
  h.AddCanonical("D", "4");
  h.AddClean("E", "5");
  auto marks = [](const http::Header& hd) {
    std::string m;
    for (size_t i = 0; i < hd.Fields().size(); ++i) m += hd.Fields()[i].first + (hd.ValueClean(i) ? "+" : "-");
    return m;
  };
  EXPECT_EQ(marks(h), "A+B-C+D-E+");
  h.Del("B");  // the marks after it move down with their fields
  EXPECT_EQ(marks(h), "A+C+D-E+");
  h.Set("C", "a\nb");  // replaced by an unchecked value
  h.SetClean("D", "4");
  EXPECT_EQ(marks(h), "A+C-D+E+");
  h.Del("A");
  h.Add("F", "6");  // a slot that held a marked field comes back unmarked
  EXPECT_EQ(marks(h), "C-D+E+F-");
  http::Header copy;
  for (const char* name : {"Z", "Y", "X", "W", "V"}) copy.AddClean(name, "z");  // marked slots, overwritten
  copy.Assign(h);
  EXPECT_EQ(marks(copy), "C-D+E+F-");
  h.Clear();
  h.Add("G", "7");
  EXPECT_EQ(marks(h), "G-");
  // Fields beyond the first 64 are never marked; removing one before them keeps the marks in step.
  http::Header many;
  for (int i = 0; i < 66; ++i) many.AddClean("K" + std::to_string(i), "v");
  EXPECT_TRUE(many.ValueClean(63));
  EXPECT_FALSE(many.ValueClean(64));
  many.Del("K0");
  EXPECT_TRUE(many.ValueClean(62));
  EXPECT_FALSE(many.ValueClean(63));
  EXPECT_EQ(many.Fields()[63].first, "K64");
}

TEST(Http, HeaderSetReplacesAndCanonicalises) {
  http::Header h;
  h.Add("x-xss-protection", "1");
  h.Add("X-XSS-PROTECTION", "2");
  h.Set("x-xss-protection", "3");
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].first, "X-Xss-Protection");
  EXPECT_EQ(h.Value("X-XSS-Protection"), "3");
  h.Clear();
  h.Add("content-security-policy", "v");  // from a recycled slot
  EXPECT_EQ(h.Fields()[0].first, "Content-Security-Policy");
  // A name spelt canonically by the caller replaces the fields of that name however they were sent.
  h.Add("x-frame-options", "1");
  h.Add("X-FRAME-OPTIONS", "2");
  h.SetCanonical("X-Frame-Options", "3");
  h.SetCanonical("Cache-Control", "4");
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[1], (std::pair<std::string, std::string>{"X-Frame-Options", "3"}));
  EXPECT_EQ(h.Fields()[2], (std::pair<std::string, std::string>{"Cache-Control", "4"}));
  h.Del("content-security-policy");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "X-Frame-Options");
}

TEST(Http, CanonicalKeys) {
  // A name of letters, digits and "-" takes a capital first and after each "-", small letters
  // elsewhere; a name with any other byte stays as it was.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},    {"CONTENT-TYPE", "Content-Type"}, {"Content-Type", "Content-Type"},
      {"WWW-Authenticate", "Www-Authenticate"}, {"a--b", "A--B"},          {"-x", "-X"},
      {"x-", "X-"},                        {"", ""},                         {"1abc-2DEF", "1abc-2def"},
      {"Content-type", "Content-Type"},    {"foo bar", "foo bar"},           {"content_type", "content_type"},
      {"x-\xc3\xbc", "x-\xc3\xbc"},        {"ab:c", "ab:c"},                 {"X-Xss-PROTECTION", "X-Xss-Protection"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalHeaderKey(in), want) << in;
}

TEST(Http, DatesAreFixedWidthEnglishUtc) {
  using Sys = std::chrono::system_clock;
  struct Case {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    std::string text;
    http::AppendHTTPDate(text, static_cast<std::time_t>(c.t));
    EXPECT_EQ(text, c.want) << c.t;
    // Time points of the system clock reach only some centuries either side of 1970.
    if (c.t < 0 || c.t > 4102444800) continue;
    auto tp = Sys::from_time_t(static_cast<std::time_t>(c.t));
    EXPECT_EQ(http::FormatHTTPDate(tp), c.want) << c.t;
    Sys::time_point back;
    ASSERT_TRUE(http::ParseHTTPDate(c.want, back)) << c.want;
    EXPECT_EQ(Sys::to_time_t(back), c.t);
  }
  std::string cookie = "x; Expires=";
  http::AppendHTTPDate(cookie, 1136214245, "UTC");
  EXPECT_EQ(cookie, "x; Expires=Mon, 02 Jan 2006 15:04:05 UTC");
}

TEST(Http, EscapeErrorNamesTheFirstBadEscape) {
  struct Case {
    const char* in;
    const char* want;  // "" for none
    const char* at;    // the same without the bytes
  } cases[] = {
      {"a=%41&b=%7e", "", ""},
      {"%zz", "invalid URL escape \"%zz\"", "invalid URL escape at offset 0"},
      {"ok%41%4g%zz", "invalid URL escape \"%4g\"", "invalid URL escape at offset 5"},
      {"tail%4", "invalid URL escape \"%4\"", "invalid URL escape at offset 4"},
      {"tail%", "invalid URL escape \"%\"", "invalid URL escape at offset 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::EscapeError(c.in).Text(), c.want) << c.in;
    EXPECT_EQ(http::EscapeErrorAt(c.in).Text(), c.at) << c.in;
  }
  http::Values v;
  EXPECT_EQ(http::ParseQueryInto("a=1&b%zz=2&c=%g1", v).Text(), "invalid URL escape \"%zz\"");
}

TEST(Http, CookiesOfTheRequestHeader) {
  http::Header h;
  h.Add("Cookie", " a=1; b = 2 ;c=\"q\"; bad\\=x; d=v\\1; =e; f");
  h.Add("cookie", "a=3");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : http::ReadCookies(h)) got.emplace_back(c.Name, c.Value);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", " 2"}, {"c", "q"}, {"f", ""}, {"a", "3"}};
  EXPECT_EQ(got, want);
  auto a = http::ReadCookies(h, "a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Value, "1");
  // The first of a name without the list: the same values, skipping the ill-formed ones.
  for (std::string_view name : {"a", "b", "c", "d", "f", "", "none"}) {
    auto all = http::ReadCookies(h, name);
    auto first = http::FirstCookieValue(h, name);
    ASSERT_EQ(first.has_value(), !all.empty()) << name;
    if (first) {
      EXPECT_EQ(*first, all.front().Value) << name;
    }
  }
  EXPECT_FALSE(http::FirstCookieValue(h, "d"));
}

// A session id is longer than the sixteen bytes checked at once: a byte no cookie value may hold
// anywhere in it (the first, the last, across the sixteen-byte steps) makes the pair ill-formed.
TEST(Http, LongCookieValuesAreCheckedEveryByte) {
  const std::string id(64, 'f');
  for (size_t at = 0; at <= id.size(); ++at) {
    for (char bad : {'"', '\\', '\x7f', '\x01', '\xc3'}) {
      std::string v = id;
      if (at < id.size()) v[at] = bad;
      http::Header h;
      h.Add("Cookie", "SESSIONID=" + v + "; other=1");
      const auto got = http::FirstCookieValue(h, "SESSIONID");
      ASSERT_EQ(got.has_value(), at == id.size()) << at << " " << static_cast<int>(bad);
      if (got) {
        EXPECT_EQ(*got, id);
      }
      EXPECT_EQ(http::FirstCookieValue(h, "other"), "1");
    }
  }
}

// White space around pairs and around the "=" of a pair: the pair is trimmed as a whole, its name
// on its own; the value keeps the white space after the "=", which makes it ill-formed unless it is
// a plain space.
TEST(Http, CookieWhiteSpace) {
  http::Header h;
  h.Add("Cookie", "\t;  ; a=1\t;x=\"v\" \t; y =\t;w= \"q\";\tv\t=\t1; s= 2 ;\f");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : http::ReadCookies(h)) got.emplace_back(c.Name, c.Value);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"x", "v"}, {"y", ""}, {"s", " 2"}};
  EXPECT_EQ(got, want);
  for (const auto& [name, value] : want) EXPECT_EQ(http::FirstCookieValue(h, name), value) << name;
  EXPECT_FALSE(http::FirstCookieValue(h, "v"));
  EXPECT_FALSE(http::FirstCookieValue(h, "w"));
}

// A multipart body read in every chunk size gives the same parts: boundaries across reads,
// CR LF inside content, a near-delimiter inside content.
TEST(Multipart, StreamedAcrossChunkSizes) {
  const std::string body =
      "preamble\r\n--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nalpha\r\n--XBnot\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\\\dir\\\\x.bin\"\r\n\r\n"
      "\r\n\r\nbinary--XB\r\n--XB--\r\nepilogue";
  for (size_t chunk : {1, 2, 3, 5, 8, 13, 64, 4096}) {
    ht::StringBody b(body, chunk);
    http::MultipartReader mr(&b, "XB");
    http::Part p;
    common::rt::Error err;
    std::vector<std::pair<std::string, std::string>> got;
    while (mr.NextPart(p, err)) {
      std::string content, e;
      char buf[3];
      long k;
      while ((k = p.Read(buf, sizeof buf, e)) > 0) content.append(buf, static_cast<size_t>(k));
      ASSERT_EQ(k, 0) << e;
      got.emplace_back(p.FormName + "|" + p.FileName, content);
    }
    ASSERT_FALSE(err) << err.Text() << " chunk " << chunk;
    ASSERT_EQ(got.size(), 2u) << chunk;
    EXPECT_EQ(got[0].first, "a|");
    EXPECT_EQ(got[0].second, "alpha\r\n--XBnot") << chunk;
    EXPECT_EQ(got[1].first, "f|x.bin");
    EXPECT_EQ(got[1].second, "\r\n\r\nbinary--XB") << chunk;
  }
}

TEST(Multipart, FormKeepsLargeFilesOutOfMemory) {
  std::string big(100000, 'z');
  std::string body = "--q\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n1\r\n"
                     "--q\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n" +
                     big + "\r\n--q--\r\n";
  ht::TestRequest tr("POST", "/u?v=2", body, 1000);
  tr.req.Header.Set("Content-Type", "multipart/form-data; boundary=q");
  ASSERT_FALSE(http::ParseMultipartForm(tr.req, 1024, 1 << 20));
  auto& f = *tr.req.MultipartForm;
  ASSERT_EQ(f.File.size(), 1u);
  const auto& fh = f.File[0].second;
  EXPECT_EQ(fh.Size, 100000);
  EXPECT_TRUE(fh.Content.empty());
  ASSERT_FALSE(fh.TmpFile.empty());
  std::string back;
  ASSERT_FALSE(fh.ReadAll(back));
  EXPECT_EQ(back, big);
  // body fields before query fields
  auto all = tr.req.Form.All("v");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "1");
  EXPECT_EQ(all[1], "2");
  std::string tmp = fh.TmpFile;
  tr.req.MultipartForm.reset();
  EXPECT_NE(access(tmp.c_str(), F_OK), 0);  // removed with the form
}

// The form as a whole stops at the body limit, files spilled to disk included, and leaves no
// temporary file behind; a body of exactly the limit is taken.
TEST(Multipart, WholeFormStopsAtTheBodyLimit) {
  const std::string dir = "/tmp/h7mp-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto body = [](size_t fileSize) {
    return "--q\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n1\r\n"
           "--q\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a\"\r\n\r\n" + std::string(3000, 'a') +
           "\r\n--q\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b\"\r\n\r\n" + std::string(fileSize, 'b') +
           "\r\n--q--\r\n";
  };
  const std::string fits = body(5000);
  for (int64_t limit : {static_cast<int64_t>(fits.size()), static_cast<int64_t>(fits.size()) - 1}) {
    ht::TestRequest tr("POST", "/u", fits, 700);
    tr.req.Header.Set("Content-Type", "multipart/form-data; boundary=q");
    auto err = http::ParseMultipartForm(tr.req, 1024, limit);  // both files spill to disk
    if (limit == static_cast<int64_t>(fits.size())) {
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(tr.req.MultipartForm->File.size(), 2u);
      EXPECT_FALSE(tr.req.MultipartForm->File[1].second.TmpFile.empty());
      tr.req.MultipartForm.reset();
    } else {
      EXPECT_EQ(err.Text(), "multipart: message too large");
      EXPECT_FALSE(tr.req.MultipartForm);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << limit;
  }
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

TEST(Multipart, Refusals) {
  struct Case {
    std::string name, contentType, body;
    int64_t maxMemory;
  };
  std::vector<Case> cases = {
      {"not multipart", "text/plain", "", 100},
      {"truncated", "multipart/form-data; boundary=q", "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz", 100},
      {"field over memory", "multipart/form-data; boundary=q",
       "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(200, 'a') + "\r\n--q--", 100},
      {"header too large", "multipart/form-data; boundary=q", "--q\r\nX: " + std::string(20000, 'h') + "\r\n\r\n", 100},
  };
  for (auto& c : cases) {
    ht::TestRequest tr("POST", "/u", c.body, 512);
    tr.req.Header.Set("Content-Type", c.contentType);
    EXPECT_TRUE(http::ParseMultipartForm(tr.req, c.maxMemory, 1 << 20)) << c.name;
  }
}

TEST(Http, ExchangeRefusesAfterFinish) {
  ht::RecordingWriter w;
  auto h = w.ExchangeHandle();
  EXPECT_EQ(w.Write("a"), 1u);
  w.Finish();
  EXPECT_TRUE(h->Finished());
  EXPECT_EQ(w.Write("b"), 0u);
  EXPECT_EQ(w.body, "a");
}

// A multipart body that comes a byte per read: the reader's buffer is zero-filled once, not once per
// read, and the parts come out whole.
TEST(Multipart, TinyReadsDoNotRefillTheBuffer) {
  const std::string file(6000, 'f');
  const std::string body = "--q\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n1\r\n"
                           "--q\r\nContent-Disposition: form-data; name=\"up\"; filename=\"u\"\r\n\r\n" + file +
                           "\r\n--q--\r\n";
  ht::TestRequest tr("POST", "/u", body, 1);
  tr.body.markRoom = true;
  tr.req.Header.Set("Content-Type", "multipart/form-data; boundary=q");
  ASSERT_FALSE(http::ParseMultipartForm(tr.req, 1 << 20, 1 << 20));
  ASSERT_EQ(tr.req.MultipartForm->File.size(), 1u);
  EXPECT_EQ(tr.req.MultipartForm->File[0].second.Content, file);
  EXPECT_EQ(tr.req.Form.Get("v"), "1");
  EXPECT_GE(tr.body.readCalls, static_cast<int>(body.size()));
  // About one buffer's worth (32 KiB); a pass per read would be 32 KiB times 6000.
  EXPECT_LE(tr.body.zeroed, 64u << 10);
}
