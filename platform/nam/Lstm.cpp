// LSTM: built on the compile thread, processed on one model thread.
#include "Lstm.h"

#include "NamMath.h"

namespace qvnam {

LstmModel::LstmModel(const ModelFile& file, int prewarmFrames) : hidden_(file.lstm.hidden) {
  const std::size_t h = static_cast<std::size_t>(hidden_);
  const std::size_t layers = static_cast<std::size_t>(file.lstm.layers);
  std::size_t paramCount = h;
  for (std::size_t l = 0; l < layers; ++l) {
    const std::size_t in = l == 0 ? static_cast<std::size_t>(file.lstm.inputSize) : h;
    paramCount += 4 * h * (in + h) + 4 * h;
  }
  params_.assign(paramCount, 0.0f);
  state_.assign(layers * 2 * h + 4 * h, 0.0f);

  const float* w = file.weights.data();
  float* p = params_.data();
  float* st = state_.data();
  for (std::size_t l = 0; l < layers; ++l) {
    Layer layer{};
    layer.in = l == 0 ? file.lstm.inputSize : hidden_;
    const std::size_t cols = static_cast<std::size_t>(layer.in) + h;
    layer.w = p;
    // The file is row-major (4H rows of in + H columns); the kernel walks columns.
    for (std::size_t r = 0; r < 4 * h; ++r) {
      for (std::size_t j = 0; j < cols; ++j) layer.w[j * 4 * h + r] = *w++;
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
  headW_ = p;
  for (std::size_t i = 0; i < h; ++i) *p++ = *w++;
  headBias_ = *w++;
  q_ = st;

  for (int i = 0; i < prewarmFrames; ++i) step(0.0f);
}

inline float LstmModel::step(float x) {
  const int h = hidden_;
  const int g4 = 4 * h;
  float* __restrict q = q_;
  const float* input = &x;
  for (Layer& l : layers_) {
    for (int r = 0; r < g4; ++r) q[r] = l.b[r];
    for (int j = 0; j < l.in; ++j) {
      const float v = input[j];
      const float* col = l.w + static_cast<std::ptrdiff_t>(j) * g4;
      for (int r = 0; r < g4; ++r) q[r] += col[r] * v;
    }
    for (int j = 0; j < h; ++j) {
      const float v = l.h[j];
      const float* col = l.w + static_cast<std::ptrdiff_t>(l.in + j) * g4;
      for (int r = 0; r < g4; ++r) q[r] += col[r] * v;
    }
    // Gate rows: input i, forget f, cell candidate g, output o.
    for (int j = 0; j < h; ++j) {
      const float c = fast_sigmoid(q[h + j]) * l.c[j] + fast_sigmoid(q[j]) * fast_tanh(q[2 * h + j]);
      l.c[j] = c;
      l.h[j] = fast_sigmoid(q[3 * h + j]) * fast_tanh(c);
    }
    input = l.h;
  }
  float y = headBias_;
  const float* last = layers_.back().h;
  for (int j = 0; j < h; ++j) y += headW_[j] * last[j];
  return y;
}

void LstmModel::Process(float* input, float* output, std::size_t numSamples) {
  for (std::size_t i = 0; i < numSamples; ++i) output[i] = step(input[i]);
}

}  // namespace qvnam
