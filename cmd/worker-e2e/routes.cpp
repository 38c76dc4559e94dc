/*
 * Gives black-box tests a set of POST endpoints for driving and reading a running worker.
 * AddRoutes wraps handler functions in one adapter controller, which parses the JSON body and
 * passes the handler an object to read with forgiving field readers; most handlers then build a
 * JSON text and send it through Reply, or through Streamed when the exchange itself writes to the
 * body. Some state outlives a request: opened channels kept by id, held memory and churn tasks,
 * each behind its own mutex, and an atomic delay. A channel must therefore be opened first, and
 * the id from that answer names it in later requests until it is closed.
 */
#include "cmd/worker-e2e/routes.h"

#include <boost/json.hpp>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/fex/fex.h"
#include "common/hsec/hsec.h"
#include "common/rpc/local_fetcher.h"
#include "common/rpc/output.h"
#include "common/rt/format.h"
#include "common/rt/go.h"
#include "common/rt/timer.h"
#include "common/rt/json_writer.h"
#include "common/rt/waitgroup.h"
#include "common/vars/vars.h"
#include "mgmt/monitor/memory/allocator.h"
#include "fex_client.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/userctl/userctl.h"
#include "service/customized/customized.h"
#include "service/wload/wload.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/answer_end.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/sessions/session.h"
#include "ziv/server/conn/conn.h"
#include "ziv/server/poll/budget.h"
#include "ziv/server/poll/descriptors.h"

namespace cmd::worker_e2e {

namespace json = boost::json;
namespace fex = common::fex;
using common::rt::Error;
using common::rt::JsonWriter;
using ziv::core::context::Transaction;

namespace {

// Adapts a plain function to the router's controller interface, so that a handler needs no class
// of its own.
class Route : public ziv::core::BaseController {
 public:
  explicit Route(std::function<void(Transaction&, const json::object&)> f) : f_(std::move(f)) {}
  void Post(Transaction& t) override {
    boost::system::error_code ec;
    json::value v = json::parse(t.Input.RequestBody, ec);
    // A body that is malformed, absent or not an object is not refused: the handler gets this
    // shared empty object and every field takes its default. It is const because concurrent
    // requests may use it at once.
    static const json::object empty;
    f_(t, !ec && v.is_object() ? v.as_object() : empty);
  }

