// The LSTM's weights and state as its kernels see them (see Lstm.cpp).
#pragma once

#include <cstddef>

namespace qvnam {

struct LstmLayer {
  int in;
  const float* w;  // (in + H) columns of 4H gate rows each: column j holds every gate's weight for input j
  const float* b;  // 4H
  float* h;        // H, the hidden state
  float* c;        // H, the cell state
};

struct LstmNet {
  const LstmLayer* layers = nullptr;
  int layerCount = 0;
  int hidden = 0;
  const float* headW = nullptr;
  float headBias = 0.0f;
  float* q = nullptr;  // 4H gate sums
  float* v = nullptr;  // a layer's input and previous hidden state side by side
};

// Runs `n` frames through the network (one kernel set's code).
using LstmRun = void (*)(const LstmNet& net, const float* input, float* output, std::size_t n);

}  // namespace qvnam
