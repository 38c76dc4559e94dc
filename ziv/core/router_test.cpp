#include "ziv/core/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ziv/core/http/testing.h"

using namespace ziv::core;
namespace ht = ziv::core::http::testing;

namespace {

// A controller that records what ran and what parameters it saw.
class RouterRecorder : public Controller {
 public:
  explicit RouterRecorder(std::vector<std::string>* log) : log_(log) {
    AddAction("Login", [this](Transaction& t) { note("Login", t); });
    AddAction("Fail", [](Transaction&) { throw std::runtime_error("broken"); });
    AddAction("Deny", [](Transaction& t) { t.Abort(403); });
    AddAction("Halt", [](Transaction& t) { t.Stop(403); });
  }
  void Get(Transaction& t) override { note("Get", t); }
  void Post(Transaction& t) override { note("Post", t); }

 private:
  void note(const std::string& what, Transaction& t) {
    std::string p;
    for (const auto& [k, v] : t.Input.Params()) p += " " + k + "=" + v;
    log_->push_back(what + p);
    t.WriteBody(what);
  }
  std::vector<std::string>* log_;
};

struct RouterFixture {
  ziv::core::config::WebConfig conf;
  Router router{conf};
  std::vector<std::string> log;
  ControllerPtr ctrl = std::make_shared<RouterRecorder>(&log);

  RouterFixture() {
    conf.EnableSession = false;
    SetNoExistUrlPolicy(false);
  }
  ~RouterFixture() { SetNoExistUrlPolicy(false); }

  // A filter that logs "<name>" and, when write is set, writes a response.
  FilterFunc Note(std::string name, bool write = false) {
    return [this, name, write](Transaction& t) {
      std::string p;
      for (const auto& [k, v] : t.Input.Params()) p += " " + k + "=" + v;
      log.push_back(name + p);
      if (write) t.Output.Write("from " + name);  // marks the response started
    };
  }

  // The same without the parameters.
  FilterFunc NoteQuiet(std::string name, bool write = false) {
    return [this, name, write](Transaction& t) {
      log.push_back(name);
      if (write) t.Output.Write("from " + name);
    };
  }

  ht::RecordingWriter Serve(const std::string& method, const std::string& target) {
    ht::TestRequest tr(method, target);
    ht::RecordingWriter w;
    router.ServeHTTP(w, tr.req);
    return w;
  }
};

using RouterLog = std::vector<std::string>;

}  // namespace

TEST(Router, OnlyExactGetAndPostAreServed) {
  for (std::string m : {"get", "HEAD", "OPTIONS", "Post", "PUT"}) {
    RouterFixture f;
    ASSERT_FALSE(f.router.AddController("/x", f.ctrl));
    ASSERT_FALSE(f.router.Filter("/*", FilterBeforeRoute, f.Note("f0")));
    auto w = f.Serve(m, "/x");
    EXPECT_EQ(w.status, 405) << m;
    EXPECT_EQ(w.sentHeader.Values("Allow"), std::vector<std::string>{"GET, POST"}) << m;
    EXPECT_EQ(w.body, "") << m;
    EXPECT_EQ(f.log, RouterLog{}) << m;  // no filter, no controller
  }
}

