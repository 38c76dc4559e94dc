/*
 * Keeps JSON values in one SQLite table, keyed by user name, vsys, type and language, and serves
 * them through two local fetchers. A request is parsed into a struct, turned into a RecordKey and
 * run as a lambda inside withStore, which takes the store lock, reopens the file if needed and
 * passes the handle. Statements then go through prepare, bind, step and finalize, and a failed
 * step has already finalized its statement. Deletion events of the configuration database reach
 * the same table through the two delete callbacks, under the same lock.
 */
#include "service/customized/customized.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/qodb/qodb.h"
#include "common/rpc/fetch.h"
#include "common/rpc/local_fetcher.h"
#include "common/rt/format.h"
#include "common/rt/json_raw.h"
#include "common/rt/json_writer.h"
#include "common/tolvutils/ctx_values.h"
#include "common/vsys/vsys.h"
#include "db_access.h"
#include "service/customized/customized_glue.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/anomaly.h"

namespace service::customized {

namespace logs = ziv::core::logs;
namespace json = boost::json;
using common::rt::Format;
using ziv::core::utils::AnomalyStatics;

namespace {

// The table has no unique constraint. One row per key holds because modifyCustomizedData looks for
// the row and inserts it under a single hold of the store lock. The column spelling is part of the
// file on disk, so the statements here must keep it.
constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS TolvCustomized(username TEXT,vsys TEXT,type TEXT,languange INT,data BLOB);";
constexpr const char* kQuerySql = "SELECT data FROM TolvCustomized WHERE username=? AND vsys=? AND type=? AND languange=?;";
// The key takes parameters 1 to 4 and the data parameter 5, so bindKey starts at 1 here.
constexpr const char* kInsertSql = "INSERT INTO TolvCustomized(username,vsys,type,languange,data) VALUES(?,?,?,?,?);";
// The data comes first here, which moves the key to parameters 2 to 5. Changing the order of the
// placeholders means changing the bind calls in modifyCustomizedData too.
constexpr const char* kUpdateSql = "UPDATE TolvCustomized SET data=? WHERE username=? AND vsys=? AND type=? AND languange=?;";
constexpr const char* kCountSql = "SELECT COUNT(*) FROM TolvCustomized;";
constexpr const char* kDeleteAdminSql = "DELETE FROM TolvCustomized WHERE username=?;";
constexpr const char* kDeleteVsysSql = "DELETE FROM TolvCustomized WHERE vsys=?;";
constexpr size_t kMaxReadBytes = 100000;
constexpr uint32_t kSubMode = 7;
constexpr uint32_t kPushAttr = 0x4000;

// The store: the one handle and the lock of every operation on it.
struct Store {
  // Guards db and path. It is not recursive, so code running inside withStore must not call
  // withStore again.
  std::mutex mu;
  // Null means not open. The next operation through withStore then tries to open the file.
  sqlite3* db = nullptr;
  std::string path = kDbFile;
};
Store& St() {
  static auto* s = new Store;  // used by the database's event thread until the process ends
  return *s;
}
// Serialises whole SetDefined calls. The room check and the write take the store lock separately;
// without this outer lock two calls could both count 4999 rows and both insert, ending at 5001. It
// is taken before the store lock, and that order must stay the same everywhere.
std::mutex& setDefinedMu() {
  static auto* m = new std::mutex;
  return *m;
}

// Appends SQLite's or the database API's number to the text, so code 21 gives "...result=21".
Error codeError(const char* text, int code) { return Error(Format("%s%d", text, code)); }

// ---- the SQLite steps (store lock held) ----

void finalizeQuietly(sqlite3_stmt* stmt) {
  // For paths that already have an error to return. sqlite3_finalize repeats the error of the last
  // step, so its result is logged and does not replace the first one. A null statement is skipped.
  if (stmt && sqlite3_finalize(stmt) != SQLITE_OK) logs::Warn("[customized]failure to finalize");
}

// On success the caller owns stmt and has to pass it to a function that finalizes it. On failure
// stmt is null and nothing is left to release.
Error prepare(sqlite3* db, const char* sql, sqlite3_stmt*& stmt) {
  stmt = nullptr;
  // No handle (the file could not be opened): the statement fails as SQLite fails one on a bad handle.
  int rc = db ? sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) : SQLITE_MISUSE;
  if (rc == SQLITE_OK || rc == SQLITE_SCHEMA) return {};
  finalizeQuietly(stmt);
  stmt = nullptr;
  logs::Error("[customized]db prepare v2 error, code=%d", rc);
  return codeError("sqlite3PrepareV2 error, and result=", rc);
}

// Ends a statement whose result still matters, such as a write that has just been stepped. The
// statement is gone even when an error comes back.
Error finalize(sqlite3_stmt* stmt) {
  int rc = sqlite3_finalize(stmt);
  if (rc == SQLITE_OK) return {};
  logs::Error("[customized]db finalize error, code=%d", rc);
  return codeError("sqlite3Finalize error, and result=", rc);
}

// A write: step, then finalize.
Error executeSqlite(sqlite3_stmt* stmt) {
  // Takes over the statement: it is finalized on both the failing and the successful path, so
  // callers must not touch it afterwards.
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_SCHEMA) {
    finalizeQuietly(stmt);
    logs::Warn("[customized]db step error, code=%d", rc);
    return codeError("sqlite3Step error, and result=", rc);
  }
  return finalize(stmt);
}

