// Probe of the platform adapters. Started by the simulated master in place of the worker (same
// arguments), it runs the worker's process initialisation, attaches the master channels and answers
// every control command with {"MsgType":<code>,"Initiative":0,"Msg":<JSON text>}. There is no log
// service: log lines stay on standard error.
//
//   OPLG {"mnemonic","pattern","args":[...],"option":{...} | "session":{...} | "session":null,"repeat"}
//        Print, "repeat" times: strings are texts, integers integers, objects Options; last the
//        "option", or the Option of a session holding "session" (strings as texts, integers as
//        unsigned 32-bit; null: no session), or nothing                          -> {}
//   VSID {"name"} -> {"id","err"}     VSNM {"id"} -> {"name","err"}     VSEX {"name"} -> {"exists"}
//   FRST -> {"flag","err"}
//   MESH {"port","server"}: InitEpoll, InitClient("127.0.0.1", port) once, Connect to
//        127.0.0.1:server, AddEpoll(echo)                                      -> {"fd","connected","err"}
//   MSST -> {"fd","connected"}         MSRC {"times"}: Reconnect that often at once -> {}
//   SUBV: subscribes to deletions of "vrf" rows on the subscription connection -> {"sub","err"}
//
// The echo callback reads until EAGAIN (65536-byte buffer, 16 vectors), logs "mesh frame id=%d
// len=%d" and sends each frame back; a too long frame logs "mesh frame too long"; 0 or another error
// reconnects.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/worker/admin/process_init.h"
#include "cmd/worker/channel/channel.h"
#include "common/mesh/mesh.h"
#include "common/omsyslog/omsyslog.h"
#include "common/qodb/qodb.h"
#include "common/rt/chan.h"
#include "common/rt/json_writer.h"
#include "common/vsys/vsys.h"
#include "gralo_mesh.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/provider.h"

namespace json = boost::json;
namespace logs = ziv::core::logs;
namespace omsys = common::omsyslog;
namespace sessions = ziv::core::sessions;

namespace {

using Writer = common::rt::JsonWriter;

// The writer appends to out through a reference, so out is complete only after EndObject. The
// callback writes keys and values; the braces belong to this function.
std::string Obj(const std::function<void(Writer&)>& members) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  members(w);
  w.EndObject();
  return out;
}

// A missing key and a value of another type both give an empty text, so the handlers need no
// checks of their own.
std::string Str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Boost.JSON keeps integers above the signed 64-bit range as unsigned, and those wrap:
// 18446744073709551615 comes back as -1. A missing key, a fraction or a text gives dflt.
int64_t Int(const json::object& o, const char* key, int64_t dflt = 0) {
  auto* v = o.if_contains(key);
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return dflt;
}

// The values are positional, so their order must follow the members of Option.
omsys::Option OptionOf(const json::object& o) {
  return {Str(o, "username"), Str(o, "ipv4"), Str(o, "ipv6"), Int(o, "vsysid")};
}

// One provider over an in-memory store serves the whole process. The counter gives each session
// its own id, "probe0", "probe1" and so on, so values set for one command do not show in the next.
sessions::SessionPtr NewSession() {
  static auto prov = std::make_shared<sessions::provider>(std::make_shared<sessions::db::MemDB>(),
                                                          [] { return int64_t{0}; }, std::array<int64_t, 3>{60, 60, 60});
  static std::atomic<int> n{0};
  return prov->New("probe" + std::to_string(n++));
}

std::string Oplg(const json::object& p) {
  std::vector<omsys::Arg> args;
  // Booleans, fractions, nulls and nested arrays add no argument, so the ones after them move up a
  // place.
  if (auto* a = p.if_contains("args"); a && a->is_array()) {
    for (auto& v : a->as_array()) {
      if (v.is_string()) args.emplace_back(std::string(v.as_string()));
      else if (v.is_int64()) args.emplace_back(v.as_int64());
      else if (v.is_uint64()) args.emplace_back(static_cast<int64_t>(v.as_uint64()));
      else if (v.is_object()) args.emplace_back(OptionOf(v.as_object()));
    }
  }
  // "option" wins when it is an object; otherwise "session" is looked at, and with neither key
  // nothing is appended.
  if (auto* o = p.if_contains("option"); o && o->is_object()) {
    args.emplace_back(OptionOf(o->as_object()));
  } else if (auto* s = p.if_contains("session")) {
    // Stays null unless "session" is an object, so that SetOptionBySession is also run without a
    // session.
    sessions::SessionPtr sess;
    if (s->is_object()) {
      sess = NewSession();
      for (auto& kv : s->as_object()) {
        if (kv.value().is_string()) sess->Set(kv.key(), sessions::Value::Text(std::string(kv.value().as_string())));
        else if (kv.value().is_int64()) sess->Set(kv.key(), sessions::Value::Uint32(static_cast<uint32_t>(kv.value().as_int64())));
      }
    }
    args.emplace_back(omsys::SetOptionBySession(sess));
  }
  const std::string mnemonic = Str(p, "mnemonic"), pattern = Str(p, "pattern");
  // A missing "repeat" prints once; 0 or a negative number prints nothing.
  for (int64_t i = 0, n = Int(p, "repeat", 1); i < n; ++i) omsys::PrintArgs(mnemonic, pattern, args);
  return "{}";
}