TEST(Router, ServingTable) {
  struct Case {
    std::string name;
    std::string method, target;
    int status;
    std::string body;
    RouterLog log;
  } cases[] = {
      {"route found whatever the case", "GET", "/KeepAlive", 200, "Get", {"f0", "f1", "Get", "f2", "f3"}},
      {"catch-all value lower-cased", "GET", "/ExportSecurity/D/E.zip", 200, "Get",
       {"f0", "f1", "Get *=d/e.zip", "f2", "f3"}},
      {"catch-all value cannot climb", "GET", "/exportsecurity/../../etc/x", 200, "Get",
       {"f0", "f1", "Get *=etc/x", "f2", "f3"}},
      {"POST runs Post", "POST", "/keepalive", 200, "Post", {"f0", "f1", "Post", "f2", "f3"}},
      {"no route: only position 0", "GET", "/nothing", 404, "", {"f0"}},
      {"mapped post only: GET finds nothing", "GET", "/login", 404, "", {"f0"}},
      {"mapped post", "POST", "/login", 200, "Login", {"f0", "f1", "Login", "f2", "f3"}},
      {"root runs no filter on /*", "GET", "/", 404, "", {}},
      {"NUL in the decoded path", "GET", "/keepalive%00.txt", 400, "", {}},
      {"raised status", "GET", "/deny", 403, "", {"f0", "f1"}},
      {"fault in the action", "GET", "/fail", 500, "Internal Server Error", {"f0", "f1"}},
      {"star names a missing action", "GET", "/missing", 500, "Internal Server Error", {"f0", "f1"}},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    ASSERT_FALSE(f.router.AddController("/keepalive", f.ctrl));
    ASSERT_FALSE(f.router.AddController("/exportSecurity/*", f.ctrl));
    ASSERT_FALSE(f.router.AddController("/login", f.ctrl, {"post:Login"}));
    ASSERT_FALSE(f.router.AddController("/deny", f.ctrl, {"get:Deny"}));
    ASSERT_FALSE(f.router.AddController("/fail", f.ctrl, {"get:Fail"}));
    ASSERT_FALSE(f.router.AddController("/missing", f.ctrl, {"*:NoSuchAction"}));
    // Filters that restore the route parameters, so the controller sees only the route's own.
    const char* names[] = {"f0", "f1", "f2", "f3"};
    for (int pos = 0; pos < 4; ++pos) ASSERT_FALSE(f.router.Filter("/*", pos, f.NoteQuiet(names[pos]), {true, true}));
    auto w = f.Serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(f.log, c.log) << c.name;
  }
}

// A refusal by Stop, wherever it happens, ends the request exactly as the same status raised there
// does (what ran, status, body), without throwing; the pooled transaction's next request is not refused.
TEST(Router, StopEndsTheRequestAsARaisedStatus) {
  struct Case {
    std::string name;
    int pos;  // the filter position that refuses; -1: the action
    RouterLog log;
  } cases[] = {
      {"before the route", FilterBeforeRoute, {"f0", "refuse"}},
      {"before the action", FilterBeforeAction, {"f0", "f1", "refuse"}},
      {"after the action", FilterAfterAction, {"f0", "f1", "Get *=page", "f2", "refuse"}},
      {"finishing", FilterFinish, {"f0", "f1", "Get *=page", "f2", "f3", "refuse"}},
      {"in the action", -1, {"f0", "f1"}},
  };
  for (const auto& c : cases) {
    ht::RecordingWriter answers[2];
    RouterLog logs[2];
    for (int raise = 0; raise < 2; ++raise) {
      RouterFixture f;
      ASSERT_FALSE(f.router.AddController("/page", f.ctrl, {c.pos < 0 ? (raise ? "get:Deny" : "get:Halt") : "get:Get"}));
      ASSERT_FALSE(f.router.AddController("/other", f.ctrl));
      const char* names[] = {"f0", "f1", "f2", "f3"};
      for (int pos = 0; pos < 4; ++pos) {
        ASSERT_FALSE(f.router.Filter("/*", pos, f.NoteQuiet(names[pos])));
        if (pos != c.pos) continue;
        ASSERT_FALSE(f.router.Filter("/page", pos, [&f, raise](Transaction& t) {
          f.log.push_back("refuse");
          if (raise) t.Abort(403);
          t.Stop(403);
          t.Stop(404);  // the first status stands
        }));
      }
      ASSERT_NO_THROW(answers[raise] = f.Serve("GET", "/page")) << c.name;
      logs[raise] = f.log;
      f.log.clear();
      auto next = f.Serve("GET", "/other");
      EXPECT_EQ(next.status, 200) << c.name;
      EXPECT_EQ(next.body, "Get") << c.name;
    }
    EXPECT_EQ(logs[0], c.log) << c.name;
    EXPECT_EQ(logs[1], c.log) << c.name;
    EXPECT_EQ(answers[0].status, answers[1].status) << c.name;
    EXPECT_EQ(answers[0].body, answers[1].body) << c.name;
    // Refused before anything was written: the status is the answer.
    if (c.pos < FilterAfterAction) {
      EXPECT_EQ(answers[0].status, 403) << c.name;
    }
  }
}

