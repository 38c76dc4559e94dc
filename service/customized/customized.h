#pragma once
// The customisation store: per-administrator JSON values of the management pages (stored without
// being interpreted) in one table of an SQLite file, read and written through the gateway's local
// fetchers "setDefined" and "getDefined". Administrators and virtual systems deleted on the device
// take their records with them (subscriptions of the configuration database).
//
//   InitCustomized();                       // the gateway's start: fetchers, file, subscriptions
//   SetDefined(t, R"({"type":"t","vsys":"public","language":1,"data":{"a":1}})");   // "\"[succeed]\""
//   GetDefined(t, R"({"typeList":["t"],"vsys":"public","language":1})");
//                                           // {"t":{"result":"succeed","data":{"a":1}}}
//   CloseCustomized();                      // server shutdown
//
// One lock covers every store operation, from the check that the file still exists (a vanished file
// is created anew at the next use) to the statement's end; the database handle is never closed or
// reopened under a running statement.
#include <cstdint>
#include <string>

#include "common/rt/error.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::customized {

using common::rt::Error;
using ziv::core::context::Transaction;

inline constexpr const char* kDbFile = "/opt/zuvv8/home/tolv/tolvuserinfo.db";
inline constexpr const char* kTableName = "TolvCustomized";
inline constexpr int64_t kMaxRecord = 5000;
inline constexpr size_t kMaxTypeLen = 128;
inline constexpr size_t kMaxDataLen = 10000;
inline constexpr size_t kMaxTypeList = 32;

// The store's status for the master's display "2514".
struct DbInfo {
  std::string DbName;
  int64_t MaxRecord = 0;
  int64_t CurRecord = 0;
  int64_t FileSize = 0;
};

// Registers the two fetchers, opens or creates the file and subscribes to the deletions. The error
// of the opening ("Create or open the customized file error, and error message=..."); the fetchers stay
// registered and every call tries the file again.
Error InitCustomized();
// Closes the handle ("Close the customized file error, and error message=..." on a failure).
Error CloseCustomized();

// The fetchers: a result text that is a JSON value.
std::string SetDefined(Transaction* t, const std::string& param);
std::string GetDefined(Transaction* t, const std::string& param);

DbInfo GetDbInfo();
// {"DbName":..,"MaxRecord":..,"CurRecord":..,"FileSize":..}
std::string DbInfoJson(const DbInfo& info);

// Deletion events of the device (the configuration database's event thread): the records of the
// administrator, or of the virtual system. An empty name deletes nothing.
void DeleteAdminCallback(const char* name);
void DeleteVsysCallback(const char* name);

// The subscriptions (each failure is its error, logged).
Error subUserTblDeleteEvent();
Error subVrfDeleteEvent();

namespace detail {
// The database file (tests); kDbFile from the start.
void SetDbPath(std::string path);
}  // namespace detail

}  // namespace service::customized