 private:
  std::function<void(Transaction&, const json::object&)> f_;
};

// The parser stores an integer as unsigned only when it does not fit a signed 64-bit value, so
// both kinds are read. 18446744073709551615 wraps to -1; 1.0 and "1" are not integers and give the
// default.
int64_t Int(const json::object& o, const char* key, int64_t def = 0) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : v && v->is_uint64() ? static_cast<int64_t>(v->as_uint64()) : def;
}
bool Bool(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}
// A missing field and one of another type both read as an empty string; a caller that must tell
// absence apart checks contains() first.
std::string Text(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
common::rt::Duration Ms(int64_t ms) { return std::chrono::milliseconds(ms); }

std::string Hex(std::string_view b) { return common::rt::Format("%x", b); }

// Writes one complete object for the value's kind, so the caller must have just written a key, or
// be where a value may stand. Bytes go out as hex because they need not be valid JSON text.
void Answer(JsonWriter& w, const fex::Value& v) {
  w.BeginObject();
  switch (v.kind()) {
    case fex::Value::Kind::kEmpty: w.Key("empty").Bool(true); break;
    case fex::Value::Kind::kText: w.Key("text").String(v.Str()); break;
    case fex::Value::Kind::kBytes: w.Key("bytes").String(Hex(v.Str())); break;
    case fex::Value::Kind::kError: w.Key("error").String(v.Err().Text()); break;
    case fex::Value::Kind::kCli: {
      w.Key("Display").String(v.Cli().Display);
      w.Key("CmdResult").BeginArray();
      for (const auto& r : v.Cli().CmdResult) {
        w.BeginObject().Key("Type").Uint(r.Type).Key("Length").Uint(r.Length).Key("Value").String(Hex(r.Value)).EndObject();
      }
      w.EndArray();
      uint64_t code = 0;
      w.Key("code");
      // GetCmdResultCode returns an error when it finds no code, and null then keeps that case
      // apart from a real code 0.
      if (fex::GetCmdResultCode(v.Cli().CmdResult, code)) w.Null();
      else w.Uint(code);
      break;
    }
  }
  w.EndObject();
}

// Joins both results of an exchange, the value and the error, so that a test can check what was
// filled in even when the call failed.
std::string Outcome(const fex::Value& answer, const Error& err) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("answer");
  Answer(w, answer);
  w.Key("error").String(err.Text()).Key("mapped");
  // An error without a mapping gives null, which differs from a mapping to 0.
  if (auto m = fex::RstMapping(err)) w.Int(*m);
  else w.Null();
  w.EndObject();
  return out;
}

// Also the plain success answer: handlers pass {} and the caller gets an empty error text.
std::string ErrorOnly(const Error& err) {
  std::string out;
  JsonWriter(out).BeginObject().Key("error").String(err.Text()).EndObject();
  return out;
}

void Reply(Transaction& t, const std::string& body) {
  common::rpc::SetTransModeNormal(&t);
  (void)common::rpc::WriteAndFlush(&t, body);
}

// The streamed form: the channel writes the answer, then "\n" and the outcome follow.
void Streamed(Transaction& t, const std::function<std::string()>& exchange) {
  // The mode has to be set before the exchange runs, since the channel writes its pieces to this
  // same transaction.
  common::rpc::SetTransModeChunked(&t);
  // The outcome is known only once the streaming has ended, so it can only follow the streamed
  // bytes, not precede them.
  std::string outcome = exchange();
  (void)common::rpc::WriteAndFlush(&t, "\n" + outcome);
}

// Channels kept by requests of the tests, by id.
struct Kept {
  std::mutex mu;
  std::map<int64_t, fex::ConnPtr> m;
  // Ids start at 1, which leaves 0 free to mean that no channel was opened.
  int64_t next = 1;
};
// Allocated once and not deleted, so no destructor runs at exit while another thread may still use
// the table. held() and churn() do the same.
Kept& kept() {
  static auto* k = new Kept;
  return *k;
}
// Copies the pointer under the lock and lets go of the lock before the channel is used, so a long
// exchange on one channel does not hold up requests for others. An unknown id gives null.
fex::ConnPtr Find(int64_t id) {
  std::lock_guard<std::mutex> lk(kept().mu);
  auto it = kept().m.find(id);
  return it == kept().m.end() ? nullptr : it->second;
}

// The option points at the transaction, so its Ctx is good only while this request runs.
fex::ConnOption Option(Transaction& t, const json::object& o) {
  fex::ConnOption opt;
  opt.Ctx = &t;
  opt.VpnId = static_cast<uint32_t>(Int(o, "vpnId"));
  opt.AutoClose = Bool(o, "autoClose");
  opt.Chunked = Bool(o, "chunked");
  opt.ChunkedLimit = Int(o, "limit");
  return opt;
}

// Writes only the fields that the request names, so several requests can build up one session. A
// named field of the wrong type is still written, as an empty text or 0.
void SessionValues(Transaction& t, const json::object& o) {
  const auto& s = t.GetSession();
  if (!s) return Reply(t, ErrorOnly(Error("no session")));
  using ziv::core::sessions::Value;
  for (const char* k : {"userName", "remoteIP", "vsysName", "lang", "token", "userGroupName", "LastLoginFailedIp",
                        "LastAuthMethod"})
    if (o.contains(k)) s->Set(k, Value::Text(Text(o, k)));
  // The cast keeps the low 32 bits: -1 is stored as 4294967295.
  for (const char* k : {"destIndex", "userLevel", "userGroupId", "vsysID", "LastLoginFailedCount", "LastLoginFailedTime"})
    if (o.contains(k)) s->Set(k, Value::Uint32(static_cast<uint32_t>(Int(o, k))));
  if (const json::value* d = o.if_contains("loginExtendData"); d && d->is_object()) {
    // The map is built anew and replaces the earlier one as a whole; members that are not strings
    // are skipped.
    auto m = std::make_shared<ziv::core::sessions::ConcurrentMap>();
    for (const auto& kv : d->as_object())
      if (kv.value().is_string()) m->Store(std::string(kv.key()), std::string(kv.value().as_string()));
    s->Set("loginExtendData", Value::Map(m));
  }
  if (Bool(o, "fetcherMaps")) {
    for (const char* k : {"rightCache", "rpcFetcher"}) s->Set(k, Value::Map(std::make_shared<ziv::core::sessions::ConcurrentMap>()));
  }
  if (o.contains("loginStatus")) {
    // Handled last, so the session already holds the request's other values when it moves to the
    // login state. Only 1 moves it: storing 0 afterwards changes the value but does not take the
    // state back.
    int64_t st = Int(o, "loginStatus");
    s->Set("loginStatus", Value::Int(st));
    if (st == 1) s->UpdateState(ziv::core::sessions::kStateLogin);
  }
  Reply(t, ErrorOnly({}));
}

void Init(Transaction& t, const json::object& o) {
  auto type = static_cast<fex::ConnType>(Int(o, "type"));
  const json::value* m = o.if_contains("model");
  if (!m || !m->is_object()) return Reply(t, ErrorOnly(fex::InitByDefault(type)));
  const json::object& mo = m->as_object();
  // Positional initialisation: the order must match the fields of ConnPoolModel. A member left out
  // of the request becomes 0 here, not the type's default.
  fex::ConnPoolModel model{type,
                           Int(mo, "MaxConnSize"),
                           Ms(Int(mo, "LifeTime")),
                           Int(mo, "MaxWaitSize"),
                           Ms(Int(mo, "WaitTimeout")),
                           Ms(Int(mo, "RecvConnTimeout")),
                           Ms(Int(mo, "ReadTimeOut"))};
  Reply(t, ErrorOnly(fex::CreateFexConnPool(model)));
}

void SendOnce(Transaction& t, const json::object& o) {
  fex::ConnOption opt = Option(t, o);
  fex::SendParam p{static_cast<fex::ConnType>(Int(o, "type")), Text(o, "content"), Ms(Int(o, "timeoutMs")), &opt};
  // Captures by reference, and p holds a pointer to opt. That works because both paths below run
  // the exchange before this function returns.
  auto exchange = [&] {
    fex::Value v;
    Error err = fex::Send(p, v);
    return Outcome(v, err);
  };
  if (opt.Chunked) return Streamed(t, exchange);
  Reply(t, exchange());
}

void Open(Transaction& t, const json::object& o) {
  fex::ConnOption opt = Option(t, o);
  fex::ConnPtr c;
  // Runs before the table lock is taken, so waiting for a channel does not block requests on
  // channels already kept.
  Error err = fex::GetConnManual(static_cast<fex::ConnType>(Int(o, "type")), opt, c);
  int64_t id = 0;
  if (!err) {
    std::lock_guard<std::mutex> lk(kept().mu);
    id = kept().next++;
    kept().m[id] = c;
  }
  std::string out;
  JsonWriter(out).BeginObject().Key("id").Int(id).Key("error").String(err.Text()).EndObject();
  Reply(t, out);
}

// Runs one operation on a kept channel. "async" followed by "recv" splits what "send" does in one
// request, so a test can act between the two. A missing timeoutMs means a timeout of 0.
void OnConn(Transaction& t, const json::object& o) {
  const int64_t id = Int(o, "id");
  fex::ConnPtr c = Find(id);
  if (!c) return Reply(t, ErrorOnly(Error("no such channel")));
  const std::string op = Text(o, "op");
  const auto timeout = Ms(Int(o, "timeoutMs"));
  if (op == "send") {
    fex::Value v;
    Error err = c->Send(Text(o, "content"), timeout, v);
    return Reply(t, Outcome(v, err));
  }
  if (op == "async") return Reply(t, ErrorOnly(c->SendAsync(Text(o, "content"))));
  if (op == "chunked") {
    return Streamed(t, [&] {
      fex::Value v;
      Error err = c->SendChunked(Text(o, "content"), timeout, {&t, Int(o, "limit")}, v);
      return Outcome(v, err);
    });
  }
  if (op == "recv") {
    // A receive that yields nothing is answered as null, unlike an empty answer, which is
    // {"empty": true}.
    auto v = c->Receiver->RecvFor(timeout);
    std::string out;
    JsonWriter w(out);
    w.BeginObject().Key("value");
    if (v) Answer(w, *v);
    else w.Null();
    w.EndObject();
    return Reply(t, out);
  }
  if (op == "close") {
    // Closed outside the lock, then dropped from the table. A request that found the channel
    // earlier still has its own pointer; later ones get "no such channel".
    c->CloseConnManual();
    std::lock_guard<std::mutex> lk(kept().mu);
    kept().m.erase(id);
    return Reply(t, ErrorOnly({}));
  }
  if (op == "state") {
    std::string out;
    JsonWriter(out).BeginObject().Key("state").String(fex::ConnStateText(c->state.load())).EndObject();
    return Reply(t, out);
  }
  Reply(t, ErrorOnly(Error("unknown op")));
}

void Pools(Transaction& t, const json::object&) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  // Tries every number from NetConf to WebConsole and leaves out those without a pool, so a
  // missing key means that the pool was not made.
  for (int32_t type = fex::NetConf; type <= fex::WebConsole; ++type) {
    fex::ConnPool* p = fex::GetPool(type);
    if (!p) continue;
    w.Key(std::to_string(type)).BeginObject();
    w.Key("openCount").Int(p->OpenCount()).Key("idle").Uint(p->IdleCount()).Key("waiting").Uint(p->WaitingCount());
    w.EndObject();
  }
  w.EndObject();
  Reply(t, out);
}

