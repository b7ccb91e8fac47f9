// Files the runtime must refuse with a clear message, before it allocates anything of the size they ask for.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/platform/nam/NamTestSupport.h"

namespace {

using nlohmann::json;

// Parsed again at each call, so an edit made for one case cannot reach another.
json nano() {
  return json::parse(namtest::read_text(namtest::reference("wavenet-nano.nam")));
}
json lstm() {
  return json::parse(namtest::read_text(namtest::reference("lstm-2x8.nam")));
}

// A model whose weight list fits its (edited) configuration, so that only the edited property is wrong.
json with_fitting_weights(json j) {
  // With an empty list the loader refuses the model and names the count it needs; that many zeros
  // are then filled in. The helper thus depends on the wording of that message.
  j["weights"] = json::array();
  std::istringstream in(j.dump());
  try {
    NeuralAudio::NeuralModelLoader().CreateFromStream(in, ".nam", false);
  } catch (const std::exception& e) {
    // "... the configuration needs N"
    const std::string what = e.what();
    // The count starts 6 characters on, the length of "needs ", and stoul stops at the first
    // character that is no digit. Without the phrase the list stays empty, and the case rests on
    // the word its message must contain.
    const auto at = what.rfind("needs ");
    if (at != std::string::npos) j["weights"] = std::vector<int>(std::stoul(what.substr(at + 6)), 0);
  }
  return j;
}

// The text is a function, so it is built only when its own test runs; the longest is over 9 MiB (9
// << 20 = 9437184 spaces).
struct Refusal {
  const char* name;
  std::function<std::string()> text;
  const char* reason;  // a word the message must contain
};

// Takes the model by value, so the edit changes a copy.
std::string edited(json j, const std::function<void(json&)>& edit) {
  edit(j);
  return j.dump();
}

// Built at the first call and kept, so the registration and the tests below index the same list. A
// row's position is its test parameter and its name the test's name. Both weight count cases of
// nano look for 842, the count its configuration needs, not the count found.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"truncated_json",
       [] {
         const std::string t = nano().dump();
         return t.substr(0, t.size() / 2);
       },
       "JSON"},
      {"empty_stream", [] { return std::string(); }, "JSON"},
      {"not_an_object", [] { return std::string("[1, 2, 3]"); }, "object"},
      {"nan_literal_weight",
       [] {
         // Edited as text because the JSON library writes a NaN value as null, so no edit of the
         // parsed model could give this literal.
         std::string t = nano().dump();
         t.replace(t.rfind(']'), 1, ",NaN]");
         return t;
       },
       "JSON"},
      {"weight_overflows_float", [] { return edited(nano(), [](json& j) { j["weights"][3] = 1e39; }); }, "finite"},
      {"weight_is_a_string", [] { return edited(nano(), [](json& j) { j["weights"][3] = "0.5"; }); }, "numbers"},
      {"one_weight_missing",
       [] { return edited(nano(), [](json& j) { j["weights"].erase(j["weights"].size() - 1); }); }, "842"},
      {"one_weight_too_many", [] { return edited(nano(), [](json& j) { j["weights"].push_back(0.0); }); }, "842"},
      {"lstm_wrong_weight_count", [] { return edited(lstm(), [](json& j) { j["weights"].erase(0); }); }, "905"},
      {"weights_missing", [] { return edited(nano(), [](json& j) { j.erase("weights"); }); }, "weights"},
      {"unknown_architecture", [] { return edited(nano(), [](json& j) { j["architecture"] = "Transformer"; }); },
       "Transformer"},
      {"linear", [] { return namtest::read_text(namtest::reference("linear-128.nam")); }, "Linear"},
      {"convnet", [] { return edited(nano(), [](json& j) { j["architecture"] = "ConvNet"; }); }, "ConvNet"},
      {"version_too_old", [] { return edited(nano(), [](json& j) { j["version"] = "0.4.9"; }); }, "version"},
      {"version_too_new", [] { return edited(nano(), [](json& j) { j["version"] = "0.8.0"; }); }, "version"},
      {"version_major", [] { return edited(nano(), [](json& j) { j["version"] = "1.5.0"; }); }, "version"},
      {"version_not_digits", [] { return edited(nano(), [](json& j) { j["version"] = "0.5.x"; }); }, "version"},
      {"version_a_number", [] { return edited(nano(), [](json& j) { j["version"] = 0.5; }); }, "version"},
      {"channels_a_string", [] { return edited(nano(), [](json& j) { j["config"]["layers"][0]["channels"] = "4"; }); },
       "channels"},
      {"gated_a_string", [] { return edited(nano(), [](json& j) { j["config"]["layers"][0]["gated"] = "no"; }); },
       "gated"},
      {"huge_channel_count",
       [] { return edited(nano(), [](json& j) { j["config"]["layers"][0]["channels"] = 1000000000; }); }, "channels"},
      {"huge_lstm_hidden_size", [] { return edited(lstm(), [](json& j) { j["config"]["hidden_size"] = 100000; }); },
       "hidden_size"},
      {"huge_dilation",
       [] { return edited(nano(), [](json& j) { j["config"]["layers"][0]["dilations"][0] = 4000000000.0; }); },
       "dilation"},
      {"histories_too_large",
       [] {
         // The weights are fitted because 40 layers need another count than the file holds, and a
         // refusal for the count would not mention the histories.
         return with_fitting_weights(
                    json::parse(edited(
                        nano(), [](json& j) { j["config"]["layers"][0]["dilations"] = std::vector<int>(40, 65536); })))
             .dump();
       },
       "histories"},
      {"grouped_matrices_too_large",
       [] {
         return with_fitting_weights(json::parse(edited(nano(),
                                                        [](json& j) {
                                                          // Few weights, large matrices: 256 channels in 256
                                                          // groups need 256 weights for each kernel step, but
                                                          // a full 256 x 256 matrix has 65536 entries. Over 64
                                                          // steps and 8 layers that is 131072 weights against
                                                          // 33554432 entries.
                                                          json& a = j["config"]["layers"][0];
                                                          a["channels"] = 256;
                                                          a["groups_input"] = 256;
                                                          a["kernel_size"] = 64;
                                                          // Dilations of 1 keep the histories short, so that
                                                          // the matrices are what is too large.
                                                          a["dilations"] = std::vector<int>(8, 1);
                                                          // Follows the new channel count; otherwise the model
                                                          // would be refused because its arrays do not chain.
                                                          j["config"]["layers"][1]["input_size"] = 256;
                                                        })))
             .dump();
       },
       "matrices"},
      {"negative_kernel", [] { return edited(nano(), [](json& j) { j["config"]["layers"][0]["kernel_size"] = -3; }); },
       "kernel"},
      {"no_layers", [] { return edited(nano(), [](json& j) { j["config"]["layers"] = json::array(); }); }, "layers"},
      {"arrays_do_not_chain",
       [] { return edited(nano(), [](json& j) { j["config"]["layers"][1]["input_size"] = 3; }); }, "input_size"},
      {"stereo_output", [] { return edited(nano(), [](json& j) { j["config"]["layers"][1]["head_size"] = 2; }); },
       "mono"},
      {"unknown_activation",
       [] { return edited(nano(), [](json& j) { j["config"]["layers"][0]["activation"] = "Swish9"; }); }, "Swish9"},
      {"post_stack_head", [] { return edited(nano(), [](json& j) { j["config"]["head"] = json::object(); }); }, "head"},
      {"film_active",
       [] { return edited(nano(), [](json& j) {
              // The JSON library reads a braced list of pairs that start with a string as an
              // object, so this is {"active": true} and not an array.
              j["config"]["layers"][0]["conv_pre_film"] = {{"active", true}};
            }); },
       "FiLM"},
      {"deep_nesting", [] { return std::string(200000, '[') + std::string(200000, ']'); }, "deeper"},
      {"oversized_stream", [] { return std::string(9u << 20, ' ') + "{}"; }, "larger"},
  };
  return cases;
}

