/*
 * Runs the session value helpers against a real session manager with a memory store and an
 * in-memory request. The fixture builds a request, a writer, a manager, a transaction and a
 * session that belong together, and tests call Make again when they need a fresh set. Values are
 * put in through the session and read back through the helpers, so both sides must agree on key
 * and kind. The random source and the virtual-system switch are global, so the fixture resets them
 * after each test.
 */
#include "common/tolvutils/ctx_values.h"

#include <gtest/gtest.h>
#include <sys/random.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/tolvutils/convert.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/random.h"

namespace tu = common::tolvutils;
namespace sessions = ziv::core::sessions;
namespace ht = ziv::core::http::testing;
using sessions::Value;

namespace {


// A transaction over an in-memory request, with a session from a real manager (memory store, clock
// injected, no ageing task) unless the test drops it.
class CtxValues : public ::testing::Test {
 protected:
  void SetUp() override { Make("GET", "/api/x"); }
  // Runs after a failed assertion too, so a test that replaced the random source or turned the
  // switch off does not affect the next one.
  void TearDown() override {
    ziv::core::utils::SetRandomSource(&ziv::core::utils::OsRandom);
    tu::SetCheckVsysEnable(true);
  }
  void Make(std::string method, std::string target, std::string body = "") {
    // The old transaction goes first, because it was initialised with the writer and request that
    // the next lines replace.
    t.reset();
    tr = std::make_unique<ht::TestRequest>(std::move(method), std::move(target), std::move(body));
    w = std::make_unique<ht::RecordingWriter>();
    w->conn = &tr->conn;
    store = std::make_shared<sessions::db::MemDB>();
    sessions::ManagerOptions o;
    // The manager's time comes from the fixture's now, not from the system clock, so nothing ages
    // unless a test moves it.
    o.clock = [this] { return now.load(); };
    o.db = store;
    o.startGC = false;
    m.reset();
    ASSERT_FALSE(sessions::NewSessionManager("memory", sconf, m, o));
    t = ziv::core::context::NewTransaction();
    t->Init(*w, tr->req, wconf);
    // Start yields the session for this request, and SetSession then attaches it to the
    // transaction. Without the second step the helpers would report "nil session".
    ASSERT_FALSE(m->Start(*w, tr->req, session));
    t->SetSession(session);
  }
  // Only the transaction loses the session; the fixture's own pointer still holds it.
  void DropSession() { t->SetSession(nullptr); }

  std::atomic<int64_t> now{1000};
  ziv::core::config::SessionConfig sconf;
  ziv::core::config::WebConfig wconf;
  std::shared_ptr<sessions::db::MemDB> store;
  sessions::SessionManagerPtr m;
  sessions::SessionPtr session;
  std::unique_ptr<ht::TestRequest> tr;
  std::unique_ptr<ht::RecordingWriter> w;
  // Declared last and therefore destroyed first, while the writer, request and configuration it
  // was initialised with still exist.
  std::unique_ptr<ziv::core::context::Transaction> t;
};

}  // namespace

namespace {

// One read of GetValFromCtx into a destination of the named type, which starts as a sentinel; the
// error text and the destination afterwards, as text.
struct Read {
  // An empty err means that the read succeeded.
  std::string err, value;
};
// The starting values 77, "keep" and false show whether a failed read left the destination alone.
// The type is chosen by name at run time so that one table can cover several destination types.
Read ReadInto(const ziv::core::context::Transaction* t, const std::string& key, std::string_view dest) {
  common::rt::Error err;
  std::string value;
  if (dest == "bool") {
    bool v = false;
    err = tu::GetValFromCtx(t, key, &v);
    value = v ? "true" : "false";
  } else if (dest == "int") {
    int v = 77;
    err = tu::GetValFromCtx(t, key, &v);
    value = std::to_string(v);
  } else if (dest == "uint32") {
    uint32_t v = 77;
    err = tu::GetValFromCtx(t, key, &v);
    value = std::to_string(v);
  } else if (dest == "text") {
    std::string v = "keep";
    err = tu::GetValFromCtx(t, key, &v);
    value = v;
  } else if (dest == "int64") {
    int64_t v = 77;
    err = tu::GetValFromCtx(t, key, &v);
    value = std::to_string(v);
  } else if (dest == "uint64") {
    uint64_t v = 77;
    err = tu::GetValFromCtx(t, key, &v);
    value = std::to_string(v);
  } else if (dest == "null") {
    // A null pointer with a type goes through the template, which turns it into DestKind::kNone. A
    // bare nullptr takes a separate overload.
    err = tu::GetValFromCtx(t, key, static_cast<int*>(nullptr));
  }
  return {err.Text(), value};
}

}  // namespace

