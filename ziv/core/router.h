#pragma once
// The Router: the request handler behind every listener. For each request it takes a pooled
// Transaction, checks the method, starts the session, reads the body, runs the four filter positions,
// looks the path up in the route trie of the request method and runs the controller action (or plain
// handler) that the route names.
//
// Routes and filters are registered by the services while the application starts, before serving;
// afterwards the tries and filter lists are only read, so they carry no lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"
#include "ziv/core/config/config.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/http.h"
#include "ziv/core/tree.h"

namespace ziv::core {

using common::rt::Error;
using context::Transaction;

// A filter operation: runs on a matching request with its transaction.
using FilterFunc = std::function<void(Transaction&)>;
// A named controller action.
using ActionFunc = std::function<void(Transaction&)>;
// A plain HTTP handler (target of a handler route).
using HandlerFunc = std::function<void(http::ResponseWriter&, http::Request&)>;

// Filter positions (the numbers are what callers pass).
enum FilterPosition : int {
  FilterBeforeRoute = 0,   // after the session is started and the body parsed, before the look-up
  FilterBeforeAction = 1,  // after a route was found, before the controller runs
  FilterAfterAction = 2,   // after the route ran without error
  FilterFinish = 3,        // last, whenever a route was found
};

// Registration errors (compared by identity; the trie's ErrPatternConflict / ErrPatternError too).
const Error& ErrMappingFormat();     // "method mapping format is invalid"
const Error& ErrMethodInvalid();     // "method is invalid"
const Error& ErrMethodNotSupport();  // "not support the method"
const Error& ErrHookPosition();      // "can not find the hook position"

// The allowed methods {"GET", "POST"}, compared exactly.
bool IsAllowedMethod(std::string_view method);
const std::vector<std::string>& AllowedMethods();

// The non-existent-URL policy (off at start; switched by the master). While on, a request whose path
// has no route is answered 200 with an empty body instead of 404.
bool NoExistUrlPolicy();
void SetNoExistUrlPolicy(bool on);

// The target of a controller route. Get and Post are the two fixed actions; further actions are
// registered by name (AddAction). Action names are case-sensitive; "Get" and "Post" always exist.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void Get(Transaction& t) = 0;
  virtual void Post(Transaction& t) = 0;

  // Registers a named action (start-up only). Registering "Get" or "Post" replaces the fixed one.
  void AddAction(std::string name, ActionFunc f);
  bool HasAction(std::string_view name) const;
  // Runs the named action; a name the controller lacks is a fault (std::runtime_error).
  void RunAction(std::string_view name, Transaction& t);

 private:
  std::map<std::string, ActionFunc, std::less<>> actions_;
};
using ControllerPtr = std::shared_ptr<Controller>;

// The controller base: Get and Post answer 405 "Method Not Allowed" straight to the raw writer.
class BaseController : public Controller {
 public:
  void Get(Transaction& t) override;
  void Post(Transaction& t) override;
};

// The value stored in a route trie.
struct RouterNode {
  int64_t routerType = 0;  // 1: controller route; 0: plain handler route
  std::string pattern;     // as registered
  bool hasMethods = false;
  std::map<std::string, std::string, std::less<>> methods;  // upper-case method or "*" -> action name
  HandlerFunc handler;
  ControllerPtr controller;
};

// Parses a method-mapping text ("post:Login;get,post:Show;*:Other"). Only the first text is used.
Error splitMappingMethod(const std::vector<std::string>& texts, std::map<std::string, std::string>& out);

struct filterHandle {
  std::unique_ptr<RouterTrie> router;  // holds only this filter's pattern (route value: true)
  FilterFunc filterFunc;
  std::string pattern;  // lower-cased
  uint32_t patternId = 0;  // the same for the filters of one pattern, at every position
  bool returnOnOutput = true;
  bool resetParams = false;
};

class Filter {
 public:
  // flags: first returnOnOutput (default true), second resetParams (default false).
  Error insertFilter(std::string_view pattern, int64_t pos, FilterFunc f, const std::vector<bool>& flags = {});
  const std::vector<filterHandle>& List(int pos) const { return filters_[pos]; }

 private:
  std::vector<filterHandle> filters_[4];
};

class Router {
 public:
  using NewTransactionFunc = std::function<std::unique_ptr<Transaction>()>;

  // config is kept by reference and read at the start of every request. newTransaction makes a
  // transaction when the pool is empty (context::NewTransaction when not given).
  explicit Router(const config::WebConfig& config, NewTransactionFunc newTransaction = nullptr);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // ---- registration (start-up only) ----
  // A controller route with optional method-mapping texts (only the first is used).
  Error AddController(std::string_view pattern, ControllerPtr c, const std::vector<std::string>& mappings = {});
  // A plain handler route under the first given method (upper-cased, trimmed), or every allowed one.
  Error AddHandler(std::string_view pattern, HandlerFunc h, const std::vector<std::string>& methods = {});
  // A filter at a position 0..3; flags: returnOnOutput (default true), resetParams (default false).
  Error Filter(std::string_view pattern, int64_t pos, FilterFunc f, const std::vector<bool>& flags = {});
  Error InsertFilter(std::string_view pattern, int64_t pos, FilterFunc f, const std::vector<bool>& flags = {}) {
    return Filter(pattern, pos, std::move(f), flags);
  }

  // ---- serving ----
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The route of the transaction's request (sets the captured parameters on the request), or null.
  const RouterNode* FindRouter(Transaction& t);

  // The trie of a method (null when none); for tests and benchmarks.
  const RouterTrie* Trie(std::string_view method) const;

  struct Slot;

 private:
  Error addWithMappingMethod(std::string_view pattern, ControllerPtr c, const std::vector<std::string>& mappings);
  Error addRouter(std::string_view method, std::string_view pattern, const std::shared_ptr<RouterNode>& node);
  Error addToAllMethods(std::string_view pattern, const std::shared_ptr<RouterNode>& node);
  const RouterNode* findRouter(Transaction& t, Slot& s);
  bool execFilter(Transaction& t, Slot& s, std::string_view path, int pos);
  Error execRouter(Transaction& t, const RouterNode& node, http::ResponseWriter& w, http::Request& r);
  void serve(Slot& s, http::ResponseWriter& w, http::Request& r);
  std::unique_ptr<Slot> take();
  void give(std::unique_ptr<Slot> s);

  const config::WebConfig& config_;
  std::map<std::string, RouterTrie, std::less<>> routers_;
  ::ziv::core::Filter filter_;
  NewTransactionFunc newTransaction_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Slot>> pool_;
  // Tells this router's slots from those of routers that lived before it (a thread keeps its last slot).
  const uint64_t id_;
  // Counts the changes to the routes and filters: a slot's kept matches hold while it stays the same.
  std::atomic<uint64_t> gen_{1};
};

// Makes a router over the web section (see Router's constructor).
std::shared_ptr<Router> NewRouter(const config::WebConfig& config, Router::NewTransactionFunc newTransaction = nullptr);

}  // namespace ziv::core