// The step of a read; rc receives SQLite's result (SQLITE_DONE: no row).
Error stepQuery(sqlite3_stmt* stmt, int& rc) {
  // With a row, the statement stays open for the caller to read the columns and finalize. Without
  // one it is finalized here and an error is returned even for SQLITE_DONE, so a caller that
  // treats a missing row as normal has to look at rc and not at the error.
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return {};
  finalizeQuietly(stmt);
  logs::Debug("[customized]query error, code=%d", rc);
  return codeError("sqlite3StepQuery error, and result=", rc);
}

// Texts go with their byte length, so a text holding a NUL is that whole text.
void bindText(sqlite3_stmt* stmt, int at, const std::string& s) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may change or die before the
  // step. A failed bind is logged and the statement still runs.
  if (int rc = sqlite3_bind_text(stmt, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT))
    logs::Error("[customized]db bind text error, code=%d", rc);
}
void bindInt(sqlite3_stmt* stmt, int at, int v) {
  if (int rc = sqlite3_bind_int(stmt, at, v)) logs::Error("[customized]db bind int error, code=%d", rc);
}
void bindBlob(sqlite3_stmt* stmt, int at, const std::string& s) {
  if (int rc = sqlite3_bind_blob(stmt, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT))
    logs::Error("[customized]db bind blob error, code=%d", rc);
}

Error closeDb(Store& s) {
  if (!s.db) return {};
  int rc = sqlite3_close(s.db);
  // The handle is forgotten whatever the close returned, so a later operation opens a new one and
  // a second close does nothing.
  s.db = nullptr;
  if (rc == SQLITE_ERROR) {
    logs::Error("[customized]db close error, code=%d", rc);
    return codeError("sqlite3Close error, and result=", rc);
  }
  return {};
}

// Opens (or creates) the file and its table.
Error createCustomizedDb(Store& s) {
  int rc = sqlite3_open(s.path.c_str(), &s.db);
  // Any other result goes on to the CREATE TABLE statement, whose outcome then decides whether the
  // store counts as open.
  if (rc == SQLITE_ERROR) {
    logs::Error("[customized]db open error, code=%d", rc);
    return codeError("sqlite3Open error, and result=", rc);
  }
  sqlite3_stmt* stmt = nullptr;
  Error err = prepare(s.db, kCreateSql, stmt);
  if (!err) err = executeSqlite(stmt);
  // Without its table the handle is of no use. Closing it sets db back to null, which makes the
  // next operation repeat the opening and the creation.
  if (err) {
    if (closeDb(s)) logs::Error("closeCustomizedDb");
  }
  return err;
}