// The parameter is an index into refusals(), which gtest can print; a Refusal holds a
// std::function.
class NamRefusal : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NamRefusal, RefusedWithAClearMessage) {
  const Refusal& r = refusals()[GetParam()];
  // Built outside the try, so an error while preparing the text is not taken for a refusal.
  const std::string text = r.text();
  try {
    auto model = namtest::load_text(text);
    ADD_FAILURE() << r.name << ": loaded";
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error counts as a refusal. A std::bad_alloc, or an exception of the JSON
    // library let through as it is, leaves the test body and gtest reports a failure.
    EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << r.name << ": \"" << e.what() << "\"";
  }
}

// The end of the range is excluded, so the indices run to size() - 1. A new row needs a name of
// its own made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, NamRefusal, ::testing::Range<std::size_t>(0, refusals().size()),
                         [](const auto& p) { return std::string(refusals()[p.param].name); });

TEST(NamRefusalPath, OnlyTheModelFormatIsAccepted) {
  const std::string text = namtest::read_text(namtest::reference("wavenet-nano.nam"));
  NeuralAudio::NeuralModelLoader loader;
  for (const char* ok : {".nam", "amp.nam", "/home/storage/amp.nam"}) {
    // A new stream for each path, since a load uses up the one it reads.
    std::istringstream in(text);
    // The loader hands over a plain pointer that the caller owns, so it is deleted here.
    EXPECT_NO_THROW(delete loader.CreateFromStream(in, ok, true)) << ok;
  }
  // The text is the one accepted above, so only the path can be the reason for a refusal.
  for (const char* bad : {".json", "amp.json", "amp", ""}) {
    std::istringstream in(text);
    EXPECT_THROW(delete loader.CreateFromStream(in, bad, true), std::runtime_error) << bad;
  }
}

}  // namespace

namespace {

// Damaged files: every one either loads and runs or is refused with a ModelError; none crashes (the sanitizer
// builds run this too).
TEST(NamRefusalDamage, MutatedFilesLoadOrAreRefused) {
  const std::string base = namtest::read_text(namtest::reference("wavenet-nano.nam"));
  const std::string digits = "0123456789-.e[]{},:\"";
  // The seed is fixed and the numbers are used directly, without a distribution whose results may
  // differ between libraries. Every run therefore makes the same 400 texts, and a failing round
  // can be repeated.
  std::mt19937 rng(77);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Taken from the present size, because earlier edits may have shortened or lengthened the
      // text; `at` is thus always a valid position.
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = digits[rng() % digits.size()];
          break;
        case 1:
          // Removes 1 to 8 characters; near the end, erase stops at the last one.
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          text.insert(at, 1, digits[rng() % digits.size()]);
          break;
      }
    }
    try {
      auto model = namtest::load_text(text);
      std::vector<float> io(64, 0.1f);
      // Run in place, inside the try. The output is not checked, since a changed weight may
      // rightly change it; what counts is that the call returns.
      model->Process(io.data(), io.data(), io.size());
      ++loaded;
    } catch (const qvnam::ModelError&) {
      ++refused;
    }
  }
  // Shows that the edits do real damage: if every text still loaded, the refusing side would not
  // have been tried.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(loaded + refused, 400);
}

}  // namespace
