// The budget: work beyond it waits its turn, the shares of client addresses and sessions, turns that go
// round the waiting sessions, and the memory that requests hold.
#include "ziv/server/poll/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/eventually.h"
#include "ziv/server/poll/pool.h"

namespace ziv::server::poll {
namespace {

using namespace std::chrono_literals;
using common::rt::Eventually;

// A handler that notes that it ran, waits for the gate, and returns its unit.
class BudgetCountedTask final : public Task {
 public:
  BudgetCountedTask(std::vector<std::string>& order, std::mutex& mu, std::string id, common::rt::Chan<int>* gate, FlowPtr f)
      : order_(order), mu_(mu), id_(std::move(id)), gate_(gate), f_(std::move(f)) {}
  void Run() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      order_.push_back(id_);
    }
    if (gate_) {
      // A handler that waits, as the server's do: the pool hands its input over to another thread, so
      // the handlers that wait do not depend on how many threads the pool has (one per CPU).
      HandlerScope scope;
      Pool::Blocking();
      (void)gate_->RecvFor(10s);
    }
    Budget::Get().Release(*f_);
    delete this;
  }

 private:
  std::vector<std::string>& order_;
  std::mutex& mu_;
  std::string id_;
  common::rt::Chan<int>* gate_;
  FlowPtr f_;
};

struct BudgetHandlers {
  std::vector<std::string> order;
  std::mutex mu;
  common::rt::Chan<int> gate{0};
  // Every handler has returned before the gate goes.
  ~BudgetHandlers() {
    gate.Close();
    EXPECT_TRUE(Eventually([] { return Budget::Get().Running() == 0 && Budget::Get().Queued() == 0; }));
  }
  // gated: the handler waits for the gate before it returns.
  void Start(const FlowPtr& f, const std::string& id, bool gated = true) {
    Task* t = new BudgetCountedTask(order, mu, id, gated ? &gate : nullptr, f);
    if (Budget::Get().AcquireOrQueue(*f, t)) Pool::Get().Post(t);
  }
  size_t Started() {
    std::lock_guard<std::mutex> lk(mu);
    return order.size();
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lk(mu);
    return order;
  }
  // Lets one handler return and waits until the next has started.
  bool Step() {
    size_t n = Started();
    return gate.SendFor(1, 5s) && Eventually([&] { return Started() == n + 1; });
  }
};

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Budget::Get().Size(); }
  void TearDown() override {
    Budget::Get().SetSize(saved_);
    EXPECT_TRUE(Eventually([] { return Budget::Get().Running() == 0 && Budget::Get().Queued() == 0; }));
  }
  int saved_ = 0;
};

// Beyond the budget work waits its turn in order; each release lets the next one go; a larger budget
// lets the waiting ones go at once.
TEST_F(BudgetTest, WorkBeyondItWaitsItsTurnInOrder) {
  auto& b = Budget::Get();
  b.SetSize(2);
  auto client = b.ClientOf("");
  auto flow = client->FlowOf(0);
  BudgetHandlers run;
  for (int i = 0; i < 6; ++i) run.Start(flow, std::to_string(i));
  EXPECT_TRUE(Eventually([&] { return run.Started() == 2; }));
  EXPECT_EQ(b.Queued(), 4);
  ASSERT_TRUE(run.Step());  // one finishes: exactly one more starts, the next in order
  EXPECT_EQ(b.Queued(), 3);
  EXPECT_EQ(run.Order()[2], "2");
  b.SetSize(100);
  EXPECT_TRUE(Eventually([&] { return run.Started() == 6; }));
  run.gate.Close();
}