// Memory held for the memory table's tests: blocks of 8 MiB from one known function (each far above the
// heap sampling period, so each is in the profile) and as many bytes again in 64-byte crumbs (a few of
// them sampled, far below the table's 0.5 %).
struct HeldMemory {
  std::mutex mu;
  std::vector<std::unique_ptr<char[]>> blocks, crumbs;
};
HeldMemory& held() {
  static HeldMemory* h = new HeldMemory();
  return *h;
}
constexpr size_t kHeldBlock = 8u << 20;

// Kept out of line so that the allocation has this function's own frame in its stack, the name by
// which the tests find it.
__attribute__((noinline)) std::unique_ptr<char[]> HeldBlock() {
  std::unique_ptr<char[]> p(new char[kHeldBlock]);
  std::memset(p.get(), 1, kHeldBlock);  // resident, not only reserved
  return p;
}
__attribute__((noinline)) std::unique_ptr<char[]> HeldCrumb() { return std::unique_ptr<char[]>(new char[64]()); }

void Heap(Transaction& t, const json::object& o) {
  const int64_t blocks = std::clamp<int64_t>(Int(o, "blocks"), 0, 8);
  HeldMemory& h = held();
  std::lock_guard<std::mutex> lk(h.mu);
  // The old memory goes first, so the process does not hold the old and the new set together.
  // Asking for 0 blocks only releases.
  h.blocks.clear();
  h.crumbs.clear();
  for (int64_t i = 0; i < blocks; ++i) h.blocks.push_back(HeldBlock());
  // One block matches 8388608 / 64 = 131072 crumbs, so 2 blocks bring 262144 of them. The answer
  // counts the blocks alone: 16777216 for 2.
  for (size_t i = 0; i < static_cast<size_t>(blocks) * kHeldBlock / 64; ++i) h.crumbs.push_back(HeldCrumb());
  std::string out;
  JsonWriter(out).BeginObject().Key("held").Int(blocks * static_cast<int64_t>(kHeldBlock)).EndObject();
  Reply(t, out);
}