// Before every operation: a vanished file is forgotten and the store opened again.
void prepareForModifyAndQuery(Store& s) {
  struct stat st;
  // On a POSIX system an open handle keeps working on a file that has been unlinked, so writes
  // would go to data nobody can find again. Only ENOENT counts as vanished; after another stat
  // failure the handle is kept.
  if (::stat(s.path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = closeDb(s)) logs::Error("[customized]close db err=%s", err);
  }
  // Failures are logged and not returned. The operation goes on with a null handle, and prepare
  // turns that into the error the caller sees.
  if (!s.db) {
    if (auto err = createCustomizedDb(s)) logs::Error("[customized]create db err=%s", err);
  }
}

// Runs f(handle) under the store lock after the preparation step.
template <class F>
auto withStore(F f) {
  // The result of f is returned as it is, so a lambda may yield an Error, a Found or a bool. The
  // handle is valid only until f returns, because another thread may close it once the lock is
  // free.
  Store& s = St();
  std::lock_guard<std::mutex> lk(s.mu);
  prepareForModifyAndQuery(s);
  return f(s.db);
}

// Identifies one row. Shared records have an empty username, an empty vsys and language 0, which
// leaves the type alone to tell them apart.
struct RecordKey {
  std::string username, vsys, type;
  int language = 0;
};

// Binds four consecutive parameters from first on, in the order username, vsys, type, languange.
// The WHERE clauses and the INSERT list depend on that order.
void bindKey(sqlite3_stmt* stmt, int first, const RecordKey& k) {
  bindText(stmt, first, k.username);
  bindText(stmt, first + 1, k.vsys);
  bindText(stmt, first + 2, k.type);
  bindInt(stmt, first + 3, k.language);
}

// Separates a missing row from a failure: a write inserts on kNoRow but must give up on kError, or
// it could add a second row for an existing key.
enum class Found { kYes, kNoRow, kError };

// Reads one record's data (store lock held).
Found queryCustomizedData(sqlite3* db, const RecordKey& k, std::string& data, Error& err) {
  data.clear();
  sqlite3_stmt* stmt = nullptr;
  if ((err = prepare(db, kQuerySql, stmt))) return Found::kError;
  bindKey(stmt, 1, k);
  int rc = 0;
  // err is set for a missing row as well, so callers decide by the returned Found.
  if ((err = stepQuery(stmt, rc))) return rc == SQLITE_DONE ? Found::kNoRow : Found::kError;
  // getDataFromDbStmt: the bytes up to the first NUL.
  const int n = sqlite3_column_bytes(stmt, 0);
  // An oversized value is refused as a whole, since cut JSON would no longer parse. Exactly 10000
  // bytes still pass.
  if (n > static_cast<int>(kMaxDataLen)) {
    finalizeQuietly(stmt);
    err = Error("Failure to get data from db stmt");
    return Found::kError;
  }
  if (n > 0) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    size_t len = std::min(static_cast<size_t>(n), kMaxReadBytes);
    if (p) {
      // Bytes a, b, NUL, c are read back as "ab". The copy has to be made before finalize, which
      // invalidates the column pointer.
      if (const void* nul = std::memchr(p, 0, len)) len = static_cast<size_t>(static_cast<const char*>(nul) - p);
      data.assign(p, len);
    }
  }
  if ((err = finalize(stmt))) return Found::kError;
  return Found::kYes;
}

// On an error count is 0 or not meaningful, so the returned error has to be checked first.
// COUNT(*) yields one row even for an empty table, which is why a step without a row is an error
// here.
Error getCustomizedDataCount(sqlite3* db, int64_t& count) {
  count = 0;
  sqlite3_stmt* stmt = nullptr;
  if (auto err = prepare(db, kCountSql, stmt)) return err;
  int rc = 0;
  if (auto err = stepQuery(stmt, rc)) return err;
  count = sqlite3_column_int64(stmt, 0);
  return finalize(stmt);
}

