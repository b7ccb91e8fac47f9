// nam-run MODEL.nam INPUT OUTPUT [--block N] [--cost]
// Runs a model over INPUT and writes OUTPUT. Files ending in ".f32" or ".raw" are headless mono float32
// little-endian at 48 kHz; anything else is read as audio through libsndfile (WAV and the like; first channel)
// and written as a mono float WAV. --block N feeds the model N frames at a time (default 16); --cost reports the
// processing time per 16-frame block (what the unit's 333 µs cycle must fit) after the run.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "NamMath.h"
#include "NeuralModel.h"
#include "audio/RealTime.h"

namespace {

// Looks at the text from the last dot on and compares it case-sensitively: "take.f32" is raw,
// while "take.F32" or a name without a dot goes to libsndfile.
bool is_raw(const std::string& path) {
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : path.substr(dot);
  return ext == ".f32" || ext == ".raw";
}

// Headless files carry no rate, so the 48000 set first stands for them; only the libsndfile path
// overwrites it.
bool read_audio(const std::string& path, std::vector<float>& samples, int& rate) {
  rate = 48000;
  if (is_raw(path)) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    f.seekg(0);
    // The division drops an incomplete last sample: a 10-byte file gives 2 floats, and 8 bytes are
    // read. An empty file gives no samples and still succeeds.
    samples.resize(static_cast<std::size_t>(size) / sizeof(float));
    f.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return static_cast<bool>(f);
  }
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) return false;
  // libsndfile delivers interleaved frames, so the buffer needs frames times channels. The first
  // channel of frame i is at i * channels: in stereo, frame 3 is read from index 6.
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(sf, frames.data(), info.frames);
  sf_close(sf);
  samples.resize(static_cast<std::size_t>(info.frames));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = frames[i * static_cast<std::size_t>(info.channels)];
  rate = info.samplerate;
  return true;
}

bool write_audio(const std::string& path, const std::vector<float>& samples, int rate) {
  if (is_raw(path)) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return static_cast<bool>(f);
  }
  // For writing, libsndfile takes rate, channel count and format from this structure, so they must
  // be filled in before sf_open.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!sf) return false;
  const sf_count_t written = sf_writef_float(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(sf);
  return written == static_cast<sf_count_t>(samples.size());
}

int usage() {
  std::fprintf(stderr, "usage: nam-run MODEL.nam INPUT OUTPUT [--block N] [--cost]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  int block = 16;
  bool cost = false;
  for (int i = 1; i < argc; ++i) {
    // A "--block" that comes last has no value to take, so it falls through to the '-' test and
    // ends in the usage text. Text that is not a number becomes 0 in atoi and is refused by the
    // block < 1 check.
    if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc)
      block = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--cost") == 0)
      cost = true;
    else if (argv[i][0] == '-')
      return usage();
    else
      files.emplace_back(argv[i]);
  }
  if (files.size() != 3 || block < 1) return usage();

  // Comes before the timed loop, because fading signals can reach denormal numbers, which many
  // processors handle far more slowly.
  set_flush_denormals_to_zero();
  std::ifstream modelFile(files[0], std::ios::binary);
  if (!modelFile) {
    std::fprintf(stderr, "nam-run: cannot open %s\n", files[0].c_str());
    return 1;
  }
  std::unique_ptr<NeuralAudio::NeuralModel> model;
  try {
    NeuralAudio::NeuralModelLoader loader;
    // The unique_ptr takes ownership, and the model goes on living after the loader is destroyed
    // at the end of the try block.
    model.reset(loader.CreateFromStream(modelFile, ".nam", true));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nam-run: %s: %s\n", files[0].c_str(), e.what());
    return 1;
  }

  std::vector<float> in;
  int rate = 48000;
  if (!read_audio(files[1], in, rate)) {
    std::fprintf(stderr, "nam-run: cannot read %s\n", files[1].c_str());
    return 1;
  }
  // Nothing is resampled. The output is later written with the input's own rate, so it keeps the
  // input's duration.
  if (rate != 48000)
    std::fprintf(stderr, "nam-run: note: input is %d Hz, the model runs as if it were 48000 Hz\n", rate);

  std::vector<float> out(in.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < in.size(); at += static_cast<std::size_t>(block)) {
    // The last block may be shorter: 100 frames with a block of 16 make six full blocks and one of
    // 4, so neither buffer is overrun.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - at);
    model->Process(in.data() + at, out.data() + at, n);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (!write_audio(files[2], out, rate)) {
    std::fprintf(stderr, "nam-run: cannot write %s\n", files[2].c_str());
    return 1;
  }
  // These adjustments are only printed; the samples written above do not have them applied.
  std::printf("levels: input %+.2f dB, output %+.2f dB\n", model->GetRecommendedInputDBAdjustment(),
              model->GetRecommendedOutputDBAdjustment());
  // An empty input would divide by zero. The cost is scaled to 16 frames whatever --block was:
  // 480000 frames in 3 s are 30000 blocks of 100 us, or 30 % of the cycle.
  if (cost && !in.empty()) {
    const double perBlock = seconds / (static_cast<double>(in.size()) / 16.0);
    std::printf("cost: %.2f us per 16-frame block (%.1f %% of the 333 us cycle), %zu frames in %.3f s\n",
                perBlock * 1e6, perBlock / (16.0 / 48000.0) * 100.0, in.size(), seconds);
  }
  return 0;
}
