// Shared by the model runtime tests: the reference folder and model loading.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "NeuralModel.h"
#include "tests/support/TestSupport.h"

namespace namtest {

inline std::string reference(const std::string& file) {
  return qvtest::fixture("nam/" + file);
}

inline std::string read_text(const std::string& path) {
  return qvtest::read_text(path);
}

// The pointer from CreateFromStream is owned by the returned unique_ptr; a null one stays null,
// which is what EveryModelLoads checks for.
inline std::unique_ptr<NeuralAudio::NeuralModel> load_text(const std::string& text, bool prewarm = true) {
  std::istringstream in(text);
  NeuralAudio::NeuralModelLoader loader;
  return std::unique_ptr<NeuralAudio::NeuralModel>(loader.CreateFromStream(in, ".nam", prewarm));
}

inline std::unique_ptr<NeuralAudio::NeuralModel> load_reference(const std::string& name, bool prewarm = true) {
  return load_text(read_text(reference(name + ".nam")), prewarm);
}

// Runs `input` through the model in blocks of `block` frames.
inline std::vector<float> run(NeuralAudio::NeuralModel& model, std::vector<float> input, std::size_t block) {
  std::vector<float> out(input.size());
  // The last block is cut to what is left: 3000 frames in blocks of 16 give 187 full blocks and
  // one of 8. `block` must be above zero, or `at` would never advance.
  for (std::size_t at = 0; at < input.size(); at += block) {
    model.Process(input.data() + at, out.data() + at, std::min(block, input.size() - at));
  }
  return out;
}

// Compares the half-open range [from, to), ended early by the shorter vector; an empty range gives
// 0.
inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
  double m = 0.0;
  for (std::size_t i = from; i < to && i < a.size() && i < b.size(); ++i) {
    const double d = std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    // std::max(m, NaN) would return m and hide the NaN, while INFINITY fails every upper bound.
    if (std::isnan(d)) return INFINITY;
    m = std::max(m, d);
  }
  return m;
}

}  // namespace namtest