// Updates the record, or adds it when it has no row.
Error modifyCustomizedData(sqlite3* db, const RecordKey& k, const std::string& data) {
  std::string old;
  Error err;
  // Runs first to choose between INSERT and UPDATE; the old value itself is not used. Both steps
  // share the caller's hold of the store lock, so no other writer can add the row in between.
  Found f = queryCustomizedData(db, k, old, err);
  if (f == Found::kError) return err;
  sqlite3_stmt* stmt = nullptr;
  if (f == Found::kNoRow) {
    logs::Debug("[customized]insert type=%s", k.type);
    if (auto e = prepare(db, kInsertSql, stmt)) return e;
    bindKey(stmt, 1, k);
    bindBlob(stmt, 5, data);
  } else {
    logs::Debug("[customized]update type=%s", k.type);
    if (auto e = prepare(db, kUpdateSql, stmt)) return e;
    bindBlob(stmt, 1, data);
    bindKey(stmt, 2, k);
  }
  return executeSqlite(stmt);
}

// sql must have exactly one placeholder, which receives value. Matching no row is a success, as
// the step still ends with SQLITE_DONE.
Error deleteBy(const char* sql, const std::string& value) {
  return withStore([&](sqlite3* db) -> Error {
    sqlite3_stmt* stmt = nullptr;
    if (auto err = prepare(db, sql, stmt)) return err;
    bindText(stmt, 1, value);
    return executeSqlite(stmt);
  });
}

// The texts of one kind of deletion event.
struct DeleteKind {
  const char* sql;
  const char* stat;
  const char* emptyLog;
  const char* errLog;
  const char* doneLog;
};

void deleteRecordsOf(const char* name, const DeleteKind& k) {
  // An empty value would match the shared records, which are stored with empty username and vsys,
  // and so wipe them all. The check has to stay ahead of the deletion.
  if (!name || !*name) {
    logs::Error(k.emptyLog);
    AnomalyStatics(k.stat, 1);
    return;
  }
  if (auto err = deleteBy(k.sql, name)) {
    logs::Error(k.errLog, err);
    AnomalyStatics(k.stat, 2);
    return;
  }
  logs::Debug(k.doneLog, name);
}

// ---- the request records ----

// A member's value read into one of the request's fields by fill; false when it is of another type.
// null leaves the field as it is.
template <class F>
bool readValue(std::string_view raw, F fill) {
  boost::system::error_code ec;
  json::value v = json::parse(raw, ec);
  // fill runs only on a parsed value that is not null; it checks the type, stores the value and
  // reports whether it fitted.
  return !ec && (v.is_null() || fill(v));
}
bool readInt(std::string_view raw, int64_t& out) {
  // The comma expression assigns and then yields true. Only values the parser holds as int64 pass:
  // 1 is accepted, while 1.5, "1" or a number above the int64 range makes the request invalid.
  return readValue(raw, [&](const json::value& v) { return v.is_int64() && (out = v.as_int64(), true); });
}
bool readText(std::string_view raw, std::string& out) {
  return readValue(raw, [&](const json::value& v) { return v.is_string() && (out = v.as_string(), true); });
}
bool readBool(std::string_view raw, bool& out) {
  return readValue(raw, [&](const json::value& v) { return v.is_bool() && (out = v.as_bool(), true); });
}
bool readTextList(std::string_view raw, std::vector<std::string>& out) {
  return readValue(raw, [&](const json::value& v) {
    if (!v.is_array()) return false;
    // Clearing first lets a repeated member replace the earlier list and not extend it. One
    // element that is not a string fails the whole request, so a partly filled list is never used.
    out.clear();
    for (const auto& e : v.as_array()) {
      if (!e.is_string()) return false;
      out.emplace_back(e.as_string());
    }
    return true;
  });
}

// Reads the parameter object member by member with read (a repeated member: its last value).
template <class F>
bool readMembers(const std::string& param, F read) {
  std::vector<common::rt::RawMember> members;
  if (!common::rt::RawObjectMembers(param, members)) return false;
  for (const auto& m : members)
    if (!read(m.name, m.value)) return false;
  return true;
}

struct setDefinedReqStruct {
  int64_t Language = 0;
  std::string Vsys, CustomType, Data, AdminName;
  bool Share = false;
};

struct getDefinedReqStruct {
  int64_t Language = 0;
  std::string Vsys;
  std::vector<std::string> TypeList;
  bool Share = false;
};

