// The cabinet block: a stored response convolved as stored (against a direct convolution and textbook
// first-order cuts), blend, stereo panning, refused responses (bytes no response can be, and gains no cabinet has,
// against a plain DFT), histories cleared on the audio thread after the crossfade's compile step, and a selection
// changing while audio runs.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/Effects/IrLoader.h"
#include "audio/RealTime.h"
#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "zuro/Node.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"

namespace {

constexpr int kTaps = IrLoader::kTaps;

// First-order bilinear low cut then high cut (k = tan(pi f / Fs)), in double: the textbook sections.
std::vector<double> cuts(const std::vector<double>& x, double lo, double hi, double g) {
  const double k1 = std::tan(M_PI * lo / 48000.0), k2 = std::tan(M_PI * hi / 48000.0);
  std::vector<double> y(x.size());
  double x1 = 0, h1 = 0, hp1 = 0;
  double yl = 0;
  for (size_t n = 0; n < x.size(); n++) {
    double hp = (x[n] - x1) / (1 + k1) - (k1 - 1) / (k1 + 1) * hp1;
    x1 = x[n];
    double lp = k2 * (hp + h1) / (1 + k2) - (k2 - 1) / (k2 + 1) * yl;
    h1 = hp;
    hp1 = hp;
    yl = lp;
    y[n] = g * lp;
  }
  return y;
}

std::vector<double> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t n = 0; n < x.size(); n++)
    for (size_t k = 0; k < h.size() && k <= n; k++) y[n] += static_cast<double>(h[k]) * x[n - k];
  return y;
}

std::vector<float> random_ir(unsigned seed, float decay) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.3f);
  std::vector<float> h(kTaps);
  for (int i = 0; i < kTaps; i++) h[i] = d(rng) * std::exp(-decay * i);
  return h;
}

class IrLoaderBlock : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    folder = block("ir");
    ir = fxtest::keep(new IrLoader(folder, root, "ir_list"));
  }
  template <class T>
  T* node(const char* rel) {
    return static_cast<T*>(folder->pathToNode(folder->getPath() + "\\" + rel));
  }
  void store(int position, const char* name, const std::vector<float>& h) {
    ir->getList()->setElementAt(position, name, h.data());
  }
  void enable(const char* name) {
    node<NodeParList>("ir")->setValue(name);
    ir->getOnOff()->setValue("ON");
    ir->compile();
  }
  double max_error(const std::vector<float>& got, const std::vector<double>& want, size_t from = 0) {
    double e = 0;
    for (size_t i = from; i < got.size(); i++) e = std::max(e, std::fabs(got[i] - want[i]));
    return e;
  }

  NodeBlock* folder = nullptr;
  IrLoader* ir = nullptr;
};

TEST_F(IrLoaderBlock, ListAndNodesAsTheUserSeesThem) {
  NodeList* list = ir->getList();
  EXPECT_EQ(list->getPath(), "root\\ir_list");
  EXPECT_EQ(list->getElementCount(), 50);
  EXPECT_EQ(list->getElementSize(), 8192);
  EXPECT_STREQ(list->getItemType(), "wav_48000");
  EXPECT_FALSE(list->isGzip());
  EXPECT_EQ(list->getStyleImg(), "imp");
  const char* ids[] = {"on_off", "ir", "lo_cut", "hi_cut", "blend", "ir2"};
  ASSERT_EQ(folder->childrenCount(), 6);
  for (int i = 0; i < 6; i++) EXPECT_STREQ(folder->childrenAt(i)->getName(), ids[i]);
  EXPECT_TRUE(node<NodeFloat>("hi_cut")->isInverted());
  EXPECT_EQ(node<NodeFloat>("ir2\\pan1")->getValue(), -100.0f);
  EXPECT_EQ(node<NodeItem>("ir2")->childrenCount(), 9);
}