// Tasks that allocate (blocks of half the heap sampling period, so that their stacks are taken often)
// and unwind (an exception thrown and caught, the loaded objects looked through) in a loop, for the
// memory table's tests: {"tasks": n} starts n of them, {"tasks": 0} stops them all and waits until they
// have ended.
struct Churn {
  std::mutex mu;  // one change at a time
  std::atomic<bool> stop{false};
  common::rt::WaitGroup running;
  int64_t tasks = 0;
};
Churn& churn() {
  static Churn* c = new Churn();
  return *c;
}

// Sets the number of tasks rather than adding to it: 3 and then 5 leaves 5 running. The mutex is
// held while waiting, which cannot deadlock because the tasks do not take it.
void ChurnTasks(Transaction& t, const json::object& o) {
  const int64_t n = std::clamp<int64_t>(Int(o, "tasks"), 0, 16);
  Churn& c = churn();
  std::lock_guard<std::mutex> lk(c.mu);
  // The flag must stay up until Wait returns. Lowered earlier, it could be missed by an old task,
  // which would loop on and keep Wait from returning.
  c.stop.store(true);
  c.running.Wait();
  c.stop.store(false);
  c.tasks = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Counted before the start, so that a task cannot reach Done before it has been added.
    c.running.Add();
    const bool started = common::rt::Go("E2eChurn", [&c] {
      while (!c.stop.load()) {
        try {
          std::unique_ptr<char[]> p(new char[mgmt::monitor::memory::kSamplingPeriod / 2]);
          p[0] = 1;
          throw std::runtime_error("unwound");
        } catch (const std::runtime_error&) {
        }
        // An unwinder's look through the loaded objects (under the loader's lock).
        ::dl_iterate_phdr([](dl_phdr_info*, size_t, void*) { return 0; }, nullptr);
      }
      c.running.Done();
    });
    // The task that would have called Done does not exist, so its count is taken back here;
    // otherwise the next request would wait forever. The answer then gives the smaller number that
    // did start.
    if (!started) {
      c.running.Done();
      break;
    }
    ++c.tasks;
  }
  std::string out;
  JsonWriter(out).BeginObject().Key("tasks").Int(c.tasks).EndObject();
  Reply(t, out);
}