bool parseSetDefined(const std::string& param, setDefinedReqStruct& r) {
  return readMembers(param, [&](const std::string& name, std::string_view value) {
    if (name == "language") return readInt(value, r.Language);
    if (name == "vsys") return readText(value, r.Vsys);
    if (name == "type") return readText(value, r.CustomType);
    // Kept as raw JSON text, so {"a":1} is stored as those seven characters and null as the text
    // "null". The value is not parsed into a field and control falls through to the final return.
    if (name == "data") r.Data = std::string(value);
    if (name == "adminName") return readText(value, r.AdminName);
    if (name == "share") return readBool(value, r.Share);
    // Unknown members are ignored, and absent ones keep the struct's defaults.
    return true;
  });
}

bool parseGetDefined(const std::string& param, getDefinedReqStruct& r) {
  return readMembers(param, [&](const std::string& name, std::string_view value) {
    if (name == "language") return readInt(value, r.Language);
    if (name == "vsys") return readText(value, r.Vsys);
    if (name == "typeList") return readTextList(value, r.TypeList);
    if (name == "share") return readBool(value, r.Share);
    return true;
  });
}

std::string jsonString(std::string_view s) {
  std::string out;
  common::rt::AppendJsonString(out, s);
  return out;
}

// The languange column: the low 32 bits of the request's language.
int languageColumn(int64_t language) { return static_cast<int>(static_cast<uint32_t>(language)); }

// validIfTableFull: the record to be written exists, or the table has room.
bool tableFull(const RecordKey& k) {
  return withStore([&](sqlite3* db) {
    std::string data;
    Error err;
    // An existing record can be updated even at 5000 rows, since that adds none. A failed query
    // falls through to the count like a missing row.
    if (queryCustomizedData(db, k, data, err) == Found::kYes) return false;
    int64_t count = 0;
    if (auto e = getCustomizedDataCount(db, count)) {
      logs::Error("[customized]get customized num err=%s", e);
      AnomalyStatics("SetDefined", 6);
      return true;
    }
    // With 4999 rows one more insert is allowed; with 5000 it is refused.
    if (count >= kMaxRecord) {
      logs::Error("[customized]customized table has reached max num");
      AnomalyStatics("SetDefined", 7);
      return true;
    }
    return false;
  });
}

// The refusal of a setDefined request, or nothing (the record then filled in).
std::optional<std::string> checkSetDefined(Transaction* t, const std::string& param, setDefinedReqStruct& req,
                                           RecordKey& key) {
  // The checks run from cheap to costly, with the database last. Each refusal has its own number
  // in the SetDefined counter: 1 to 5 here, 6 and 7 in tableFull, 8 for a failed write.
  if (!parseSetDefined(param, req)) {
    logs::Error("[customized]set defined invalid json, err=%s", "the parameter is not a setDefined object");
    AnomalyStatics("SetDefined", 1);
    return jsonString("[error]the input parameter is an illegal JSON structure");
  }
  if (auto err = common::tolvutils::GetAdminNameFromCtx(t, req.AdminName)) {
    logs::Error("[customized]set defined invalid session");
    AnomalyStatics("SetDefined", 2);
    return jsonString("Invalid connection");
  }
  if (req.CustomType.empty()) {
    logs::Error("[customized]customType is empty!");
    AnomalyStatics("SetDefined", 3);
    return jsonString("[error]param is null");
  }
  // Lengths are in bytes, not characters: 128 pass and 129 are refused.
  if (req.CustomType.size() > kMaxTypeLen) {
    logs::Error("[customized]customType length(%d) too long", req.CustomType.size());
    AnomalyStatics("SetDefined", 4);
    return jsonString("[error]data length error");
  }
  if (req.Data.size() > kMaxDataLen) {
    logs::Error("[customized]data too long");
    AnomalyStatics("SetDefined", 5);
    return jsonString("[error]data length error");
  }
  // A shared record drops the administrator, vsys and language of the request, so any
  // administrator's shared write of a type lands on the same row.
  key = req.Share ? RecordKey{"", "", req.CustomType, 0}
                  : RecordKey{req.AdminName, req.Vsys, req.CustomType, languageColumn(req.Language)};
  if (tableFull(key)) return jsonString("[error]the table is full, cannot continue inserting");
  return std::nullopt;
}

