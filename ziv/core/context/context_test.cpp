#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "ziv/core/context/transaction.h"
#include "ziv/core/http/form.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/utils.h"

namespace ctx = ziv::core::context;
namespace http = ziv::core::http;
namespace ht = ziv::core::http::testing;
using ziv::core::config::WebConfig;

namespace {

std::string Gzip(std::string_view s) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, s.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Gunzip(std::string_view s) {
  z_stream zs{};
  inflateInit2(&zs, 31);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

struct Reply {
  int status;
  std::string_view body;
};

struct Payload {
  std::string name;
  int64_t count;
  std::map<std::string, std::string> tags;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (name, count, tags))

struct Inner {
  int64_t a;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (a))
// Field names the writer takes as they are, and one it must look at (not ASCII).
struct Fields {
  int64_t code;
  std::string größe;
  std::vector<Inner> items;
  std::optional<Inner> none;
  Inner last;
};
BOOST_DESCRIBE_STRUCT(Fields, (), (code, größe, items, none, last))

// A transaction over the in-memory request and writer.
struct ContextFixture {
  ht::TestRequest tr;
  ht::RecordingWriter w;
  WebConfig conf;
  std::unique_ptr<ctx::Transaction> t = ctx::NewTransaction();
  explicit ContextFixture(std::string method, std::string target, std::string body = "", size_t chunk = SIZE_MAX)
      : tr(std::move(method), std::move(target), std::move(body), chunk) {
    w.conn = &tr.conn;
  }
  ctx::Transaction& Init() {
    t->Init(w, tr.req, conf);
    return *t;
  }
};

// A process-wide session manager (memory store, no ageing task) for the guard's state-0 sessions.
class WithSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ziv::core::config::SessionConfig conf;
    ziv::core::sessions::SessionManagerPtr m;
    ASSERT_FALSE(ziv::core::sessions::InitSession(conf, m));
  }
};

}  // namespace

