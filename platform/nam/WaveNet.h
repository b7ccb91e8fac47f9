// The WaveNet model: stacks of causal dilated convolutions, computed 16 frames at a time on the model thread.
#pragma once

#include <vector>

#include "KernelSets.h"
#include "NamFile.h"
#include "NeuralModel.h"

namespace qvnam {

constexpr int kBlock = 16;  // frames computed together; one audio cycle

// A window over one signal's past: `rows` channels, each a row of `cols` frames, the newest at `pos`.
// The `lag` frames before `pos` are what the convolution reads; when a row is full its last `lag` frames move to
// the front, so every read of a block stays contiguous.

struct History {
  float* data = nullptr;
  int rows = 0;
  int cols = 0;
  int lag = 0;
  int pos = 0;
  float* now() const { return data + pos; }
  void makeRoom(int n);
  void fillBehindNow();  // every frame before `pos` takes the value at `pos` (the steady state)
};

class WaveNetModel final : public NeuralAudio::NeuralModel {
 public:
  // Compile thread. Takes the checked file; dilations already scaled to the running rate. Throws ModelError when
  // the histories would exceed kMaxStateFloats.
  WaveNetModel(const ModelFile& file, bool prewarm);
  void Process(float* input, float* output, std::size_t numSamples) override;

 private:
  struct Layer {
    int dilation, kernel, z;  // z: rows of the convolution output (B, or 2B with a gate)
    int convIns;              // rows the convolution reads: C, or the array's input rows when folded
    Gating gating;
    Activation activation, secondary;
    const float* conv;      // z × kernel × convIns: [o][k][i]
    const float* convBias;  // z
    const float* mixin;     // z
    const float* res;       // C × B, or null without layer1x1
    const float* resBias;
    const float* h1;  // head1x1: out × B, or null
    const float* h1Bias;
    BlockKernel convK, resK, h1K;
    BlockKernel tanhSkipK;  // convolution, Tanh and skip in one pass; null where the layer cannot use it
    History hist;           // the layer's input (C rows), or the array's input when folded
  };
  struct Array {
    WaveNetArraySpec shape;
    const float* rechannel;  // C × input
    const float* head;       // H × Kh × S
    const float* headBias;   // H or null
    BlockKernel rechannelK, headK;
    bool foldFirst;  // the first layer convolves the array input with W_k·R
    std::vector<Layer> layers;
    History skip;  // S rows; lag = head dilation × (Kh - 1)
  };

  struct Builder;  // the constructor's reading of the weights (WaveNet.cpp)

  template <int N>
  void processChunk(const float* x, float* y, int n);
  void prewarmState();
  const float* activate(const Layer& l, int b);

  std::vector<float> params_;  // every weight, dense and reordered for the kernels
  std::vector<float> state_;   // every history
  std::vector<float> scratch_;
  float* xBuf_ = nullptr;     // 1 × kBlock
  float* zBuf_ = nullptr;     // maxZ × kBlock
  float* aBuf_ = nullptr;     // maxB × kBlock
  float* outBuf_ = nullptr;   // maxC × kBlock, an array's residual output
  float* headBuf_ = nullptr;  // maxH × kBlock, an array's head output
  float* r0Buf_ = nullptr;    // maxC × kBlock, a folded array's rechannelled input
  std::vector<Array> arrays_;
  float headScale_ = 0.0f;
  bool filling_ = false;
};

}  // namespace qvnam
