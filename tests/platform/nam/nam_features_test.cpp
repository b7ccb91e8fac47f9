// WaveNet options the reference files do not use (gates, blending, bottleneck, head1x1, head convolution,
// groups, other activations), checked against a plain per-sample model written here from the file format
// description, with seeded random weights.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "NamMath.h"
#include "tests/platform/nam/NamTestSupport.h"

namespace {

using nlohmann::json;
using Vec = std::vector<float>;

// One layer array. The four vectors are indexed by the same layer number, so they need equal
// lengths; the layer count is taken from `dilations`. The defaults describe two ungated layers.
struct ArrayDef {
  int input = 1, channels = 4, bottleneck = 4;
  std::vector<int> dilations{1, 2};
  std::vector<int> kernels{3, 3};
  std::vector<json> activations{"Tanh", "Tanh"};
  std::vector<std::string> gating{"none", "none"};
  int headOut = 1, headKernel = 1, headDilation = 1;
  bool headBias = true;
  bool layer1x1 = true;
  int layer1x1Groups = 1;
  bool head1x1 = false;
  int head1x1Out = 0, head1x1Groups = 1;
  int convGroups = 1;
  // Width of what each layer adds to the skip sum, and so the input width of the head matrix. In a
  // later array it must equal the previous array's headOut, because the sum starts from that
  // output.
  int skipRows() const { return head1x1 ? head1x1Out : bottleneck; }
};

// Accepts both forms the format allows, a bare name or an object with "type" and parameters. A
// parameter that is absent, or a bare name, falls back to the default. `channel` matters only to
// PReLU, which needs one slope for each bottleneck channel.
float activate(const json& a, float x, int channel) {
  const std::string type = a.is_string() ? a.get<std::string>() : a["type"].get<std::string>();
  auto param = [&](const char* key, float dflt) {
    return a.is_object() && a.contains(key) ? a[key].get<float>() : dflt;
  };
  // Both names give the approximation from NamMath.h, so the expected values carry its error
  // rather than the exact values of std::tanh.
  if (type == "Tanh" || type == "Fasttanh") return qvnam::fast_tanh(x);
  if (type == "Sigmoid") return 1.0f / (1.0f + std::exp(-x));
  if (type == "ReLU") return x > 0 ? x : 0;
  if (type == "Hardtanh") return x < -1 ? -1 : x > 1 ? 1 : x;
  if (type == "LeakyReLU") return x > 0 ? x : param("negative_slope", 0.01f) * x;
  if (type == "PReLU") return x > 0 ? x : a["negative_slopes"][static_cast<std::size_t>(channel)].get<float>() * x;
  if (type == "SiLU") return x / (1.0f + std::exp(-x));
  // Zero up to -3 and x itself from 3 on; in between, x = 1 gives 1 * 4 / 6, about 0.67.
  if (type == "Hardswish") return x * std::min(6.0f, std::max(0.0f, x + 3.0f)) / 6.0f;
  if (type == "Softsign") return x / (1.0f + std::fabs(x));
  if (type == "LeakyHardtanh") {
    const float lo = param("min_val", -1), hi = param("max_val", 1);
    // Outside the limits the line goes on with a small slope instead of staying flat: with max_val
    // 0.7 and max_slope 0.1, x = 1.7 gives 0.7 + 0.1 * 1.0 = 0.8.
    return x < lo ? lo + param("min_slope", 0.01f) * (x - lo) : x > hi ? hi + param("max_slope", 0.01f) * (x - hi) : x;
  }
  // ADD_FAILURE marks the test as failed but does not stop it, so a value must still be returned.
  ADD_FAILURE() << "no plain form for " << type;
  return 0;
}

// Reads the flat weight list in file order.
struct Cursor {
  // Only a reference, so the weight vector must outlive the cursor.
  const Vec& w;
  std::size_t at = 0;
  // at() throws when the list is too short, so a wrong count ends the test instead of reading past
  // the end.
  float next() { return w.at(at++); }
  // out × in × taps, block-diagonal with `groups`: W[o][i][k] (zero outside the blocks).
  std::vector<std::vector<Vec>> matrix(int out, int in, int taps, int groups) {
    std::vector<std::vector<Vec>> m(
        static_cast<std::size_t>(out),
        std::vector<Vec>(static_cast<std::size_t>(in), Vec(static_cast<std::size_t>(taps), 0.0f)));
    // Only the weights inside the blocks are stored in the file, ordered by group, output, input
    // and tap. With out 8, in 4 and 2 groups, each tap takes 16 weights instead of 32, and the
    // second group fills rows 4 to 7 of columns 2 and 3. `groups` must divide both sizes, since
    // the divisions drop any remainder.
    for (int g = 0; g < groups; ++g)
      for (int o = 0; o < out / groups; ++o)
        for (int i = 0; i < in / groups; ++i)
          for (int k = 0; k < taps; ++k) m[g * (out / groups) + o][g * (in / groups) + i][k] = next();
    return m;
  }
  Vec vector(int n) {
    Vec v;
    for (int i = 0; i < n; ++i) v.push_back(next());
    return v;
  }
};

// The plain model: every layer keeps all its past inputs; a tap before time 0 reads zeros.
class PlainWaveNet {
 public:
  // Takes the weights in the order of the file, so the order of the reads below is the format
  // itself: moving one shifts every weight after it. A longer list than needed is accepted, and
  // `used` tells how much of it was read.
  PlainWaveNet(const std::vector<ArrayDef>& defs, const Vec& weights) : defs_(defs) {
    Cursor c{weights};
    for (const ArrayDef& d : defs) {
      ArrayW a;
      a.rechannel = c.matrix(d.channels, d.input, 1, 1);
      for (std::size_t l = 0; l < d.dilations.size(); ++l) {
        LayerW lw;
        // A gated or blended layer computes two rows per bottleneck channel: the first half feeds
        // the activation, the second half the gate.
        const int z = d.gating[l] == "none" ? d.bottleneck : 2 * d.bottleneck;
        lw.conv = c.matrix(z, d.channels, d.kernels[l], d.convGroups);
        lw.convBias = c.vector(z);
        lw.mixin = c.vector(z);
        // An inactive 1x1 matrix has no weights in the list, so nothing may be read for it.
        if (d.layer1x1) {
          lw.res = c.matrix(d.channels, d.bottleneck, 1, d.layer1x1Groups);
          lw.resBias = c.vector(d.channels);
        }
        if (d.head1x1) {
          lw.h1 = c.matrix(d.head1x1Out, d.bottleneck, 1, d.head1x1Groups);
          lw.h1Bias = c.vector(d.head1x1Out);
        }
        a.layers.push_back(lw);
      }
      a.head = c.matrix(d.headOut, d.skipRows(), d.headKernel, 1);
      // Without a head bias the list has no entries for it; zeros stand in because step() starts
      // the head output from this vector.
      if (d.headBias)
        a.headBias = c.vector(d.headOut);
      else
        a.headBias = Vec(static_cast<std::size_t>(d.headOut), 0.0f);
      arrays_.push_back(a);
    }
    // The output scale is the last weight, after all the arrays.
    headScale_ = c.next();
    used = c.at;
  }