TEST_F(CtxValues, GetValFromCtxReadsByTheDestinationsType) {
  session->Set("loginStatus", Value::Int(1));
  session->Set("userGroupId", Value::Uint32(2));
  session->Set("userName", Value::Text("admin"));
  session->Set("isFirstLogin", Value::Bool(true));
  session->Set("count64", Value::Int64(5));
  // 1 << 40 is 1099511627776, above the int limit of 2147483647.
  session->Set("huge", Value::Int(int64_t{1} << 40));
  session->Set("negative", Value::Int(-3));
  const std::string kAssert = "data type assert failed", kUnsupported = "unsupported type";
  // Kinds must match exactly, even where the number would fit: the stored Int 1 is not readable as
  // uint32_t, nor the stored Int64 5 as int. In the rows with an error, value is the untouched
  // starting value.
  struct Case {
    std::string key, dest, err, value;
  } cases[] = {
      {"loginStatus", "int", "", "1"},
      {"loginStatus", "uint32", kAssert, "77"},
      {"loginStatus", "int64", kUnsupported, "77"},
      {"loginStatus", "uint64", kUnsupported, "77"},
      {"loginStatus", "bool", kAssert, "false"},
      {"negative", "int", "", "-3"},
      {"huge", "int", kAssert, "77"},  // an integer that an int cannot hold is refused, not cut
      {"userGroupId", "uint32", "", "2"},
      {"userGroupId", "int", kAssert, "77"},
      {"userName", "text", "", "admin"},
      {"userName", "bool", kAssert, "false"},
      {"isFirstLogin", "bool", "", "true"},
      {"isFirstLogin", "text", kAssert, "keep"},
      {"count64", "int", kAssert, "77"},
      {"count64", "int64", kUnsupported, "77"},
      {"absent", "text", "nil value to key", "keep"},
      {"absent", "int64", "nil value to key", "77"},  // the value is looked at before the type
      {"loginStatus", "null", "non-pointer passed to GetValFromCtx", ""},
  };
  for (const auto& c : cases) {
    Read r = ReadInto(t.get(), c.key, c.dest);
    EXPECT_EQ(r.err, c.err) << c.key << " into " << c.dest;
    EXPECT_EQ(r.value, c.value) << c.key << " into " << c.dest;
  }
  uint32_t u = 0;
  // Is compares with the fixed error object, where the table above compares only texts.
  EXPECT_TRUE(tu::GetValFromCtx(t.get(), "loginStatus", &u).Is(sessions::ErrDataTypeAssert()));
  EXPECT_TRUE(tu::GetValFromCtx(t.get(), "absent", &u).Is(tu::ErrNilValue()));
  // The template cannot deduce a type from a bare nullptr, so this call needs the nullptr_t
  // overload.
  EXPECT_TRUE(tu::GetValFromCtx(t.get(), "x", nullptr).Is(tu::ErrNonPointer()));
  const int kept = 4;
  // The type deduced here is const int, which matches none of the supported types, so the constant
  // is refused and never written.
  EXPECT_TRUE(tu::GetValFromCtx(t.get(), "loginStatus", &kept).Is(tu::ErrUnsupportedType()));
}

TEST_F(CtxValues, GetValFromCtxWithoutSessionOrStoreEntry) {
  // A session whose store entry is gone: a key it never held reads as the store's error value.
  session->Set("userName", Value::Text("admin"));
  store->Release(session->SessionID());
  // The session still answers for a key that it was given before its store entry went away.
  EXPECT_EQ(ReadInto(t.get(), "userName", "text").value, "admin");
  EXPECT_EQ(ReadInto(t.get(), "token", "text").err, "data type assert failed");
  // The store's error value counts as a stored value, so the read gets past the missing-value
  // check and stops at the type.
  EXPECT_EQ(ReadInto(t.get(), "token", "int64").err, "unsupported type");

  for (const auto* tx : {static_cast<const ziv::core::context::Transaction*>(nullptr),
                         static_cast<const ziv::core::context::Transaction*>(t.get())}) {
    // The first pass has no transaction at all, the second has one without a session. Both must
    // give the same errors.
    if (tx) DropSession();
    EXPECT_EQ(ReadInto(tx, "userName", "text").err, "nil session");
    EXPECT_EQ(ReadInto(tx, "userName", "int64").err, "nil session");
    // The null destination is reported ahead of the missing session.
    EXPECT_EQ(ReadInto(tx, "userName", "null").err, "non-pointer passed to GetValFromCtx");
  }
}

