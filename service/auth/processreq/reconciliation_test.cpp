// The worker's side of the reconciliation: the first sending's batches and pauses, the periodic
// windows and the cursor, the link down; the rule that a verdict delivered lately counts as live.
#include "service/auth/processreq/reconciliation.h"
#include "service/auth/processreq/transport.h"

#include <gtest/gtest.h>

#include <vector>

namespace pr = service::auth::processreq;
using service::auth::userctl::AuthCtx;
using namespace std::chrono_literals;

namespace {

// Each field counts up from a base of its own, so a swapped field shows in the checks, and the
// source index (1000 + i) tells an entry's position in the list.
std::vector<AuthCtx> Entries(size_t n) {
  std::vector<AuthCtx> l(n);
  for (size_t i = 0; i < n; ++i) {
    l[i].VsysID = 1;
    l[i].TaskId = 100 + static_cast<uint32_t>(i);
    l[i].SourceIndex = 1000 + static_cast<uint32_t>(i);
    l[i].DestIndex = 5000 + static_cast<uint32_t>(i);
    l[i].TransID = 9000 + static_cast<uint32_t>(i);
  }
  return l;
}

// The hooks capture this, so a World must stay where it was built. The sleep hook only records its
// argument, so pauses of seconds cost no time.
struct World {
  bool up = true;
  std::vector<AuthCtx> list;
  std::vector<std::vector<pr::ReconciliationTbl>> batches;
  std::vector<common::rt::Duration> sleeps;
  pr::Reconciler r{{[this] { return up; }, [this] { return list; },
                    [this](const std::vector<pr::ReconciliationTbl>& b) { batches.push_back(b); },
                    [this](common::rt::Duration d) { sleeps.push_back(d); }}};
  // The first source index of each batch and its size.
  std::vector<std::pair<uint32_t, size_t>> Shape() {
    std::vector<std::pair<uint32_t, size_t>> s;
    // front() relies on the Reconciler never sending an empty batch.
    for (const auto& b : batches) s.emplace_back(b.front().SourceIndex, b.size());
    // Cleared on reading, so each call shows just what was sent since the one before; checks on
    // single fields have to come first.
    batches.clear();
    return s;
  }
};

using Shape = std::vector<std::pair<uint32_t, size_t>>;

TEST(Reconciler, FirstSendingInFivesWithPauses) {
  World w;
  w.list = Entries(12);
  w.r.FirstSending();
  EXPECT_EQ(w.batches[0][0].VsysId, 1u);
  EXPECT_EQ(w.batches[0][0].TaskId, 100u);
  EXPECT_EQ(w.batches[0][0].DestIndex, 5000u);
  EXPECT_EQ(w.batches[0][0].TransId, 9000u);
  EXPECT_EQ(w.batches[0][0].AccessType, 0x200u);
  EXPECT_EQ(w.Shape(), (Shape{{1000, 5}, {1005, 5}, {1010, 2}}));
  // Three batches give three pauses, since the last one is followed by a pause as well.
  EXPECT_EQ(w.sleeps, std::vector<common::rt::Duration>(3, common::rt::Seconds(2)));
  // Nothing with an empty list or the link down.
  World empty;
  empty.r.FirstSending();
  World down;
  down.up = false;
  down.list = Entries(3);
  down.r.FirstSending();
  EXPECT_TRUE(empty.batches.empty() && down.batches.empty());
}

TEST(Reconciler, PeriodicWindowsAndTheWrap) {
  World w;
  w.list = Entries(170);
  w.r.Cycle();
  EXPECT_EQ(w.Shape(), (Shape{{1000, 80}}));
  w.r.Cycle();
  EXPECT_EQ(w.Shape(), (Shape{{1080, 80}}));
  w.r.Cycle();
  EXPECT_EQ(w.Shape(), (Shape{{1160, 10}}));
  EXPECT_EQ(w.r.Cursor(), 170u);
  w.r.Cycle();
  EXPECT_EQ(w.Shape(), (Shape{{1000, 80}, {1080, 80}, {1160, 10}}));
  // The wrap sent all 170 entries but puts the cursor behind the first 80, not at the end.
  EXPECT_EQ(w.r.Cursor(), 80u);
  EXPECT_TRUE(w.sleeps.empty());
  // The link down skips a cycle; a shrunken list below the cursor sends it whole.
  w.up = false;
  w.r.Cycle();
  EXPECT_TRUE(w.batches.empty());
  w.up = true;
  // The cursor still stands at 80, as the skipped cycle did not move it; 80 >= 30 takes the
  // whole-list branch, which sets it to 80 again.
  w.list = Entries(30);
  w.r.Cycle();
  EXPECT_EQ(w.Shape(), (Shape{{1000, 30}}));
  EXPECT_EQ(w.r.Cursor(), 80u);
  w.list.clear();
  w.r.Cycle();
  EXPECT_TRUE(w.batches.empty());
}

TEST(DeliveredVerdicts, LiveForTwentySeconds) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  pr::DeliveredVerdicts d([&] { return now; });
  EXPECT_FALSE(d.Live(4096));
  d.Note(4096);
  EXPECT_TRUE(d.Live(4096));
  EXPECT_FALSE(d.Live(4097));
  // One millisecond short of the limit still counts; after one more, the age equals ReplyWait()
  // and 4096 has expired, while 4097 is 1 ms old.
  now += pr::ReplyWait() - 1ms;
  EXPECT_TRUE(d.Live(4096));
  d.Note(4097);
  now += 1ms;
  EXPECT_FALSE(d.Live(4096));
  EXPECT_TRUE(d.Live(4097));
}

TEST(DeliveredVerdicts, OnlyPassAndChallengeCount) {
  for (uint32_t result : {0u, 1u, 2u, 7u}) {
    pr::AdminAuthenAckMsg ack;
    ack.Result = result;
    ack.SourceIndex = 60000 + result;
    pr::NoteDeliveredVerdict(ack);
    // No session here has these indexes, so the answer rests on the process-wide verdicts alone,
    // and an index per result keeps the four cases apart.
    EXPECT_EQ(pr::LoginIsLive(60000 + result), result == 0 || result == 2) << result;
  }
}

}  // namespace
