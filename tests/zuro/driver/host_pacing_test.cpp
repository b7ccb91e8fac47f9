// The host's simulated converter and shift-register chain keep their device's rate without waking their thread
// for every cycle or frame. Driven with a made-up clock: each sleep ends exactly when it was asked to, and every
// delivery takes a little work time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "zuro/driver/CyclePacer.h"
#include "zuro/driver/HostAudio.h"
#include "zuro/driver/SilentCodec.h"
#include "zuro/driver/SpiSimBus.h"

namespace {

constexpr int64_t kSecond = 1000000000;

// Start of cycle n: 16 frames at 48 kHz, exact.
int64_t cycle_due(int64_t anchor, uint64_t n) {
  return anchor + static_cast<int64_t>(n * 16 * 1000000000ull / 48000);
}

struct Paced {
  uint64_t delivered = 0;
  int sleeps = 0;
  bool early = false;  // a cycle handed over before it was due
};

// One simulated second of an audio thread that takes `work_ns` per cycle.
Paced run_cycles(uint32_t period, int64_t work_ns) {
  CyclePacer pacer(period);
  const int64_t anchor = 5 * kSecond;
  int64_t now = anchor;
  pacer.restartAt(now);
  Paced run;
  while (now < anchor + kSecond) {
    const int64_t until = pacer.nextAt(now);
    if (until > now) {
      run.sleeps++;
      now = until;
    }
    if (now < cycle_due(anchor, run.delivered)) run.early = true;
    run.delivered++;
    now += work_ns;
  }
  return run;
}

TEST(HostPacing, CyclesComeInPeriodsAtTheConvertersRate) {
  struct Case {
    uint32_t period;
    int max_sleeps;  // per second
  } cases[] = {{1, 3000}, {SilentCodec::kQuietCyclesPerPeriod, 3000 / 30 + 1}};
  for (const Case& c : cases) {
    for (int64_t work : {int64_t{2000}, int64_t{9000}, int64_t{100000}}) {
      Paced run = run_cycles(c.period, work);
      EXPECT_FALSE(run.early) << c.period << " " << work;
      EXPECT_LE(run.sleeps, c.max_sleeps) << c.period << " " << work;
      // The rate: a second holds 3000 cycles; the last period may be still under way at its end.
      EXPECT_GE(run.delivered + c.period, 3000u) << c.period << " " << work;
      EXPECT_LE(run.delivered, 3001u) << c.period << " " << work;
    }
  }
}

TEST(HostPacing, AStalledAudioThreadStartsAFreshScheduleInsteadOfABurst) {
  CyclePacer pacer(SilentCodec::kQuietCyclesPerPeriod);
  int64_t now = kSecond;
  pacer.restartAt(now);
  for (int i = 0; i < 100; i++) now = std::max(now, pacer.nextAt(now)) + 1000;
  now += CyclePacer::kCatchUpNs + 1;  // held up
  // The first cycle afterwards is due at once, the next period a whole period later.
  EXPECT_EQ(pacer.nextAt(now), now);
  EXPECT_EQ(pacer.nextAt(now), cycle_due(now, SilentCodec::kQuietCyclesPerPeriod));
}

TEST(HostPacing, TheShiftRegisterChainRunsItsFramesWithFewWakeUps) {
  // The unit's chain: 3-byte frames at 120 kHz, 200 us each, 5000 a second.
  const int64_t frame = 3 * 8 * kSecond / 120000;
  // Every sleep ending that late: a busy computer wakes the thread after its time. Just under and just over one
  // frame, and most of a stretch; the frames it owes run at once, so the rate holds.
  for (int64_t late : {int64_t{0}, int64_t{190000}, int64_t{210000}, int64_t{3000000}}) {
    for (int64_t work : {int64_t{1000}, int64_t{20000}}) {
      TransferPacer pacer;
      int64_t now = 7 * kSecond;
      const int64_t start = now;
      int frames = 0;
      int sleeps = 0;
      bool early = false;
      while (now < start + kSecond) {
        const int64_t until = pacer.next(now, frame);
        if (until > now) {
          sleeps++;
          now = until + late;
        }
        frames++;
        if (now < start + frames * frame) early = true;  // ended before its bits could have been sent
        now += work;
      }
      EXPECT_FALSE(early) << late << " " << work;
      EXPECT_LE(sleeps, static_cast<int>(kSecond / TransferPacer::kWakeNs) + 1) << late << " " << work;
      // The second's last stretch (and what a late wake owes at its end) may be still under way.
      EXPECT_GE(frames + static_cast<int>((TransferPacer::kWakeNs + late) / frame), 5000 - 1) << late << " " << work;
      EXPECT_LE(frames, 5000 + 1) << late << " " << work;
    }
  }
}

TEST(HostPacing, AMasterThatPausedGetsNoBurstOfFrames) {
  const int64_t frame = 200000;
  TransferPacer pacer;
  int64_t now = kSecond;
  for (int i = 0; i < 100; i++) now = std::max(now, pacer.next(now, frame)) + 1000;
  now += 10 * TransferPacer::kWakeNs;  // the queue ran empty
  EXPECT_GT(pacer.next(now, frame), now);
}

TEST(HostPacing, TheSilentCodecCanWakeForEveryCycle) {
  EXPECT_FALSE(parse_host_audio("silent").everyCycle);
  EXPECT_FALSE(parse_host_audio(nullptr).everyCycle);
  HostAudioChoice every = parse_host_audio("silent-rt");
  EXPECT_EQ(every.kind, HostAudioChoice::Kind::Silent);
  EXPECT_TRUE(every.everyCycle);
}

}  // namespace
