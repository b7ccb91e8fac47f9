/*
 * Delays a signal through a power-of-two ring read by two taps, A and B, whose mix is fade_: 0 is
 * all A, 1 all B. setDelay gives the silent tap the new delay and moves the fade target, and exec
 * glides towards it call by call. exec has three routes: a block copy, a sample loop for very long
 * delays, and an interpolating loop while modulation is on.
 */
#include "audio/SimpleDelay.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

constexpr float kTapB = 0.95f;
constexpr float kTapA = 0.050000012f;
constexpr float kGlide = 0.050000012f;

}  // namespace

SimpleDelay::SimpleDelay(int maximum) {
  // The limit is tested before the doubling loop, whose shift could overflow int for a huge
  // maximum. A maximum of 1000 gives a ring of 1024; zero or less gives 1.
  if (maximum > kMaxSize) throw std::invalid_argument("SimpleDelay: maximum too large");
  int size = 1;
  while (size < maximum) size <<= 1;
  size_ = size;
  mask_ = size - 1;
  buffer_ = qv::alloc_floats16(static_cast<std::size_t>(size));
}

SimpleDelay::~SimpleDelay() {
  std::free(buffer_);
}

void SimpleDelay::setDelay(int d) {
  // A delay equal to the size would wrap onto the sample just written and sound as no delay.
  if (d > size_ - 1) d = size_ - 1;
  requestedDelay_ = d;
  const float fade = fade_.load(std::memory_order_relaxed);
  // The tap that is not sounding takes the new delay first; the target is released after it, so the audio
  // thread never glides towards a tap whose delay it has not seen.
  if (fade > kTapB) {
    delayA_.store(d, std::memory_order_relaxed);
    if (d != delayB_.load(std::memory_order_relaxed)) fadeTarget_.store(0.0f, std::memory_order_release);
  }
  // While fade is between the two thresholds neither tap is touched, as both are audible;
  // requestedDelay_ still keeps the value for resetStatus.
  if (fade < kTapA) {
    delayB_.store(d, std::memory_order_relaxed);
    if (d != delayA_.load(std::memory_order_relaxed)) fadeTarget_.store(1.0f, std::memory_order_release);
  }
}

void SimpleDelay::setModulation(float rate, float depth) {
  modRate_.store(rate, std::memory_order_relaxed);
  modDepth_.store(depth, std::memory_order_relaxed);
}

void SimpleDelay::resetStatus() {
  std::memset(buffer_, 0, sizeof(float) * static_cast<std::size_t>(size_));
  fade_.store(0.0f, std::memory_order_relaxed);
  fadeTarget_.store(0.0f, std::memory_order_relaxed);
  writeIndex_ = 0;
  modPhase_ = 0.5f;
  modDirection_ = 1.0f;
  // Both taps take the latest request, even one that arrived during a crossfade.
  delayA_.store(requestedDelay_, std::memory_order_relaxed);
  delayB_.store(requestedDelay_, std::memory_order_relaxed);
}

void SimpleDelay::exec(const float* in, float* out, int n) {
  const float target = fadeTarget_.load(std::memory_order_acquire);
  const int da = delayA_.load(std::memory_order_relaxed);
  const int db = delayB_.load(std::memory_order_relaxed);
  // One step per call, not per sample: from 0 towards 1 it goes 0.05, 0.0975 and passes 0.95 after
  // about 59 calls.
  const float fade = 0.95f * fade_.load(std::memory_order_relaxed) + kGlide * target;
  fade_.store(fade, std::memory_order_relaxed);
  const float depth = modDepth_.load(std::memory_order_relaxed);
  float* __restrict buf = buffer_;
  const int mask = mask_;
  int w = writeIndex_;
  const int far = da > db ? da : db;
  // With size 16 and n = 4 the block overwrites ages 13 to 16 as seen from w, so a delay of up to
  // 12 is unaffected.
  if (depth == 0.0f && far <= size_ - n) {
    // No tap reaches a sample this block overwrites, so the block is written first and the taps read as runs
    // (the same values as sample by sample; the runs vectorise).
    const int head = n < size_ - w ? n : size_ - w;
    std::memcpy(buf + w, in, sizeof(float) * static_cast<std::size_t>(head));
    std::memcpy(buf, in + head, sizeof(float) * static_cast<std::size_t>(n - head));
    const float keep = 1.0f - fade;
    const int ra = (w - da) & mask;
    const int rb = (w - db) & mask;
    float* __restrict o = out;
    if (ra <= size_ - n && rb <= size_ - n) {
      const float* __restrict a = buf + ra;
      const float* __restrict b = buf + rb;
      for (int i = 0; i < n; i++) o[i] = keep * a[i] + fade * b[i];
    } else {
      for (int i = 0; i < n; i++) o[i] = keep * buf[(ra + i) & mask] + fade * buf[(rb + i) & mask];
    }
    w = (w + n) & mask;
  } else if (depth == 0.0f) {
    for (int i = 0; i < n; i++) {
      buf[w] = in[i];
      out[i] = (1.0f - fade) * buf[(w - da) & mask] + fade * buf[(w - db) & mask];
      w = (w + 1) & mask;
    }
  } else {
    const float rate = modRate_.load(std::memory_order_relaxed);
    float phase = modPhase_;
    float dir = modDirection_;
    // The direction is chosen once per block, turning upwards early enough that phase stays at or
    // above zero. With n = 16 and rate 0.001 it turns below 0.016 and can peak just under 1.016.
    if (phase < static_cast<float>(n) * rate) dir = 1.0f;
    if (phase >= 1.0f) dir = -1.0f;
    for (int i = 0; i < n; i++) {
      phase += dir * rate;
      buf[w] = in[i];
      const float m = phase * depth;
      const int k = static_cast<int>(m);
      // Linear interpolation between neighbours: m = 2.25 takes 0.75 of the sample 2 further back
      // and 0.25 of the one 3 back.
      const float f = m - static_cast<float>(k);
      const float a = (1.0f - f) * buf[(w - da - k) & mask] + f * buf[(w - da - k - 1) & mask];
      const float b = (1.0f - f) * buf[(w - db - k) & mask] + f * buf[(w - db - k - 1) & mask];
      out[i] = (1.0f - fade) * a + fade * b;
      w = (w + 1) & mask;
    }
    modPhase_ = phase;
    modDirection_ = dir;
  }
  writeIndex_ = w;
}