  // Computes one output sample and advances the histories. `u` carries the residual stream from
  // array to array, `g` the head output, and the raw input x reaches every layer through its mixin
  // weights. Samples must come in time order, and a new signal needs a new object.
  float step(float x) {
    Vec u{x}, g;
    for (std::size_t ai = 0; ai < defs_.size(); ++ai) {
      const ArrayDef& d = defs_[ai];
      ArrayW& a = arrays_[ai];
      Vec r = apply(a.rechannel, u);
      // The first array sums its skips from zero, a later one from the head output of the array
      // before it.
      Vec s = ai == 0 ? Vec(static_cast<std::size_t>(d.skipRows()), 0.0f) : g;
      for (std::size_t l = 0; l < a.layers.size(); ++l) {
        LayerW& lw = a.layers[l];
        // The current input goes in before the convolution, so that the last tap, which looks back
        // 0 frames, finds it at the end of the history.
        lw.inputs.push_back(r);
        const int k = d.kernels[l];
        Vec z = lw.convBias;
        for (std::size_t o = 0; o < z.size(); ++o) z[o] += lw.mixin[o] * x;
        for (int tap = 0; tap < k; ++tap) {
          // Taps run from oldest to newest: with dilation 2 and kernel 3 they look back 4, 2 and 0
          // frames.
          const long back = static_cast<long>(d.dilations[l]) * (k - 1 - tap);
          const long idx = static_cast<long>(lw.inputs.size()) - 1 - back;
          // Skipping the tap is the same as reading zeros before the start of the signal.
          if (idx < 0) continue;
          const Vec& v = lw.inputs[static_cast<std::size_t>(idx)];
          for (std::size_t o = 0; o < z.size(); ++o)
            for (std::size_t i = 0; i < v.size(); ++i) z[o] += lw.conv[o][i][static_cast<std::size_t>(tap)] * v[i];
        }
        const std::size_t b = static_cast<std::size_t>(d.bottleneck);
        Vec act(b);
        for (std::size_t i = 0; i < b; ++i) {
          const float top = activate(d.activations[l], z[i], static_cast<int>(i));
          if (d.gating[l] == "none") act[i] = top;
          // z[b + i] exists only in layers with a gate, so the test for "none" must come before
          // the read.
          const float alpha = d.gating[l] == "none" ? 0 : 1.0f / (1.0f + std::exp(-z[b + i]));
          if (d.gating[l] == "gated") act[i] = top * alpha;
          // Mixes the activated value with the value before activation: alpha = 1 gives the
          // activation alone, alpha = 0 leaves z[i] as it was.
          if (d.gating[l] == "blended") act[i] = alpha * top + (1 - alpha) * z[i];
        }
        // The skip sum takes the activations directly or through head1x1; either way `add` has
        // skipRows() entries, the size of `s`.
        const Vec add = d.head1x1 ? plus(apply(lw.h1, act), lw.h1Bias) : act;
        for (std::size_t i = 0; i < s.size(); ++i) s[i] += add[i];
        // The residual is added to the layer's input and becomes the input of the next layer.
        // Without layer1x1, `r` goes on unchanged and the layer acts only through the skip sum.
        if (d.layer1x1) r = plus(r, plus(apply(lw.res, act), lw.resBias));
      }
      // The head convolves over time too, so it needs the skip sums of earlier frames. With kernel
      // 3 and dilation 4 it reads those 8, 4 and 0 frames back.
      a.skips.push_back(s);
      g = a.headBias;
      for (int tap = 0; tap < d.headKernel; ++tap) {
        const long idx =
            static_cast<long>(a.skips.size()) - 1 - static_cast<long>(d.headDilation) * (d.headKernel - 1 - tap);
        if (idx < 0) continue;
        const Vec& v = a.skips[static_cast<std::size_t>(idx)];
        for (std::size_t o = 0; o < g.size(); ++o)
          for (std::size_t i = 0; i < v.size(); ++i) g[o] += a.head[o][i][static_cast<std::size_t>(tap)] * v[i];
      }
      // The next array's `input` must therefore equal this array's `channels`.
      u = r;
    }
    // The output is mono: only the first head channel of the last array is returned.
    return headScale_ * g[0];
  }

