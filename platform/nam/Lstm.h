// The LSTM model: recurrent, so computed frame by frame on the model thread.
#pragma once

#include <vector>

#include "NamFile.h"
#include "NeuralModel.h"

namespace qvnam {

class LstmModel final : public NeuralAudio::NeuralModel {
 public:
  // Compile thread. Starts from the file's state and, with `prewarmFrames` > 0, runs that many zeros.
  LstmModel(const ModelFile& file, int prewarmFrames);
  void Process(float* input, float* output, std::size_t numSamples) override;

 private:
  struct Layer {
    int in;
    float* w;  // (in + H) columns of 4H gate rows each: column j holds every gate's weight for input j
    float* b;  // 4H
    float* h;  // H, the hidden state
    float* c;  // H, the cell state
  };
  float step(float x);

  int hidden_ = 0;
  std::vector<float> params_;
  std::vector<float> state_;
  std::vector<Layer> layers_;
  float* headW_ = nullptr;
  float headBias_ = 0.0f;
  float* q_ = nullptr;  // 4H gate sums
  float* v_ = nullptr;  // a layer's input and previous hidden state side by side
};

}  // namespace qvnam