TEST_F(IrLoaderBlock, ResponseIsConvolvedAsStoredThenCut) {
  std::vector<float> h = random_ir(7, 0.002f);
  store(0, "cab", h);
  node<NodeFloat>("lo_cut")->setValue(80.0f);
  node<NodeFloat>("hi_cut")->setValue(8000.0f);
  enable("cab");
  std::vector<float> l = fxtest::sine(220.0f, 0.2f, 4096);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<float> r(4096);
  for (float& v : r) v = u(rng);
  std::vector<float> inL = l, inR = r;
  {
    qvtest::AllocationCounter alloc;
    fxtest::run_signal(ir, l, r);
    EXPECT_EQ(alloc.count(), 0);
  }
  std::vector<double> wantL = cuts(convolve(inL, h), 80, 8000, 1);
  std::vector<double> wantR = cuts(convolve(inR, h), 80, 8000, 1);
  EXPECT_LT(max_error(l, wantL), 2e-4);
  EXPECT_LT(max_error(r, wantR), 2e-4);
}

TEST_F(IrLoaderBlock, BlendMixesDryAndMissingNamePassesThroughCuts) {
  std::vector<float> h = random_ir(9, 0.01f);
  store(0, "cab", h);
  node<NodeFloat>("blend")->setValue(0.0f);
  enable("cab");
  std::vector<float> l = fxtest::sine(1000.0f, 0.5f, 2048), r = l;
  std::vector<double> dry(l.begin(), l.end());
  fxtest::run_signal(ir, l, r);
  EXPECT_LT(max_error(l, cuts(dry, 20, 20000, 1)), 1e-4);

  // Blend 25 %: a quarter of the response plus three quarters of the dry signal.
  ir->resetStatus();
  node<NodeFloat>("blend")->setValue(25.0f);
  ir->compile();
  std::vector<float> x = fxtest::sine(300.0f, 0.5f, 2048), y = x;
  std::vector<double> mixed = convolve(x, h);
  for (size_t i = 0; i < mixed.size(); i++) mixed[i] = 0.25 * mixed[i] + 0.75 * x[i];
  std::vector<float> xr = x;
  fxtest::run_signal(ir, x, xr);
  EXPECT_LT(max_error(x, cuts(mixed, 20, 20000, 1)), 1e-4);

  // The selected response leaves the list: unit impulse, cuts at 20 Hz and 20 kHz.
  ir->getList()->deleteAt(0);
  ir->resetStatus();
  node<NodeFloat>("blend")->setValue(100.0f);
  ir->compile();
  std::vector<float> z = fxtest::sine(500.0f, 0.5f, 1024), zr = z;
  std::vector<double> zd(z.begin(), z.end());
  fxtest::run_signal(ir, z, zr);
  EXPECT_LT(max_error(z, cuts(zd, 20, 20000, 1)), 1e-4);
}