TEST_F(CtxValues, FixedKeyGetters) {
  using Tx = const ziv::core::context::Transaction*;
  std::string out = "x";
  // Tx{} is a null transaction pointer. Each getter has its own error for it, unlike the "nil
  // session" of a transaction without a session.
  EXPECT_TRUE(tu::GetTokenFromCtx(Tx{}, out).Is(tu::ErrInvalidCtx()));
  EXPECT_EQ(tu::GetTokenFromCtx(Tx{}, out).Text(), "invalid ctx");
  EXPECT_EQ(tu::GetAdminNameFromCtx(Tx{}, out).Text(), "invalid input");
  // A new session has none of these values, so the token getter returns an error while the next
  // two fall back to their defaults.
  EXPECT_EQ(tu::GetTokenFromCtx(t.get(), out).Text(), "nil value to key");
  EXPECT_EQ(tu::GetLangFromCtx(t.get()), "zh_CN");
  EXPECT_EQ(tu::GetRemoteIpFromCtx(t.get()), "");

  session->Set("token", Value::Text("tok"));
  session->Set("userName", Value::Text("admin"));
  session->Set("lang", Value::Text("en"));
  session->Set("remoteIP", Value::Text("10.1.1.1"));
  EXPECT_FALSE(tu::GetTokenFromCtx(t.get(), out));
  EXPECT_EQ(out, "tok");
  EXPECT_FALSE(tu::GetAdminNameFromCtx(t.get(), out));
  EXPECT_EQ(out, "admin");
  EXPECT_EQ(tu::GetLangFromCtx(t.get()), "en");
  EXPECT_EQ(tu::GetRemoteIpFromCtx(t.get()), "10.1.1.1");

  // Replaces the texts with values of another kind: the language falls back to its default, and
  // the name getter reports the error.
  session->Set("lang", Value::Int(1));
  session->Set("userName", Value::Uint32(1));
  EXPECT_EQ(tu::GetLangFromCtx(t.get()), "zh_CN");
  EXPECT_EQ(tu::GetAdminNameFromCtx(t.get(), out).Text(), "data type assert failed");
  // Still the name from the successful read above, since a refused read does not write.
  EXPECT_EQ(out, "admin");

  DropSession();
  EXPECT_EQ(tu::GetAdminNameFromCtx(t.get(), out).Text(), "nil session");
  EXPECT_EQ(tu::GetLangFromCtx(t.get()), "zh_CN");
  EXPECT_EQ(tu::GetRemoteIpFromCtx(Tx{}), "");
}

TEST_F(CtxValues, SetTokenStoresA44CharacterRandomText) {
  ASSERT_FALSE(tu::SetToken(t.get()));
  std::string first, second;
  ASSERT_FALSE(tu::GetTokenFromCtx(t.get(), first));
  EXPECT_EQ(first.size(), 44u);
  // The cast keeps the argument in the range that isalnum accepts; a negative char would be
  // undefined behaviour.
  for (char c : first) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << first;
  ASSERT_FALSE(tu::SetToken(t.get()));
  ASSERT_FALSE(tu::GetTokenFromCtx(t.get(), second));
  // A second call replaces the token instead of keeping the first.
  EXPECT_NE(first, second);

  // A failing random source: its error, the token unchanged; it is drawn before the session is looked at.
  ziv::core::utils::SetRandomSource([](uint8_t*, size_t, common::rt::Error& err) -> size_t {
    // Reports an error and no bytes, so SetToken must stop before it stores anything.
    err = common::rt::Error("no entropy");
    return 0;
  });
  auto err = tu::SetToken(t.get());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text(), "nil session");
  ASSERT_FALSE(tu::GetTokenFromCtx(t.get(), first));
  EXPECT_EQ(first, second);
  // A null transaction gives the random source's error here, which shows that the draw comes
  // first. With the source restored below, the same call gives "nil session".
  EXPECT_EQ(tu::SetToken(nullptr).Text(), err.Text());

  ziv::core::utils::SetRandomSource(&ziv::core::utils::OsRandom);
  EXPECT_EQ(tu::SetToken(nullptr).Text(), "nil session");
  DropSession();
  EXPECT_TRUE(tu::SetToken(t.get()).Is(tu::ErrNilSession()));
}

