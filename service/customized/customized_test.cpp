// The customisation store on a file of the test's own, with the simulated configuration database
// (build/bin/qodbsim) pushing the deletions.
#include "service/customized/customized.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "common/rpc/local_fetcher.h"
#include "common/rpc/testing.h"
#include "common/rt/eventually.h"
#include "common/vsys/vsys.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/anomaly.h"

namespace service::customized {
namespace {

namespace fs = std::filesystem;
namespace rpct = common::rpc::testing;
using Value = ziv::core::sessions::Value;

// A direct connection to the file, for preparing and checking rows.
class Direct {
 public:
  // SQLite creates the file if it is absent, but not the table, so a store call has to come first
  // in a test that then works on rows.
  explicit Direct(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Direct() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    // On success err is still null, which sqlite3_free accepts.
    sqlite3_free(err);
  }
  // Every row as "username|vsys|type|languange|typeof(type)|data", in insertion order.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT username,vsys,type,languange,typeof(type),data FROM TolvCustomized ORDER BY rowid;", -1,
                       &st, nullptr);
    // If the prepare failed, st is null and the step returns an error code, so the result is an
    // empty list and the caller's comparison fails.
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string r;
      for (int c = 0; c < 6; ++c) {
        if (c) r += '|';
        // Reading each column as a blob with its byte count keeps NULs inside a value; a
        // zero-length value comes back as a null pointer, hence the fallback to "". Integers
        // arrive as their decimal text.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
        r.append(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One simulator, library load and temporary directory serve the whole suite, while each test gets
// its own empty store. The helpers build a fresh session per call, so tests share nothing through
// sessions.
class Customized : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The simulator comes first because its hub goes into the environment before the library and
    // the store are initialised.
    db_ = new rpct::QodbSim();
    ::setenv("QODB_HUB", db_->hub.c_str(), 1);
    ASSERT_EQ(common::vsys::vsys_lib_init(CUSTOMIZED_TEST_FWD_LIB), 0);
    // The process id in the name keeps two test runs on one machine out of each other's files.
    dir_ = fs::temp_directory_path() / ("customized_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The path is set before InitCustomized so that initialisation works on the temporary file.
    detail::SetDbPath((dir_ / "tolvuserinfo.db").string());
    EXPECT_FALSE(InitCustomized());
  }
  static void TearDownTestSuite() {
    // The store is closed while its directory and the simulator still exist; both go afterwards.
    EXPECT_FALSE(CloseCustomized());
    fs::remove_all(dir_);
    delete db_;
  }
  void SetUp() override {
    // The path is set again because one test points it at a missing directory. Removing the file
    // then makes the next store call begin with no rows.
    detail::SetDbPath(path());
    fs::remove(path());
  }

  static std::string path() { return (dir_ / "tolvuserinfo.db").string(); }
  // A null name leaves "userName" unset, which stands for a request without a logged-in
  // administrator.
  static rpct::SessionTransaction Admin(const char* name) {
    rpct::SessionTransaction t;
    if (name) t.session->Set("userName", Value::Text(name));
    return t;
  }
  static std::string Set(const char* user, const std::string& param) {
    auto t = Admin(user);
    return SetDefined(t.get(), param);
  }
  static std::string Get(const char* user, const std::string& param) {
    auto t = Admin(user);
    return GetDefined(t.get(), param);
  }

  rpct::CaptureLog& log = rpct::InstallLog();
  static inline rpct::QodbSim* db_ = nullptr;
  static inline fs::path dir_;
};

TEST_F(Customized, RoundTripOfOwnAndSharedRecords) {
  // The fetchers are registered with their rights.
  common::rpc::LocalFetchDataInfo info;
  ASSERT_TRUE(common::rpc::GetLocalFetcher("setDefined", info));
  EXPECT_EQ(info.FetchInfo, (common::rpc::FuncInfo{"setDefined", 0, "tolvfetcher", 8, 1}));
  ASSERT_TRUE(common::rpc::GetLocalFetcher("getDefined", info));
  EXPECT_FALSE(info.IsDynamicLoad);

  // The "adminName" in the parameter has no effect: the row checked below belongs to bob, the
  // session's user, not to eve.
  EXPECT_EQ(Set("bob", R"({"type":"cols","vsys":"v1","language":1,"data":{ "w" : [1.50, "<b>"] },"adminName":"eve"})"),
            R"("[succeed]")");
  // The same user, vsys, type and language replace the data in place, so this row stays first in
  // rowid order with [2]. The next write differs in language alone and gets a row of its own.
  EXPECT_EQ(Set("bob", R"({"type":"cols","vsys":"v1","language":1,"data":[2]})"), R"("[succeed]")");
  EXPECT_EQ(Set("bob", R"({"type":"cols","vsys":"v1","language":0,"data":"other language"})"), R"("[succeed]")");
  EXPECT_EQ(Set("bob", R"({"type":"shared","share":true,"vsys":"v1","language":1,"data":{ "s" : "\u00e9 <" , "n" : 1.50 }})"), R"("[succeed]")");
  // A type that reads like SQL is a text like any other; a type holding a NUL is not its prefix.
  const std::string sqlType = R"(x' OR '1'='1'; DROP TABLE TolvCustomized;--)";
  EXPECT_EQ(Set("bob", R"({"type":")" + sqlType + R"(","vsys":"v1","language":1,"data":1})"), R"("[succeed]")");
  EXPECT_EQ(Set("bob", R"({"type":"n\u0000ul","vsys":"v1","language":1,"data":2})"), R"("[succeed]")");

  // The shared row has empty user and vsys and language 0, although v1 and 1 were sent, and its
  // data keeps the original spacing and escapes. The last string needs its length of 20, since
  // without it the text would end at the NUL after "n".
  EXPECT_EQ(Direct(path()).Rows(),
            (std::vector<std::string>{"bob|v1|cols|1|text|[2]", "bob|v1|cols|0|text|\"other language\"",
                                      R"(||shared|0|text|{ "s" : "\u00e9 <" , "n" : 1.50 })", "bob|v1|" + sqlType + "|1|text|1",
                                      std::string("bob|v1|n\0ul|1|text|2", 20)}));

  // Repeated and missing types, in list order; the stored JSON compacted.
  EXPECT_EQ(Get("bob", R"({"typeList":["cols","none","cols","n"],"vsys":"v1","language":1})"),
            R"({"cols":{"result":"succeed","data":[2]},"none":{"result":"inexistent","data":{}},)"
            R"("cols":{"result":"succeed","data":[2]},"n":{"result":"inexistent","data":{}}})");
  // Shared records for every administrator; the shared key ignores user, vsys and language.
  EXPECT_EQ(Get("alice", R"({"typeList":["shared"],"share":true,"vsys":"other","language":7})"),
            R"({"shared":{"result":"succeed","data":{"s":"\u00e9 \u003c","n":1.50}}})");
  // Without "share" the lookup uses alice's own key, so bob's record of the same type, vsys and
  // language is not found.
  EXPECT_EQ(Get("alice", R"({"typeList":["cols"],"vsys":"v1","language":1})"), R"({"cols":{"result":"inexistent","data":{}}})");
  // Names that need escaping are written as JSON strings.
  EXPECT_EQ(Get("bob", R"({"typeList":["a\"b<"],"vsys":"v1","language":1})"),
            R"({"a\"b\u003c":{"result":"inexistent","data":{}}})");