TEST_F(IrLoaderBlock, OffPassesBitIdentical) {
  store(0, "cab", random_ir(1, 0.01f));
  node<NodeParList>("ir")->setValue("cab");
  ir->compile();
  AudioCycle c = fxtest::constant_cycle(0.3f, -0.2f), before = c;
  ir->exec(ir, c.samples);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

TEST_F(IrLoaderBlock, StereoResponsesPannedWithLevels) {
  std::vector<float> h1(kTaps, 0.0f), h2(kTaps, 0.0f);
  h1[0] = 1.0f;   // plain
  h2[0] = -0.5f;  // inverted, half
  store(0, "a", h1);
  store(1, "b", h2);
  node<NodeParList>("ir2\\ir")->setValue("b");
  node<NodeOnOff>("ir2\\on_off")->setValue("ON");
  node<NodeFloat>("ir2\\balance2")->setValue(6.0f);
  node<NodeFloat>("ir2\\pan1")->setValue(-100.0f);
  node<NodeFloat>("ir2\\pan2")->setValue(-100.0f);
  enable("a");
  std::vector<float> l = fxtest::sine(1000.0f, 0.4f, 4096), r = fxtest::sine(700.0f, 0.4f, 4096);
  std::vector<float> inL = l, inR = r;
  fxtest::run_signal(ir, l, r);
  const double g2 = std::pow(10.0, 6.0 / 20.0);
  std::vector<double> a(inL.begin(), inL.end()), b(inR.size());
  for (size_t i = 0; i < b.size(); i++) b[i] = -0.5 * inR[i];
  std::vector<double> ca = cuts(a, 20, 20000, 1), cb = cuts(b, 20, 20000, g2);
  std::vector<double> want(ca.size());
  for (size_t i = 0; i < want.size(); i++) want[i] = ca[i] + cb[i];
  EXPECT_LT(max_error(l, want), 2e-4);
  for (float v : r) EXPECT_LT(std::fabs(v), 1e-6f);  // both on the left
}

// A refused response written over with good samples plays from the next compile pass.
TEST_F(IrLoaderBlock, RefusedResponseWrittenOverWithAGoodOnePlays) {
  LogCapture log;
  std::vector<float> h = random_ir(2, 0.01f);
  h[100] = std::nanf("");
  h[200] = INFINITY;
  store(0, "broken", h);
  ASSERT_TRUE(log.contains("ERROR (IrLoader): Impulse response broken")) << "the fixture is not refused";
  enable("broken");

  h[100] = h[200] = 0.0f;
  store(0, "broken", h);
  ir->resetStatus();
  ir->compile();
  std::vector<float> x(1024, 0.0f), xr(1024, 0.0f);
  x[0] = 1.0f;
  fxtest::run_signal(ir, x, xr);
  std::vector<float> impulse(1024, 0.0f);
  impulse[0] = 1.0f;
  EXPECT_LT(max_error(x, cuts(convolve(impulse, h), 20, 20000, 1)), 1e-4);
}

// A 16-bit mono cabinet file at 48 kHz as a guitarist has one: 2000 samples of a decaying oscillation, padded
// with zeros to the list's 8192 bytes; with the WAV header (44 bytes) or as bare 16-bit samples. `negative`
// false keeps every sample at or above 0 (then no pair of them reads as a float that is not finite).
std::vector<uint8_t> cabinet16(bool header, bool negative) {
  std::vector<uint8_t> bytes;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; i++) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(t[i]));
  };
  constexpr int kSamples = 2000;
  if (header) {
    tag("RIFF");
    put(36 + 2 * kSamples, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(48000, 4);
    put(96000, 4);
    put(2, 2);
    put(16, 2);
    tag("data");
    put(2 * kSamples, 4);
  }
  for (int i = 0; i < kSamples; i++) {
    double v = 30000.0 * std::exp(-0.004 * i) * std::cos(0.3 * i);
    if (!negative) v = std::fabs(v);
    put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))), 2);
  }
  bytes.resize(IrLoader::kElementSize, 0);
  return bytes;
}

// The same cabinet made 32-bit float (sample / 32768) by a converter that writes floats big-endian: read as the
// unit reads them, every sample is a tiny number (a 16-bit sample as a float has a low byte of zero).
std::vector<uint8_t> cabinet_f32_big_endian() {
  const std::vector<uint8_t> pcm = cabinet16(false, true);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 2000; i++) {
    const int16_t sample = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    const float v = static_cast<float>(sample) / 32768.0f;
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int b = 3; b >= 0; b--) bytes.push_back(static_cast<uint8_t>(bits >> (8 * b)));
  }
  bytes.resize(IrLoader::kElementSize, 0);
  return bytes;
}

std::vector<uint8_t> bytes_of(const std::vector<float>& h) {
  std::vector<uint8_t> b(h.size() * 4);
  std::memcpy(b.data(), h.data(), b.size());
  return b;
}

// |H(f)| of a response at f Hz (48 kHz), a plain DFT sum in double (the phase turned by one step per sample).
double gain_at(const std::vector<float>& h, double f) {
  const double a = -2.0 * M_PI * f / 48000.0;
  const double c = std::cos(a), s = std::sin(a);
  double re = 0, im = 0, pr = 1, pi = 0;
  for (float v : h) {
    re += v * pr;
    im += v * pi;
    const double t = pr * c - pi * s;
    pi = pr * s + pi * c;
    pr = t;
  }
  return std::hypot(re, im);
}

