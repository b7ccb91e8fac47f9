// The runtime against the reference outputs (fast tanh variant) kept in tests/data/nam.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "NamKernels.h"
#include "NamMath.h"
#include "audio/RealTime.h"
#include "tests/platform/nam/NamTestSupport.h"

namespace {

using namtest::max_abs_diff;

// The model and its output are named apart because two models may share one output:
// wavenet-standard-v070 is compared with the output of wavenet-standard.
struct ReferenceCase {
  const char* model;
  const char* output;  // the stem of its "-fasttanh" output
  float inputDb;       // recommended adjustments at 12 dBu input level
  float outputDb;
};

const ReferenceCase kCases[] = {
    {"wavenet-standard", "wavenet-standard", -6.3f, -4.0f},
    {"wavenet-standard-v070", "wavenet-standard", -6.3f, -4.0f},
    {"wavenet-lite", "wavenet-lite", 0.0f, -3.0f},
    {"wavenet-feather", "wavenet-feather", 4.0f, -2.0f},
    {"wavenet-nano", "wavenet-nano", 0.0f, 0.0f},
    {"lstm-1x16", "lstm-1x16", 2.0f, 0.0f},
    {"lstm-1x24", "lstm-1x24", 0.0f, -1.0f},
    {"lstm-2x8", "lstm-2x8", 0.0f, 0.0f},
};

// gtest finds this overload through the argument's type. Without it, a failing case would be
// printed as the raw bytes of the struct, pointers included.
void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.model;
}

constexpr double kTolerance = 2e-5;
// Just past the receptive field of wavenet-standard (4093), so a wrong initial state shows within
// this range.
constexpr std::size_t kStartUp = 4096;

class NamReference : public ::testing::TestWithParam<ReferenceCase> {
 protected:
  void SetUp() override {
    set_flush_denormals_to_zero();
    input = qvtest::read_f32(namtest::reference("input.f32"));
    expected = qvtest::read_f32(namtest::reference(std::string(GetParam().output) + ".out-fasttanh.f32"));
    // A fatal failure in SetUp keeps gtest from running the test body, so the bodies may rely on
    // 48000 samples, as the cut at 12000 below does.
    ASSERT_EQ(input.size(), 48000u);
    ASSERT_EQ(expected.size(), 48000u);
  }
  std::vector<float> input, expected;
};

// Every kernel set this processor supports, each made the one in force for the models built in `body`.
template <class Body>
void for_each_kernel_set(Body body) {
  // The choice of kernels outlives this function, so the set found here is put back after the loop
  // for the tests that follow.
  const qvnam::Kernels before = qvnam::active_kernels();
  for (qvnam::Kernels k : {qvnam::Kernels::Portable, qvnam::Kernels::Avx2Fma}) {
    // An unsupported set is passed over, not failed, so the tests also run on a processor without
    // AVX2 and FMA.
    if (!qvnam::kernels_supported(k)) continue;
    SCOPED_TRACE(qvnam::kernels_name(k));
    qvnam::use_kernels(k);
    body();
  }
  qvnam::use_kernels(before);
}

TEST_P(NamReference, MatchesFastTanhReferenceFromStartUpToEnd) {
  for_each_kernel_set([&] {
    // Loaded anew for each kernel set: a run leaves its samples in the model's histories, so a
    // second run on the same model would not begin at the start-up.
    auto model = namtest::load_reference(GetParam().model);
    const std::vector<float> out = namtest::run(*model, input, 16);
    EXPECT_LT(max_abs_diff(out, expected, 0, kStartUp), kTolerance) << "start-up (prewarmed state)";
    EXPECT_LT(max_abs_diff(out, expected, 0, out.size()), kTolerance) << "all samples";
  });
}

TEST_P(NamReference, AnyBlockSplitGivesTheSameOutput) {
  // A quarter second: the start-up, and every history wrapping around several times at odd positions.
  const std::vector<float> part(input.begin(), input.begin() + 12000);
  for_each_kernel_set([&] {
    std::vector<std::vector<float>> outs;
    // 12000 samples are exactly 750 blocks of 16, but 1714 blocks of 7 with 2 samples left over.
    for (std::size_t block : {1u, 7u, 16u}) {
      auto model = namtest::load_reference(GetParam().model);
      outs.push_back(namtest::run(*model, part, block));
      EXPECT_LT(max_abs_diff(outs.back(), expected, 0, part.size()), kTolerance) << "block " << block;
    }
    // Beyond matching the reference: the split changes nothing but the order of rounding.
    EXPECT_LT(max_abs_diff(outs[0], outs[2], 0, part.size()), 1e-6);
    // Both splits are held against the run in blocks of 16, within a twentieth of kTolerance, so
    // blocks of 1 and 7 are also within 2e-6 of each other.
    EXPECT_LT(max_abs_diff(outs[1], outs[2], 0, part.size()), 1e-6);
  });
}

