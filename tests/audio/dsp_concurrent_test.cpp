// The compile thread re-designs every DSP class while the audio thread runs it: no data race (ThreadSanitizer),
// and the audio stays finite throughout.
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/QuadBiquad.h"
#include "audio/QuadComp.h"
#include "audio/QuadFIR.h"
#include "audio/SchroederAllPass.h"
#include "audio/SimpleDelay.h"
#include "tests/support/JoinedThread.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(DspClassesConcurrent, CompileWhileTheAudioThreadRuns) {
  QuadBiquad biquad;
  QuadComp comp;
  QuadFIR fir(64);
  SchroederAllPass allpass(256);
  SimpleDelay delay(1024);
  std::atomic<bool> stop{false};

  std::thread compile([&] {
    std::vector<float> taps(64);
    for (int pass = 0; !stop.load(); pass++) {
      // Cycles through 0 to 6, so the third peaking argument sweeps -6 to 6 and the all-pass
      // length 16 to 76, within its 256.
      const float v = static_cast<float>(pass % 7);
      biquad.set_peaking(500.0f + 100.0f * v, 1.0f, 2.0f * v - 6.0f);
      comp.load(-30.0f - v, 2.0f + v, 1.0f + v, 50.0f, v, 2.0f);
      // A single 0.5 tap moves one place per pass, so successive loads differ.
      for (int i = 0; i < 64; i++) taps[i] = (i == pass % 64) ? 0.5f : 0.0f;
      fir.load(taps.data());
      allpass.compile(0.5f + 0.05f * v, 16u + 10u * static_cast<unsigned>(v));
      delay.setDelay(100 + 50 * (pass % 5));
      delay.setModulation(0.001f * v, v);
      (void)comp.getActualGain();
      (void)delay.getDelay();
    }
  });
  // A failed ASSERT returns early; this then stops and joins the thread before the DSP objects it
  // uses are destroyed.
  qvtest::JoinedThread joined(compile, [&] { stop = true; });

  std::vector<float> l(16), r(16), o(16), o2(16);
  for (int cycle = 0; cycle < 20000; cycle++) {
    for (int i = 0; i < 16; i++) l[i] = std::sin(0.01f * static_cast<float>(cycle * 16 + i)), r[i] = 0.5f * l[i];
    biquad.exec(l.data(), o.data(), 16);
    // Feeds on the biquad's output and writes back over it. The second output, o2, is overwritten
    // by the all-pass below, so the final check sees the o path.
    comp.execStereo(o.data(), r.data(), o.data(), o2.data(), 16, 1.0f);
    fir.exec(o.data(), o.data(), 16);
    allpass.exec(o.data(), o2.data(), 16);
    delay.exec(o2.data(), o2.data(), 16);
    for (int i = 0; i < 16; i++) ASSERT_TRUE(std::isfinite(o2[i])) << cycle;
  }
  // Must come before the join, since the compile loop ends only on this flag.
  stop = true;
  compile.join();
}

}  // namespace