  // Five records remain from six writes, because the second one replaced the first.
  EXPECT_EQ(DbInfoJson(GetDbInfo()), R"({"DbName":"TolvCustomized","MaxRecord":5000,"CurRecord":5,"FileSize":)" +
                                  std::to_string(fs::file_size(path())) + "}");
}

TEST_F(Customized, LimitsAndRefusals) {
  // The data is a quote, 9998 letters and a quote, which makes exactly 10000 bytes; both this and
  // a type of 128 characters are still accepted.
  const std::string t128(128, 't'), data10k = std::string(9998, 'd').insert(0, 1, '"').append(1, '"');
  EXPECT_EQ(Set("bob", R"({"type":")" + t128 + R"(","data":)" + data10k + "}"), R"("[succeed]")");
  EXPECT_EQ(Get("bob", R"({"typeList":[")" + t128 + R"("]})"), "{\"" + t128 + R"(":{"result":"succeed","data":)" + data10k + "}}");
  // Each length case goes one past its limit: 129 characters of type, and 9999 letters plus two
  // quotes, 10001 bytes of data. A missing type counts as an empty one, whereas a member of the
  // wrong JSON type makes the whole parameter illegal.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":")" + t128 + R"(t","data":1})", R"("[error]data length error")"},
      {R"({"type":"t","data":)" + data10k + " }", R"("[succeed]")"},  // white space around is not data
      {R"({"type":"t","data":")" + std::string(9999, 'd') + "\"}", R"("[error]data length error")"},
      {R"({"type":"","data":1})", R"("[error]param is null")"},
      {R"({"data":1})", R"("[error]param is null")"},
      {R"({"type":1,"data":1})", R"("[error]the input parameter is an illegal JSON structure")"},
      {R"({"type":"t","language":"1"})", R"("[error]the input parameter is an illegal JSON structure")"},
      {R"({"type":"t","language":1.5})", R"("[error]the input parameter is an illegal JSON structure")"},
      {R"({"type":"t","share":1})", R"("[error]the input parameter is an illegal JSON structure")"},
      {R"([])", R"("[error]the input parameter is an illegal JSON structure")"},
      {R"({"type":"t"} x)", R"("[error]the input parameter is an illegal JSON structure")"},
  };
  // The message is cut to 60 characters because some parameters are about 10000 bytes long.
  for (const auto& [param, want] : cases) EXPECT_EQ(Set("bob", param), want) << param.substr(0, 60);
  EXPECT_EQ(Set(nullptr, R"({"type":"t","data":1})"), R"("Invalid connection")");

  // The 33 entries are the same name, so the refusal shows that entries are counted, not distinct
  // types.
  std::string list33 = R"({"typeList":[)";
  for (int i = 0; i < 33; ++i) list33 += std::string(i ? "," : "") + "\"t\"";
  // A missing list and a null one get the same answer as an empty list; a list of the wrong type
  // is a JSON error instead.
  const std::pair<std::string, std::string> gets[] = {
      {R"({"typeList":[]})", R"("The typeList of the request param is empty")"},
      {R"({"typeList":null})", R"("The typeList of the request param is empty")"},
      {R"({})", R"("The typeList of the request param is empty")"},
      {list33 + "]}", R"("The typeList of the request param is too much")"},
      {R"({"typeList":[1]})", R"("[error]the input parameter is an illegal JSON structure")"},
      {R"({"typeList":"t"})", R"("[error]the input parameter is an illegal JSON structure")"},
      {R"(nope)", R"("[error]the input parameter is an illegal JSON structure")"},
  };
  for (const auto& [param, want] : gets) EXPECT_EQ(Get("bob", param), want) << param;
  EXPECT_EQ(Get(nullptr, R"({"typeList":["t"]})"), R"("Invalid connection")");
  // Ten of the eleven cases above are refused. The comparison allows a higher count, as the call
  // without a user is refused too.
  EXPECT_GE(ziv::core::utils::AnomalyNum("SetDefined"), 10);
}

