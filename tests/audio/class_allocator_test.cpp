// Class allocators of the DSP classes honour the alignment of their class and the 16 bytes vector code wants;
// the hand-off of compiled values to the audio thread never shows a half-written set.
#include <atomic>
#include <cstdint>
#include <thread>

#include "audio/PublishedFloats.h"
#include "audio/QuadBiquad.h"
#include "audio/QuadComp.h"
#include "audio/QuadFIR.h"
#include "audio/SchroederAllPass.h"
#include "audio/SimpleDelay.h"
#include "tests/support/JoinedThread.h"
#include "tests/support/TestSupport.h"

namespace {

template <class T>
constexpr bool allocator_aligns() {
  return T::newAlignment() >= alignof(T) && T::newAlignment() % 16 == 0;
}
static_assert(allocator_aligns<QuadBiquad>());
static_assert(allocator_aligns<QuadComp>());
static_assert(allocator_aligns<QuadFIR>());
static_assert(allocator_aligns<SchroederAllPass>());
static_assert(allocator_aligns<SimpleDelay>());

// A class whose members want more than 16 bytes gets what it needs from the same allocator.
struct alignas(64) WideBlock {
  QV_CLASS_ALLOCATOR(WideBlock)
  float lanes[16];
};
static_assert(allocator_aligns<WideBlock>());
static_assert(WideBlock::newAlignment() == 64);

template <class T, class... Args>
void expect_aligned_new(Args... args) {
  for (int i = 0; i < 8; i++) {
    T* p = new T(args...);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % T::newAlignment(), 0u);
    delete p;
  }
}

TEST(ClassAllocator, ObjectsComeAlignedFromNew) {
  expect_aligned_new<QuadBiquad>();
  expect_aligned_new<QuadComp>();
  expect_aligned_new<QuadFIR>(16);
  expect_aligned_new<SchroederAllPass>(64);
  expect_aligned_new<SimpleDelay>(64);
  expect_aligned_new<WideBlock>();
}

TEST(PublishedFloatsConcurrent, ReaderAlwaysSeesOneWholeSetAndNeverAnOlderOne) {
  constexpr int kCount = 64;
  qv::PublishedFloats values(kCount);
  std::atomic<bool> done{false};
  std::atomic<bool> give_up{false};
  std::thread writer([&] {
    for (int k = 1; k <= 200000 && !give_up.load(); k++) {
      float* v = values.edit();
      for (int i = 0; i < kCount; i++) v[i] = static_cast<float>(k);
      values.publish();
    }
    done = true;
  });
  // Once a check has failed, the writer is told to give up and joined.
  qvtest::JoinedThread joined(writer, [&] { give_up = true; });
  float last = 0.0f;
  long reads = 0;
  while (!done.load() || reads < 1000) {
    const float* v = values.read();
    const float first = v[0];
    for (int i = 1; i < kCount; i++) ASSERT_EQ(v[i], first) << "torn set at " << i;
    ASSERT_GE(first, last);
    last = first;
    reads++;
  }
  writer.join();
  EXPECT_EQ(values.read()[0], 200000.0f);
}

}  // namespace
