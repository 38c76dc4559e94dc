// Simulated configuration-database service: the peer of libqodbwrap (platform/include/qodbwrap.h
// fixes the wire format). It listens on the abstract Unix socket "\0<hub>" (the hub is QODB_HUB, else
// "unix_qodbhub"; --hub NAME overrides both) and holds three tables: "aaa_navigator_firstlogin"
// ({"first_login":n}, read by the key 20200618), "vrf" ({"vrf_id","vrf_name"}, read by id and
// iterated by name), "aaa_lam_user" ({"szUserName"}, the administrators; only subscribed to) and
// "hsec_linkup_sub_session" (the host-security rows, platform/include/db_hostsec.h: written, removed
// by their 43-byte key, iterated in insertion order).
//
// It records on standard output, one JSON object per line:
//   {"ev":"ready","hub":<name>}
//   {"ev":"conn","conn":<id>}                                    a connection was accepted
//   {"ev":"recv","conn":<id>,"role":<role>,"msg":{...}}          a frame received ("role" from its hello)
//   {"ev":"send","conn":<id>,"msg":{...}}                        a frame sent (answers and pushes)
//   {"ev":"bad","conn":<id>,"why":<text>}                        a bad frame; the connection is closed
//   {"ev":"close","conn":<id>,"role":<role>,"by":"peer"|"sim"}
//   {"ev":"ok","cmd":<line>} or {"ev":"error","cmd":<line>,"why":<text>}   after every command
//
// Commands on standard input, one per line:
//   firstlogin <0-255>|none           the first-login row (none: no row)
//   vrf <json row>                    adds or replaces (by "vrf_id") a row of "vrf"
//   delvrf <id>                       deletes the rows of that id, pushing {"ev":"change","sub","event":4,
//                                     "row"} to every "vrf" subscription holding event 4
//   row <table> <json row>            adds or replaces a row of "vrf" (by "vrf_id") or "aaa_lam_user"
//                                     (by "szUserName")
//   delrow <table> <json match>       deletes the rows of the table whose members equal every member of
//                                     the match, pushing event 4 as delvrf does
//   push <table> <event> <json row>   pushes {"ev":"change","sub","event","row"} as given to every
//                                     subscription of the table (rows unchanged)
//   fail <op>[/<role>] <code> [<n>]   the next n (default: every) such requests answer the code; a
//                                     hello so answered is closed; a task-rights request ("cfg_...")
//                                     is answered code 0 with the number as its "ret"
//   hsec rows                         prints {"ev":"hsec","hsec":[rows]} (in insertion order)
//   hsec put <json row>               adds (or replaces, by key) a host-security row
//   hsec clear                        forgets every host-security row
//   right <group> <task> <r>          the task right of the user group (answered "ret":0,"right":r;
//                                     a pair without one is answered "ret":0,"right":0)
//   ugname <group> <name>             the user group's name (a group without one: "ret":1)
//   taskgroup <name>                  the task group exists ("ret":1; others "ret":0)
//   taskgroups <group> <json list>    the task groups of the user group ({"id","name","access"} each;
//                                     a group without a list is answered "ret":0 with no records)
//   tgrelations <json list>           the relations of task groups ({"id","name","target_id",
//                                     "target_name","access","target_access","action"} each)
//   pwdrule <vsys> <min> <complex> <similar>   the row of "aaa_global_data" for the virtual system
//                                     (read by mode 3 and the 4-byte key; a missing row: code 15005)
//   silent <op>[/<role>] [<n>]        the next n (default: every) such requests get no answer
//   clear                             forgets the fail and silent rules
//   ping <target> [<n>]               sends {"ev":"ping","n":n} (default 1)
//   drop <target>                     closes connections
//   raw <target> <hex>                writes raw bytes
// A target is a connection id or a role ("hb", "pool", "sub": every live connection of it). At the
// end of standard input it goes on serving; it ends on SIGTERM or when its parent dies.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devsim/sim_io.h"

namespace json = boost::json;
using devsim::Emit;
using devsim::Frame;
using devsim::Le32;