TEST_F(CtxValues, NeedToCheckVsys) {
  struct Case {
    bool switchOn;
    // Without a value the key is left unset; Int(0) is the different case of a key that is present
    // but not text.
    std::optional<Value> vsys;
    bool want;
  } cases[] = {
      {true, Value::Text("public"), true},  {true, Value::Text("root"), true},  {true, std::nullopt, true},
      {false, Value::Text("public"), false}, {false, Value::Text("root"), true}, {false, Value::Text("Public"), true},
      {false, Value::Text(""), true},        {false, std::nullopt, true},        {false, Value::Int(0), true},
  };
  for (const auto& c : cases) {
    // Each row needs a new session, or the rows without a value would still see the vsysName of
    // the row before.
    Make("GET", "/api/x");
    // With the switch on, the answer is true even for "public". With it off, "Public" and the
    // empty text still need the check, because the comparison is exact.
    tu::SetCheckVsysEnable(c.switchOn);
    if (c.vsys) session->Set("vsysName", *c.vsys);
    EXPECT_EQ(tu::NeedToCheckVsys(t.get()), c.want) << c.switchOn << " " << (c.vsys ? "set" : "unset");
  }
  tu::SetCheckVsysEnable(false);
  // With no session to read from, the answer stays on the side of checking.
  EXPECT_TRUE(tu::NeedToCheckVsys(nullptr));
  DropSession();
  EXPECT_TRUE(tu::NeedToCheckVsys(t.get()));
}

