// The event queue: order by time then by scheduling, cancellation by id, the two kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler.h"

namespace zs {
namespace {

TEST(CoreScheduler, RunsByTimeThenInTheOrderScheduledAndCancelsById) {
  Scheduler s;
  std::string order;
  s.at(20, [&] { order += 'c'; });
  const auto b = s.at(10, [&] { order += 'b'; });
  s.atQuiet(10, [&] { order += 'q'; });  // same cycle, scheduled later: after b
  s.at(5, [&] { order += 'a'; });
  const auto gone = s.at(7, [&] { order += 'X'; });
  s.cancel(gone);
  s.cancel(gone);   // twice: ignored
  s.cancel(0);      // never issued: ignored
  EXPECT_EQ(s.nextDue(), 5u);
  EXPECT_EQ(s.pending(), 4u);
  s.advanceTo(10);
  EXPECT_EQ(s.runDue(), 3u);
  EXPECT_EQ(order, "abq");
  s.cancel(b);  // already run: ignored, the slot's next user is not hit
  s.at(15, [&] { order += 'd'; });
  s.advanceTo(30);
  s.runDue();
  EXPECT_EQ(order, "abqdc");
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.nextDue(), kNever);
}

TEST(CoreScheduler, QuietEventsDoNotCountAsTheNextOrdinaryOne) {
  Scheduler s;
  s.atQuiet(3, [] {});
  s.at(9, [] {});
  EXPECT_EQ(s.nextDue(), 3u);
  EXPECT_EQ(s.nextLoudDue(), 9u);
}

TEST(CoreScheduler, EventsScheduledByEventsForNowRunInTheSamePass) {
  Scheduler s;
  std::vector<int> seen;
  s.at(4, [&] {
    seen.push_back(1);
    s.after(0, [&] { seen.push_back(2); });
    s.after(1, [&] { seen.push_back(3); });
  });
  s.advanceTo(4);
  s.runDue();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(CoreScheduler, LargeActionsAreKeptToo) {
  // Captures beyond the inline buffer go to the heap; they still run and are destroyed.
  Scheduler s;
  struct Big {
    char pad[200];
    int* hits;
  };
  int hits = 0;
  Big big{{}, &hits};
  s.at(1, [big] { ++*big.hits; });
  const auto dropped = s.at(2, [big] { *big.hits += 100; });
  s.cancel(dropped);
  s.advanceTo(5);
  s.runDue();
  EXPECT_EQ(hits, 1);
}


TEST(CoreScheduler, TimersTakeTheirPlaceByArmingAndRunOncePerArming) {
  Scheduler s;
  std::string order;
  struct Ctx {
    std::string* order;
    char c;
  } ctx{&order, 't'};
  auto note = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    *c->order += c->c;
  };
  EventTimer t(s, note, &ctx);
  EXPECT_FALSE(t);
  t.arm(10, false);
  s.at(10, [&] { order += 'a'; });
  t.arm(10, true);  // re-armed: now scheduled after a, and quiet
  EXPECT_TRUE(t.armed());
  EXPECT_TRUE(t.quiet());
  EXPECT_EQ(s.pending(), 2u);
  EXPECT_EQ(s.nextLoudDue(), 10u);
  s.at(10, [&] { order += 'b'; });
  s.advanceTo(10);
  EXPECT_EQ(s.runDue(), 3u);
  EXPECT_EQ(order, "atb");
  EXPECT_FALSE(t);
  EXPECT_EQ(s.runUntil(20), 0u);  // disarmed by running

  t.arm(25, false);
  t.cancel();
  t.cancel();  // twice: nothing
  EXPECT_TRUE(s.empty());
  {
    EventTimer gone(s, note, &ctx);
    gone.arm(30, false);
  }  // destroyed while armed: off the queue
  t.arm(40, false);
  s.runUntil(50);
  EXPECT_EQ(order, "atbt");
  EXPECT_EQ(s.now(), 50u);
}

TEST(CoreScheduler, AnEventCancellingItselfOrReusedSlotsDoNotHitOthers) {
  Scheduler s;
  std::string order;
  Scheduler::EventId self = 0;
  self = s.at(1, [&] {
    order += 's';
    s.cancel(self);  // already running: ignored
    s.at(2, [&] { order += 'n'; });
  });
  s.runUntil(1);
  s.cancel(self);  // its slot may be reused: the new event stays
  s.runUntil(3);
  EXPECT_EQ(order, "sn");
}

}  // namespace
}  // namespace zs
