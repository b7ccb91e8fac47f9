#include "audio/AudioReverser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A wrong size is a programming error of the owner: stop with the condition's text, also in release builds.
void require(bool ok, const char* condition) {
  if (!ok) {
    std::fprintf(stderr, "AudioReverser: assertion failed: %s\n", condition);
    std::abort();
  }
}

constexpr float kLift = 1.1f;

}  // namespace

AudioReverser::AudioReverser(unsigned bufferSize) {
  require(bufferSize > 0, "bufferSize > 0");
  require((bufferSize & (bufferSize - 1)) == 0, "(bufferSize & (bufferSize - 1)) == 0");
  buffer = static_cast<float*>(std::aligned_alloc(16, ((bufferSize * sizeof(float) + 15) / 16) * 16));
  require(this->buffer != nullptr, "this->buffer != nullptr");
  std::memset(buffer, 0, bufferSize * sizeof(float));
  size = bufferSize;
  mask = bufferSize - 1;
  half_.store(bufferSize / 8, std::memory_order_relaxed);
  anchor = static_cast<int>(bufferSize - 1);
}

AudioReverser::~AudioReverser() {
  std::free(buffer);
}

void AudioReverser::setTime(unsigned samples) {
  unsigned t = samples < 1024 ? 1024 : samples;
  if (t > size / 4) t = size / 4;
  half_.store(t, std::memory_order_relaxed);
}

void AudioReverser::resetStatus() {
  std::memset(buffer, 0, size * sizeof(float));
  writeIndex = 0;
  anchor = static_cast<int>(size - 1);
  counter = 0;
  fadeStart = -1;
  nextAnchor = 0;
  fadeLength = 1;
  fadeStep = 1.0f;
}

void AudioReverser::exec(const float* in, float* out, int n) {
  const int half = static_cast<int>(half_.load(std::memory_order_relaxed));
  const int m = static_cast<int>(mask);
  for (int i = 0; i < n; i++) {
    buffer[writeIndex] = in[i];
    if (fadeStart < 0) {
      if (counter < half) {
        out[i] = kLift * buffer[(anchor - counter) & m];
        counter++;
        writeIndex = (writeIndex + 1) & mask;
        continue;
      }
      // The grain is used up: the next one starts at the sample just written and fades in over T samples.
      fadeStart = counter;
      nextAnchor = static_cast<int>(writeIndex);
      fadeLength = static_cast<unsigned>(half);
      fadeStep = 1.0f / static_cast<float>(half - 1);
    }
    const int k = counter - fadeStart;
    const float t = static_cast<float>(k) * fadeStep;
    const float w = t * t * (3.0f - 2.0f * t);
    out[i] = kLift * ((1.0f - w) * buffer[(anchor - counter) & m] + w * buffer[(nextAnchor - k) & m]);
    if (static_cast<unsigned>(k + 1) >= fadeLength) {
      anchor = nextAnchor;
      fadeStart = -1;
      counter = static_cast<int>(fadeLength);
    } else {
      counter++;
    }
    // The writer moves on every sample, whatever happened to the grain.
    writeIndex = (writeIndex + 1) & mask;
  }
}