// The largest |H(f)| from 0 Hz to 24 kHz: the best of a 4 Hz grid (a 2048-sample response's peaks are some 23 Hz
// wide), then narrowed down around it.
double reference_max_gain(const std::vector<float>& h) {
  double best = 0, at = 0;
  for (double f = 0; f <= 24000.0; f += 4.0) {
    if (double g = gain_at(h, f); g > best) best = g, at = f;
  }
  double lo = std::max(0.0, at - 4.0), hi = std::min(24000.0, at + 4.0);
  for (int i = 0; i < 60; i++) {
    const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
    if (gain_at(h, m1) < gain_at(h, m2)) {
      lo = m1;
    } else {
      hi = m2;
    }
  }
  return std::max(best, gain_at(h, (lo + hi) / 2));
}

// The samples as a 16-bit file holds them and the loading page's lines make them floats again (sample / 32768).
std::vector<float> as_16_bit(std::vector<double> v) {
  std::vector<float> h(kTaps, 0.0f);
  for (size_t i = 0; i < v.size() && i < h.size(); i++) {
    h[i] = static_cast<float>(std::lround(std::clamp(v[i], -1.0, 32767.0 / 32768.0) * 32768.0) / 32768.0);
  }
  return h;
}

// A cabinet as measured: a speaker in its box is a band-pass with a low resonance, cone peaks and a roll-off,
// made of textbook biquad sections (kind 'h' high pass, 'l' low pass, 'p' peak; Hz, Q, dB), normalized to a peak
// of 1 as cabinet files are.
struct Section {
  char kind;
  double f, q, db;
};
std::vector<float> cabinet(std::initializer_list<Section> sections) {
  std::vector<double> x(kTaps, 0.0);
  x[0] = 1.0;
  for (const Section& s : sections) {
    const double w = 2 * M_PI * s.f / 48000.0, c = std::cos(w), alpha = std::sin(w) / (2 * s.q);
    const double A = std::pow(10.0, s.db / 40.0);
    double b[3], a[3];
    if (s.kind == 'h') {
      b[0] = b[2] = (1 + c) / 2, b[1] = -(1 + c), a[0] = 1 + alpha, a[1] = -2 * c, a[2] = 1 - alpha;
    } else if (s.kind == 'l') {
      b[0] = b[2] = (1 - c) / 2, b[1] = 1 - c, a[0] = 1 + alpha, a[1] = -2 * c, a[2] = 1 - alpha;
    } else {
      b[0] = 1 + alpha * A, b[1] = -2 * c, b[2] = 1 - alpha * A, a[0] = 1 + alpha / A, a[1] = -2 * c,
      a[2] = 1 - alpha / A;
    }
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = (b[0] * v + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2) / a[0];
      x2 = x1, x1 = v, y2 = y1, y1 = y, v = y;
    }
  }
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  for (double& v : x) v /= peak;
  return as_16_bit(x);
}

// A constant over the 2048 samples: what a "cabinet" of one value is once converted.
std::vector<float> constant(double v) {
  return std::vector<float>(kTaps, static_cast<float>(v));
}

// A steady tone over the 2048 samples (the narrowest peak a response has), near halfway between two points of the
// loader's spectrum (48000 / 32768 Hz apart), scaled to `gain` by the reference.
std::vector<float> tone_of_gain(double gain) {
  std::vector<float> h(kTaps);
  for (int i = 0; i < kTaps; i++) h[i] = static_cast<float>(std::cos(2 * M_PI * (683.45 * 48000 / 32768) * i / 48000));
  const double scale = gain / reference_max_gain(h);
  for (float& v : h) v = static_cast<float>(v * scale);
  return h;
}