// One member value of the getDefined answer.
void writeDefinedMember(std::string& out, const RecordKey& key) {
  std::string data;
  // The lock is taken anew for each type, so a write may fall between two members of one answer.
  Found f = withStore([&](sqlite3* db) {
    Error err;
    return queryCustomizedData(db, key, data, err);
  });
  // A read error looks to the client like a missing record. One complete JSON value is written on
  // every path, because the caller has already written the member's name and colon.
  if (f != Found::kYes) {
    out += R"({"result":"inexistent","data":{}})";
    return;
  }
  std::string compact;
  // The stored text was never checked on writing, so it must parse before it goes into the answer,
  // or one bad record would break the whole object. A record saved without a data member is empty
  // and gives a bare {} with no result field.
  if (data.empty() || !common::rt::CompactJson(data, compact)) {
    logs::Error("[customized]marshal json err=%s, data=%s", data.empty() ? "empty data" : "invalid JSON", data);
    AnomalyStatics("GetDefined", 5);
    out += "{}";
    return;
  }
  out += R"({"result":"succeed","data":)";
  out += compact;
  out += '}';
}

void registerFetchers() {
  common::rpc::RegLocalFetchData(&SetDefined, {"setDefined", 0, "tolvfetcher", 8, 1});
  common::rpc::RegLocalFetchData(&GetDefined, {"getDefined", 0, "tolvfetcher", 8, 1});
}

// The steps of a subscription after its object was made; the object is released on every path.
struct SubSteps {
  const char* addEventLog;
  int (*regCallback)(db_obj_t*);
  const char* cbCodeLog;
  const char* cbErrText;
  const char* cbCallerLog;
  const char* pushLog;
  void (*release)(db_obj_t*);
};

// Takes over obj but not conn. The steps run as one chain, event, callback, push attribute,
// subscribe, and the first failure skips the rest and becomes the result.
Error subscribeDeletes(db_conn_t* conn, db_obj_t* obj, const SubSteps& s) {
  Error result;
  if (auto err = common::qodb::DbSubAddEvent(obj, DB_EVENT_DELETE)) {
    logs::Error("[customized]sub add event err=%s", err);
    result = err;
  } else if (int rc = s.regCallback(obj)) {
    logs::Error(s.cbCodeLog, rc);
    result = codeError(s.cbErrText, rc);
    logs::Error(s.cbCallerLog, result);
  } else if (auto err2 = common::qodb::DbSubAddPushAttr(obj, kPushAttr)) {
    logs::Error(s.pushLog, err2);
    result = err2;
  } else {
    uint32_t id = 0;
    if (auto err3 = common::qodb::DbSubscribe(conn, obj, id)) {
      logs::Error("[customized]subscribe err=%s", err3);
      result = err3;
    }
  }
  // Also reached after a successful subscription, so the caller must not use or release obj again.
  s.release(obj);
  return result;
}

// The VRF functions come from an API table that may be absent, so the pointer is tested before the
// call. The wrapper gives it the signature SubSteps needs.
void releaseVrf(db_obj_t* obj) {
  if (const auto* api = common::vsys::LoadedVrfApi(); api && api->release) api->release(obj);
}

}  // namespace

// ---- interfaces ----

Error InitCustomized() {
  registerFetchers();
  Error opened;
  {
    // Closing first means a repeated call starts from a fresh handle. The lock ends with this
    // block because the deletion callbacks need it, and they may run as soon as the subscriptions
    // below exist.
    Store& s = St();
    std::lock_guard<std::mutex> lk(s.mu);
    (void)closeDb(s);
    opened = createCustomizedDb(s);
  }
  if (opened) {
    logs::Error("[customized]create db err=%s", opened);
    AnomalyStatics("InitCustomized", 1);
    return Error("Create or open the customized file error, and error message=" + opened.Text());
  }
  common::qodb::InitQodb();
  // A failed subscription is logged and counted but does not fail the start: requests still work,
  // while deletions of that kind leave their records in place.
  if (auto err = subUserTblDeleteEvent()) {
    logs::Error("[customized]sub admin event err=%s", err);
    AnomalyStatics("InitCustomized", 2);
  }
  if (auto err = subVrfDeleteEvent()) {
    logs::Error("[customized]sub vsys event err=%s", err);
    AnomalyStatics("InitCustomized", 3);
  }
  return {};
}

