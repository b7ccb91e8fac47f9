// LSTM: built on the compile thread, processed on one model thread.
#include "Lstm.h"

#include <cstring>

#include "NamMath.h"

namespace qvnam {

namespace {

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
inline V4 fast_sigmoid4(V4 x) { return 0.5f * (fast_tanh4(0.5f * x) + 1.0f); }

}  // namespace

LstmModel::LstmModel(const ModelFile& file, int prewarmFrames) : hidden_(file.lstm.hidden) {
  const std::size_t h = static_cast<std::size_t>(hidden_);
  const std::size_t layers = static_cast<std::size_t>(file.lstm.layers);
  std::size_t paramCount = h;
  for (std::size_t l = 0; l < layers; ++l) {
    const std::size_t in = l == 0 ? static_cast<std::size_t>(file.lstm.inputSize) : h;
    paramCount += 4 * h * (in + h) + 4 * h;
  }
  params_.assign(paramCount, 0.0f);
  state_.assign(layers * 2 * h + 4 * h + 2 * h + 1, 0.0f);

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
  v_ = st + 4 * h;

  for (int i = 0; i < prewarmFrames; ++i) step(0.0f);
}

inline float LstmModel::step(float x) {
  const int h = hidden_;
  const int g4 = 4 * h;
  float* __restrict q = q_;
  const float* input = &x;
  for (Layer& l : layers_) {
    // q = b + W·[input; h]: a block of gate rows stays in registers while every column passes, so each weight is
    // loaded once and q is stored once.
    const int cols = l.in + h;
    float* __restrict v = v_;
    for (int j = 0; j < l.in; ++j) v[j] = input[j];
    for (int j = 0; j < h; ++j) v[l.in + j] = l.h[j];
    int r = 0;
    for (; r + 32 <= g4; r += 32) {
      V4 acc[8];
      for (int k = 0; k < 8; ++k) acc[k] = load4(l.b + r + 4 * k);
      for (int j = 0; j < cols; ++j) {
        const float* col = l.w + static_cast<std::ptrdiff_t>(j) * g4 + r;
        const V4 vj = V4{v[j], v[j], v[j], v[j]};
        for (int k = 0; k < 8; ++k) acc[k] += load4(col + 4 * k) * vj;
      }
      for (int k = 0; k < 8; ++k) store4(q + r + 4 * k, acc[k]);
    }
    for (; r < g4; r += 4) {  // 4H is a multiple of 4
      V4 acc = load4(l.b + r);
      for (int j = 0; j < cols; ++j) acc += load4(l.w + static_cast<std::ptrdiff_t>(j) * g4 + r) * V4{v[j], v[j], v[j], v[j]};
      store4(q + r, acc);
    }
    // Gate rows: input i, forget f, cell candidate g, output o. Four hidden units at a time, then any rest.
    int j = 0;
    for (; j + 4 <= h; j += 4) {
      const V4 i4 = fast_sigmoid4(load4(q + j));
      const V4 f4 = fast_sigmoid4(load4(q + h + j));
      const V4 cand4 = fast_tanh4(load4(q + 2 * h + j));
      const V4 o4 = fast_sigmoid4(load4(q + 3 * h + j));
      const V4 c4 = f4 * load4(l.c + j) + i4 * cand4;
      store4(l.c + j, c4);
      store4(l.h + j, o4 * fast_tanh4(c4));
    }
    for (; j < h; ++j) {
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
