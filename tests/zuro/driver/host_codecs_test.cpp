// The host's codecs: silent, WAV files and ALSA, driven cycle by cycle the way the audio thread drives them.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "zuro/driver/AlsaCodec.h"
#include "zuro/driver/Codec.h"
#include "zuro/driver/SilentCodec.h"
#include "zuro/driver/WavCodec.h"

namespace {

void fill_cycle(float value) {
  for (int j = 0; j < 16; j++) Codec::data.samples[0][j] = Codec::data.samples[1][j] = value;
}

// ---- Silent ----

TEST(SilentCodec, DeliversSilenceAndTakesEveryCycle) {
  for (bool paced : {false, true}) {
    SilentCodec codec(paced);
    ASSERT_TRUE(codec.initialize());
    ASSERT_FALSE(codec.start(nullptr));
    const int cycles = paced ? 6 : 300;
    for (int i = 0; i < cycles; i++) {
      fill_cycle(0.9f);
      ASSERT_TRUE(codec.audioRead(1.0f));
      for (int j = 0; j < 16; j++) {
        ASSERT_EQ(Codec::data.samples[0][j], 0.0f);
        ASSERT_EQ(Codec::data.samples[1][j], 0.0f);
      }
      ASSERT_TRUE(codec.audioWrite(1.0f));
    }
    EXPECT_EQ(codec.cyclesRead(), static_cast<uint64_t>(cycles));
    EXPECT_EQ(codec.cyclesWritten(), static_cast<uint64_t>(cycles));
  }
}

TEST(SilentCodec, CyclesAllocateNothing) {
  SilentCodec codec(true);
  codec.start(nullptr);
  qvtest::AllocationCounter counter;
  for (int i = 0; i < 4; i++) {
    codec.audioRead(1.0f);
    codec.audioWrite(1.0f);
  }
  EXPECT_EQ(counter.count(), 0);
}

// ---- WAV ----

// A WAV file of 24-bit samples (exact in the codec's words and in float).
void write_wav(const std::string& path, int channels, const std::vector<int32_t>& interleaved, int rate = 48000) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_int(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(f);
}

std::vector<int32_t> read_wav(const std::string& path, SF_INFO* info) {
  *info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, info);
  if (f == nullptr) return {};
  std::vector<int32_t> out(static_cast<size_t>(info->frames) * info->channels);
  sf_readf_int(f, out.data(), info->frames);
  sf_close(f);
  return out;
}

// A 24-bit test signal in 32-bit words: a sine on the left, a ramp reaching full scale on the right.
std::vector<int32_t> test_signal(int frames) {
  std::vector<int32_t> s(2 * frames);
  for (int i = 0; i < frames; i++) {
    int32_t left = static_cast<int32_t>(std::lround(6000000.0 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0)));
    int32_t right = static_cast<int32_t>((static_cast<int64_t>(i) * 16777215 / (frames - 1)) - 8388608);
    s[2 * i] = left * 256;
    s[2 * i + 1] = right * 256;
  }
  return s;
}

// A word as the codec sends it: within the clamp, 1024 below 2^31 (a multiple of 256: exact in 24 bits).
int32_t clamped(int64_t word) {
  return static_cast<int32_t>(std::clamp<int64_t>(word, -2147482624, 2147482624));
}

// Runs the codec as the audio thread would until its input has ended, draining the output between cycles the
// way its writer would; `process` is the engine's work on each cycle.
template <typename Process>
int run_to_end(WavCodec& codec, Process process, bool drain = true) {
  int cycles = 0;
  while (!codec.inputEnded() && cycles < 1000000) {
    if (!codec.audioRead(1.0f)) {
      if (drain) codec.drain();
      continue;
    }
    process();
    codec.audioWrite(1.0f);
    if (drain && cycles % 7 == 0) codec.drain();
    cycles++;
  }
  return cycles;
}

class WavCodecTest : public qvtest::DataDirTest {};