TEST(Router, NonExistentUrlPolicy) {
  RouterFixture f;
  ASSERT_FALSE(f.router.Filter("/*", FilterBeforeRoute, f.Note("f0")));
  ASSERT_FALSE(f.router.Filter("/*", FilterFinish, f.Note("f3")));
  EXPECT_EQ(f.Serve("GET", "/nothing").status, 404);
  f.log.clear();
  SetNoExistUrlPolicy(true);
  auto w = f.Serve("GET", "/nothing");
  EXPECT_EQ(w.status, 0);  // nothing written: the HTTP layer answers 200 with an empty body
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(f.log, (RouterLog{"f0 *=nothing"}));
  // A position-0 filter that answers keeps its answer.
  ASSERT_FALSE(f.router.Filter("/deny/*", FilterBeforeRoute, [](Transaction& t) { t.Abort(404); }));
  EXPECT_EQ(f.Serve("GET", "/deny/x").status, 404);
}

TEST(Router, FilterStopRule) {
  struct Case {
    std::string name;
    std::string secondPattern;
    std::vector<bool> firstFlags;
    RouterLog log;
    std::string body;
  } cases[] = {
      // The first filter writes; the second still runs; the controller does not; 2 and 3 run.
      {"both match", "/*", {}, {"a", "b", "f2", "f3"}, "from a"},
      // The next filter does not match: the position stops; controller and 2 skipped; 3 runs.
      {"second does not match", "/other/*", {}, {"a", "f3"}, "from a"},
      // The look at the response uses the flag of the filter that looks: the writer's own
      // returnOnOutput off does not keep the next, non-matching filter from stopping the position.
      {"returnOnOutput off on the writer", "/other/*", {false}, {"a", "f3"}, "from a"},
      {"returnOnOutput off, both match", "/*", {false}, {"a", "b", "f2", "f3"}, "from a"},
      // resetParams on: the look at the response follows the filter itself.
      {"resetParams stops at once", "/*", {true, true}, {"a", "f3"}, "from a"},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    ASSERT_FALSE(f.router.AddController("/page", f.ctrl));
    ASSERT_FALSE(f.router.Filter("/*", FilterBeforeAction, f.NoteQuiet("a", true), c.firstFlags));
    ASSERT_FALSE(f.router.Filter(c.secondPattern, FilterBeforeAction, f.NoteQuiet("b")));
    ASSERT_FALSE(f.router.Filter("/*", FilterAfterAction, f.NoteQuiet("f2")));
    ASSERT_FALSE(f.router.Filter("/*", FilterFinish, f.NoteQuiet("f3")));
    auto w = f.Serve("GET", "/page");
    EXPECT_EQ(f.log, c.log) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
}

// Filters of one pattern, in a row or not, each find what the pattern finds for the path.
TEST(Router, FiltersOfOnePatternEachSeeTheirMatch) {
  struct Case {
    std::string target;
    RouterLog log;
  } cases[] = {
      {"/u/5", {"x a=5", "y a=5", "v *=u/5 a=5", "w *=u/5 a=5", "Get *=u/5 a=5 id=5"}},
      {"/v/q", {"v *=v/q", "z *=q", "z2"}},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    ASSERT_FALSE(f.router.AddController("/u/:id", f.ctrl));
    ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, f.Note("x")));
    ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, f.Note("y")));
    ASSERT_FALSE(f.router.Filter("/*", FilterBeforeRoute, f.Note("v")));
    ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, f.Note("w")));
    ASSERT_FALSE(f.router.Filter("/v/*", FilterBeforeRoute, f.Note("z")));
    ASSERT_FALSE(f.router.Filter("/v/*", FilterBeforeRoute, f.NoteQuiet("z2")));
    f.Serve("GET", c.target);
    EXPECT_EQ(f.log, c.log) << c.target;
  }
}

