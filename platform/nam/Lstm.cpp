// LSTM: built on the compile thread, processed on one model thread.
#include "Lstm.h"

#include <cstring>

#include "KernelBodies.h"
#include "KernelSets.h"
#include "PortableOps.h"

namespace qvnam {

// Provides the portable set's LSTM frame loop and the model that runs whichever loop is in force.
// The constructor copies the file's weights into one parameter buffer and one state buffer, points
// the layer views into them, then picks its kernel through lstm_run(). Process hands samples to
// that kernel, which updates h and c in place, so state carries over between calls.
LstmRun portable_lstm_run() {
  return &lstm_run_body<PortableOps>;
}

LstmModel::LstmModel(const ModelFile& file, int prewarmFrames) {
  const std::size_t h = static_cast<std::size_t>(file.lstm.hidden);
  const std::size_t layers = static_cast<std::size_t>(file.lstm.layers);
  std::size_t paramCount = h;
  for (std::size_t l = 0; l < layers; ++l) {
    const std::size_t in = l == 0 ? static_cast<std::size_t>(file.lstm.inputSize) : h;
    paramCount += 4 * h * (in + h) + 4 * h;
  }
  params_.assign(paramCount, 0.0f);
  // H and C for each layer, then 4H gate sums, then 2H + 1 floats that hold either 1 + H or H + H
  // joined inputs.
  state_.assign(layers * 2 * h + 4 * h + 2 * h + 1, 0.0f);

  const float* w = file.weights.data();
  float* p = params_.data();
  float* st = state_.data();
  for (std::size_t l = 0; l < layers; ++l) {
    LstmLayer layer{};
    layer.in = l == 0 ? file.lstm.inputSize : static_cast<int>(h);
    const std::size_t cols = static_cast<std::size_t>(layer.in) + h;
    layer.w = p;
    // The file is row-major (4H rows of in + H columns); the kernel walks columns.
    for (std::size_t r = 0; r < 4 * h; ++r) {
      // With H = 2 and one input, file row 1, column 2 (index 5) lands at p[17].
      for (std::size_t j = 0; j < cols; ++j) p[j * 4 * h + r] = *w++;
    }
    p += 4 * h * cols;
    layer.b = p;
    for (std::size_t r = 0; r < 4 * h; ++r) *p++ = *w++;
    layer.h = st;
    for (std::size_t i = 0; i < h; ++i) *st++ = *w++;
    layer.c = st;
    for (std::size_t i = 0; i < h; ++i) *st++ = *w++;
    layers_.push_back(layer);
  }
  net_.headW = p;
  for (std::size_t i = 0; i < h; ++i) *p++ = *w++;
  net_.headBias = *w++;
  net_.q = st;
  net_.v = st + 4 * h;
  // Taken after the loop, because push_back may move the layers.
  net_.layers = layers_.data();
  net_.layerCount = static_cast<int>(layers_.size());
  net_.hidden = static_cast<int>(h);
  run_ = lstm_run();

  const float zero = 0.0f;
  float ignored = 0.0f;
  for (int i = 0; i < prewarmFrames; ++i) run_(net_, &zero, &ignored, 1);
}

void LstmModel::Process(float* input, float* output, std::size_t numSamples) {
  run_(net_, input, output, numSamples);
}

}  // namespace qvnam