TEST_P(NamReference, RecommendedLevelsFollowTheFileMetadata) {
  auto model = namtest::load_reference(GetParam().model);
  // The expected levels hold for the loader's default input level: for wavenet-standard, 12 - 18.3
  // = -6.3 dB.
  EXPECT_NEAR(model->GetRecommendedInputDBAdjustment(), GetParam().inputDb, 1e-4);
  EXPECT_NEAR(model->GetRecommendedOutputDBAdjustment(), GetParam().outputDb, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Models, NamReference, ::testing::ValuesIn(kCases), [](const auto& p) {
  std::string name = p.param.model;
  // gtest takes only letters, digits and underscores in a test name, so "lstm-1x16" becomes
  // "lstm_1x16". The names must also differ, which the model stems do and the output stems do not.
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
});

TEST(NamStartUp, WithoutPrewarmOnlyTheReceptiveFieldDiffers) {
  const std::vector<float> input = qvtest::read_f32(namtest::reference("input.f32"));
  const std::vector<float> expected = qvtest::read_f32(namtest::reference("wavenet-standard.out-fasttanh.f32"));
  auto model = namtest::load_reference("wavenet-standard", false);
  const std::vector<float> out = namtest::run(*model, input, 16);
  // Zero histories instead of the silent steady state: wrong until the receptive field (4093) has passed.
  EXPECT_GT(max_abs_diff(out, expected, 0, 4092), 1e-2);
  // Index 4092 is the 4093rd sample, the first whose receptive field holds input samples only (0
  // to 4092), so the zeros at the start no longer count.
  EXPECT_LT(max_abs_diff(out, expected, 4092, out.size()), kTolerance);
}

TEST(NamStartUp, ModelTrainedAtHalfTheRateHearsDoubledDilations) {
  nlohmann::json half = nlohmann::json::parse(namtest::read_text(namtest::reference("wavenet-nano.nam")));
  half["sample_rate"] = 24000;
  nlohmann::json doubled = nlohmann::json::parse(namtest::read_text(namtest::reference("wavenet-nano.nam")));
  for (auto& array : doubled["config"]["layers"]) {
    // One step at 24 kHz lasts two samples at 48 kHz, so a dilation of 4 has to reach back 8
    // samples. The reference edits the parsed file in place.
    for (auto& d : array["dilations"]) d = 2 * d.get<int>();
  }
  const std::vector<float> input = qvtest::read_f32(namtest::reference("input.f32"));
  const std::vector<float> a = namtest::run(*namtest::load_text(half.dump()), input, 16);
  const std::vector<float> b = namtest::run(*namtest::load_text(doubled.dump()), input, 16);
  // Exact equality: both models must do the same arithmetic on the same weights, so not even
  // rounding may differ.
  EXPECT_EQ(namtest::max_abs_diff(a, b, 0, input.size()), 0.0);
  // The reported rate stays the one in the file, although the model runs on 48 kHz input.
  EXPECT_EQ(namtest::load_text(half.dump())->GetSampleRate(), 24000.0f);
  // 44.1 kHz is no integer fraction of 48 kHz: the model runs as it is.
  half["sample_rate"] = 44100;
  const std::vector<float> c = namtest::run(*namtest::load_text(half.dump()), input, 16);
  const std::vector<float> expected = qvtest::read_f32(namtest::reference("wavenet-nano.out-fasttanh.f32"));
  EXPECT_LT(namtest::max_abs_diff(c, expected, 0, input.size()), kTolerance);
}

TEST(NamLevels, InputAdjustmentFollowsTheLoaderInputLevel) {
  std::istringstream in(namtest::read_text(namtest::reference("wavenet-standard.nam")));
  NeuralAudio::NeuralModelLoader loader;
  // Set before the model is created. The file's own level is 18.3 dBu, so the adjustment becomes
  // -0.3 dB instead of the -6.3 dB in the table above, while the output adjustment stays at -4.
  loader.settings.audioInputLevelDbu = 18.0f;
  std::unique_ptr<NeuralAudio::NeuralModel> model(loader.CreateFromStream(in, ".nam", true));
  EXPECT_NEAR(model->GetRecommendedInputDBAdjustment(), 18.0f - 18.3f, 1e-4);
  EXPECT_NEAR(model->GetRecommendedOutputDBAdjustment(), -4.0f, 1e-4);
  EXPECT_EQ(model->GetSampleRate(), 48000.0f);
}

TEST(NamLevels, NonNumericLevelsCountAsAbsent) {
  std::string text = namtest::read_text(namtest::reference("wavenet-nano.nam"));
  const std::string meta = "\"metadata\": {\"loudness\": \"loud\", \"input_level_dbu\": null}, ";
  // Inserted right after the first brace, so the metadata becomes the first member of the
  // outermost object; the comma ending `meta` parts it from the next one.
  text.insert(text.find('{') + 1, meta);
  auto model = namtest::load_text(text);
  EXPECT_EQ(model->GetRecommendedInputDBAdjustment(), 0.0f);
  EXPECT_EQ(model->GetRecommendedOutputDBAdjustment(), 0.0f);
}

}  // namespace