// A filter that changes a parameter, or adds one, does so for the filters after it; the next filter
// of the same pattern still finds what the pattern finds (and the added one beside it); a pattern set
// again after another finds its own again. The same on the next request of the same path.
TEST(Router, FiltersOfOnePatternAfterAFilterThatChangedTheParameters) {
  RouterFixture f;
  ASSERT_FALSE(f.router.AddController("/u/:id", f.ctrl));
  const auto change = [&f](std::string name, std::string key, std::string value) -> FilterFunc {
    return [&f, name, key, value](Transaction& t) {
      f.Note(name)(t);
      t.Input.SetParam(key, value);
    };
  };
  ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, change("x", "a", "X")));
  ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, change("y", "z", "1")));
  ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, f.Note("w")));
  ASSERT_FALSE(f.router.Filter("/u/*", FilterBeforeRoute, f.Note("s")));
  ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, f.Note("v")));
  ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, change("q", "a", "Q")));
  ASSERT_FALSE(f.router.Filter("/u/*", FilterBeforeRoute, f.Note("t")));
  const RouterLog want = {"x a=5",           "y a=5",           "w a=5 z=1",       "s *=5 a=5 z=1",
                          "v *=5 a=5 z=1",   "q *=5 a=5 z=1",   "t *=5 a=Q z=1",   "Get *=5 a=Q id=5 z=1"};
  for (int round = 0; round < 2; ++round) {
    f.log.clear();
    f.Serve("GET", "/u/5");
    EXPECT_EQ(f.log, want) << round;
  }
}

// Patterns met again at a later position, or after others in between, and more distinct patterns
// than a request keeps the results of: each filter still sees what its own pattern finds.
TEST(Router, EveryFilterSeesItsOwnPatternsMatchAtEveryPosition) {
  const std::vector<std::pair<std::string, std::string>> patterns = {
      {"/u/:a", " a=5"}, {"/*", " *=u/5"},       {"/u/*", " *=5"},   {"/:p/5", " p=u"},
      {"/:p/:q", " p=u q=5"}, {"/u/:b", " b=5"}, {"/x/*", ""},       {"/:r/:s", " r=u s=5"},
  };
  RouterFixture f;
  ASSERT_FALSE(f.router.AddController("/u/:id", f.ctrl));
  RouterLog want;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const auto& [pattern, params] = patterns[i];
    ASSERT_FALSE(f.router.Filter(pattern, FilterBeforeRoute, f.Note("r" + std::to_string(i)), {true, true}));
    if (pattern != "/x/*") want.push_back("r" + std::to_string(i) + params);
  }
  for (size_t i = patterns.size(); i-- > 0;) {
    const auto& [pattern, params] = patterns[i];
    ASSERT_FALSE(f.router.Filter(pattern, FilterBeforeAction, f.Note("a" + std::to_string(i)), {true, true}));
  }
  // Before the action the route's own parameter is there too (the parameters are listed by name).
  const RouterLog beforeAction = {"a7 id=5 r=u s=5", "a5 b=5 id=5", "a4 id=5 p=u q=5", "a3 id=5 p=u",
                                  "a2 *=5 id=5",    "a1 *=u/5 id=5", "a0 a=5 id=5"};
  want.insert(want.end(), beforeAction.begin(), beforeAction.end());
  want.push_back("Get id=5");
  f.Serve("GET", "/u/5");
  EXPECT_EQ(f.log, want);
}

// A thread's next request on the path of its last one finds the same matches; a path that differs, in
// case only or otherwise, another method's routes, and routes or filters added in between are each
// found anew.
TEST(Router, ConsecutiveRequestsSeeTheirOwnPathsAndTheRoutesAsTheyAre) {
  RouterFixture f;
  ASSERT_FALSE(f.router.AddController("/u/:id", f.ctrl));
  ASSERT_FALSE(f.router.Filter("/u/:a", FilterBeforeRoute, f.Note("x")));
  ASSERT_FALSE(f.router.AddHandler("/h", [](http::ResponseWriter& w, http::Request&) { w.Write("h"); }, {"GET"}));
  struct Step {
    std::string method, target;
    int status;
    RouterLog log;
  };
  auto run = [&f](const std::vector<Step>& steps) {
    for (const auto& st : steps) {
      f.log.clear();
      auto w = f.Serve(st.method, st.target);
      EXPECT_EQ(w.status, st.status) << st.method << " " << st.target;
      EXPECT_EQ(f.log, st.log) << st.method << " " << st.target;
    }
  };
  const RouterLog five = {"x a=5", "Get a=5 id=5"};
  run({{"GET", "/u/5", 200, five},
       {"GET", "/u/5", 200, five},
       {"GET", "/U/5", 200, five},
       {"POST", "/u/5", 200, {"x a=5", "Post a=5 id=5"}},
       {"GET", "/u/6", 200, {"x a=6", "Get a=6 id=6"}},
       {"GET", "/u/5", 200, five},
       {"GET", "/h", 200, {}},
       {"POST", "/h", 404, {}},
       {"GET", "/h", 200, {}},
       {"GET", "/v/1", 404, {}},
       {"GET", "/v/1", 404, {}}});
  ASSERT_FALSE(f.router.AddController("/v/:n", f.ctrl));
  run({{"GET", "/v/1", 200, {"Get n=1"}}});
  ASSERT_FALSE(f.router.Filter("/*", FilterBeforeRoute, f.Note("all")));
  run({{"GET", "/v/1", 200, {"all *=v/1", "Get *=v/1 n=1"}},
       {"GET", "/u/5", 200, {"x a=5", "all *=u/5 a=5", "Get *=u/5 a=5 id=5"}}});
}