// The list's transfer commands as a client sends them: the name area, then the eight chunks. The refusal told
// after each chunk's reply (what the protocol adds as "error" lines); the one of the last chunk is returned, the
// others must be empty.
std::string upload(NodeList* list, int index, const std::string& name, const std::vector<uint8_t>& bytes) {
  auto hex = [](const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string t;
    for (size_t i = 0; i < n; i++) t += std::string{d[p[i] >> 4], d[p[i] & 15]};
    return t;
  };
  std::vector<uint8_t> area(kListNameArea, 0);
  std::memcpy(area.data(), name.data(), name.size());
  const std::string head = list->getPath() + ":{\"index\":" + std::to_string(index) + ",\"chunk\":";
  take_write_refusal();
  EXPECT_TRUE(list->parseWriteJSON(head + "0,\"value\":\"" + hex(area.data(), area.size()) + "\"}"));
  std::string told;
  for (int k = 1; k <= 8; k++) {
    EXPECT_EQ(told, "") << "told before the last chunk";
    EXPECT_TRUE(list->parseWriteJSON(head + std::to_string(k) + ",\"value\":\"" +
                                     hex(bytes.data() + 1024 * (k - 1), 1024) + "\"}"));
    told = take_write_refusal();
  }
  EXPECT_EQ(list->writeStatusJSON(), head + "-1}");  // the write ended as a good one does
  return told;
}