TEST_F(CtxValues, LoginExtendData) {
  std::string out = "x";
  EXPECT_FALSE(tu::GetLoginExtendData(t.get(), "a", out));
  // The "x" it started with is gone, so a failed lookup cannot be mistaken for an old result.
  EXPECT_EQ(out, "");
  tu::ResetLoginExtendData(t.get());  // no map yet: nothing
  EXPECT_FALSE(session->Get("loginExtendData"));

  // Something else stored under the key is replaced by a new map.
  session->Set("loginExtendData", Value::Text("junk"));
  tu::SaveLoginExtendData(t.get(), "a", "1");
  tu::SaveLoginExtendData(t.get(), "b", "2");
  tu::SaveLoginExtendData(t.get(), "a", "3");
  EXPECT_TRUE(tu::GetLoginExtendData(t.get(), "a", out));
  EXPECT_EQ(out, "3");
  EXPECT_TRUE(tu::GetLoginExtendData(t.get(), "b", out));
  EXPECT_EQ(out, "2");
  EXPECT_FALSE(tu::GetLoginExtendData(t.get(), "c", out));
  EXPECT_EQ(out, "");

  // Two pointers, taken before and after the reset, tell an emptied map from a newly made one.
  std::shared_ptr<sessions::ConcurrentMap> before, after;
  ASSERT_FALSE(session->Get("loginExtendData")->ReadMap(before));
  tu::ResetLoginExtendData(t.get());
  ASSERT_FALSE(session->Get("loginExtendData")->ReadMap(after));
  EXPECT_EQ(before, after);  // the map stays, emptied
  EXPECT_EQ(after->Len(), 0u);
  EXPECT_FALSE(tu::GetLoginExtendData(t.get(), "a", out));

  // Requests of one session use the map at the same time.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // The index i is captured by value, because the loop changes it while the threads run.
    ts.emplace_back([&, i] {
      // The keys are 0 to 49, 100 to 149, 200 to 249 and 300 to 349, so no two threads write the
      // same one. The map was empty before, so 4 * 50 = 200 entries must remain.
      for (int k = 0; k < 50; ++k) tu::SaveLoginExtendData(t.get(), std::to_string(i * 100 + k), "v");
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(after->Len(), 200u);

  DropSession();
  tu::SaveLoginExtendData(t.get(), "a", "1");
  tu::ResetLoginExtendData(t.get());
  // Key "0" is still in the map held by after, but the transaction has no way to it. The length
  // below shows that the save and the reset did not reach the map either.
  EXPECT_FALSE(tu::GetLoginExtendData(t.get(), "0", out));
  EXPECT_EQ(after->Len(), 200u);
}

TEST_F(CtxValues, LanguageOfHeadAndSession) {
  struct Case {
    std::string header, want;
  } heads[] = {{"zh-CN,zh;q=0.9", "zh_CN"}, {"zh-TW", "zh_CN"}, {"en-US,en;q=0.9", "en"},
               {"es-LA", "es-la"},          {"pt-BR,pt", "pt-br"}, {"es-419", "en"}, {"", "en"}};
  for (const auto& c : heads) {
    Make("GET", "/api/x");
    // A row with an empty header leaves the field out, and the Make above ensures that none is
    // left from the previous row.
    if (!c.header.empty()) tr->req.Header.Set("Accept-Language", c.header);
    EXPECT_EQ(tu::GetLanguageByHead(t.get()), c.want) << c.header;
  }
  // The cast names the overload for transactions, as another one takes a request.
  EXPECT_EQ(tu::GetLanguageByHead(static_cast<const ziv::core::context::Transaction*>(nullptr)), "en");

  for (auto [in, stored] : std::vector<std::pair<std::string, std::string>>{
           {"zh", "zh_CN"}, {"zh_CN", "zh_CN"}, {"es-la", "es-la"}, {"en", "en"}, {"", ""}}) {
    tu::SetSessionLanguage(t.get(), in);
    // The empty text comes back as it is: it was stored, so the "zh_CN" default for a missing
    // value does not apply.
    EXPECT_EQ(tu::GetLangFromCtx(t.get()), stored) << in;
  }
  DropSession();
  // Has no expectation of its own; the call only has to return.
  tu::SetSessionLanguage(t.get(), "en");  // nothing to store it in
}

TEST_F(CtxValues, LanguageOfFormAndBody) {
  // The two helpers read the same field by different rules. "en" is a language to
  // GetLanguageByForm but no number to CheckRequestLanguage, while "1" passes the check and still
  // gives the default language.
  struct Case {
    std::string target, form, check;  // check: "" passes, otherwise the error text ("*" any conversion error)
  } cases[] = {
      {"/a?language=en", "en", "*"},       {"/a?language=zh_CN", "zh_CN", "*"}, {"/a?language=EN", "zh_CN", "*"},
      {"/a?language=pt-br", "zh_CN", "*"}, {"/a", "zh_CN", "*"},               {"/a?language=", "zh_CN", "*"},
      {"/a?language=0", "zh_CN", ""},      {"/a?language=1", "zh_CN", ""},     {"/a?language=-1", "zh_CN", ""},
      {"/a?language=2", "zh_CN", "invalid language"},
  };
  for (const auto& c : cases) {
    Make("GET", c.target);
    EXPECT_EQ(tu::GetLanguageByForm(t.get()), c.form) << c.target;
    auto err = tu::CheckRequestLanguage(t.get());
    if (c.check.empty()) {
      EXPECT_FALSE(err) << c.target << ": " << err.Text();
    } else if (c.check == "*") {
      EXPECT_TRUE(err) << c.target;
      EXPECT_NE(err.Text(), "invalid language") << c.target;
    } else {
      EXPECT_EQ(err.Text(), c.check) << c.target;
    }
  }
  EXPECT_EQ(tu::GetLanguageByForm(nullptr), "zh_CN");
  EXPECT_EQ(tu::CheckRequestLanguage(nullptr).Text(), "nil input ctx");
  EXPECT_TRUE(tu::CheckRequestLanguage(nullptr).Is(tu::ErrNilInputCtx()));

  // A form body counts before the query.
  Make("POST", "/a?language=zh_CN", "language=en");
  // Must be set before PostParse, which goes by the content type to read the body as a form.
  tr->req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  ASSERT_FALSE(t->PostParse());
  EXPECT_EQ(tu::GetLanguageByForm(t.get()), "en");

  struct Body {
    std::string body, want;
  } bodies[] = {{R"({"language":"en"})", "en"}, {R"({"language":"zh_CN","x":1})", "zh_CN"},
                {R"({"language":"fr"})", "zh_CN"}, {R"({"language":1})", "zh_CN"},
                {R"(["en"])", "zh_CN"}, {"language=en", "zh_CN"}, {"", "zh_CN"}};
  for (const auto& b : bodies) {
    Make("POST", "/a", b.body);
    tr->req.Header.Set("Content-Type", "application/json");
    // Comes first because the helper reads the body kept in the transaction. Parsing must succeed
    // even for the rows whose body is not JSON; the helper then gives the default.
    ASSERT_FALSE(t->PostParse());
    EXPECT_EQ(tu::GetLanguageByJsonBody(t.get()), b.want) << b.body;
  }
  EXPECT_EQ(tu::GetLanguageByJsonBody(nullptr), "zh_CN");
}