TEST_F(Customized, TheCapOf5000CountsTheKeyThatIsWritten) {
  {
    // Two records written through the store and 4998 inserted directly give exactly 5000. The
    // block closes the direct connection before the store is used again.
    EXPECT_EQ(Set("bob", R"({"type":"own","vsys":"v","language":1,"data":1})"), R"("[succeed]")");
    EXPECT_EQ(Set("bob", R"({"type":"sh","share":true,"data":1})"), R"("[succeed]")");
    Direct d(path());
    d.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4998) "
           "INSERT INTO TolvCustomized SELECT 'u','v','t'||i,1,'1' FROM n;");
  }
  EXPECT_EQ(GetDbInfo().CurRecord, 5000);
  const std::string full = R"("[error]the table is full, cannot continue inserting")";
  EXPECT_EQ(Set("bob", R"({"type":"new","vsys":"v","language":1,"data":2})"), full);
  EXPECT_EQ(Set("bob", R"({"type":"new","share":true,"data":2})"), full);
  // A shared write whose own key exists still cannot add a shared record.
  EXPECT_EQ(Set("bob", R"({"type":"own","share":true,"data":2})"), full);
  // At the cap, a write to an existing key still succeeds because it replaces data and adds no
  // row. Eve may overwrite the shared record bob made, since its key holds no user.
  EXPECT_EQ(Set("bob", R"({"type":"own","vsys":"v","language":1,"data":3})"), R"("[succeed]")");
  EXPECT_EQ(Set("eve", R"({"type":"sh","share":true,"data":4})"), R"("[succeed]")");
  EXPECT_EQ(GetDbInfo().CurRecord, 5000);
  EXPECT_EQ(Get("x", R"({"typeList":["sh"],"share":true})"), R"({"sh":{"result":"succeed","data":4}})");
  EXPECT_TRUE(log.Has("Error [customized]customized table has reached max num"));
}