TEST_F(IrLoaderBlock, BytesThatNoResponseCanBeAreRefusedWithTheirReason) {
  std::vector<float> real = random_ir(4, 0.003f);  // a measured-like response: peak near 1
  auto with = [&](int tap, float v) {
    std::vector<float> h = real;
    h[tap] = v;
    return bytes_of(h);
  };
  const float above = std::nextafter(IrLoader::kMaxSample, INFINITY);
  std::vector<float> nan = real;
  nan[100] = std::nanf("");
  // The real response with its peak at `dbfs`.
  auto at_peak = [&](double dbfs) {
    float peak = 0.0f;
    for (float v : real) peak = std::max(peak, std::fabs(v));
    std::vector<float> h = real;
    for (float& v : h) v = static_cast<float>(v / peak * std::pow(10.0, dbfs / 20.0));
    return bytes_of(h);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* reason;  // nullptr: it plays
  };
  std::vector<Case> cases = {
      {"a 16-bit WAV file, samples at or above 0", cabinet16(true, false), "is a WAV file, not 2048 raw 32-bit float"},
      {"a 16-bit WAV file with negative samples", cabinet16(true, true), "is a WAV file, not 2048 raw 32-bit float"},
      {"bare 16-bit samples", cabinet16(false, true),
       "holds sample 0 = 8.07494445e+28, far beyond full scale (a response stays within +-16)"},
      {"a real response", bytes_of(real), nullptr},
      {"a sample at +16", with(7, IrLoader::kMaxSample), nullptr},
      {"a sample at -16", with(7, -IrLoader::kMaxSample), nullptr},
      {"a sample just above +16", with(7, above), "holds sample 7 = 16.0000019, far beyond full scale"},
      {"a sample just below -16", with(7, -above), "holds sample 7 = -16.0000019, far beyond full scale"},
      {"a sample that is not finite", bytes_of(nan), "holds a sample that is not a finite number (sample 100)"},
      {"silence", std::vector<uint8_t>(IrLoader::kElementSize, 0), "holds no sample above -80 dBFS (peak 0)"},
      {"a cabinet written as big-endian floats", cabinet_f32_big_endian(), "holds no sample above -80 dBFS (peak "},
      {"a response peaking at -81 dBFS", at_peak(-81.0), "holds no sample above -80 dBFS (peak "},
      {"a response peaking at -79 dBFS", at_peak(-79.0), nullptr},
  };
  // Gains, each fixture's checked against a plain DFT: cabinets as generated, the loading page test's own, files
  // of one value (DC) and steady tones on either side of the bound.
  const double bound = std::pow(10.0, IrLoader::kMaxGainDb / 20.0);
  const char* dc =
      "has a gain of 66.2 dB at 0 Hz, far beyond a cabinet's (a response stays within 48 dB at every "
      "frequency)";
  std::vector<double> ring(2048);
  for (int i = 0; i < 2048; i++) ring[i] = 0.9 * std::exp(-0.004 * i) * std::cos(0.3 * i);
  const struct {
    const char* what;
    std::vector<float> h;
    const char* reason;
  } gains[] = {
      {"a closed-back 4x12",
       cabinet({{'h', 90, 1.4, 0}, {'p', 110, 2, 6}, {'p', 2500, 2, 8}, {'l', 5000, 0.7, 0}, {'l', 5500, 0.7, 0}}),
       nullptr},
      {"an open-back 1x12",
       cabinet({{'h', 120, 0.8, 0}, {'p', 1500, 3, 5}, {'p', 3200, 4, 9}, {'l', 4500, 0.9, 0}, {'l', 6000, 0.7, 0}}),
       nullptr},
      {"a bass 8x10", cabinet({{'h', 45, 2, 0}, {'p', 60, 3, 8}, {'l', 3000, 0.7, 0}, {'l', 3500, 0.7, 0}}), nullptr},
      {"a dark cabinet with a strong low resonance",
       cabinet({{'h', 80, 5, 0}, {'l', 1500, 2, 0}, {'l', 2000, 0.7, 0}, {'l', 2000, 0.7, 0}}), nullptr},
      {"the loading page test's cabinet, a narrow ring at 2.3 kHz", as_16_bit(ring), nullptr},
      {"a 16-bit file of one value at full scale (DC)", as_16_bit(std::vector<double>(2048, 1.0)), dc},
      {"a file of one value, 0.5", constant(0.5), "has a gain of 60.2 dB at 0 Hz, far beyond a cabinet's"},
      {"one value just within the bound", constant(bound / 2048 * 0.99), nullptr},
      {"one value just beyond the bound", constant(bound / 2048 * 1.01), "has a gain of 48.1 dB at 0 Hz"},
      {"a tone just within the bound, between the spectrum's points", tone_of_gain(bound * 0.99), nullptr},
      {"a tone just beyond the bound, between the spectrum's points", tone_of_gain(bound * 1.01),
       "has a gain of 48.1 dB at 1000 Hz"},
  };
  for (const auto& g : gains) {
    const double gain = reference_max_gain(g.h);
    ASSERT_EQ(gain <= bound, g.reason == nullptr)
        << g.what << ": the fixture's gain is " << 20 * std::log10(gain) << " dB";
    cases.push_back({g.what, bytes_of(g.h), g.reason});
  }
  // The bare samples hold pairs that read as NaN beside huge ones: the reason is the huge ones.
  {
    const std::vector<uint8_t>& b = cases[2].bytes;
    bool hasNan = false, hasHuge = false;
    for (size_t i = 0; i < b.size(); i += 4) {
      float v;
      std::memcpy(&v, &b[i], 4);
      hasNan = hasNan || !std::isfinite(v);
      hasHuge = hasHuge || (std::isfinite(v) && std::fabs(v) > 1e6f);
    }
    ASSERT_TRUE(hasNan && hasHuge) << "the fixture does not show the case";
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ir->resetStatus();
    const std::string told = upload(ir->getList(), 0, "Wav Cab", c.bytes);
    ASSERT_EQ(ir->getList()->nameAt(0), "Wav Cab");  // the record is kept as the list took it
    enable("Wav Cab");
    std::vector<float> x(2048, 0.0f), xr(2048, 0.0f);
    x[0] = 0.5f;
    x[700] = -0.25f;
    const std::vector<float> in = x;
    fxtest::run_signal(ir, x, xr);
    if (c.reason == nullptr) {
      EXPECT_EQ(told, "");
      EXPECT_FALSE(log.contains("ERROR (IrLoader)"));
      std::vector<float> h(kTaps);
      std::memcpy(h.data(), c.bytes.data(), c.bytes.size());
      EXPECT_LT(max_error(x, cuts(convolve(in, h), 20, 20000, 1)), 2e-4 * IrLoader::kMaxSample);  // as stored
    } else {
      EXPECT_EQ(told, IrLoader::kRefused);
      EXPECT_TRUE(log.contains(std::string("ERROR (IrLoader): Impulse response Wav Cab (root\\ir_list position 0) ") +
                               c.reason))
          << log.text();
      EXPECT_TRUE(log.contains("; it is not played"));
      std::vector<double> dry(in.begin(), in.end());
      EXPECT_LT(max_error(x, cuts(dry, 20, 20000, 1)), 1e-4);  // as if none were selected
    }
  }
}