// What handlers left for the end of their answers runs this much later ({"ms": 0} for at once): the
// window in which a client has its whole answer while what it held is not yet given back.
std::atomic<int64_t> answerEndDelayMs{0};

void DelayAnswerEnd() {
  // Read again here because the delay may have been set to 0 after the caller had already picked
  // up this hook.
  const int64_t ms = answerEndDelayMs.load();
  if (ms <= 0) return;
  common::rt::WillBlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void AnswerEndDelay(Transaction& t, const json::object& o) {
  const int64_t ms = std::clamp<int64_t>(Int(o, "ms"), 0, 10000);
  answerEndDelayMs.store(ms);
  // The delay is stored before the hook is installed, so a hook that is seen finds its value. With
  // 0 the hook is removed altogether.
  ziv::core::http::seams::answerEnd.store(ms > 0 ? &DelayAnswerEnd : nullptr);
  Reply(t, ErrorOnly({}));
}

// The sizes of what the process keeps across operations, for the long-running tests: each figure must come
// back to what it was once the operations that raised it have ended. The reading itself is left out of the
// handler budget's figures: its unit, and what its request holds of the memory (its head and body, or a
// body buffer kept from an earlier request, all that its client address holds: the reader has an address
// of its own and reads one table at a time).
void Tables(Transaction& t, const json::object&) {
  auto& budget = ziv::server::poll::Budget::Get();
  ziv::server::poll::ClientPtr self;
  // On a connection of another type self stays null and nothing is subtracted below.
  if (const auto* c = dynamic_cast<const ziv::server::conn::ServerConn*>(t.Input.HttpRequest->Conn))
    self = budget.ClientOf(ziv::server::conn::ClientAddressOf(c->IdentityName()));
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("taskLabels").Int(static_cast<int64_t>(common::rt::HeldTaskLabels()));
  w.Key("tasks").Int(common::rt::RunningTaskCount());
  w.Key("parkedThreads").Int(common::rt::ParkedThreadCount());
  w.Key("timers").Int(static_cast<int64_t>(common::rt::PendingTimers()));
  auto sessions = ziv::core::sessions::ProcessSessionManager();
  w.Key("sessions").Int(sessions ? sessions->GetActiveSession() : 0);
  // Counted on the table itself: the difference of two counts read one after the other is off by every
  // login, logout and ageing that comes between them.
  int64_t notLoggedIn = 0;
  if (sessions)
    sessions->Visit([&](const ziv::core::sessions::SessionPtr& s) {
      // Adds 1 for a session that is still in the created state and still held by the manager, 0
      // for any other.
      notLoggedIn += s->GetState() == ziv::core::sessions::kStateCreated && sessions->Holds(s);
      return true;
    });
  w.Key("sessionsNotLoggedIn").Int(notLoggedIn);
  w.Key("connRecords").Int(static_cast<int64_t>(ziv::ConnRecordCount()));
  w.Key("connAddresses").Int(static_cast<int64_t>(ziv::ConnAddressCount()));
  w.Key("budgetClients").Int(static_cast<int64_t>(budget.ClientCount()));
  // Takes off all that runs for the reader's address, not just this request: with 5 running, 1 of
  // them the reader's, the figure is 4. A test that sends other work from the same address would
  // not see it here.
  w.Key("budgetRunning").Int(budget.Running() - (self ? self->Running() : 0));
  w.Key("budgetMemoryHeld").Int(budget.MemoryHeld() - (self ? self->Held() : 0));
  w.Key("descriptorsHeld").Int(static_cast<int64_t>(ziv::server::poll::Descriptors::Get().Held()));
  w.Key("onlineUsers").Int(static_cast<int64_t>(service::auth::userctl::OnlineUserNum()));
  // Summed over all kinds, so a rise in one kind can be hidden by an equal fall in another.
  int64_t hsec = 0;
  for (const auto& [kind, n] : common::hsec::SessionCounts()) hsec += static_cast<int64_t>(n);
  w.Key("hostSecuritySessions").Int(hsec);
  w.Key("fexChannels").Int(FexClientLiveChannels());
  auto& wload = service::wload::state();
  w.Key("transferSessions").Int(static_cast<int64_t>(wload.uploadStatus.Sessions() + wload.sessionUploadFiles.Sessions()));
  w.Key("transferClaims").Int(static_cast<int64_t>(wload.claims.Size()));
  // Upload and download permits are added together; a permit not given back on either side keeps
  // the figure up.
  w.Key("transferPermits").Int(wload.uploadToken.Taken() + wload.downloadToken.Taken());
  w.EndObject();
  Reply(t, out);
}

}  // namespace