TEST(Router, ResetParamsRestoresRouteParameters) {
  for (bool reset : {false, true}) {
    RouterFixture f;
    ASSERT_FALSE(f.router.AddController("/u/:id", f.ctrl));
    ASSERT_FALSE(f.router.Filter("/u/:fid", FilterBeforeAction, f.Note("flt"), {true, reset}));
    f.Serve("GET", "/U/7");
    RouterLog want = reset ? RouterLog{"flt fid=7 id=7", "Get id=7"} : RouterLog{"flt fid=7 id=7", "Get fid=7 id=7"};
    EXPECT_EQ(f.log, want) << "reset " << reset;
  }
}

TEST(Router, BaseControllerAnswers405) {
  RouterFixture f;
  ASSERT_FALSE(f.router.AddController("/base", std::make_shared<BaseController>()));
  for (std::string m : {"GET", "POST"}) {
    auto w = f.Serve(m, "/base");
    EXPECT_EQ(w.status, 405) << m;
    EXPECT_EQ(w.sentHeader.Values("Allow"), std::vector<std::string>{"GET, POST"}) << m;
    EXPECT_EQ(w.body, "Method Not Allowed\n") << m;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeader.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.sentHeader.Has("X-Frame-Options"));
  }
}

TEST(Router, ControllerRouteWithoutControllerIs404) {
  RouterFixture f;
  ASSERT_FALSE(f.router.AddController("/none", nullptr));
  ASSERT_FALSE(f.router.Filter("/*", FilterFinish, f.NoteQuiet("f3")));
  EXPECT_EQ(f.Serve("GET", "/none").status, 404);
  EXPECT_EQ(f.log, RouterLog{"f3"});
}

TEST(Router, HandlerRoutes) {
  RouterFixture f;
  auto h = [](http::ResponseWriter& w, http::Request& r) { w.Write("raw " + r.Method); };
  ASSERT_FALSE(f.router.AddHandler("/both", h));
  ASSERT_FALSE(f.router.AddHandler("/postonly", h, {" post "}));
  EXPECT_TRUE(f.router.AddHandler("/put", h, {"PUT"}).Is(ErrMethodNotSupport()));
  EXPECT_EQ(f.Serve("GET", "/both").body, "raw GET");
  EXPECT_EQ(f.Serve("POST", "/both").body, "raw POST");
  EXPECT_EQ(f.Serve("POST", "/postonly").body, "raw POST");
  EXPECT_EQ(f.Serve("GET", "/postonly").status, 404);
}

TEST(Router, MappingsSelectActions) {
  struct Case {
    std::string mapping, method, want;
  } cases[] = {
      {"get,post:Login", "GET", "Login"},
      {"get,post:Login", "POST", "Login"},
      // "*" beside a method adds the route twice; only the root pattern accepts that (see below).
      {"*:Login;get:Get", "GET", "Get"},
      {"*:Login;get:Get", "POST", "Login"},
      {"get:Post;get:Login", "GET", "Login"},  // a later mapping for a method wins
      {"get:Get", "GET", "Get"},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    ASSERT_FALSE(f.router.AddController("/", f.ctrl, {c.mapping})) << c.mapping;
    auto w = f.Serve(c.method, "/");
    EXPECT_EQ(w.body, c.want) << c.mapping << " " << c.method;
  }
}