// ---- mesh ----

std::mutex g_meshMu;
// Guarded by g_meshMu; made by the first MESH command and reused by the later ones.
common::mesh::ClientPtr g_client;
// Set only after InitClient has succeeded, so a failed attempt is repeated by the next MESH
// command and a successful one is not.
bool g_clientReady = false;

// Drains the socket: it goes on after a full batch and after a too long frame, and returns when
// nothing is left to read or the connection has to be renewed.
void Echo(int32_t fd) {
  static char buf[65536];  // only the receive thread runs this
  MESH_MSG_VEC_S vecs[16];
  for (;;) {
    // Carries the capacity of vecs into the call and the number of frames out of it, so it is set
    // back to 16 before each read.
    uint32_t count = 16;
    int n = MESH_RecvMsg(fd, buf, sizeof buf, vecs, &count);
    if (n > 0) {
      for (uint32_t i = 0; i < count; ++i) {
        logs::Info("mesh frame id=%d len=%d", vecs[i].uiMsgID, vecs[i].uiMsgLen);
        // Every frame of the batch is sent before the loop reads again, because the next read
        // reuses buf and vecs.
        if (MESH_SendMsg(fd, vecs[i].uiMsgID, vecs[i].pscMsgBuf, vecs[i].uiMsgLen) < 0)
          logs::Error("mesh echo failed, errno=%d", MESH_GetErrorNo());
      }
      continue;
    }
    // The error number has a meaning only after a negative result; for 0 it is left out of the
    // tests below.
    int err = n < 0 ? MESH_GetErrorNo() : 0;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
    if (n < 0 && err == EMSGSIZE) {
      logs::Info("mesh frame too long");
      continue;
    }
    // Reached when the read gave 0 or an error not handled above. The client is looked up by
    // descriptor, and without a match there is nothing to reconnect.
    if (auto c = common::mesh::LookupClient(fd)) c->Reconnect();
    return;
  }
}

// The caller holds g_meshMu, since g_client may be assigned by another command. Before the first
// MESH the state is -1 and false. Only MESH asks for the "err" member.
std::string MeshState(const std::string& err = "", bool withErr = false) {
  return Obj([&](Writer& w) {
    w.Key("fd").Int(g_client ? g_client->SockFd.load() : -1);
    w.Key("connected").Bool(g_client && g_client->IsConnected.load());
    if (withErr) w.Key("err").String(err);
  });
}

// Each step runs only when the ones before it succeeded, and the state is answered either way,
// with the first error. The "port" matters until InitClient has succeeded and is ignored
// afterwards, while "server" is read anew by each command that gets as far as Connect.
std::string Mesh(const json::object& p) {
  std::lock_guard<std::mutex> lk(g_meshMu);
  auto err = common::mesh::InitEpoll();
  if (!err) {
    if (!g_client) g_client = common::mesh::NewClient();
    if (!g_clientReady) {
      err = g_client->InitClient("127.0.0.1", static_cast<int32_t>(Int(p, "port")));
      g_clientReady = !err;
    }
  }
  if (!err) {
    g_client->ServerIP = "127.0.0.1";
    g_client->ServerPort = static_cast<int32_t>(Int(p, "server"));
    err = g_client->Connect();
  }
  if (!err) err = g_client->AddEpoll(&Echo);
  return MeshState(err.Text(), true);
}

// Without a client from an earlier MESH nothing happens and the answer is still {}. The lock is
// held for the whole burst, so MESH and MSST wait until it is over.
std::string Msrc(const json::object& p) {
  std::lock_guard<std::mutex> lk(g_meshMu);
  if (g_client)
    for (int64_t i = 0, n = Int(p, "times", 1); i < n; ++i) g_client->Reconnect();
  return "{}";
}

// ---- database ----

void OnVrfDeleted(const db_sub_event_t* events, uint32_t count, void*) {
  // Null when the library is not loaded; the loop condition then ends the callback without
  // touching the events.
  const common::vsys::VrfApi* api = common::vsys::LoadedVrfApi();
  for (uint32_t i = 0; i < count && api; ++i) {
    const char* name = nullptr;
    uint32_t len = 0;
    // The event type is tested first, so getName is called for deletions only. A row whose name
    // cannot be read is passed over and the rest of the batch goes on.
    if (events[i].event != DB_EVENT_DELETE || api->getName(events[i].obj, &name, &len) != 0) continue;
    // Built from pointer and length, so the name need not end in a zero byte.
    logs::Info("vrf deleted name=%s", std::string(name, len));
  }
}