TEST_F(WavCodecTest, RoundTripThroughTheEngine) {
  const int frames = 1000;  // 62.5 cycles: the last cycle counts half
  std::vector<int32_t> in = test_signal(frames);
  write_wav(data.file("in.wav"), 2, in);

  WavCodec codec(data.file("in.wav"), data.file("out.wav"), WavCodec::Pace::Fast, false);
  LogCapture log;
  ASSERT_TRUE(codec.initialize());
  ASSERT_FALSE(codec.start(nullptr));
  // The engine inverts the right channel: the output is what was written, not a copy of the input.
  int cycles = run_to_end(codec, [] {
    for (int j = 0; j < 16; j++) Codec::data.samples[1][j] = -Codec::data.samples[1][j];
  });
  codec.finish();
  EXPECT_EQ(cycles, 64);  // 63 cycles of input, then the first silent one that finds the input ended
  EXPECT_TRUE(codec.outputClosed());
  EXPECT_EQ(codec.framesWritten(), static_cast<uint64_t>(frames));
  EXPECT_TRUE(log.contains("I (WAV): " + data.file("out.wav") + " written (1000 frames)\n"));

  SF_INFO info;
  std::vector<int32_t> out = read_wav(data.file("out.wav"), &info);
  ASSERT_EQ(info.frames, frames);
  ASSERT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  int mismatches = 0;
  for (int i = 0; i < frames; i++) {
    if (out[2 * i] != clamped(in[2 * i]) || out[2 * i + 1] != clamped(-static_cast<int64_t>(in[2 * i + 1]))) {
      mismatches++;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(out[1], 2147482624);                // -1.0 in, inverted: the clamp
  EXPECT_EQ(out[2 * frames - 1], -2147482624);  // the top 24-bit sample in, inverted: the clamp
  // After the input has ended the codec goes on with silence and records nothing more.
  ASSERT_TRUE(codec.audioRead(1.0f));
  EXPECT_EQ(Codec::data.samples[0][3], 0.0f);
  EXPECT_TRUE(codec.audioWrite(1.0f));
}

TEST_F(WavCodecTest, MonoFeedsBothChannelsAndGainScales) {
  std::vector<int32_t> mono(32);
  for (int i = 0; i < 32; i++) mono[i] = (i + 1) * 0x10000 * 256;  // (i+1)/128 of full scale... in 24 bits
  write_wav(data.file("mono.wav"), 1, mono);
  WavCodec codec(data.file("mono.wav"), "", WavCodec::Pace::Fast, false);
  ASSERT_TRUE(codec.initialize());
  ASSERT_TRUE(codec.audioRead(0.5f));
  for (int j = 0; j < 16; j++) {
    float expected = 0.5f * static_cast<float>(j + 1) / 128.0f;
    EXPECT_EQ(Codec::data.samples[0][j], expected) << j;
    EXPECT_EQ(Codec::data.samples[1][j], expected) << j;
  }
  EXPECT_TRUE(codec.audioWrite(1.0f));  // no output named: discarded
}

TEST_F(WavCodecTest, NaNAndOverloadBecomeSafeSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A float file with NaN and out-of-range samples: the engine sees words a converter could give.
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(data.file("float.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    float frames[32] = {nan, -nan, inf, -inf, 3.0f, -3.0f, 0.5f, -0.5f};
    sf_writef_float(f, frames, 16);
    sf_close(f);
  }
  WavCodec codec(data.file("float.wav"), data.file("out.wav"), WavCodec::Pace::Fast, false);
  ASSERT_TRUE(codec.initialize());
  ASSERT_FALSE(codec.start(nullptr));
  ASSERT_TRUE(codec.audioRead(1.0f));
  const float clamp = 2147482624.0f / 2147483648.0f;
  const float expected_left[4] = {0.0f, clamp, clamp, 0.5f};
  const float expected_right[4] = {0.0f, -clamp, -clamp, -0.5f};
  for (int j = 0; j < 4; j++) {
    EXPECT_EQ(Codec::data.samples[0][j], expected_left[j]) << j;
    EXPECT_EQ(Codec::data.samples[1][j], expected_right[j]) << j;
  }
  // The engine writes NaN and infinities: the file gets silence and the clamp, never the most negative word.
  Codec::data.samples[0][0] = nan;
  Codec::data.samples[1][0] = -inf;
  Codec::data.samples[0][1] = inf;
  ASSERT_TRUE(codec.audioWrite(1.0f));
  codec.finish();
  SF_INFO info;
  std::vector<int32_t> out = read_wav(data.file("out.wav"), &info);
  ASSERT_EQ(info.frames, 16);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], -2147482624 & ~0xff);  // 24-bit file: the low byte goes
  EXPECT_EQ(out[2], 2147482624 & ~0xff);
}

TEST_F(WavCodecTest, RefusesWhatItCannotPlay) {
  write_wav(data.file("cd.wav"), 2, std::vector<int32_t>(64, 0), 44100);
  struct Case {
    std::string input;
    std::string output;
    const char* error;
  };
  const Case cases[] = {
      {data.file("cd.wav"), "", "44100 Hz, 2 channels; 48000 Hz needed"},
      {data.file("missing.wav"), "", "cannot open"},
      {data.file("cd.wav") + ".txt", "", "cannot open"},
  };
  std::ofstream(data.file("cd.wav.txt")) << "not a sound file";
  for (const auto& c : cases) {
    WavCodec codec(c.input, c.output, WavCodec::Pace::Fast, false);
    LogCapture log;
    EXPECT_FALSE(codec.initialize()) << c.input;
    EXPECT_TRUE(log.contains("ERROR (WAV): ")) << log.text();
    EXPECT_TRUE(log.contains(c.error)) << log.text();
  }
  write_wav(data.file("ok.wav"), 2, std::vector<int32_t>(64, 0));
  WavCodec codec(data.file("ok.wav"), data.file("no/such/folder/out.wav"), WavCodec::Pace::Fast, false);
  LogCapture log;
  EXPECT_FALSE(codec.initialize());
  EXPECT_TRUE(log.contains("ERROR (WAV): cannot create")) << log.text();
}

// The codec is selected by a process that never runs the engine as well (the launcher in recovery mode, in the
// environment of its application): until the engine starts it, a recording of that name keeps what it held and
// none is created, and the log says no more than that it will be.
TEST_F(WavCodecTest, TheOutputIsCreatedWhenTheEngineStarts) {
  write_wav(data.file("in.wav"), 2, test_signal(64));
  for (bool earlier : {true, false}) {
    const std::string output = data.file(earlier ? "earlier.wav" : "new.wav");
    if (earlier) std::ofstream(output, std::ios::binary) << "an earlier recording";
    {
      LogCapture log;
      WavCodec selected(data.file("in.wav"), output, WavCodec::Pace::Fast, false);
      ASSERT_TRUE(selected.initialize());
      EXPECT_EQ(selected.drain(), 0u);
      selected.finish();
      EXPECT_TRUE(log.contains("I (WAV): playing " + data.file("in.wav") + " (64 frames, as fast as possible); " +
                               output + " is written once the engine starts\n"))
          << log.text();
      EXPECT_FALSE(log.contains("recording to")) << log.text();
    }
    if (earlier) {
      const std::vector<uint8_t> kept = qvtest::read_binary(output);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier recording");
    } else {
      EXPECT_NE(access(output.c_str(), F_OK), 0) << output;
    }

    LogCapture log;
    WavCodec played(data.file("in.wav"), output, WavCodec::Pace::Fast, false);
    ASSERT_TRUE(played.initialize());
    ASSERT_FALSE(played.start(nullptr));
    EXPECT_FALSE(log.contains("recording to")) << log.text();
    run_to_end(played, [] {});
    played.finish();
    EXPECT_TRUE(log.contains("I (WAV): recording to " + output + "\n")) << log.text();
    SF_INFO info;
    read_wav(output, &info);
    EXPECT_EQ(info.frames, 64) << earlier;
  }
}

TEST_F(WavCodecTest, FastPaceWaitsForTheWriterInsteadOfDropping) {
  const int frames = 16 * (WavCodec::kQueueCycles + 10);
  write_wav(data.file("long.wav"), 2, std::vector<int32_t>(2 * frames, 256));
  WavCodec codec(data.file("long.wav"), data.file("out.wav"), WavCodec::Pace::Fast, false);
  ASSERT_TRUE(codec.initialize());
  ASSERT_FALSE(codec.start(nullptr));
  int delivered = 0;
  while (codec.audioRead(1.0f)) {
    codec.audioWrite(1.0f);
    delivered++;
  }
  EXPECT_EQ(delivered, static_cast<int>(WavCodec::kQueueCycles));  // the queue is full: no cycle until drained
  EXPECT_EQ(codec.drain(), static_cast<size_t>(16 * WavCodec::kQueueCycles));
  run_to_end(codec, [] {});
  codec.finish();
  EXPECT_EQ(codec.droppedCycles(), 0u);
  EXPECT_EQ(codec.framesWritten(), static_cast<uint64_t>(frames));
}

TEST_F(WavCodecTest, RealTimePaceRunsTheFile) {
  write_wav(data.file("short.wav"), 2, test_signal(64));
  WavCodec codec(data.file("short.wav"), data.file("out.wav"), WavCodec::Pace::RealTime, false);
  ASSERT_TRUE(codec.initialize());
  ASSERT_FALSE(codec.start(nullptr));
  EXPECT_EQ(run_to_end(codec, [] {}), 5);
  codec.finish();
  EXPECT_EQ(codec.framesWritten(), 64u);
}

TEST_F(WavCodecTest, CyclesAllocateNothing) {
  write_wav(data.file("in.wav"), 2, test_signal(16 * 50));
  WavCodec codec(data.file("in.wav"), data.file("out.wav"), WavCodec::Pace::Fast, false);
  ASSERT_TRUE(codec.initialize());
  qvtest::AllocationCounter counter;
  int cycles = run_to_end(
      codec, [] {}, false);
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(cycles, 51);
}

// The writer thread drains while the test thread plays the audio thread (run under ThreadSanitizer).
TEST_F(WavCodecTest, WriterThreadConcurrent) {
  const int frames = 16 * 600 + 5;
  std::vector<int32_t> in = test_signal(frames);
  write_wav(data.file("in.wav"), 2, in);
  {
    WavCodec codec(data.file("in.wav"), data.file("out.wav"), WavCodec::Pace::Fast, true);
    ASSERT_TRUE(codec.initialize());
    ASSERT_FALSE(codec.start(nullptr));
    run_to_end(
        codec, [] {}, false);
    // Hang guard only: the writer closes the file within a few of its 10 ms rounds.
    qvtest::wait_until([&] { return codec.outputClosed(); }, std::chrono::seconds(30));
    ASSERT_TRUE(codec.outputClosed());
    EXPECT_EQ(codec.framesWritten(), static_cast<uint64_t>(frames));
  }
  SF_INFO info;
  std::vector<int32_t> out = read_wav(data.file("out.wav"), &info);
  ASSERT_EQ(info.frames, frames);
  std::vector<int32_t> expected(in.size());
  for (size_t i = 0; i < in.size(); i++) expected[i] = clamped(in[i]);
  EXPECT_EQ(out, expected);
}

// ---- ALSA ----

TEST(AlsaCodec, DeviceSampleLayouts) {
  using F = AlsaCodec::Format;
  int32_t words[32];
  for (int j = 0; j < 16; j++) {
    words[2 * j] = static_cast<int32_t>(0x12345678u);
    words[2 * j + 1] = static_cast<int32_t>(0x87654321u);
  }
  struct Case {
    F format;
    int channels;
    std::vector<uint8_t> frame;  // the first frame as the device holds it
  };
  const Case cases[] = {
      {F::S32, 2, {0x78, 0x56, 0x34, 0x12, 0x21, 0x43, 0x65, 0x87}},
      {F::S24_3, 2, {0x56, 0x34, 0x12, 0x43, 0x65, 0x87}},
      {F::S24, 2, {0x56, 0x34, 0x12, 0x00, 0x43, 0x65, 0x87, 0xff}},
      {F::S16, 2, {0x34, 0x12, 0x65, 0x87}},
      {F::S16, 1, {0x34, 0x12}},
      {F::S16, 4, {0x34, 0x12, 0x65, 0x87, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> device(16 * c.channels * AlsaCodec::bytesPerSample(c.format), 0xaa);
    AlsaCodec::pack(words, c.format, c.channels, device.data());
    ASSERT_EQ(device.size() % c.frame.size(), 0u);
    for (size_t at = 0; at < device.size(); at += c.frame.size()) {
      ASSERT_TRUE(std::equal(c.frame.begin(), c.frame.end(), device.begin() + static_cast<long>(at)))
          << "format " << static_cast<int>(c.format) << " channels " << c.channels << " at " << at;
    }
    // Back: the word with the bits the format cannot carry cleared; a mono device feeds both channels.
    int32_t back[32];
    AlsaCodec::unpack(device.data(), c.format, c.channels, back);
    uint32_t keep = c.format == F::S16 ? 0xffff0000u : c.format == F::S32 ? 0xffffffffu : 0xffffff00u;
    EXPECT_EQ(static_cast<uint32_t>(back[30]), 0x12345678u & keep);
    EXPECT_EQ(static_cast<uint32_t>(back[31]), (c.channels == 1 ? 0x12345678u : 0x87654321u) & keep);
  }
}

TEST(AlsaCodec, UnknownDeviceIsNotInstalled) {
  AlsaCodec codec("qv_no_such_pcm");
  LogCapture log;
  EXPECT_FALSE(codec.initialize());
  EXPECT_TRUE(log.contains("ERROR (ALSA): cannot open qv_no_such_pcm for capture: ")) << log.text();
}

// ALSA's "null" PCM is a software device that touches no hardware: it checks the set-up and the cycle path.
TEST(AlsaCodec, RunsCyclesOnTheNullDevice) {
  AlsaCodec codec("null");
  LogCapture log;
  if (!codec.initialize()) GTEST_SKIP() << "no ALSA configuration for the null device: " << log.text();
  ASSERT_FALSE(codec.start(nullptr));
  int read = 0;
  qvtest::AllocationCounter counter;
  for (int i = 0; i < 200 && read < 20; i++) {
    if (codec.audioRead(1.0f)) {
      read++;
      codec.audioWrite(1.0f);
    }
  }
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(read, 20);
  EXPECT_TRUE(log.contains("I (ALSA): null capture: S32_LE, 2 channels")) << log.text();
}

}  // namespace
