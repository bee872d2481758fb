/*
 * Checks when a screen cast must start anew and which monitors' streams it then takes; no cast
 * runs, and times, buffer counts and pointer positions are plain numbers. The state lives in one
 * CastFollow, which BeginCast fills at a start and the judges of pointer and silence read on later
 * passes. A judge answers with a step; the restart itself is a further BeginCast call, made by the
 * test. The streams taken are a bit mask, bit k for streams[k].
 */
#include "desktop/cast/cast-follow.h"

#include <gtest/gtest.h>

namespace rangemeter {
namespace {

// Two 1280 x 1024 monitors side by side, as GNOME's portal gives them; started at 0 with the
// first stream taken.
CastFollow TwoMonitors(bool oneStream) {
  CastFollow follow = {};
  follow.oneStream = oneStream;
  follow.pointerKnown = true;
  follow.pointer = {100, 100};
  CastGrant grant = {};
  grant.streamCount = 2;
  grant.streams[0] = {40, 0, 0, 1280, 1024};
  grant.streams[1] = {41, 1280, 0, 1280, 1024};
  // Starting at 0 lets a case's time double as the time since the start. With oneStream, the
  // pointer at (100, 100) leaves mask 1 taken.
  BeginCast(&follow, &grant, 0, false);
  return follow;
}

// The grant of a start anew with the same monitors.
CastGrant SameMonitors(const CastFollow& follow) {
  CastGrant grant = {};
  grant.streamCount = follow.streamCount;
  for (int k = 0; k < follow.streamCount; ++k) {
    grant.streams[k] = follow.streams[k];
  }
  return grant;
}

TEST(BeginCast, TakesTheSpotsStreamsOnMutterAndEveryStreamElsewhere) {
  struct Case {
    const char* what;
    bool oneStream;
    bool pointerKnown;
    POINT pointer;
    unsigned previous;  // the streams taken before the start
    unsigned taken;
  };
  // The spot starts kSpotOffset left of the pointer and is kSpotSide wide. A pointer at 1280 +
  // kSpotOffset - kSpotSide thus puts its last column at 1279, still on the first monitor; at 1280
  // + kSpotOffset its first column is 1280, on the second. Where the pointer cannot pick a
  // monitor, the one after the previous is taken: 1 gives 2, and 2 wraps round to 1.
  const Case cases[] = {
      {"elsewhere: every stream", false, true, {100, 100}, 1, kEveryStream},
      {"on the first monitor", true, true, {100, 100}, 1, 1},
      {"on the second monitor", true, true, {2000, 500}, 1, 2},
      {"the spot across the seam: both", true, true, {1270, 500}, 1, 3},
      {"the spot's last column on the first",
       true,
       true,
       {1280 + kSpotOffset - kSpotSide, 5},
       2,
       1},
      {"the spot's first column on the second", true, true, {1280 + kSpotOffset, 5}, 1, 2},
      {"unknown after the first: the second", true, false, {100, 100}, 1, 2},
      {"unknown after the second: the first again", true, false, {100, 100}, 2, 1},
      {"off every monitor after the first: the second", true, true, {5000, 5000}, 1, 2},
  };
  for (const Case& c : cases) {
    CastFollow follow = TwoMonitors(c.oneStream);
    // Set after the helper's own start, so that a case can come from the second monitor too.
    follow.followed = c.previous;
    follow.pointerKnown = c.pointerKnown;
    follow.pointer = c.pointer;
    CastGrant grant = SameMonitors(follow);
    BeginCast(&follow, &grant, 7000, false);
    EXPECT_EQ(follow.followed, c.taken) << c.what;
    EXPECT_EQ(grant.followed, c.taken) << c.what << ": the grant opens what is taken";
    EXPECT_EQ(follow.startedAt, 7000) << c.what;
  }
}

TEST(JudgePointer, RestartsForASpotOnOtherMonitorsAndSearchesAtMostOnceASecond) {
  struct Case {
    const char* what;
    bool oneStream;
    bool away;
    POINT pointer;
    long long now;
    CastStep step;
  };
  // An away pointer restarts at exactly kPointerSearchMs after the start and not 1 ms earlier. A
  // position off both monitors does not restart by itself: it is away that sets off the search.
  const Case cases[] = {
      {"still on the monitor taken", true, false, {600, 600}, 100, CastStep::kGoOn},
      {"onto the other monitor", true, false, {2000, 600}, 100, CastStep::kRestart},
      {"the spot reaching over the seam", true, false, {1260, 600}, 100, CastStep::kRestart},
      {"off every monitor, not away", true, false, {9000, 9000}, 100, CastStep::kGoOn},
      {"away, soon after the start", true, true, {600, 600}, kPointerSearchMs - 1, CastStep::kGoOn},
      {"away, a search later", true, true, {600, 600}, kPointerSearchMs, CastStep::kRestart},
      {"elsewhere than on mutter", false, false, {2000, 600}, 100, CastStep::kGoOn},
  };
  for (const Case& c : cases) {
    CastFollow follow = TwoMonitors(c.oneStream);
    EXPECT_EQ(JudgePointer(&follow, c.away, c.pointer, c.now), c.step) << c.what;
    if (c.step == CastStep::kRestart) {
      // A pointer that was seen stays known, so BeginCast picks by its position; an away one
      // becomes unknown, so BeginCast tries the next monitor instead of the old one again.
      EXPECT_EQ(follow.pointerKnown, !c.away) << c.what << ": the next start's choice";
    }
  }
}

TEST(JudgePointer, TheRestartTakesTheMonitorThePointerMovedTo) {
  CastFollow follow = TwoMonitors(true);
  ASSERT_EQ(JudgePointer(&follow, false, {2000, 600}, 100), CastStep::kRestart);
  CastGrant grant = SameMonitors(follow);
  BeginCast(&follow, &grant, 150, false);
  EXPECT_EQ(follow.followed, 2u);
  // The position is the one that caused the restart; it goes on now because the mask has changed.
  // With the old mask kept, the cast would restart again and again.
  EXPECT_EQ(JudgePointer(&follow, false, {2000, 600}, 200), CastStep::kGoOn) << "no second start";
}

TEST(JudgeMonitors, ChangesRestartAndAnEndWaitsForThemThenStops) {
  struct Case {
    bool ended;
    bool changed;
    long long waited;
    CastStep step;
  };
  // A change wins even past the wait. Without one, an ended cast waits up to and including
  // kMonitorChangeWaitMs and stops 1 ms later.
  const Case cases[] = {
      {false, false, 0, CastStep::kGoOn},
      {false, true, 0, CastStep::kRestart},
      {true, true, 0, CastStep::kRestart},
      {true, false, 0, CastStep::kWait},
      {true, false, kMonitorChangeWaitMs, CastStep::kWait},
      {true, false, kMonitorChangeWaitMs + 1, CastStep::kStop},
      {true, true, kMonitorChangeWaitMs + 1, CastStep::kRestart},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeMonitors(c.ended, c.changed, c.waited), c.step)
        << "ended " << c.ended << ", changed " << c.changed << ", waited " << c.waited;
  }
}

constexpr int kFirstWait = 10000;  // the first frame's wait, as the program passes it

// A run of passes: at each, the cast's buffers so far and Xwayland's pointer; the last step.
struct Pass {
  long long now;
  unsigned buffers;
  POINT xwayland;
  bool away;
};

CastStep RunPasses(CastFollow* follow, std::initializer_list<Pass> passes) {
  CastStep step = CastStep::kGoOn;
  for (const Pass& pass : passes) {
    // The buffers are a running total, so an unchanged number means that nothing came since the
    // last pass.
    step = JudgeSilence(follow, pass.buffers, pass.xwayland, pass.away, pass.now, kFirstWait);
    if (step != CastStep::kGoOn) {
      break;
    }
  }
  return step;
}

TEST(JudgeSilence, OnlyAMoveThatXwaylandSawAndTheCastDidNotCounts) {
  const long long silent = kCastSilenceMs;
  struct Case {
    const char* what;
    // Each list is built inside the initializer of cases, which keeps its array alive as long as
    // cases; a list assigned later from braces would dangle.
    std::initializer_list<Pass> passes;
    CastStep step;
  };
  // The silence runs from the move at 500, not from the first pass: at silent + 499 it is 1 ms
  // short, at silent + 500 it reaches the limit. While the count is still 0 the longer kFirstWait
  // applies, so silent + 500 goes on and 10500 restarts.
  const Case cases[] = {
      {"still pointer, no buffers for long",
       {{0, 5, {1, 1}, false}, {silent * 3, 5, {1, 1}, false}},
       CastStep::kGoOn},
      {"moved, buffers came",
       {{0, 5, {1, 1}, false}, {500, 6, {2, 2}, false}, {silent + 500, 7, {3, 3}, false}},
       CastStep::kGoOn},
      {"moved, nothing for less than the limit",
       {{0, 5, {1, 1}, false}, {500, 5, {2, 2}, false}, {silent + 499, 5, {2, 2}, false}},
       CastStep::kGoOn},
      {"moved, nothing for the limit",
       {{0, 5, {1, 1}, false}, {500, 5, {2, 2}, false}, {silent + 500, 5, {2, 2}, false}},
       CastStep::kRestart},
      {"moved while away from the monitors taken",
       {{0, 5, {1, 1}, false}, {500, 5, {2, 2}, true}, {silent * 2, 5, {2, 2}, true}},
       CastStep::kGoOn},
      {"no first buffer yet: the first frame's wait",
       {{0, 0, {1, 1}, false}, {500, 0, {2, 2}, false}, {silent + 500, 0, {2, 2}, false}},
       CastStep::kGoOn},
      {"no first buffer within the first frame's wait",
       {{0, 0, {1, 1}, false}, {500, 0, {2, 2}, false}, {kFirstWait + 500, 0, {2, 2}, false}},
       CastStep::kRestart},
  };
  for (const Case& c : cases) {
    CastFollow follow = TwoMonitors(true);
    // The same position as in the first pass, so that pass does not itself count as a move.
    follow.xwaylandPointer = {1, 1};
    EXPECT_EQ(RunPasses(&follow, c.passes), c.step) << c.what;
  }
}

// A start for silence is the last chance: silent again soon, the program stops; once the new
// cast has brought buffers for as long as the limit, a later silence starts it anew again.
TEST(JudgeSilence, SilentAgainAfterItsRestartStopsUnlessTheNewCastRanForLong) {
  const long long silent = kCastSilenceMs;
  for (bool ranLong : {false, true}) {
    CastFollow follow = TwoMonitors(true);
    CastGrant grant = SameMonitors(follow);
    BeginCast(&follow, &grant, 0, true);
    follow.xwaylandPointer = {1, 1};
    // Buffers come from 100 to 100 + ran, which spans the limit or falls 1 ms short of it. The
    // pointer then moves at 200 + ran with the count stuck at 2, and the last pass comes exactly
    // silent later. Both runs end in the same silence, so only the earlier span can part their
    // outcomes.
    long long ran = ranLong ? silent : silent - 1;
    CastStep step = RunPasses(&follow, {{0, 0, {1, 1}, false},
                                        {100, 1, {1, 1}, false},
                                        {100 + ran, 2, {1, 1}, false},
                                        {200 + ran, 2, {5, 5}, false},
                                        {200 + ran + silent, 2, {5, 5}, false}});
    EXPECT_EQ(step, ranLong ? CastStep::kRestart : CastStep::kStop) << "ran long: " << ranLong;
  }
}

}  // namespace
}  // namespace rangemeter