  // Number of weights the constructor read, scale included; the test cuts its random pool to this
  // length.
  std::size_t used = 0;

 private:
  struct LayerW {
    std::vector<std::vector<Vec>> conv, res, h1;
    Vec convBias, mixin, resBias, h1Bias;
    // One entry for each step and never trimmed, so memory grows with the signal; the test signals
    // are a few thousand samples.
    std::vector<Vec> inputs;
  };
  struct ArrayW {
    std::vector<std::vector<Vec>> rechannel, head;
    Vec headBias;
    std::vector<LayerW> layers;
    std::vector<Vec> skips;
  };
  // Matrix times vector for the one-tap matrices; only tap 0 is read. `v` must not be longer than
  // a row.
  static Vec apply(const std::vector<std::vector<Vec>>& m, const Vec& v) {
    Vec out(m.size(), 0.0f);
    for (std::size_t o = 0; o < m.size(); ++o)
      for (std::size_t i = 0; i < v.size(); ++i) out[o] += m[o][i][0] * v[i];
    return out;
  }
  // `a` is a copy and sets the length of the result, so `b` must have at least as many entries.
  static Vec plus(Vec a, const Vec& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
  }
  std::vector<ArrayDef> defs_;
  std::vector<ArrayW> arrays_;
  float headScale_ = 0;
};

// Writes a definition as a model file in one of two key styles. The legacy keys hold one kernel,
// activation and gate for a whole array, taken from layer 0, so all layers of a legacy case must
// agree in these. They have no place for a bottleneck, groups, head1x1 or a head kernel either, so
// such a case must keep bottleneck equal to channels and leave the others at their defaults.
json model_json(const std::vector<ArrayDef>& defs, const Vec& weights, bool legacy) {
  json layers = json::array();
  for (const ArrayDef& d : defs) {
    json a = {{"input_size", d.input}, {"condition_size", 1}, {"channels", d.channels}, {"dilations", d.dilations}};
    if (legacy) {
      a["kernel_size"] = d.kernels[0];
      a["activation"] = d.activations[0];
      a["gated"] = d.gating[0] == "gated";
      a["head_size"] = d.headOut;
      a["head_bias"] = d.headBias;
    } else {
      a["kernel_sizes"] = d.kernels;
      a["activation"] = d.activations;
      a["gating_mode"] = d.gating;
      // One null for each layer, matching the length of the other per-layer lists.
      a["secondary_activation"] = std::vector<json>(d.dilations.size(), nullptr);
      a["bottleneck"] = d.bottleneck;
      a["head"] = {{"out_channels", d.headOut},
                   {"kernel_size", d.headKernel},
                   {"bias", d.headBias},
                   {"head_dilation", d.headDilation}};
      a["layer1x1"] = {{"active", d.layer1x1}, {"groups", d.layer1x1Groups}};
      a["head1x1"] = {{"active", d.head1x1}, {"out_channels", d.head1x1Out}, {"groups", d.head1x1Groups}};
      a["groups_input"] = d.convGroups;
      a["groups_input_mixin"] = 1;
      a["conv_pre_film"] = {{"active", false}, {"shift", true}, {"groups", 1}};
      a["slimmable"] = nullptr;
    }
    layers.push_back(a);
  }
  return {{"version", legacy ? "0.5.4" : "0.7.0"},
          {"architecture", "WaveNet"},
          {"config", {{"layers", layers}, {"head", nullptr}, {"head_scale", 0.02}}},
          {"weights", weights},
          {"sample_rate", 48000}};
}

struct FeatureCase {
  const char* name;
  bool legacy;
  std::vector<ArrayDef> arrays;
};

// Each case must fit together by itself: matching per-layer lengths, group counts that divide the
// sizes, and arrays whose widths join up.
std::vector<FeatureCase> feature_cases() {
  std::vector<FeatureCase> cases;
  {  // legacy keys with a gate, two arrays
    ArrayDef a;
    a.channels = a.bottleneck = 6;
    a.headOut = 3;
    a.headBias = false;
    a.dilations = {1, 2, 4};
    a.kernels = {3, 3, 3};
    a.activations = {"Tanh", "Tanh", "Tanh"};
    a.gating = {"gated", "gated", "gated"};
    ArrayDef b;
    // Joins the arrays: input 6 is the channel count of `a`, and the bottleneck of 3 below equals
    // its headOut.
    b.input = 6;
    b.channels = b.bottleneck = 3;
    b.dilations = {8, 1};
    b.gating = {"gated", "gated"};
    cases.push_back({"legacy_gated", true, {a, b}});
  }
  {  // nested keys: blended and gated layers, a bottleneck, per-layer kernels and activations
    ArrayDef a;
    a.channels = 6;
    a.bottleneck = 4;
    a.headOut = 4;
    a.dilations = {1, 3, 2, 5};
    // Kernel 1 in the last layer looks back 0 frames whatever its dilation of 5 says.
    a.kernels = {2, 3, 4, 1};
    // Mixes bare names with an object, so both ways of writing an activation are loaded.
    a.activations = {"ReLU", json{{"type", "SiLU"}}, "Hardswish", "Softsign"};
    a.gating = {"blended", "gated", "none", "blended"};
    ArrayDef b;
    b.input = 6;
    b.channels = 5;
    b.bottleneck = 4;
    b.dilations = {2, 7};
    b.kernels = {3, 2};
    b.activations = {"Sigmoid", "Tanh"};
    b.gating = {"none", "none"};
    cases.push_back({"blended_bottleneck", false, {a, b}});
  }
  {  // head1x1 and grouped matrices, a longer head convolution
    ArrayDef a;
    a.channels = 8;
    a.bottleneck = 4;
    a.convGroups = 2;
    a.layer1x1Groups = 2;
    a.head1x1 = true;
    a.head1x1Out = 6;
    a.head1x1Groups = 2;
    a.headOut = 1;
    a.headKernel = 3;
    a.headDilation = 4;
    a.dilations = {1, 2, 16};
    a.kernels = {3, 3, 3};
    a.activations = {"Tanh", "Fasttanh", "Hardtanh"};
    a.gating = {"none", "none", "gated"};
    // The weight count here is 8 for the rechannel matrix, 98 for each ungated layer, 154 for the
    // gated one, 19 for the head with its bias and 1 for the scale: 378 in all.
    cases.push_back({"head1x1_groups_head_conv", false, {a}});
  }
  {  // parametrised activations; no layer1x1 (the residual stream passes unchanged)
    ArrayDef a;
    a.channels = a.bottleneck = 3;
    a.layer1x1 = false;
    a.dilations = {1, 2, 4, 8};
    a.kernels = {3, 3, 3, 3};
    // The PReLU entry lists three slopes because the array has three channels; its negative third
    // slope makes negative inputs come out positive.
    a.activations = {
        json{{"type", "LeakyReLU"}, {"negative_slope", 0.2}},
        json{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.3, -0.2}}},
        json{{"type", "LeakyHardtanh"}, {"min_val", -0.5}, {"max_val", 0.7}, {"min_slope", 0.05}, {"max_slope", 0.1}},
        "Tanh"};
    a.gating = {"none", "none", "none", "none"};
    cases.push_back({"activation_parameters_no_layer1x1", false, {a}});
  }
  return cases;
}