// One client address holds at most a quarter of the budget and one of its sessions an eighth; another
// address gets the units they may not take, and the turns go round the waiting sessions, not in
// arrival order.
TEST_F(BudgetTest, SharesOfAddressesAndSessionsAndTurnsInTurn) {
  auto& b = Budget::Get();
  b.SetSize(16);
  ASSERT_EQ(b.ClientShare(), 4);
  ASSERT_EQ(b.FlowShare(), 2);
  auto attacker = b.ClientOf("10.9.0.1");
  auto one = attacker->FlowOf(FlowKey("SESSIONID=a"));
  auto two = attacker->FlowOf(FlowKey("SESSIONID=b"));
  auto three = attacker->FlowOf(FlowKey("SESSIONID=c"));
  EXPECT_EQ(attacker->FlowOf(FlowKey("SESSIONID=a")), one);
  BudgetHandlers run;
  for (int i = 0; i < 5; ++i) run.Start(one, "one");
  EXPECT_TRUE(Eventually([&] { return run.Started() == 2; }));  // the session's share
  for (int i = 0; i < 5; ++i) run.Start(two, "two");
  for (int i = 0; i < 5; ++i) run.Start(three, "three");
  EXPECT_TRUE(Eventually([&] { return run.Started() == 4; }));  // the address's share
  EXPECT_EQ(attacker->Running(), 4);
  EXPECT_EQ(b.Running(), 4);
  // Another address runs at once, though the first one's work waits.
  auto other = b.ClientOf("10.9.0.2");
  auto fresh = other->FlowOf(FlowKey("SESSIONID=z"));
  run.Start(fresh, "fresh", false);
  EXPECT_TRUE(Eventually([&] { return run.Started() == 5; }));
  EXPECT_EQ(run.Order().back(), "fresh");
  // The first unit the first address returns goes to its session that waited holding none.
  ASSERT_TRUE(run.Step());
  EXPECT_EQ(run.Order().back(), "three") << ::testing::PrintToString(run.Order());
  EXPECT_EQ(attacker->Running(), 4);
  run.gate.Close();
  EXPECT_TRUE(Eventually([&] { return run.Started() == 16; }));
}

// The budget full with one address's work: a unit that comes free goes to the session that waited
// least often, not to the one that queued most.
TEST_F(BudgetTest, AFullBudgetServesTheWaitingSessionsInTurn) {
  auto& b = Budget::Get();
  b.SetSize(2);
  auto c = b.ClientOf("");  // no address: only the budget and the sessions' shares bound it
  auto busy = c->FlowOf(0);
  auto quiet = c->FlowOf(FlowKey("SESSIONID=q"));
  BudgetHandlers run;
  for (int i = 0; i < 6; ++i) run.Start(busy, "busy");
  EXPECT_TRUE(Eventually([&] { return run.Started() == 2; }));
  run.Start(quiet, "quiet");
  ASSERT_TRUE(run.Step());
  ASSERT_TRUE(run.Step());
  auto order = run.Order();
  EXPECT_NE(std::find(order.begin() + 2, order.begin() + 4, "quiet"), order.begin() + 4) << ::testing::PrintToString(order);
  run.gate.Close();
  EXPECT_TRUE(Eventually([&] { return run.Started() == 7; }));
}

// Threads taking and giving back units at once, with every share and the whole budget full by turns:
// the holders never pass a share or the budget, and every piece of work runs in the end.
TEST_F(BudgetTest, ManyThreadsTakingAtOnceNeverPassTheSharesAndLoseNoWork) {
  auto& b = Budget::Get();
  b.SetSize(8);  // an address may hold 2, a session 1
  struct Holders {
    std::atomic<int> total{0}, ran{0}, over{0};
    std::atomic<int> client[6] = {}, flow[12] = {};
  };
  // Shared with the work: on a slow machine the test may give up waiting while some still runs.
  auto h = std::make_shared<Holders>();
  std::vector<ClientPtr> clients;
  std::vector<FlowPtr> flows;
  for (int c = 0; c < 6; ++c) {
    clients.push_back(b.ClientOf("10.0.0." + std::to_string(c)));
    for (int f = 0; f < 2; ++f) flows.push_back(clients.back()->FlowOf(static_cast<uint64_t>(f + 1)));
  }
  class Work final : public Task {
   public:
    Work(std::shared_ptr<Holders> h, FlowPtr f, int fi) : h_(std::move(h)), f_(std::move(f)), fi_(fi) {}
    void Run() override {
      const int ci = fi_ / 2;
      if (h_->total.fetch_add(1) >= 8 || h_->client[ci].fetch_add(1) >= 2 || h_->flow[fi_].fetch_add(1) >= 1) h_->over++;
      // Held for a moment (a yield would wait out every other runnable thread on a busy machine).
      for (int i = 0; i < 200; ++i) (void)h_->total.load(std::memory_order_relaxed);
      h_->flow[fi_]--, h_->client[ci]--, h_->total--;
      Budget::Get().Release(*f_);
      h_->ran++;
      delete this;
    }

   private:
    const std::shared_ptr<Holders> h_;
    const FlowPtr f_;
    const int fi_;
  };
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int fi = (t * 7 + i * 5) % 12;
        Task* w = new Work(h, flows[fi], fi);
        if (b.AcquireOrQueue(*flows[fi], w)) w->Run();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Generous: under an emulator on a busy machine a hand-off may wait for a time slice.
  EXPECT_TRUE(Eventually([&] { return h->ran.load() == kThreads * kEach; }, 120s))
      << h->ran.load() << " ran, " << b.Running() << " running, " << b.Queued() << " queued";
  EXPECT_EQ(h->over.load(), 0);
}

