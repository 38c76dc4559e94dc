// Feeds arbitrary bytes as what the configuration-database service sends on a connection: the frame
// reading takes the stream whole and in reads of varying sizes (the same frames either way, up to the
// first bad one, which ends the connection); each frame is then read as every kind of answer and push:
// sequence and code, hello, the rows of a read and of an iteration with the table calls on them (the
// host-security key of a row among them), a subscription id, the task-rights answers, a ping or a
// change. Checked: what a call takes is what the frame holds (numbers in range, the host-security key
// and hex fields written back give the same row fields, a change's subscription and event numbers as
// sent) and every record list is released whole. The first input byte is the sequence number the
// answers are read against; the next two choose the reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "db_access.h"
#include "db_fwd.h"
#include "db_hostsec.h"
#include "platform/db_access/answers.h"
#include "platform/qodbwrap/wire.h"
#include "tests/fuzz/fuzz.h"
#include "tolvvekt_base.h"

namespace json = boost::json;
using fuzz::Check;

namespace {

struct Frames {
  std::vector<json::object> list;
  bool bad = false;
  std::string rest;
};

// The frames of the stream as a connection's reader takes them off its buffer.
Frames ReadFrames(std::string_view stream, uint16_t seed) {
  Frames f;
  fuzz::InReads(stream, seed, [&](std::string_view read) {
    if (f.bad) return;
    f.rest.append(read);
    for (;;) {
      json::object o;
      const int t = qodbwrap::TakeFrame(f.rest, o);
      if (t == 0) return;
      if (t < 0) {
        f.bad = true;
        return;
      }
      f.list.push_back(std::move(o));
    }
  });
  if (f.bad) f.rest.clear();  // the connection is closed: what followed is never read
  return f;
}

struct Obj {
  db_obj_t* o = nullptr;
  explicit Obj(const char* table) { Check(db_create_obj(table, 3, 0, &o) == DB_OK); }
  ~Obj() { db_release_obj(o); }
};

// Reads every byte of a text a call handed out (a read past it is caught).
void Touch(const char* p, uint32_t len) {
  volatile unsigned sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum = sum + static_cast<unsigned char>(p[i]);
}

// The host-security key of the row, written back field by field, gives the same key.
void HostSecurityRow(const db_obj_t* row) {
  uint8_t key[HSEC_KEY_LEN];
  if (db_get_hsec_linkup_sub_session_all_fields(row, key, sizeof key) != DB_OK) return;
  auto le = [&](int at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | key[at + i];
    return v;
  };
  db_obj_t* back = nullptr;
  Check(db_create_hsec_linkup_sub_session_obj(0, 0, &back) == DB_OK);
  Check(db_set_hsec_linkup_sub_session_vrfid(back, le(0, 4)) == DB_OK);
  Check(db_set_hsec_linkup_sub_session_srcIp(back, key + 4, 16) == DB_OK);
  Check(db_set_hsec_linkup_sub_session_dstIp(back, key + 20, 16) == DB_OK);
  Check(db_set_hsec_linkup_sub_session_srcPort(back, static_cast<uint16_t>(le(36, 2))) == DB_OK);
  Check(db_set_hsec_linkup_sub_session_dstPort(back, static_cast<uint16_t>(le(38, 2))) == DB_OK);
  Check(db_set_hsec_linkup_sub_session_protocol(back, key[40]) == DB_OK);
  Check(db_set_hsec_linkup_sub_session_appProtoId(back, static_cast<uint16_t>(le(41, 2))) == DB_OK);
  uint8_t again[HSEC_KEY_LEN];
  Check(db_get_hsec_linkup_sub_session_all_fields(back, again, sizeof again) == DB_OK);
  Check(std::memcmp(key, again, sizeof key) == 0);
  db_release_hsec_linkup_sub_session_object(back);
}

// A hex field taken and written back is the same text.
void HexField(const db_obj_t* row, const char* field, uint32_t room) {
  std::vector<uint8_t> buf(room);
  uint32_t n = room;
  if (db_get_field_hex(row, field, buf.data(), &n) != DB_OK) return;
  Check(n <= room);
  const char* text = nullptr;
  uint32_t len = 0;
  Check(db_get_field_text(row, field, &text, &len) == DB_OK);
  Obj back("hex");
  Check(db_set_field_hex(back.o, field, buf.data(), n) == DB_OK);
  const char* again = nullptr;
  uint32_t againLen = 0;
  Check(db_get_field_text(back.o, field, &again, &againLen) == DB_OK);
  Check(std::string_view(text, len) == std::string_view(again, againLen));
}

// The table calls of the worker's tables on one row.
void Row(const json::object& row) {
  Obj hsec(DB_TABLE_HSEC_LINKUP_SUB_SESSION);
  qodbwrap::SetRow(hsec.o, row);
  HostSecurityRow(hsec.o);
  HexField(hsec.o, "srcIp", 16);
  HexField(hsec.o, "dstIp", 64);

  Obj vrf(DB_TABLE_VRF);
  qodbwrap::SetRow(vrf.o, row);
  const char* name = nullptr;
  uint32_t len = 0;
  if (db_get_vrf_vrf_name(vrf.o, &name, &len) == DB_OK) Touch(name, len);
  uint32_t id = 0;
  (void)db_get_vrf_vrf_id(vrf.o, &id);

  Obj user(DB_TABLE_AAA_LAM_USER);
  qodbwrap::SetRow(user.o, row);
  if (db_get_aaa_lam_user_szUserName(user.o, &name, &len) == DB_OK) Touch(name, len);

  Obj first(DB_TABLE_AAA_NAVIGATOR_FIRSTLOGIN);
  qodbwrap::SetRow(first.o, row);
  uint8_t flag = 0;
  (void)db_get_aaa_navigator_firstlogin_data_first_login(first.o, &flag);

  Obj global(DB_TABLE_AAA_GLOBAL_DATA);
  qodbwrap::SetRow(global.o, row);
  uint8_t v = 0;
  const bool node = db_create_child_node(global.o, DB_NODE_ADMIN_PWD_POLICY) == DB_OK;
  Check(node == (db_get_aaa_global_data_g_stAdminUserPwdPolicy_ucPwdMinLen(global.o, &v) != DB_ERR_REFUSED));
  (void)db_get_aaa_global_data_g_stAdminUserPwdPolicy_pwdComplexityCheck(global.o, &v);
  (void)db_get_aaa_global_data_g_stAdminUserPwdPolicy_nameSimilarCheck(global.o, &v);
}

// The task-rights answers; record lists are released as their callers do.
void TaskRights(const json::object& ans) {
  for (auto decode : {&db_access::TaskGroupInfo, &db_access::TgRelationInfo}) {
    void* records = nullptr;
    uint32_t count = 0;
    const int ret = decode(ans, &records, &count);
    Check((records != nullptr) == (ret == 0 && count > 0));
    tolv_free_f(records, __FILE__, __LINE__);
  }
  uint8_t right = 0;
  (void)db_access::TaskAccess(ans, &right);
  auto* name = new char[33];  // exactly the caller's field
  if (db_access::UserGroupName(ans, name) == 0) Check(name[32] == '\0');
  delete[] name;
  (void)db_access::TaskGroupExists(ans);
}

void Answer(const json::object& f, int64_t seq) {
  int code = 0;
  if (qodbwrap::AnswerCode(f, seq, code)) {
    int64_t got = 0;
    Check(qodbwrap::IntMember(f, "code", got) && got == code);
  }
  uint32_t id = 0;
  if (qodbwrap::HelloAnswer(f, id) == DB_OK) {
    int64_t conn = 0;
    Check(qodbwrap::IntMember(f, "conn", conn) && conn == id);
  }
  if (qodbwrap::HasSubId(f, id)) {
    int64_t sub = 0;
    Check(qodbwrap::IntMember(f, "sub", sub) && sub == id);
  }
  TaskRights(f);
  if (qodbwrap::HasRow(f)) Row(f.at("row").as_object());
  if (qodbwrap::HasRows(f)) {
    // The host-security sweep: every match loaded in turn.
    Obj it(DB_TABLE_HSEC_LINKUP_SUB_SESSION);
    json::array rows = f.at("rows").as_array();
    const size_t n = rows.size();
    db_iter_t* iter = qodbwrap::SetMatches(it.o, rows);
    size_t loaded = 0;
    for (int rc; (rc = db_root_iterator_next(iter)) != DB_ERR_NO_RECORD; ++loaded) {
      Check(rc == DB_OK && loaded < n);
      HostSecurityRow(it.o);
    }
    Check(loaded == n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t seq = data[0];
  const uint16_t seed = static_cast<uint16_t>(data[1] | data[2] << 8);
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  const Frames frames = ReadFrames(stream, seed);
  const Frames whole = ReadFrames(stream, 0);
  // Compared as text: a number the parser makes NaN (0e1112 is one) is equal to nothing, itself included.
  auto text = [](const Frames& f) {
    std::string t;
    for (const json::object& o : f.list) t += json::serialize(o) + '\n';
    return t;
  };
  Check(text(frames) == text(whole) && frames.bad == whole.bad && frames.rest == whole.rest);
  for (const json::object& f : frames.list) {
    Answer(f, seq);
    const qodbwrap::Push p = qodbwrap::ReadPush(f);
    if (p.kind == qodbwrap::Push::kPing) {
      Check(p.pong.at("op") == "pong" && p.pong.contains("n") == f.contains("n"));
    } else if (p.kind == qodbwrap::Push::kChange) {
      // What the subscription's callback is given is what was sent.
      int64_t sub = 0, event = 0;
      Check(qodbwrap::IntMember(f, "sub", sub) && sub == p.sub);
      Check(qodbwrap::IntMember(f, "event", event) && event == p.event);
      Row(p.row);
    }
  }
  return 0;
}