// The connection and the library are checked before the object is created, since creation goes
// through the library's table. Event, callback and pushed attribute are put on the object before
// it is subscribed, and the first failure skips the remaining steps.
std::string Subv() {
  common::qodb::InitQodb();
  uint32_t id = 0;
  std::string err;
  db_conn_t* conn = common::qodb::SubConn();
  const common::vsys::VrfApi* api = common::vsys::LoadedVrfApi();
  db_obj_t* obj = nullptr;
  if (!conn) {
    err = "sub_conn is nil";
  } else if (!api) {
    err = "libdb_fwd.so is not loaded";
  } else if (int rc = api->create(7, 0, &obj, nullptr)) {
    err = "db_create_vrf_obj failed, and ret=" + std::to_string(rc);
  } else {
    common::rt::Error e = common::qodb::DbSubAddEvent(obj, DB_EVENT_DELETE);
    if (!e) {
      if (int rc = db_sub_reg_callback(obj, &OnVrfDeleted, nullptr)) e = common::rt::Error("db_sub_reg_callback failed, and ret=" + std::to_string(rc));
    }
    if (!e) e = common::qodb::DbSubAddPushAttr(obj, 0x4000);
    if (!e) e = common::qodb::DbSubscribe(conn, obj, id);
    // Runs after success and failure alike; the branches above never got an object to release.
    api->release(obj);
    err = e.Text();
  }
  return Obj([&](Writer& w) { w.Key("sub").Uint(id).Key("err").String(err); });
}

// Dispatches on the command code. Each code gets an answer, an unknown one an "err" member, so the
// sender is not left waiting.
class Probe : public cmd::worker::channel::ChanMsgInterface {
 public:
  int ChanType() override { return 1; }
  std::optional<std::string> ReceiveAndResponse(std::string_view payload, std::string_view code) override {
    json::object p;
    boost::system::error_code ec;
    // An empty payload is read as {}. Text that does not parse, or is not an object, leaves p
    // empty, and the handlers then work with their defaults.
    json::value v = json::parse(payload.empty() ? std::string_view("{}") : payload, ec);
    if (!ec && v.is_object()) p = std::move(v.as_object());
    if (code == "OPLG") return Oplg(p);
    if (code == "VSID") {
      uint16_t id = 0;
      auto err = common::vsys::GetVsysIdByVsysName(Str(p, "name"), id);
      return Obj([&](Writer& w) { w.Key("id").Uint(id).Key("err").String(err.Text()); });
    }
    if (code == "VSNM") {
      std::string name;
      // The cast keeps 16 bits, so an "id" of 65536 asks for system 0.
      auto err = common::vsys::GetVsysNameByVsysId(static_cast<uint16_t>(Int(p, "id")), name);
      return Obj([&](Writer& w) { w.Key("name").String(name).Key("err").String(err.Text()); });
    }
    if (code == "VSEX") {
      bool exists = common::vsys::IsExistentByName(Str(p, "name"));
      return Obj([&](Writer& w) { w.Key("exists").Bool(exists); });
    }
    if (code == "FRST") {
      common::qodb::InitQodb();
      bool flag = false;
      // The first call returns a function; calling that one fills flag and gives the error.
      auto err = common::qodb::GetFirstLoginFlag()(flag);
      return Obj([&](Writer& w) { w.Key("flag").Bool(flag).Key("err").String(err.Text()); });
    }
    if (code == "MESH") return Mesh(p);
    if (code == "MSST") {
      // Taken here because MeshState does not lock: Mesh calls it with this non-recursive mutex
      // already held.
      std::lock_guard<std::mutex> lk(g_meshMu);
      return MeshState();
    }
    if (code == "MSRC") return Msrc(p);
    if (code == "SUBV") return Subv();
    return Obj([&](Writer& w) { w.Key("err").String("unknown command"); });
  }
};

}  // namespace

// SIGPIPE is ignored before any channel opens, so a write to a closed peer returns an error
// instead of ending the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the simulated master
  cmd::worker::admin::ProcessInit();
  std::vector<std::string> args(argv, argv + argc);
  if (auto err = cmd::worker::channel::ChanInit(args)) {
    logs::StdLog("adapterprobe: master parameter error=" + err.Text());
    // _exit does not flush the stdio buffers, so pending log text would be lost without this.
    std::fflush(stderr);
    ::_exit(1);
  }
  static Probe probe;
  // Set before the probe is registered, so a master that leaves right after that is already
  // handled.
  cmd::worker::channel::OnMasterGone([](std::string_view) {
    std::fflush(stderr);
    ::_exit(0);
  });
  (void)cmd::worker::channel::ChanEpollRegister(&probe);
  logs::Info("adapterprobe ready");
  // Nothing sends to this channel, so Recv parks the main thread for good; the process ends
  // through OnMasterGone or the parent-death signal.
  common::rt::Chan<int> forever;
  forever.Recv();
  ::_exit(0);
}