TEST_F(Customized, AVanishedFileOrDirectoryAndStoredGarbage) {
  EXPECT_EQ(Set("bob", R"({"type":"a","data":1})"), R"("[succeed]")");
  // The file is removed behind the store's back. The next read must recreate it and find nothing,
  // and the count of 1 after the next write shows that the old row did not come back.
  fs::remove(path());
  EXPECT_EQ(Get("bob", R"({"typeList":["a"]})"), R"({"a":{"result":"inexistent","data":{}}})");
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_EQ(Set("bob", R"({"type":"a","data":2})"), R"("[succeed]")");
  EXPECT_EQ(GetDbInfo().CurRecord, 1);

  {
    Direct d(path());
    // These rows could not be written through the store: text that is not JSON, empty data, and
    // 10001 bytes, one more than the limit.
    d.Exec("INSERT INTO TolvCustomized VALUES('bob','','bad',0,'{not json');");
    d.Exec("INSERT INTO TolvCustomized VALUES('bob','','empty',0,'');");
    d.Exec("INSERT INTO TolvCustomized VALUES('bob','','big',0,zeroblob(10001));");
  }
  // Data that cannot be parsed gives an empty object without "result", while the oversized record
  // is reported as inexistent.
  EXPECT_EQ(Get("bob", R"({"typeList":["bad","empty","big"]})"),
            R"({"bad":{},"empty":{},"big":{"result":"inexistent","data":{}}})");
  EXPECT_TRUE(log.Has("Error [customized]marshal json err=invalid JSON, data={not json"));
  // The record whose read failed is not added a second time: the write fails.
  EXPECT_EQ(Set("bob", R"({"type":"big","data":1})"), R"("[error]write database failed")");

  // No directory: reads find nothing, writes are refused as the table is full (the count fails).
  detail::SetDbPath((dir_ / "missing" / "tolvuserinfo.db").string());
  // SQLite creates a missing file but not a missing directory, so the open fails here and
  // recreation cannot help.
  EXPECT_EQ(Get("bob", R"({"typeList":["a"]})"), R"({"a":{"result":"inexistent","data":{}}})");
  EXPECT_EQ(Set("bob", R"({"type":"a","data":1})"), R"("[error]the table is full, cannot continue inserting")");
  const DbInfo info = GetDbInfo();
  EXPECT_EQ(info.CurRecord, 0);
  EXPECT_EQ(info.FileSize, 0);
  // Result 21 is SQLITE_MISUSE, from preparing a statement without a usable connection.
  EXPECT_TRUE(log.Has("Error [customized]get customized num err=sqlite3PrepareV2 error, and result=21"));
}