// Must be given the application on which the routes are to be served. The fetch keys registered at
// the end are not tied to it.
void AddRoutes(ziv::Application& app) {
  const std::pair<const char*, std::function<void(Transaction&, const json::object&)>> routes[] = {
      {"/__e2e/session", &SessionValues},
      {"/__e2e/logout",
       [](Transaction& t, const json::object&) {
         service::auth::authcallback::CallCallBacksOnLogout(t.GetSession());
         Reply(t, ErrorOnly({}));
       }},
      {"/__e2e/destroy",
       [](Transaction& t, const json::object&) {
         // Answered first, because destroying the session closes this connection as well.
         Reply(t, ErrorOnly({}));
         t.DestroySession();
       }},
      {"/__e2e/uptime",
       [](Transaction& t, const json::object&) {
         std::string out;
         JsonWriter(out).BeginObject().Key("now").Int(common::vars::GetTimeStamp()).EndObject();
         Reply(t, out);
       }},
      {"/__e2e/fex/init", &Init},
      {"/__e2e/fex/send", &SendOnce},
      {"/__e2e/fex/open", &Open},
      {"/__e2e/fex/conn", &OnConn},
      {"/__e2e/fex/pools", &Pools},
      {"/__e2e/heap", &Heap},
      {"/__e2e/churn", &ChurnTasks},
      {"/__e2e/answer-end-delay", &AnswerEndDelay},
      {"/__e2e/tables", &Tables},
      {"/__e2e/body",
       [](Transaction& t, const json::object& o) {
         (void)t.Output.WriteBody(std::string(static_cast<size_t>(std::clamp<int64_t>(Int(o, "size"), 0, 1 << 20)), 'b'));
       }},
  };
  for (auto& [pattern, f] : routes) {
    // A route that cannot be registered ends the process at once, so the tests do not run against
    // an incomplete set.
    if (auto err = app.Router(pattern, std::make_shared<Route>(f))) std::abort();
  }
  // 64 local fetch keys answering as "getDefined", for requests of many local keys.
  for (int i = 0; i < 64; ++i) {
    // Room enough: "e2eDefined" and two digits take 12 characters, 13 with the terminator. The
    // padding makes key 7 "e2eDefined07".
    char key[16];
    std::snprintf(key, sizeof key, "e2eDefined%02d", i);
    common::rpc::RegLocalFetchData(&service::customized::GetDefined, {key, 0, "tolvfetcher", 8, 1});
  }
}

}  // namespace cmd::worker_e2e