TEST_F(BudgetTest, MemoryHeldBeyondTheFreePartCountsAgainstTheAddressAndTheTotal) {
  auto& b = Budget::Get();
  const int64_t saved = b.MemoryLimit();
  b.SetMemoryLimit(8 << 20);  // a share of 1 MiB
  ASSERT_EQ(b.MemoryShare(), 1 << 20);
  const int64_t before = b.MemoryHeld();
  auto a = b.ClientOf("10.9.1.1");
  {
    Held h;
    h.SetClient(a.get());
    EXPECT_TRUE(h.Set(kFreeHold));  // the free part
    EXPECT_EQ(a->Held(), 0);
    EXPECT_TRUE(h.Set(kFreeHold + (1 << 20)));  // the whole share
    EXPECT_EQ(a->Held(), 1 << 20);
    EXPECT_FALSE(h.Set(kFreeHold + (1 << 20) + 1));  // one byte beyond: refused, nothing changes
    EXPECT_EQ(h.Charged(), size_t{1} << 20);
    // Another address has a share of its own.
    auto other = b.ClientOf("10.9.1.2");
    EXPECT_TRUE(other->Hold(1 << 20));
    other->Unhold(1 << 20);
    EXPECT_TRUE(h.Set(100));  // shrinking gives back
    EXPECT_EQ(a->Held(), 0);
    EXPECT_TRUE(h.Set(kFreeHold + 4096));
  }
  EXPECT_EQ(a->Held(), 0);  // the holder's end gives back the rest
  EXPECT_EQ(b.MemoryHeld(), before);
  // Connections without an address are bounded by the total only; no address passes it.
  auto none = b.ClientOf("");
  EXPECT_TRUE(none->Hold(4 << 20));
  std::vector<ClientPtr> many;
  int64_t held = 4 << 20;
  for (int i = 0; held + (1 << 20) <= (8 << 20) - before; ++i, held += 1 << 20) {
    many.push_back(b.ClientOf("10.9.2." + std::to_string(i)));
    EXPECT_TRUE(many.back()->Hold(1 << 20));
  }
  auto late = b.ClientOf("10.9.3.1");
  EXPECT_FALSE(late->Hold(1 << 20));
  for (auto& c : many) c->Unhold(1 << 20);
  none->Unhold(4 << 20);
  EXPECT_EQ(b.MemoryHeld(), before);
  b.SetMemoryLimit(saved);
}

// A request body gathered in memory: what it holds of its client's share, given back when the budget's
// list asks it back (as a connection gives up its body).
class GatheredBody final : public Holder, public std::enable_shared_from_this<GatheredBody> {
  const ClientPtr c_;  // outlives what it holds

 public:
  explicit GatheredBody(const ClientPtr& c) : Holder(Budget::Get().Gathered(), c.get()), c_(c) { held.SetClient(c.get()); }
  ~GatheredBody() override { Leave(); }
  Held held;
  std::atomic<int> asked{0};
  std::atomic<bool> busy{false}, askedWhileBusy{false};
  int64_t Size() const override { return static_cast<int64_t>(held.Charged()); }

 protected:
  void GiveBack() override {
    if (busy.load()) askedWhileBusy = true;
    ++asked;
    held.Clear();
  }
  std::shared_ptr<void> Keep() override { return weak_from_this().lock(); }
};

std::shared_ptr<GatheredBody> Waiting(const ClientPtr& c, size_t bytes, int64_t quietSince) {
  auto b = std::make_shared<GatheredBody>(c);
  EXPECT_TRUE(b->held.Set(kFreeHold + bytes));
  EXPECT_TRUE(b->Quiet(quietSince));
  return b;
}

