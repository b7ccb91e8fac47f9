// Cost of the codec's per-cycle work on the audio thread: converting a cycle to and from the port's words,
// and a whole read and write against the (simulated) PCM registers.
#include <cmath>

#include "bench/BenchCycle.h"
#include "zuro/driver/CM4_I2S.h"
#include "zuro/driver/Codec.h"
#include "zuro/driver/CodecWords.h"
#include "zuro/driver/SilentCodec.h"

namespace {

void fill_signal() {
  for (int j = 0; j < AudioCycle::kFrames; j++) {
    Codec::data.samples[0][j] = 0.9f * std::sin(0.3f * static_cast<float>(j));
    Codec::data.samples[1][j] = -0.7f * std::cos(0.2f * static_cast<float>(j));
  }
}

void BM_CodecConvertToWords(benchmark::State& state) {
  fill_signal();
  CM4_I2S driver;
  uint32_t fifo[CM4_I2S::kWords];
  for (auto _ : state) {
    driver.transmit(1.0f, fifo);
    benchmark::DoNotOptimize(fifo);
    benchmark::ClobberMemory();
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_CodecConvertToWords);

void BM_CodecConvertFromWords(benchmark::State& state) {
  CM4_I2S driver;
  uint32_t fifo[CM4_I2S::kWords];
  for (int i = 0; i < CM4_I2S::kWords; i++) fifo[i] = static_cast<uint32_t>(i * 0x01234567);
  for (auto _ : state) {
    driver.receive(fifo, 1.0f);
    benchmark::DoNotOptimize(Codec::data);
    benchmark::ClobberMemory();
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_CodecConvertFromWords);

// Read and write of one cycle through the PCM registers (on the host: the simulated block, flags set).
void BM_CM4_I2S_ReadWriteCycle(benchmark::State& state) {
  CM4_I2S driver;
  driver.start(nullptr);
  driver.pcm[CM4_I2S::kCsA] = driver.pcm[CM4_I2S::kCsA] | CM4_I2S::kCsRxr | CM4_I2S::kCsTxw;
  for (auto _ : state) {
    driver.audioRead(1.0f);
    driver.audioWrite(1.0f);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_CM4_I2S_ReadWriteCycle);

void BM_SilentCodecCycle(benchmark::State& state) {
  SilentCodec codec(false);
  for (auto _ : state) {
    codec.audioRead(1.0f);
    codec.audioWrite(1.0f);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_SilentCodecCycle);

}  // namespace

BENCHMARK_MAIN();