TEST(Response, JsonOnHtmlPathHasJsonTypeSecurityHeadersAndExactLength) {
  ContextFixture f("GET", "/page/index.html");
  auto& t = f.Init();
  Payload p{"a<b", 3, {{"z", "1"}, {"a", "2"}}};
  ASSERT_FALSE(t.JSON(200, p));
  const std::string want = R"({"name":"a\u003cb","count":3,"tags":{"a":"2","z":"1"}})";
  EXPECT_EQ(f.w.body, want);
  EXPECT_EQ(f.w.status, 200);
  auto& h = f.w.sentHeader;
  EXPECT_EQ(h.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.Values("Content-Type").size(), 1u);
  EXPECT_EQ(h.Get("content-length"), std::to_string(want.size()));
  EXPECT_EQ(h.Get("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(h.Get("x-content-type-options"), "nosniff");
  EXPECT_EQ(h.Get("x-xss-protection"), "1; mode=block");
  EXPECT_EQ(h.Get("strict-transport-security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(h.Get("content-security-policy").size(), 144u);
  EXPECT_EQ(h.Get("cache-control"), "no-cache,no-store");
  EXPECT_EQ(t.Output.Status, 200);
}

TEST(Json, DescribedFieldsAsTheWriterWritesThem) {
  const Fields v{7, "ä<", {{1}, {2}}, std::nullopt, {3}};
  std::string got;
  common::rt::JsonWriter w(got);
  common::rt::Error err;
  w.BeginArray();
  ctx::EncodeJson(w, v, err);
  ctx::EncodeJson(w, Inner{4}, err);
  w.EndArray();
  ASSERT_FALSE(err);
  EXPECT_EQ(got, R"([{"code":7,"größe":"ä\u003c","items":[{"a":1},{"a":2}],"none":null,"last":{"a":3}},{"a":4}])");
  // The same keys through the writer's own escaping.
  std::string want;
  common::rt::JsonWriter k(want);
  k.BeginArray().BeginObject().Key("code").Int(7).Key("größe").String("ä<").Key("items").BeginArray();
  k.BeginObject().Key("a").Int(1).EndObject().BeginObject().Key("a").Int(2).EndObject().EndArray();
  k.Key("none").Null().Key("last").BeginObject().Key("a").Int(3).EndObject().EndObject();
  k.BeginObject().Key("a").Int(4).EndObject().EndArray();
  EXPECT_EQ(got, want);
}

TEST(Response, BodyWriterTypesAndHeaders) {
  {  // no extension: no type from here; a handler's Cache-Control survives
    ContextFixture f("GET", "/api/data");
    auto& t = f.Init();
    t.Output.SetHeader("cache-control", "max-age=5");
    ASSERT_FALSE(t.WriteBody("hello"));
    EXPECT_FALSE(f.w.sentHeader.Has("Content-Type"));
    EXPECT_EQ(f.w.sentHeader.Get("Cache-Control"), "max-age=5");
    EXPECT_EQ(f.w.sentHeader.Get("Content-Length"), "5");
    EXPECT_FALSE(t.Output.Started);
  }
  {  // the type of the cleaned path's extension
    ContextFixture f("GET", "/x/./y/../style.css");
    auto& t = f.Init();
    ASSERT_FALSE(t.WriteBody("a{}"));
    EXPECT_NE(f.w.sentHeader.Get("Content-Type").find("text/css"), std::string::npos);
  }
}

TEST(Response, WriteCompressByAcceptEncoding) {
  const std::string body(5000, 'q');
  for (auto [accept, gz] : std::vector<std::pair<std::string, bool>>{{"br, gzip", true}, {"deflate", false}, {"GZIP", false}}) {
    ContextFixture f("GET", "/all.js");
    f.tr.req.Header.Set("Accept-Encoding", accept);
    auto& t = f.Init();
    ASSERT_FALSE(t.Output.WriteCompress(body));
    if (gz) {
      EXPECT_EQ(f.w.sentHeader.Get("Content-Encoding"), "gzip") << accept;
      EXPECT_FALSE(f.w.sentHeader.Has("Content-Length")) << accept;
      EXPECT_EQ(Gunzip(f.w.body), body) << accept;
    } else {
      EXPECT_FALSE(f.w.sentHeader.Has("Content-Encoding")) << accept;
      EXPECT_EQ(f.w.sentHeader.Get("Content-Length"), "5000") << accept;
      EXPECT_EQ(f.w.body, body) << accept;
    }
  }
}

TEST(Response, LateWritesAreRefused) {
  ContextFixture f("GET", "/x");
  auto& t = f.Init();
  f.w.Finish();  // the request has ended
  EXPECT_FALSE(t.Output.IsWritable());
  EXPECT_FALSE(t.WriteBody("late"));
  EXPECT_FALSE(t.WriteString("late"));
  ctx::Error err;
  EXPECT_EQ(t.Output.Write("late", err), 0u);
  EXPECT_EQ(err.Text(), "not writeable");
  EXPECT_EQ(f.w.writeCalls, 0u);  // the layer's writer was never touched
  EXPECT_EQ(f.w.body, "");

  // A transaction prepared for the next request takes the next exchange's handle: a task still
  // holding the old handle's writer gets nothing through.
  ht::RecordingWriter w2;
  t.Init(w2, f.tr.req, f.conf);
  EXPECT_TRUE(t.Output.IsWritable());
}

// A writer that is not one of the HTTP layer's exchanges is taken at its own word, and the debug log
// says so.
TEST(Response, WriterWithoutExchangeIsNamedInTheLog) {
  auto& log = ziv::core::logs::testing::Capture();
  log.Clear();
  ContextFixture f("GET", "/x");
  f.w.exchange = nullptr;
  auto& t = f.Init();
  EXPECT_TRUE(t.Output.IsWritable());
  EXPECT_EQ(log.LevelOf("not http response writer"), "Debug");
  f.w.finished = true;
  EXPECT_FALSE(t.Output.IsWritable());
  log.Clear();
  ContextFixture g("GET", "/x");
  EXPECT_TRUE(g.Init().Output.IsWritable());
  EXPECT_FALSE(log.Has("not http response writer"));
}

TEST(Response, StatusRulesAndEmptyJson) {
  {
    ContextFixture f("GET", "/x");
    auto& t = f.Init();
    t.WriteHeader(404);
    t.WriteHeader(500);
    EXPECT_EQ(f.w.status, 404);
    EXPECT_EQ(t.Output.Status, 404);
  }
  {
    ContextFixture f("GET", "/x");
    auto& t = f.Init();
    EXPECT_FALSE(t.JSON(200, nullptr));
    ctx::JSON none;
    EXPECT_FALSE(t.Render(200, none));
    EXPECT_EQ(f.w.status, 0);
    EXPECT_EQ(f.w.body, "");
    EXPECT_FALSE(f.w.header.Has("Content-Type"));
  }
  {  // Render records its status before the body goes out
    ContextFixture f("GET", "/x");
    auto& t = f.Init();
    std::vector<int> v{1, 2};
    ASSERT_FALSE(t.JSON(201, v));
    EXPECT_EQ(f.w.status, 201);
    EXPECT_EQ(f.w.body, "[1,2]");
    EXPECT_EQ(f.w.sentHeader.Get("Content-Length"), "5");
  }
  {  // an encoding error records no status and writes nothing
    ContextFixture f("GET", "/x");
    auto& t = f.Init();
    double nan = std::nan("");
    EXPECT_TRUE(t.JSON(200, nan));
    EXPECT_EQ(t.Output.Status, 0);
    EXPECT_EQ(f.w.body, "");
  }
}

TEST(Response, SetCookieSettings) {
  ContextFixture f("GET", "/x");
  auto& t = f.Init();
  t.SetCookie("a\r\nb", "v;1\n", {int64_t{3600}, std::string(""), false, true});
  t.SetCookie("c", "d", {3600 /* int, not 64-bit */, "dom", std::any(), false});
  t.SetCookie("e", "f", {int64_t{-1}});
  auto v = f.w.header.Values("Set-Cookie");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].rfind("a--b=v 1 ; Expires=", 0), 0u) << v[0];
  EXPECT_NE(v[0].find(" UTC; Max-Age=3600; Domain=; HttpOnly"), std::string::npos) << v[0];
  EXPECT_EQ(v[0].find("Secure"), std::string::npos);
  EXPECT_EQ(v[1], "c=d; Domain=dom; Secure");
  EXPECT_EQ(v[2], "e=f; Max-Age=0");
}

TEST(Response, NoLastingClosesAfterBody) {
  ContextFixture f("GET", "/x");
  auto& t = f.Init();
  t.Output.NoLasting = true;
  ASSERT_FALSE(t.WriteBody("ok"));
  EXPECT_EQ(f.w.body, "ok");
  EXPECT_TRUE(f.tr.conn.closed);
  EXPECT_TRUE(t.Output.CloseState);
  // Reused for the next request, the transaction starts clean.
  t.SetParam("k", 1);
  ContextFixture g("GET", "/y");
  t.Init(g.w, g.tr.req, g.conf);
  EXPECT_FALSE(t.Output.NoLasting);
  EXPECT_FALSE(t.Output.CloseState);
  std::any v;
  EXPECT_FALSE(t.GetParam("k", v));
}

TEST(Response, Download) {
  char dirTmpl[] = "/tmp/h5dlXXXXXX";
  std::string dir = mkdtemp(dirTmpl);
  std::string file = dir + "/my file.txt";
  std::ofstream(file) << "0123456789";
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> hdr;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"whole", file, {}, 200, "0123456789"},
      {"range", file, {{"Range", "bytes=2-4"}}, 206, "234"},
      {"suffix range", file, {{"Range", "bytes=-3"}}, 206, "789"},
      {"bad range", file, {{"Range", "bytes=20-30"}}, 416, ""},
      {"not modified", file, {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304, ""},
      {"modified", file, {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 200, "0123456789"},
      {"directory refused", dir, {}, 404, ""},
      {"missing", dir + "/none", {}, 404, ""},
  };
  for (auto& c : cases) {
    ContextFixture f("GET", "/dl");
    for (auto& [k, v] : c.hdr) f.tr.req.Header.Set(k, v);
    auto& t = f.Init();
    t.Output.Download(c.path);
    EXPECT_EQ(f.w.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(f.w.body, c.body) << c.name;
    }
    if (c.name == "range") {
      EXPECT_EQ(f.w.sentHeader.Get("Content-Range"), "bytes 2-4/10") << c.name;
    }
    if (c.status == 304) {
      EXPECT_EQ(f.w.body, "") << c.name;
    }
  }
  ContextFixture f("GET", "/dl");
  auto& t = f.Init();
  t.Output.Download(file);
  EXPECT_EQ(f.w.sentHeader.Get("Content-Disposition"), "attachment; filename=my+file.txt");
  EXPECT_EQ(f.w.sentHeader.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(f.w.sentHeader.Get("X-Xss-Protection"), "1;mode=block");
  EXPECT_FALSE(f.w.sentHeader.Has("Content-Security-Policy"));
  EXPECT_FALSE(t.Output.Started);
  ContextFixture g("GET", "/a/../dl");
  g.tr.req.Path = "/a/../dl";
  g.Init().Output.Download(file);
  EXPECT_EQ(g.w.status, 400);
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

TEST(Transaction, RaisedStatuses) {
  struct Case {
    std::string name;
    std::function<void(ctx::Transaction&)> handler;
    int want;
  };
  std::vector<Case> cases = {
      {"abort 570", [](ctx::Transaction& t) { t.Abort(570); }, 570},
      {"raised text 404", [](ctx::Transaction&) { throw std::string("404"); }, 404},
      {"raised int", [](ctx::Transaction&) { throw 403; }, 403},
      {"fault", [](ctx::Transaction&) { throw std::out_of_range("map::at"); }, 500},
      {"text not a number", [](ctx::Transaction&) { throw std::string("404x"); }, 500},
      {"error value", [](ctx::Transaction&) { throw common::rt::Error("401"); }, 401},
      {"out of range status", [](ctx::Transaction& t) { t.Abort(42); }, 500},
  };
  for (auto& c : cases) {
    ContextFixture f("GET", "/x");
    auto& t = f.Init();
    std::exception_ptr ex;
    try {
      c.handler(t);
    } catch (...) {
      ex = std::current_exception();
    }
    t.RecoverPanic(ex);
    EXPECT_EQ(f.w.status, c.want) << c.name;
  }
  {  // nothing raised: nothing happens
    ContextFixture f("GET", "/x");
    f.Init().RecoverPanic(nullptr);
    EXPECT_EQ(f.w.status, 0);
  }
  {  // 500 carries the registered body; a later Exception keeps the first status
    ContextFixture f("GET", "/x");
    auto& t = f.Init();
    t.Exception(500);
    t.Exception(404);
    EXPECT_EQ(f.w.status, 500);
    EXPECT_EQ(f.w.body, "Internal Server Error");
  }
  {  // after the body went out the status cannot change
    ContextFixture f("GET", "/x");
    auto& t = f.Init();
    ASSERT_FALSE(t.WriteBody("done"));
    t.Exception(404);
    EXPECT_EQ(f.w.status, 200);
  }
}

TEST(Transaction, RequestView) {
  struct HostCase {
    std::string host, want;
  };
  for (auto& c : std::vector<HostCase>{{"example.com:8443", "example.com"},
                                       {"example.com", "example.com"},
                                       {"", "localhost"},
                                       {"[::1]:80", "::1"},
                                       {"a:b:c", "a:b:c"}}) {
    ContextFixture f("GET", "/x");
    f.tr.req.Host = c.host;
    EXPECT_EQ(f.Init().Input.Host(), c.want) << c.host;
  }
  ContextFixture f("GET", "/x?a=1");
  f.tr.req.Header.Add("Cookie", "SESSIONID=abc; other=\"q\"");
  f.tr.req.Header.Set("Content-Type", "multipart/form-data; boundary=z");
  auto& t = f.Init();
  auto& in = t.Input;
  in.SetParam("id", "1");
  in.SetParam("name", "x");
  in.SetParam("id", "2");
  EXPECT_EQ(in.ParamCount(), 2u);
  auto m = in.Params();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["id"], "2");
  in.ResetParams();
  EXPECT_TRUE(in.Params().empty());
  EXPECT_EQ(t.GetCookie("SESSIONID"), "abc");
  EXPECT_EQ(t.GetCookie("other"), "q");
  EXPECT_EQ(t.GetCookie("none"), "");
  EXPECT_TRUE(in.IsUpload());
  EXPECT_EQ(in.URI(), "/x?a=1");
  EXPECT_EQ(in.URL(), "/x");
}

TEST(Transaction, RedirectAndCloseConn) {
  ContextFixture f("GET", "/a/b/c");
  auto& t = f.Init();
  t.Redirect(302, "d?x=1");
  EXPECT_EQ(f.w.status, 302);
  EXPECT_EQ(f.w.sentHeader.Get("Location"), "/a/b/d?x=1");
  EXPECT_NE(f.w.body.find("<a href=\"/a/b/d?x=1\">Found</a>"), std::string::npos);
  EXPECT_TRUE(t.Output.Started);
  t.CloseConn();
  EXPECT_TRUE(f.tr.conn.closed);
  EXPECT_TRUE(t.Output.CloseState);
  // HTTP/2 streams cannot hand their connection over.
  ContextFixture g("GET", "/x");
  g.w.http1 = false;
  g.Init().CloseConn();
  EXPECT_FALSE(g.tr.conn.closed);
}

TEST(PostParse, BodiesAndForms) {
  {  // GET: the body is not touched, GetForm reads the query
    ContextFixture f("GET", "/x?a=q", "a=body");
    f.tr.req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto& t = f.Init();
    EXPECT_FALSE(t.PostParse());
    EXPECT_EQ(t.Input.RequestBody, "");
    EXPECT_EQ(t.GetForm("a"), "q");
  }
  {  // escapes decoded, "+" kept in RequestBody; the form decodes as received; body before query
    ContextFixture f("POST", "/x?a=query&c=3", "a=1%2B1&b=x+y");
    f.tr.req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto& t = f.Init();
    EXPECT_FALSE(t.PostParse());
    EXPECT_EQ(t.Input.RequestBody, "a=1+1&b=x+y");
    EXPECT_EQ(t.GetForm("a"), "1+1");
    EXPECT_EQ(t.GetForm("b"), "x y");
    EXPECT_EQ(t.GetForm("c"), "3");
  }
  {  // a malformed escape keeps the body as received
    ContextFixture f("POST", "/x", "a=%zz");
    auto& t = f.Init();
    EXPECT_FALSE(t.PostParse());
    EXPECT_EQ(t.Input.RequestBody, "a=%zz");
  }
  {  // cut at the limit without an error
    ContextFixture f("POST", "/x", std::string(1048577, 'a'));
    auto& t = f.Init();
    EXPECT_FALSE(t.PostParse());
    EXPECT_EQ(t.Input.RequestBody.size(), 1048576u);
  }
  {  // no body copy when switched off
    ContextFixture f("POST", "/x", "abc");
    f.conf.CopyRequestBody = false;
    auto& t = f.Init();
    EXPECT_FALSE(t.PostParse());
    EXPECT_EQ(t.Input.RequestBody, "");
  }
}

TEST(PostParse, GzipBodies) {
  const std::string text = "{\"k\":\"v\"}";
  struct Case {
    std::string name, encoding, body;
    int64_t limit;
    std::string want;
  };
  std::string bomb = Gzip(std::string(8 << 20, '\0'));
  std::vector<Case> cases = {
      {"gzip", "gzip", Gzip(text), 1048576, text},
      {"capitals stay as received", "GZIP", Gzip(text), 1048576, Gzip(text)},
      {"bad header", "gzip", "not gzip at all", 1048576, ""},
      {"inflated only up to the limit", "gzip", bomb, 4096, std::string(4096, '\0')},
  };
  for (auto& c : cases) {
    ContextFixture f("POST", "/x", c.body);
    f.tr.req.Header.Set("Content-Encoding", c.encoding);
    f.conf.PostMaxMemory = c.limit;
    auto& t = f.Init();
    EXPECT_FALSE(t.PostParse()) << c.name;
    EXPECT_EQ(t.Input.RequestBody, c.want) << c.name;
  }
}

TEST(PostParse, MultipartFieldsAreParsedOnDemand) {
  std::string body =
      "--b1\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nfield value\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "file\r\ncontent\r\n--b1--\r\n";
  ContextFixture f("POST", "/upload?f=query", body, 7);
  f.tr.req.Header.Set("Content-Type", "multipart/form-data; boundary=b1");
  auto& t = f.Init();
  EXPECT_FALSE(t.PostParse());
  EXPECT_EQ(t.Input.RequestBody, "");  // an upload's body is left to its handler
  ASSERT_FALSE(t.Input.ParseForm());
  EXPECT_EQ(t.GetForm("f"), "field value");
  auto& mf = *f.tr.req.MultipartForm;
  ASSERT_EQ(mf.File.size(), 1u);
  EXPECT_EQ(mf.File[0].second.Filename, "a.txt");
  std::string content;
  ASSERT_FALSE(mf.File[0].second.ReadAll(content));
  EXPECT_EQ(content, "file\r\ncontent");
}

TEST(PostParse, MultipartFormBeyondTheBodyLimitIsRefused) {
  std::string body = "--b1\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a\"\r\n\r\n" +
                     std::string(5000, 'x') + "\r\n--b1--\r\n";
  ContextFixture f("POST", "/upload", body, 512);
  f.tr.req.Header.Set("Content-Type", "multipart/form-data; boundary=b1");
  f.conf.PostMaxMemory = 4096;
  auto& t = f.Init();
  EXPECT_EQ(t.Input.ParseForm().Text(), "Error parsing Request body:multipart: message too large");
}

TEST_F(WithSessions, SlowReadGuard) {
  auto run = [](int64_t contentLength, size_t chunk, size_t total, size_t stallAt = SIZE_MAX) {
    struct R {
      ctx::Error err;
      bool closed;
      bool session;
      std::string body;
    };
    ContextFixture f("POST", "/login", std::string(total, 'x'), chunk);
    f.tr.req.Header.Set("Content-Length", std::to_string(contentLength));
    f.tr.body.stallAt = stallAt;
    auto& t = f.Init();
    EXPECT_FALSE(t.StartSession());
    EXPECT_NE(t.GetSession(), nullptr);
    ctx::Error err = t.PostParse();
    return R{err, f.tr.conn.closed, t.GetSession() != nullptr, t.Input.RequestBody};
  };
  {  // 40-byte reads of a large body: the tenth in a row is a slow attack
    auto r = run(20000, 40, 20000);
    EXPECT_TRUE(r.err.Is(ziv::core::utils::ErrSlowAttack()));
    EXPECT_EQ(r.err.Text(), "SlowAttack Find ");
    EXPECT_TRUE(r.closed);
    EXPECT_FALSE(r.session);
  }
  {  // the same reads of a body at the threshold are not counted
    auto r = run(10000, 40, 10000);
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(r.closed);
    EXPECT_EQ(r.body.size(), 10000u);
  }
  {  // nine small reads and the end: not yet an attack
    auto r = run(20000, 40, 40 * 8);
    EXPECT_FALSE(r.err);
  }
  {  // a stalled body: connection closed, the request goes on with an empty body
    auto r = run(200, 50, 200, 100);
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(WithSessions, GuardKeepsMixedReadsInOrder) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  ContextFixture f("POST", "/x", body);
  f.tr.body.reads = {1, 700, 3, 1200, 96};
  auto& t = f.Init();
  ASSERT_FALSE(t.StartSession());
  EXPECT_FALSE(t.PostParse());
  EXPECT_EQ(t.Input.RequestBody, body);
  auto r = t.GetLimitPostBody(100);  // the body stream now reads the copy
  EXPECT_EQ(r.Length, 100);
  EXPECT_EQ(r.Bytes, body.substr(0, 100));
}

// A body that comes a byte per read costs the guard its bytes, not a pass over its buffer per read: the
// buffer is zero-filled once as it grows (the reads' rooms are found as the reads before left them),
// whether the length was announced or not, and the body ends up whole.
TEST_F(WithSessions, GuardFillsItsBufferOnceHoweverSmallTheReads) {
  const size_t size = 4096;
  std::string body;
  for (size_t i = 0; i < size; ++i) body += static_cast<char>('a' + i % 26);
  for (bool announced : {true, false}) {
    ContextFixture f("POST", "/x", body, 1);
    if (!announced) f.tr.req.ContentLength = -1;  // chunked
    f.conf.PostMaxMemory = 64 << 10;
    f.tr.body.markRoom = true;
    auto& t = f.Init();
    ASSERT_FALSE(t.StartSession());
    EXPECT_FALSE(t.PostParse());
    EXPECT_EQ(t.Input.RequestBody, body) << announced;
    EXPECT_EQ(f.tr.body.readCalls, static_cast<int>(size) + 1) << announced;
    // At most one read chunk's worth of room beyond the body (a pass per read would be 64 MiB and more).
    EXPECT_LE(f.tr.body.zeroed, size + (16u << 10)) << announced;
  }
}

// The guard's buffer grows with what has come, never with what is only announced: a body announced at
// 1,000,000 bytes of which a byte came before it stalled costs a first step of room (16 KiB), and the
// stall ends the request as before.
TEST_F(WithSessions, GuardRoomGrowsWithWhatHasCome) {
  ContextFixture f("POST", "/login", "xy");  // the client stalls after the first byte
  f.tr.req.Header.Set("Content-Length", "1000000");
  f.tr.req.ContentLength = 1000000;
  f.tr.body.stallAt = 1;
  f.tr.body.markRoom = true;
  auto& t = f.Init();
  ASSERT_FALSE(t.StartSession());
  EXPECT_FALSE(t.PostParse());
  EXPECT_TRUE(f.tr.conn.closed);
  EXPECT_EQ(t.Input.RequestBody, "");
  EXPECT_LE(f.tr.body.zeroed, 16u << 10);
}