// The fair part of the total: the addresses that hold less than an even part leave what they do not hold
// to the others.
TEST(BudgetFairLevel, TheSmallestAreFilledFirst) {
  const int64_t mib = 1 << 20;
  const struct {
    const char* what;
    std::vector<int64_t> held;
    int64_t level;
  } cases[] = {
      {"all fit", {2 * mib, 2 * mib, 4 * mib}, INT64_MAX},
      {"even", {4 * mib, 4 * mib, 4 * mib, 4 * mib}, 3 * mib},
      {"the small leave the rest", {6 * mib, mib / 2, mib, 6 * mib, mib / 2}, 5 * mib},
      {"one large", {mib, 12 * mib, mib, mib}, 9 * mib},
      {"many small", {mib / 4, mib / 4, mib / 4, mib / 4, mib / 4, mib / 4, mib / 4, mib / 4, 12 * mib, 2 * mib},
       8 * mib},
      {"none", {}, INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(FairLevelOf(c.held, 12 * mib), c.level) << c.what;
}

// A request that needs memory the budget has not makes room. While its address stays within its fair part,
// from the addresses over theirs: the address that holds the most first, then its largest body, the
// quietest among equals, as many as the bytes need and none of an address once it is back within its part.
// An address over its part, or past its own share, makes room from its own bodies only. Bodies being
// served never give way; with none to give way the request is refused and nothing changes.
TEST_F(BudgetTest, RoomIsMadeFromTheAddressesOverTheirFairPart) {
  auto& b = Budget::Get();
  const int64_t saved = b.MemoryLimit();
  const int64_t before = b.MemoryHeld();
  ASSERT_EQ(before, 0);
  const size_t kib = 1024;
  struct Body {
    const char* address;
    size_t kib;
    int64_t quietSince;  // 0: being served
  };
  const struct {
    const char* what;
    int64_t limit;
    std::vector<Body> bodies;
    const char* newcomer;
    size_t kib;
    bool room;
    std::vector<size_t> asked;  // which of the bodies give way
  } cases[] = {
      {"the largest holder's largest body",
       8 << 20,
       {{"x0", 1024, 100}, {"x1", 1024, 101}, {"x2", 1024, 102}, {"x3", 1024, 103}, {"x4", 1024, 104},
        {"x5", 1024, 105}, {"a", 256, 10}, {"a", 256, 20}, {"a", 256, 30}, {"a", 256, 40}, {"c", 512, 50},
        {"c", 256, 5}},
       "d", 512, true, {0}},
      {"as many as the bytes need, an address once",
       8 << 20,
       {{"y0", 256, 10}, {"y0", 256, 20}, {"y0", 256, 30}, {"y0", 256, 40}, {"y1", 256, 11}, {"y1", 256, 21},
        {"y1", 256, 31}, {"y1", 256, 41}, {"y2", 256, 12}, {"y2", 256, 22}, {"y2", 256, 32}, {"y2", 256, 42},
        {"y3", 256, 13}, {"y3", 256, 23}, {"y3", 256, 33}, {"y3", 256, 43}, {"y4", 256, 14}, {"y4", 256, 24},
        {"y4", 256, 34}, {"y4", 256, 44}, {"y5", 256, 15}, {"y5", 256, 25}, {"y5", 256, 35}, {"y5", 256, 45},
        {"y6", 256, 16}, {"y6", 256, 26}, {"y6", 256, 36}, {"y6", 256, 46}, {"y7", 256, 17}, {"y7", 256, 27},
        {"y7", 256, 37}, {"y7", 256, 47}},
       "d", 768, true, {0, 4, 8}},
      {"over its part: its own",
       16 << 20,
       {{"z0", 1024, 100}, {"z1", 1024, 101}, {"z2", 1024, 102}, {"z3", 1024, 103}, {"z4", 1024, 104},
        {"z5", 1024, 105}, {"z6", 1024, 106}, {"z7", 1024, 107}, {"z8", 1024, 108}, {"z9", 1024, 109},
        {"z10", 1024, 110}, {"z11", 1024, 111}, {"z12", 1024, 112}, {"z13", 1024, 113}, {"z14", 1024, 114},
        {"d", 256, 1}, {"d", 256, 2}},
       "d", 768, true, {15}},
      {"over its part, none of its own: refused",
       16 << 20,
       {{"z0", 1024, 100}, {"z1", 1024, 101}, {"z2", 1024, 102}, {"z3", 1024, 103}, {"z4", 1024, 104},
        {"z5", 1024, 105}, {"z6", 1024, 106}, {"z7", 1024, 107}, {"z8", 1024, 108}, {"z9", 1024, 109},
        {"z10", 1024, 110}, {"z11", 1024, 111}, {"z12", 1024, 112}, {"z13", 1024, 113}, {"z14", 1024, 114},
        {"d", 512, 0}},
       "d", 768, false, {}},
      {"its own share spent: its own quietest",
       8 << 20,
       {{"a", 256, 10}, {"a", 256, 5}, {"a", 256, 30}, {"a", 256, 0}, {"x0", 1024, 1}},
       "a", 256, true, {1}},
      {"none quiet: refused",
       8 << 20,
       {{"y0", 1024, 0}, {"y1", 1024, 0}, {"y2", 1024, 0}, {"y3", 1024, 0}, {"y4", 1024, 0}, {"y5", 1024, 0},
        {"y6", 1024, 0}, {"y7", 1024, 0}},
       "d", 768, false, {}},
  };
  for (const auto& c : cases) {
    b.SetMemoryLimit(c.limit);
    std::map<std::string, ClientPtr> clients;
    auto client = [&](const char* a) {
      auto& p = clients[a];
      if (!p) p = b.ClientOf(std::string("10.9.5.") + a);
      return p;
    };
    std::vector<std::shared_ptr<GatheredBody>> bodies;
    for (const auto& body : c.bodies) {
      bodies.push_back(Waiting(client(body.address), body.kib * kib, body.quietSince ? body.quietSince : 1));
      if (!body.quietSince) {
        ASSERT_TRUE(bodies.back()->Busy());
      }
    }
    {
      Held h;
      h.SetClient(client(c.newcomer).get());
      EXPECT_EQ(h.SetMakingRoom(kFreeHold + c.kib * kib), c.room) << c.what;
      EXPECT_EQ(h.Charged(), c.room ? c.kib * kib : 0) << c.what;
      std::vector<size_t> asked;
      for (size_t i = 0; i < bodies.size(); ++i)
        if (bodies[i]->asked.load()) asked.push_back(i);
      EXPECT_EQ(asked, c.asked) << c.what;
      EXPECT_LE(b.MemoryHeld(), c.limit) << c.what;
    }
    bodies.clear();
    EXPECT_EQ(b.MemoryHeld(), before) << c.what;
  }
  b.SetMemoryLimit(saved);
}

// Bodies that go from busy to quiet and back, growing while busy, while other requests make room: none
// is asked back while busy, each at most once, and everything held is given back in the end.
TEST_F(BudgetTest, BodiesGiveWayOnlyWhileQuiet) {
  auto& b = Budget::Get();
  const int64_t saved = b.MemoryLimit();
  const int64_t before = b.MemoryHeld();
  b.SetMemoryLimit(8 << 20);
  std::vector<std::shared_ptr<GatheredBody>> bodies;
  for (int i = 0; i < 32; ++i) bodies.push_back(Waiting(b.ClientOf("10.9.7." + std::to_string(i % 4)), 1000, 1 + i));
  std::atomic<int> serving{4};
  std::vector<std::thread> servers;
  for (int t = 0; t < 4; ++t)
    servers.emplace_back([&, t] {
      for (int64_t n = 1; n <= 5000; ++n)
        for (size_t i = t; i < bodies.size(); i += 4) {
          GatheredBody& g = *bodies[i];
          if (!g.Busy()) continue;  // given up
          g.busy = true;
          (void)g.held.Set(kFreeHold + static_cast<size_t>(n % 64) * 4096);
          g.busy = false;
          (void)g.Quiet(1000 + n);
        }
      --serving;
    });
  std::vector<std::thread> newcomers;
  for (int t = 0; t < 2; ++t)
    newcomers.emplace_back([&, t] {
      auto c = b.ClientOf("10.9.7." + std::to_string(t));
      Held h;
      h.SetClient(c.get());
      while (serving.load() > 0) {
        (void)h.SetMakingRoom(kFreeHold + (1 << 20));
        h.Clear();
      }
    });
  for (auto& t : servers) t.join();
  for (auto& t : newcomers) t.join();
  for (auto& g : bodies) {
    EXPECT_LE(g->asked.load(), 1);
    EXPECT_FALSE(g->askedWhileBusy.load());
    g->held.Clear();
  }
  EXPECT_EQ(b.MemoryHeld(), before);
  b.SetMemoryLimit(saved);
}

TEST(BudgetRecords, OneRecordPerAddressWhileHeld) {
  auto& b = Budget::Get();
  auto a = b.ClientOf("10.9.4.1");
  EXPECT_EQ(b.ClientOf("10.9.4.1"), a);
  EXPECT_NE(b.ClientOf("10.9.4.2"), a);
  auto f = a->FlowOf(7);
  std::weak_ptr<Client> w = a;
  a.reset();
  EXPECT_FALSE(w.expired());  // its flow keeps it
  f.reset();
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(FlowKey(""), 0u);
  EXPECT_NE(FlowKey("SESSIONID=x"), 0u);
}

}  // namespace
}  // namespace ziv::server::poll