// GoogleTest finds this overload by the argument's type, so it must stay in the namespace of
// FeatureCase. Without it a failure would print the raw bytes of the parameter.
void PrintTo(const FeatureCase& c, std::ostream* os) {
  *os << c.name;
}

class NamFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(NamFeatures, MatchesThePlainModel) {
  const FeatureCase& fc = GetParam();
  // The fixed seed makes a failure repeatable; every case draws from the same pool of numbers.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> dist(-0.4f, 0.4f);
  // Must hold at least as many weights as the largest case needs, or the cursor throws.
  Vec pool(20000);
  for (float& w : pool) w = dist(rng);
  pool.back() = 0.5f;

  // Built only to learn how many weights this shape uses. The list written to the file is then cut
  // to that length, so the format is counted in one place, the constructor.
  PlainWaveNet sizing(fc.arrays, pool);
  Vec weights(pool.begin(), pool.begin() + static_cast<long>(sizing.used));
  const std::string text = model_json(fc.arrays, weights, fc.legacy).dump();

  const std::vector<float> ref = qvtest::read_f32(namtest::reference("input.f32"));
  // Takes samples 23000 to 25999 of the one-second reference signal.
  Vec input(3000);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = 4.0f * ref[i + 23000];  // the sine-to-noise change, driven hard