// Refused and not written either (a full disk): the writer is told both, each on a line of its own.
TEST_F(IrLoaderBlock, ARefusedResponseThatCouldNotBeWrittenTellsBoth) {
  port::nvs_set_write_fault([](const char*) { return ENOSPC; });
  const std::string told = upload(ir->getList(), 2, "Wav Cab", cabinet16(true, false));
  port::nvs_set_write_fault(nullptr);
  EXPECT_EQ(told, std::string(NodeList::kNotStored) + "\r\nerror " + IrLoader::kRefused);
}

TEST_F(IrLoaderBlock, CrossfadeCompileStepClearsHistoriesOnTheAudioThread) {
  std::vector<float> flat(kTaps, 0.01f);
  store(0, "room", flat);
  enable("room");
  std::vector<float> burst(256, 1.0f), br = burst;
  fxtest::run_signal(ir, burst, br);
  ASSERT_GT(burst.back(), 1.5f);  // 256 x 0.01 of tail building up (less the 20 Hz cut)

  // An ordinary pass keeps the tail ...
  ir->compile();
  AudioCycle silent = fxtest::constant_cycle(0, 0);
  ir->exec(ir, silent.samples);
  EXPECT_GT(silent.samples[0][0], 1.0f);
  // ... the pass of the compile step drops it at the next cycle: what is left is the low cut's answer to the
  // convolution's output falling to zero, which is negative (kept, the tail would be positive).
  AudioProcessor::compiler_status.store(COMPILE);
  ir->compile();
  AudioProcessor::compiler_status.store(RUNNING);
  for (int k = 0; k < 4; k++) {
    AudioCycle c = fxtest::constant_cycle(0, 0);
    ir->exec(ir, c.samples);
    for (int j = 0; j < 16; j++) EXPECT_LT(c.samples[0][j], 0.0f);
  }
}

class EffectsConcurrent : public fxtest::EffectTest {};

TEST_F(EffectsConcurrent, IrSelectionChangesWhileAudioRuns) {
  NodeBlock* folder = block("ir");
  auto* ir = fxtest::keep(new IrLoader(folder, root, "ir_list"));
  ir->getList()->setElementAt(0, "a", random_ir(1, 0.01f).data());
  ir->getList()->setElementAt(1, "b", random_ir(2, 0.01f).data());
  auto* sel = static_cast<NodeParList*>(folder->pathToNode(folder->getPath() + "\\ir"));
  sel->setValue("a");
  ir->getOnOff()->setValue("ON");
  ir->compile();
  std::atomic<bool> stop{false};
  std::atomic<bool> finite{true};
  std::thread audio([&] {
    set_flush_denormals_to_zero();
    while (!stop.load()) {
      AudioCycle c = fxtest::constant_cycle(0.25f, -0.25f);
      ir->exec(ir, c.samples);
      for (int j = 0; j < 16; j++)
        if (!std::isfinite(c.samples[0][j]) || !std::isfinite(c.samples[1][j])) finite = false;
    }
  });
  for (int i = 0; i < 200; i++) {
    sel->setValue(i % 2 ? "a" : "b");
    AudioProcessor::compiler_status.store(i % 3 == 0 ? COMPILE : RUNNING);
    ir->compile();
  }
  AudioProcessor::compiler_status.store(RUNNING);
  stop = true;
  audio.join();
  EXPECT_TRUE(finite.load());
}

}  // namespace