// Four workers write, read, count and delete while a fifth thread keeps removing the file. The
// test checks that each call gives one of its permitted answers, not which rows survive.
TEST_F(Customized, ConcurrentUseWhileTheFileIsDeleted) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      // Worker 0 acts as "u0", worker 3 as "u3", whose records the workers keep deleting while it
      // writes them.
      const std::string me = std::to_string(w).insert(0, 1, 'u');
      for (int i = 0; i < 60; ++i) {
        std::string r = Set(me.c_str(), R"({"type":"t)" + std::to_string(i % 5) + R"(","data":)" + std::to_string(i) + "}");
        // A file deleted under a write leaves the write done, failed, or refused (its count failed).
        EXPECT_TRUE(r == R"("[succeed]")" || r == R"("[error]write database failed")" ||
                    r == R"("[error]the table is full, cannot continue inserting")")
            << r;
        std::string g = Get(me.c_str(), R"({"typeList":["t0","t1"]})");
        // A result object starts with a brace and an error text with a quote, so this accepts
        // found and inexistent records but no refusal.
        EXPECT_EQ(g.front(), '{');
        (void)GetDbInfo();
        DeleteAdminCallback("u3");
      }
    });
  }
  ts.emplace_back([&] {
    while (!stop.load()) {
      fs::remove(path());
      std::this_thread::yield();
    }
  });
  // The workers, entries 0 to 3, are joined first. The remover ends only once stop is set, so
  // joining it before that would hang.
  for (size_t i = 0; i + 1 < ts.size(); ++i) ts[i].join();
  stop.store(true);
  ts.back().join();
}

TEST_F(Customized, DeletionsPushedByTheDatabase) {
  // Two administrators in two virtual systems give four records, so that each deletion below has
  // both matching and unrelated rows.
  for (const char* who : {"bob", "alice"})
    for (const char* vsys : {"v1", "v2"})
      EXPECT_EQ(Set(who, std::string(R"({"type":"t","vsys":")") + vsys + R"(","language":1,"data":1})"), R"("[succeed]")");
  EXPECT_EQ(Set("bob", R"({"type":"s","share":true,"data":1})"), R"("[succeed]")");
  // Records of other kinds, names that are empty, hold a NUL or do not fit: nothing is deleted.
  db_->Cmd("push aaa_lam_user 5 {\"szUserName\":\"bob\"}");
  // Cut at its NUL this name would read "bob" and delete his records, which the final count would
  // show.
  db_->Cmd("push aaa_lam_user 4 {\"szUserName\":\"bob\\u0000x\"}");
  // 254 bytes is one more than an administrator name may have, and the 34 bytes of the virtual
  // system below are one too many as well.
  db_->Cmd("push aaa_lam_user 4 {\"szUserName\":\"" + std::string(254, 'b') + "\"}");
  db_->Cmd("push aaa_lam_user 4 {\"szUserName\":\"\"}");
  db_->Cmd("push vrf 4 {\"vrf_id\":9,\"vrf_name\":\"" + std::string(34, 'v') + "\"}");
  // The empty name does reach the store's callback, which logs it and deletes nothing; that line
  // is what the test can wait for.
  ASSERT_TRUE(log.WaitFor("Error [customized]delete admin cb, userName is empty"));
  // The administrator's records go in every virtual system; the virtual system's of everybody.
  db_->Cmd("row aaa_lam_user {\"szUserName\":\"bob\"}");
  // Deleting a row that exists makes the simulator push the record itself, unlike the hand-made
  // pushes above.
  db_->Cmd("delrow aaa_lam_user {\"szUserName\":\"bob\"}");
  // The push is handled asynchronously, so the rows are read only after the end of the deletion
  // has been logged.
  ASSERT_TRUE(log.WaitFor("Debug [customized]end to delete admin cb, userName=bob"));
  // The shared record stays although bob wrote it: its user and vsys are empty and match neither
  // deletion.
  EXPECT_EQ(Direct(path()).Rows(), (std::vector<std::string>{"alice|v1|t|1|text|1", "alice|v2|t|1|text|1", "||s|0|text|1"}));
  db_->Cmd("vrf {\"vrf_id\":2,\"vrf_name\":\"v2\"}");
  db_->Cmd("delvrf 2");
  ASSERT_TRUE(log.WaitFor("Debug [customized]end to delete vsys, vsysName=v2"));
  EXPECT_EQ(Direct(path()).Rows(), (std::vector<std::string>{"alice|v1|t|1|text|1", "||s|0|text|1"}));
  // A count of one proves that neither the kind 5 record nor the name with a NUL started a
  // deletion for bob.
  EXPECT_EQ(log.Count("Debug [customized]end to delete admin cb, userName=bob"), 1u);
}

}  // namespace
}  // namespace service::customized