Error CloseCustomized() {
  Store& s = St();
  std::lock_guard<std::mutex> lk(s.mu);
  if (auto err = closeDb(s)) {
    logs::Error("[customized]close db err=%s", err);
    AnomalyStatics("CloseCustomized", 1);
    return Error("Close the customized file error, and error message=" + err.Text());
  }
  return {};
}

std::string SetDefined(Transaction* t, const std::string& param) {
  std::lock_guard<std::mutex> lk(setDefinedMu());
  setDefinedReqStruct req;
  RecordKey key;
  // key is filled in only when nothing was refused. A refused request returns before any syslog
  // record; those are written only for the outcome of the database write.
  if (auto refused = checkSetDefined(t, param, req, key)) {
    logs::Error("[customized]set defined parse request err=%s", *refused);
    return *refused;
  }
  const std::string text = "SetDefined " + req.CustomType;
  if (auto err = withStore([&](sqlite3* db) { return modifyCustomizedData(db, key, req.Data); })) {
    logs::Error("[customized]set defined modify data err=%s", err);
    AnomalyStatics("SetDefined", 8);
    common::rpc::omSyslogRecord("COMM_FAIL", t, text);
    return jsonString("[error]write database failed");
  }
  logs::Debug("[customized]end to set defined, type=%s", req.CustomType);
  common::rpc::omSyslogRecord("COMM_SUCC", t, text);
  return jsonString("[succeed]");
}

std::string GetDefined(Transaction* t, const std::string& param) {
  getDefinedReqStruct req;
  std::optional<std::string> refused;
  if (!parseGetDefined(param, req)) {
    logs::Error("[customized]get defined pares request err=%s", "the parameter is not a getDefined object");
    AnomalyStatics("GetDefined", 1);
    refused = jsonString("[error]the input parameter is an illegal JSON structure");
  } else if (req.TypeList.empty()) {
    logs::Error("[customized]get defined error, type list is empty");
    AnomalyStatics("GetDefined", 2);
    refused = jsonString("The typeList of the request param is empty");
  } else if (req.TypeList.size() > kMaxTypeList) {
    // This branch is reached with 33 or more types, so 32 are still answered.
    logs::Error("[customized]get defined error, type list is too more");
    AnomalyStatics("GetDefined", 3);
    refused = jsonString("The typeList of the request param is too much");
  }
  if (refused) {
    logs::Error("[customized]get defined invalid request, err=%s", *refused);
    return *refused;
  }
  std::string user;
  // An error converts to true, so this branch is the failure. The session is required for shared
  // records too, although their key does not use the name.
  if (common::tolvutils::GetAdminNameFromCtx(t, user)) {
    logs::Error("[customized]get defined invalid session");
    AnomalyStatics("GetDefined", 4);
    return jsonString("Invalid connection");
  }
  std::string out = "{";
  for (size_t i = 0; i < req.TypeList.size(); ++i) {
    const std::string& type = req.TypeList[i];
    // The comma goes before each member except the first, so types a and b give {"a":...,"b":...}.
    // A type listed twice is written twice.
    if (i) out += ',';
    common::rt::AppendJsonString(out, type);
    out += ':';
    writeDefinedMember(out, req.Share ? RecordKey{"", "", type, 0}
                                      : RecordKey{user, req.Vsys, type, languageColumn(req.Language)});
    logs::Debug("[customized]get defined query=%s", type);
  }
  out += '}';
  return out;
}

DbInfo GetDbInfo() {
  DbInfo info{kTableName, kMaxRecord, 0, 0};
  std::string path;
  Error err = withStore([&](sqlite3* db) {
    // Copied while the lock is held, since SetDbPath can replace the string from another thread;
    // the stat below then works on the copy without the lock.
    path = St().path;
    return getCustomizedDataCount(db, info.CurRecord);
  });
  if (err) {
    logs::Error("%s", err);
    info.CurRecord = 0;
  }
  struct stat st;
  // Comes after the count on purpose of order: withStore has by then recreated a vanished file, so
  // its new size is reported. If stat fails, FileSize stays 0.
  if (::stat(path.c_str(), &st) == 0) {
    info.FileSize = st.st_size;
  } else {
    logs::Error("stat %s: %s", path, std::strerror(errno));
  }
  return info;
}