TEST(Router, RegistrationErrors) {
  struct Case {
    std::string pattern;
    std::vector<std::string> mappings;
    const common::rt::Error* want;
  } cases[] = {
      {"/a", {"post:NoSuch"}, &ErrMethodInvalid()},
      {"/a", {"post:Login;get"}, &ErrMappingFormat()},
      {"/a", {""}, &ErrMappingFormat()},
      {"/a", {"post:Login;"}, &ErrMappingFormat()},
      {"/a", {"post:a:b"}, &ErrMappingFormat()},
      {"/a", {" post:Login"}, &ErrMethodInvalid()},
      {"/a", {"put:Login"}, &ErrMethodInvalid()},
      {"/a", {"post:login"}, &ErrMethodInvalid()},  // action names are case-sensitive
      {"/a", {"*:NoSuch"}, nullptr},
      {"/a", {"*:Login;get:Get"}, &ErrPatternConflict()},  // the same route twice under GET
      {"/a", {"post:Login", "nonsense"}, nullptr},  // only the first text counts
      {"/dup", {}, &ErrPatternConflict()},
      {"/a/?:", {}, &ErrPatternError()},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    ASSERT_FALSE(f.router.AddController("/dup", f.ctrl));
    Error e = f.router.AddController(c.pattern, f.ctrl, c.mappings);
    std::string what = c.pattern + " " + (c.mappings.empty() ? "" : c.mappings[0]);
    if (c.want) {
      EXPECT_TRUE(e.Is(*c.want)) << what << " got " << e.Text();
    } else {
      EXPECT_FALSE(e) << what << " got " << e.Text();
    }
  }
  RouterFixture f;
  EXPECT_TRUE(f.router.Filter("/*", 4, f.Note("x")).Is(ErrHookPosition()));
  EXPECT_TRUE(f.router.Filter("/*", -1, f.Note("x")).Is(ErrHookPosition()));
  EXPECT_EQ(ErrMappingFormat().Text(), "method mapping format is invalid");
  EXPECT_EQ(ErrMethodInvalid().Text(), "method is invalid");
  EXPECT_EQ(ErrMethodNotSupport().Text(), "not support the method");
  EXPECT_EQ(ErrHookPosition().Text(), "can not find the hook position");
}

TEST(Router, PartialRegistrationStays) {
  // Entries handled before an invalid one stay registered ("GET" sorts before "PUT").
  RouterFixture f;
  EXPECT_TRUE(f.router.AddController("/p", f.ctrl, {"get:Login;put:Login"}).Is(ErrMethodInvalid()));
  EXPECT_EQ(f.Serve("GET", "/p").body, "Login");
}

TEST(Router, TransactionsAreReused) {
  RouterFixture f;
  int made = 0;
  Router r(f.conf, [&made] {
    ++made;
    return context::NewTransaction();
  });
  ASSERT_FALSE(r.AddController("/x", f.ctrl));
  for (int i = 0; i < 5; ++i) {
    ht::TestRequest tr("GET", "/x");
    ht::RecordingWriter w;
    r.ServeHTTP(w, tr.req);
    EXPECT_EQ(w.body, "Get");
  }
  EXPECT_EQ(made, 1);
}

// A transaction waits in the pool for the next request holding nothing of the last one: neither its
// session, nor the values set on it, nor its exchange (over HTTP/2 the exchange keeps the stream and its
// connection alive).
TEST(Router, ServedTransactionsHoldNothingOfTheirRequest) {
  struct Held {
    std::weak_ptr<sessions::Session> session;
    std::weak_ptr<int> value, data;
  } held;
  class Holder : public Controller {
   public:
    explicit Holder(Held* h) {
      AddAction("Hold", [h](Transaction& t) {
        auto s = std::make_shared<sessions::Session>(nullptr, "sid", 0, 60);
        auto v = std::make_shared<int>(1), d = std::make_shared<int>(2);
        t.SetSession(s);
        t.SetParam("held", v);
        t.Input.Data()["held"] = d;
        *h = {s, v, d};
        t.WriteBody("held");
      });
    }
    void Get(Transaction&) override {}
    void Post(Transaction&) override {}
  };
  RouterFixture f;
  ASSERT_FALSE(f.router.AddController("/hold", std::make_shared<Holder>(&held), {"get:Hold"}));
  ht::TestRequest tr("GET", "/hold");
  ht::RecordingWriter w;
  f.router.ServeHTTP(w, tr.req);
  EXPECT_EQ(w.body, "held");
  EXPECT_EQ(w.exchange.use_count(), 1);
  EXPECT_TRUE(held.session.expired());
  EXPECT_TRUE(held.value.expired());
  EXPECT_TRUE(held.data.expired());
}