  // From zero histories.
  PlainWaveNet plain(fc.arrays, weights);
  Vec expected;
  for (float x : input) expected.push_back(plain.step(x));
  auto cold = namtest::load_text(text, false);
  EXPECT_LT(namtest::max_abs_diff(namtest::run(*cold, input, 16), expected, 0, input.size()), 2e-5)
      << "without prewarm";
  // Another new model, since the first one now holds the history of its run. A block of 7 does not
  // divide 3000, so the last call gets only 4 frames.
  auto cold7 = namtest::load_text(text, false);
  EXPECT_LT(namtest::max_abs_diff(namtest::run(*cold7, input, 7), expected, 0, input.size()), 2e-5) << "blocks of 7";

  // Prewarmed: the same as the plain model after a receptive field of silence.
  PlainWaveNet warm(fc.arrays, weights);
  // 200 frames exceed the longest look-back of the cases, 46 frames in head1x1_groups_head_conv: 2
  // * (1 + 2 + 16) in the layers and 8 in the head. More silence would not change the state.
  for (int i = 0; i < 200; ++i) warm.step(0.0f);
  Vec warmExpected;
  for (float x : input) warmExpected.push_back(warm.step(x));
  auto prewarmed = namtest::load_text(text, true);
  EXPECT_LT(namtest::max_abs_diff(namtest::run(*prewarmed, input, 16), warmExpected, 0, input.size()), 2e-5)
      << "prewarmed";
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, NamFeatures, ::testing::ValuesIn(feature_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// LSTM shapes beyond the reference files (hidden sizes that are not multiples of four, three layers), against a
// plain per-sample LSTM.
class NamLstmShapes : public ::testing::TestWithParam<std::pair<int, int>> {};

// Builds the weight list and the plain model from the same random draws, then compares the two
// outputs. For each layer the list holds the matrix by rows, the bias, the initial h and the
// initial c; the head weights and the head bias follow. One layer of 5 units makes 120 + 20 + 5 +
// 5 + 6 = 156 weights.
TEST_P(NamLstmShapes, MatchesThePlainLstm) {
  const int layers = GetParam().first, hidden = GetParam().second;
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  Vec weights;
  struct L {
    std::vector<Vec> w;
    Vec b, h, c;
  };
  std::vector<L> plain;
  for (int l = 0; l < layers; ++l) {
    // The first layer reads the one input sample, a later one the h of the layer below.
    const int in = l == 0 ? 1 : hidden;
    L p;
    p.w.assign(static_cast<std::size_t>(4 * hidden), Vec(static_cast<std::size_t>(in + hidden)));
    for (Vec& row : p.w)
      for (float& x : row) weights.push_back(x = dist(rng));
    // emplace_back returns a reference to the new element, so one draw goes into both the plain
    // model and the list.
    for (int i = 0; i < 4 * hidden; ++i) weights.push_back(p.b.emplace_back(dist(rng)));
    for (int i = 0; i < hidden; ++i) weights.push_back(p.h.emplace_back(dist(rng)));
    for (int i = 0; i < hidden; ++i) weights.push_back(p.c.emplace_back(dist(rng)));
    plain.push_back(p);
  }
  Vec head;
  // One more than `hidden`: the last entry is the head bias, read below as head.back().
  for (int i = 0; i <= hidden; ++i) weights.push_back(head.emplace_back(dist(rng)));

  const json file = {{"version", "0.5.4"},
                     {"architecture", "LSTM"},
                     {"config", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}}},
                     {"weights", weights}};
  const std::vector<float> ref = qvtest::read_f32(namtest::reference("input.f32"));
  const Vec input(ref.begin() + 23500, ref.begin() + 25500);
  Vec expected;
  for (float x : input) {
    Vec in{x};
    for (L& p : plain) {
      Vec q = p.b;
      // All gate sums are finished before any h changes, because every row reads the whole h of
      // the previous frame.
      for (std::size_t r = 0; r < q.size(); ++r) {
        for (std::size_t j = 0; j < in.size(); ++j) q[r] += p.w[r][j] * in[j];
        for (std::size_t j = 0; j < p.h.size(); ++j) q[r] += p.w[r][in.size() + j] * p.h[j];
      }
      const std::size_t h = p.h.size();
      for (std::size_t j = 0; j < h; ++j) {
        // The four parts of q are, in order, input gate, forget gate, candidate and output gate,
        // each h long. c is updated first, as the new h is computed from the new c.
        p.c[j] = qvnam::fast_sigmoid(q[h + j]) * p.c[j] + qvnam::fast_sigmoid(q[j]) * qvnam::fast_tanh(q[2 * h + j]);
        p.h[j] = qvnam::fast_sigmoid(q[3 * h + j]) * qvnam::fast_tanh(p.c[j]);
      }
      in = p.h;
    }
    float y = head.back();
    for (int j = 0; j < hidden; ++j) y += head[static_cast<std::size_t>(j)] * in[static_cast<std::size_t>(j)];
    expected.push_back(y);
  }
  // Prewarming would run the state away from the initial h and c in the file, which the plain
  // model starts from.
  auto model = namtest::load_text(file.dump(), false);  // from the file's own state
  EXPECT_LT(namtest::max_abs_diff(namtest::run(*model, input, 7), expected, 0, input.size()), 2e-5);
}

INSTANTIATE_TEST_SUITE_P(Shapes, NamLstmShapes,
                         ::testing::Values(std::make_pair(1, 5), std::make_pair(2, 9), std::make_pair(3, 3)));

}  // namespace