std::string DbInfoJson(const DbInfo& info) {
  std::string out;
  common::rt::JsonWriter(out)
      .BeginObject()
      .Key("DbName").String(info.DbName)
      .Key("MaxRecord").Int(info.MaxRecord)
      .Key("CurRecord").Int(info.CurRecord)
      .Key("FileSize").Int(info.FileSize)
      .EndObject();
  return out;
}

// Removes the administrator's rows across all vsys, types and languages; shared rows have no
// username and stay.
void DeleteAdminCallback(const char* name) {
  deleteRecordsOf(name, {kDeleteAdminSql, "DeleteAdminCallback", "[customized]delete admin cb, userName is empty",
                         "[customized]delete admin cb error=%s", "[customized]end to delete admin cb, userName=%s"});
}

// Removes the rows of this vsys for all administrators, types and languages.
void DeleteVsysCallback(const char* name) {
  deleteRecordsOf(name, {kDeleteVsysSql, "DeleteVsysCallback", "[customized]delete vsys cb error, because the vsysName is empty",
                         "[customized]delete vsys cb err=%s", "[customized]end to delete vsys, vsysName=%s"});
}

Error subUserTblDeleteEvent() {
  db_conn_t* conn = common::qodb::SubConn();
  if (!conn) {
    logs::Error("[customized]user create sub connect err, sub_conn is nil");
    return Error("db_create_sub_connect failed, and ret=");
  }
  db_obj_t* obj = nullptr;
  if (int rc = db_create_aaa_lam_user_obj(kSubMode, 0, &obj, nullptr)) {
    logs::Error("[customized]create aaa lam user sub object err, code=%d", rc);
    Error err = codeError("db_create_aaa_lam_user_obj failed, and ret=", rc);
    logs::Error("[customized]create aaa lam user sub object, err=%s", err);
    return err;
  }
  return subscribeDeletes(conn, obj,
                          {"[customized]sub add event err=%s", &sub_delete_admin_event,
                           "[customized]sub delete admin event error, code=%d", "sub_delete_admin_event failed, and ret=",
                           "[customized]sub delete admin cb err=%s", "[customized]sub add push attr err=%s",
                           &db_release_aaa_lam_user_object});
}

Error subVrfDeleteEvent() {
  db_conn_t* conn = common::qodb::SubConn();
  if (!conn) {
    logs::Error("[customized]vsys create sub connect err, sub_conn is nil");
    return Error("db_create_sub_connect failed, and ret=");
  }
  db_obj_t* obj = nullptr;
  const common::vsys::VrfApi* api = common::vsys::LoadedVrfApi();
  // Without a loaded API or its create function rc becomes -1, so the error ends in "ret=-1" and
  // subscribeDeletes is never given a null object.
  int rc = api && api->create ? api->create(kSubMode, 0, &obj, nullptr) : -1;
  if (rc) {
    logs::Error("[customized]create vrf object sub object error, code=%d", rc);
    Error err = codeError("db_create_vrf_obj failed, and ret=", rc);
    logs::Error("[customized]create vrf sub object err=%s", err);
    return err;
  }
  return subscribeDeletes(conn, obj,
                          {"[customized]sub add event err=%s", &sub_delete_vsys_event,
                           "[customized]delete vsys cb error, code=%d", "sub_delete_vsys_event failed, and ret=",
                           "[customized]delete vsys cb err=%s", "[customized]sub add psu attr err=%s", &releaseVrf});
}

namespace detail {
// The old handle is closed under the same lock that guards the path, so no operation can use the
// new path with the old database. The new file is opened by the next operation, not here.
void SetDbPath(std::string path) {
  Store& s = St();
  std::lock_guard<std::mutex> lk(s.mu);
  (void)closeDb(s);
  s.path = std::move(path);
}
}  // namespace detail

}  // namespace service::customized