namespace {

constexpr uint32_t kMaxFrame = 1u << 20;
constexpr int64_t kNoRecord = 110012;
constexpr uint32_t kFirstLoginKey = 20200618;

struct Conn {
  int fd = -1;
  int id = 0;
  std::string role;
  std::string in;
  bool hello = false;
};

struct Rule {
  std::string op, role;
  std::optional<int64_t> code;  // none: silent
  int64_t left = -1;            // -1: every request
};

struct Sub {
  int64_t conn = 0;
  std::string table;
  std::vector<int64_t> events;
};

std::map<int, Conn> g_conns;  // by id
int g_nextConn = 1;
std::vector<Rule> g_rules;
std::optional<int64_t> g_firstLogin;
std::vector<json::object> g_vrfs;
std::vector<json::object> g_lamUsers;
std::map<int64_t, Sub> g_subs;
int64_t g_nextSub = 1;
std::map<std::pair<int64_t, std::string>, int64_t> g_rights;  // (group, task) -> right
std::map<int64_t, std::string> g_ugNames;
std::vector<std::string> g_taskGroups;
std::vector<json::object> g_hsec;  // host-security rows, in insertion order

constexpr const char* kHsecTable = "hsec_linkup_sub_session";
constexpr int64_t kRefused = 180004;
constexpr int64_t kHsecKeyDesc = (1 << 16) | 43;
std::map<int64_t, json::array> g_groupTaskGroups;  // user group -> task-group records
json::array g_tgRelations;
std::map<int64_t, json::object> g_pwdRules;  // virtual system -> row of "aaa_global_data"
constexpr int64_t kGlobalNoRecord = 15005;

std::string TextOf(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

void WriteRaw(Conn& c, const std::string& bytes) { devsim::WriteRaw(c.fd, bytes); }

void Send(Conn& c, const json::object& msg) {
  Emit({{"ev", "send"}, {"conn", c.id}, {"msg", msg}});
  WriteRaw(c, Frame(msg));
}

void Close(int id, const char* by) {
  auto it = g_conns.find(id);
  if (it == g_conns.end()) return;
  ::close(it->second.fd);
  Emit({{"ev", "close"}, {"conn", id}, {"role", it->second.role}, {"by", by}});
  g_conns.erase(it);
}

std::optional<int64_t> IntOf(const json::value* v) {
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return std::nullopt;
}

std::string Unhex(const json::value* v) {
  if (!v || !v->is_string()) return "";
  return devsim::Unhex(std::string_view(v->as_string().data(), v->as_string().size()));
}

// The 43-byte key of a host-security row (nullopt when a field is missing or malformed).
std::optional<std::string> HsecKey(const json::object& r) {
  std::string key;
  auto le = [&key](const json::value* v, int n) {
    auto x = IntOf(v);
    if (!x || *x < 0) return false;
    for (int i = 0; i < n; ++i) key += static_cast<char>((*x >> (8 * i)) & 0xFF);
    return true;
  };
  auto ip = [&key](const json::value* v) {
    std::string b = Unhex(v);
    if (b.size() != 16) return false;
    key += b;
    return true;
  };
  if (!le(r.if_contains("vrfid"), 4) || !ip(r.if_contains("srcIp")) || !ip(r.if_contains("dstIp")) ||
      !le(r.if_contains("srcPort"), 2) || !le(r.if_contains("dstPort"), 2) || !le(r.if_contains("protocol"), 1) ||
      !le(r.if_contains("appProtoId"), 2))
    return std::nullopt;
  return key;
}

// Adds the row, replacing the one of the same key; false for a row without a key.
bool HsecPut(const json::object& row) {
  auto key = HsecKey(row);
  if (!key) return false;
  auto it = std::find_if(g_hsec.begin(), g_hsec.end(), [&](const json::object& r) { return HsecKey(r) == key; });
  if (it != g_hsec.end()) *it = row;
  else g_hsec.push_back(row);
  return true;
}

// The scripted answer for a request, if a rule applies.
const Rule* Scripted(const std::string& op, const std::string& role) {
  for (auto& r : g_rules) {
    if (r.left == 0 || r.op != op || (!r.role.empty() && r.role != role)) continue;
    if (r.left > 0) --r.left;
    return &r;
  }
  return nullptr;
}

json::object Answer(const json::object& req, int64_t code) {
  json::object a;
  if (auto* s = req.if_contains("seq")) a["seq"] = *s;
  a["code"] = code;
  return a;
}

json::object Handle(Conn& c, const json::object& req) {
  const std::string op(req.at("op").as_string());
  json::object a = Answer(req, 0);
  if (op == "hello") {
    a.erase("seq");
    a["conn"] = c.id;
  } else if (op == "read") {
    const std::string table(req.contains("table") && req.at("table").is_string() ? req.at("table").as_string() : "");
    std::string key = Unhex(req.if_contains("key"));
    std::optional<json::object> row;
    if (table == "aaa_navigator_firstlogin" && key.size() == 4 && Le32(key, 0) == kFirstLoginKey && g_firstLogin)
      row = json::object{{"first_login", *g_firstLogin}};
    if (table == "vrf" && key.size() == 8 && Le32(key, 0) == 0) {
      for (auto& r : g_vrfs)
        if (IntOf(r.if_contains("vrf_id")) == int64_t{Le32(key, 4)}) row = r;
    }
    if (table == "aaa_global_data" && key.size() == 4) {
      auto it = g_pwdRules.find(Le32(key, 0));
      if (it != g_pwdRules.end()) row = it->second;
    }
    if (row) a["row"] = *row;
    else a["code"] = table == "aaa_global_data" ? kGlobalNoRecord : kNoRecord;
  } else if (op == "write") {
    const json::value* row = req.if_contains("row");
    if (TextOf(req, "table") != kHsecTable || !row || !row->is_object() || !HsecPut(row->as_object())) a["code"] = kRefused;
  } else if (op == "remove") {
    std::string key = Unhex(req.if_contains("key"));
    if (TextOf(req, "table") != kHsecTable || IntOf(req.if_contains("keydesc")) != kHsecKeyDesc || key.size() != 43) {
      a["code"] = kRefused;
    } else {
      auto it = std::find_if(g_hsec.begin(), g_hsec.end(), [&](const json::object& r) { return HsecKey(r) == key; });
      if (it == g_hsec.end()) a["code"] = kNoRecord;
      else g_hsec.erase(it);
    }
  } else if (op == "iter" && TextOf(req, "table") == kHsecTable) {
    json::array rows;
    for (auto& r : g_hsec) rows.push_back(r);
    a["rows"] = std::move(rows);
  } else if (op == "iter") {
    json::array rows;
    if (req.contains("table") && req.at("table") == "vrf") {
      std::string filter = Unhex(req.if_contains("filter"));
      std::optional<std::string> name;
      if (filter.size() >= 4) name = std::string(filter.c_str() + 4, strnlen(filter.c_str() + 4, filter.size() - 4));
      for (auto& r : g_vrfs) {
        auto* n = r.if_contains("vrf_name");
        if (!name || (n && n->is_string() && n->as_string() == *name)) rows.push_back(r);
      }
    }
    a["rows"] = std::move(rows);
  } else if (op == "sub") {
    Sub s;
    s.conn = IntOf(req.if_contains("conn")).value_or(0);
    if (auto* t = req.if_contains("table"); t && t->is_string()) s.table = t->as_string();
    if (auto* e = req.if_contains("events"); e && e->is_array())
      for (auto& v : e->as_array())
        if (auto n = IntOf(&v)) s.events.push_back(*n);
    g_subs[g_nextSub] = s;
    a["sub"] = g_nextSub++;
  } else if (op == "cfg_get_taskaccess") {
    auto it = g_rights.find({IntOf(req.if_contains("group")).value_or(-1), TextOf(req, "task")});
    a["ret"] = 0;
    a["right"] = it == g_rights.end() ? 0 : it->second;
  } else if (op == "cfg_usergroup_get_name_by_id") {
    auto it = g_ugNames.find(IntOf(req.if_contains("group")).value_or(-1));
    a["ret"] = it == g_ugNames.end() ? 1 : 0;
    if (it != g_ugNames.end()) a["name"] = it->second;
  } else if (op == "cfg_is_task_group_exist") {
    a["ret"] = std::find(g_taskGroups.begin(), g_taskGroups.end(), TextOf(req, "name")) != g_taskGroups.end() ? 1 : 0;
  } else if (op == "cfg_get_taskgroup_info") {
    auto it = g_groupTaskGroups.find(IntOf(req.if_contains("group")).value_or(-1));
    a["ret"] = 0;
    a["records"] = it == g_groupTaskGroups.end() ? json::array() : it->second;
  } else if (op == "cfg_get_tgrelation_info") {
    a["ret"] = 0;
    a["records"] = g_tgRelations;
  } else if (op != "pool" && op != "hbreg") {
    a["code"] = 1;  // not an operation of this service
  }
  return a;
}

void Request(Conn& c, const json::object& req) {
  const json::value* opv = req.if_contains("op");
  if (!opv || !opv->is_string()) {
    Emit({{"ev", "bad"}, {"conn", c.id}, {"why", "no op"}});
    Close(c.id, "sim");
    return;
  }
  const std::string op(opv->as_string());
  if (op == "hello") {
    if (auto* r = req.if_contains("role"); r && r->is_string()) c.role = r->as_string();
  }
  Emit({{"ev", "recv"}, {"conn", c.id}, {"role", c.role}, {"msg", req}});
  if (op == "pong") return;
  if (op != "hello" && (!c.hello || !req.contains("seq"))) {
    Emit({{"ev", "bad"}, {"conn", c.id}, {"why", c.hello ? "no seq" : "no hello"}});
    Close(c.id, "sim");
    return;
  }
  if (const Rule* r = Scripted(op, c.role)) {
    if (!r->code) return;  // silent
    json::object a = Answer(req, op.rfind("cfg_", 0) == 0 ? 0 : *r->code);
    if (op.rfind("cfg_", 0) == 0) a["ret"] = *r->code;
    if (op == "hello") a.erase("seq");
    Send(c, a);
    if (op == "hello") Close(c.id, "sim");
    return;
  }
  json::object a = Handle(c, req);
  if (op == "hello") c.hello = true;
  Send(c, a);
}

void Readable(int id) {
  Conn& c = g_conns.at(id);
  char buf[65536];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    Close(id, "peer");
    return;
  }
  if (n < 0) return;
  c.in.append(buf, static_cast<size_t>(n));
  while (g_conns.count(id)) {
    json::object req;
    std::string why;
    int t = devsim::TakeFrame(g_conns.at(id).in, kMaxFrame, req, why);
    if (t == 0) return;
    if (t < 0) {
      Emit({{"ev", "bad"}, {"conn", id}, {"why", why}});
      Close(id, "sim");
      return;
    }
    Request(g_conns.at(id), req);
  }
}

std::vector<int> Targets(const std::string& t) {
  std::vector<int> ids;
  if (!t.empty() && std::isdigit(static_cast<unsigned char>(t[0]))) {
    int id = std::atoi(t.c_str());
    if (g_conns.count(id)) ids.push_back(id);
    return ids;
  }
  for (auto& [id, c] : g_conns)
    if (c.role == t) ids.push_back(id);
  return ids;
}

// The rows of a table that the row commands change, and the member that identifies a row.
std::vector<json::object>* RowsOf(const std::string& table, const char** id) {
  if (table == "vrf") {
    *id = "vrf_id";
    return &g_vrfs;
  }
  if (table == "aaa_lam_user") {
    *id = "szUserName";
    return &g_lamUsers;
  }
  return nullptr;
}

// Pushes the change to every subscription of the table that holds the event (any: to every one).
void PushChange(const std::string& table, int64_t event, const json::object& row, bool any = false) {
  for (auto& [sid, s] : g_subs) {
    if (s.table != table || (!any && std::find(s.events.begin(), s.events.end(), event) == s.events.end())) continue;
    auto it = g_conns.find(static_cast<int>(s.conn));
    if (it == g_conns.end()) continue;
    Send(it->second, {{"ev", "change"}, {"sub", sid}, {"event", event}, {"row", row}});
  }
}

// Deletes the rows that match and pushes their deletion.
void DeleteRows(const std::string& table, std::vector<json::object>& rows, const std::function<bool(const json::object&)>& match) {
  std::vector<json::object> gone;
  std::erase_if(rows, [&](const json::object& r) {
    if (!match(r)) return false;
    gone.push_back(r);
    return true;
  });
  for (auto& row : gone) PushChange(table, 4, row);
}

std::string Command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  std::istringstream args(rest);
  if (cmd == "firstlogin") {
    std::string v;
    args >> v;
    if (v == "none") g_firstLogin.reset();
    else if (!v.empty()) g_firstLogin = std::atoll(v.c_str());
    else return "firstlogin <n>|none";
    return "";
  }
  if (cmd == "vrf") {
    boost::system::error_code ec;
    json::value v = json::parse(rest, ec);
    if (ec || !v.is_object()) return "vrf <json row>";
    auto id = IntOf(v.as_object().if_contains("vrf_id"));
    std::erase_if(g_vrfs, [&](const json::object& r) { return id && IntOf(r.if_contains("vrf_id")) == id; });
    g_vrfs.push_back(v.as_object());
    return "";
  }
  if (cmd == "delvrf") {
    int64_t id = 0;
    if (!(args >> id)) return "delvrf <id>";
    DeleteRows("vrf", g_vrfs, [&](const json::object& r) { return IntOf(r.if_contains("vrf_id")) == id; });
    return "";
  }
  if (cmd == "row" || cmd == "delrow" || cmd == "push") {
    std::string table;
    int64_t event = 4;
    args >> table;
    if (cmd == "push") args >> event;
    std::string text;
    std::getline(args, text);
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    const char* id = nullptr;
    std::vector<json::object>* rows = RowsOf(table, &id);
    if (!rows || ec || !v.is_object()) return cmd + " vrf|aaa_lam_user" + (cmd == "push" ? " <event>" : "") + " <json object>";
    const json::object& o = v.as_object();
    if (cmd == "push") {
      PushChange(table, event, o, true);
    } else if (cmd == "row") {
      const json::value* key = o.if_contains(id);
      std::erase_if(*rows, [&](const json::object& r) { return key && r.if_contains(id) && *r.if_contains(id) == *key; });
      rows->push_back(o);
    } else {
      DeleteRows(table, *rows, [&](const json::object& r) {
        for (auto& kv : o)
          if (!r.if_contains(kv.key()) || *r.if_contains(kv.key()) != kv.value()) return false;
        return true;
      });
    }
    return "";
  }
  if (cmd == "fail" || cmd == "silent") {
    Rule r;
    std::string what;
    args >> what;
    if (what.empty()) return "fail <op>[/<role>] <code> [<n>] | silent <op>[/<role>] [<n>]";
    auto slash = what.find('/');
    r.op = what.substr(0, slash);
    if (slash != std::string::npos) r.role = what.substr(slash + 1);
    if (cmd == "fail") {
      int64_t code = 0;
      if (!(args >> code)) return "fail <op>[/<role>] <code> [<n>]";
      r.code = code;
    }
    int64_t n = -1;
    if (args >> n) r.left = n;
    g_rules.push_back(r);
    return "";
  }
  if (cmd == "hsec") {
    std::string what;
    args >> what;
    if (what == "rows") {
      json::array rows;
      for (auto& r : g_hsec) rows.push_back(r);
      Emit({{"ev", "hsec"}, {"hsec", std::move(rows)}});
      return "";
    }
    if (what == "clear") {
      g_hsec.clear();
      return "";
    }
    if (what == "put") {
      std::string text;
      std::getline(args, text);
      boost::system::error_code ec;
      json::value v = json::parse(text, ec);
      if (!ec && v.is_object() && HsecPut(v.as_object())) return "";
    }
    return "hsec rows | hsec put <json row> | hsec clear";
  }
  if (cmd == "right") {
    int64_t group = 0, right = 0;
    std::string task;
    if (!(args >> group >> task >> right)) return "right <group> <task> <r>";
    g_rights[{group, task}] = right;
    return "";
  }
  if (cmd == "ugname") {
    int64_t group = 0;
    std::string name;
    if (!(args >> group)) return "ugname <group> <name>";
    std::getline(args, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    g_ugNames[group] = name;
    return "";
  }
  if (cmd == "taskgroup") {
    std::string name;
    if (!(args >> name)) return "taskgroup <name>";
    g_taskGroups.push_back(name);
    return "";
  }
  if (cmd == "taskgroups" || cmd == "tgrelations") {
    int64_t group = 0;
    if (cmd == "taskgroups" && !(args >> group)) return "taskgroups <group> <json list>";
    std::string text;
    std::getline(args, text);
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_array()) return cmd == "taskgroups" ? "taskgroups <group> <json list>" : "tgrelations <json list>";
    if (cmd == "taskgroups") g_groupTaskGroups[group] = v.as_array();
    else g_tgRelations = v.as_array();
    return "";
  }
  if (cmd == "pwdrule") {
    int64_t vsys = 0, min = 0, complex = 0, similar = 0;
    if (!(args >> vsys >> min >> complex >> similar)) return "pwdrule <vsys> <min> <complex> <similar>";
    g_pwdRules[vsys] = json::object{
        {"g_stAdminUserPwdPolicy", json::object{{"ucPwdMinLen", min}, {"pwdComplexityCheck", complex}, {"nameSimilarCheck", similar}}}};
    return "";
  }
  if (cmd == "clear") {
    g_rules.clear();
    return "";
  }
  if (cmd == "ping" || cmd == "drop" || cmd == "raw") {
    std::string target;
    args >> target;
    auto ids = Targets(target);
    if (ids.empty()) return "no connection " + target;
    for (int id : ids) {
      if (cmd == "ping") {
        int64_t n = 1;
        args >> n;
        Send(g_conns.at(id), {{"ev", "ping"}, {"n", n}});
      } else if (cmd == "drop") {
        Close(id, "sim");
      } else {
        std::string hex;
        args >> hex;
        WriteRaw(g_conns.at(id), devsim::Unhex(hex));
      }
    }
    return "";
  }
  return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  devsim::EndWithParent();
  ::signal(SIGPIPE, SIG_IGN);
  std::string hub = "unix_qodbhub";
  if (const char* h = std::getenv("QODB_HUB"); h && *h) hub = h;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--hub") hub = argv[i + 1];
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (hub.size() + 1 > sizeof sa.sun_path) {
    std::fprintf(stderr, "qodbsim: hub name too long\n");
    return 2;
  }
  std::memcpy(sa.sun_path + 1, hub.data(), hub.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + hub.size());
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("qodbsim: listen");
    return 1;
  }
  Emit({{"ev", "ready"}, {"hub", hub}});
  bool stdinOpen = true;
  std::string pending;
  for (;;) {
    std::vector<pollfd> fds{{stdinOpen ? 0 : -1, POLLIN, 0}, {lfd, POLLIN, 0}};
    std::vector<int> ids;
    for (auto& [id, c] : g_conns) {
      fds.push_back({c.fd, POLLIN, 0});
      ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) devsim::PumpCommands(pending, stdinOpen, Command);
    if (fds[1].revents) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int id = g_nextConn++;
        g_conns[id] = Conn{fd, id, "", "", false};
        Emit({{"ev", "conn"}, {"conn", id}});
      }
    }
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents && g_conns.count(ids[i - 2])) Readable(ids[i - 2]);
  }
}
