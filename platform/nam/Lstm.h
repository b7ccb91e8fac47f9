// The LSTM model: recurrent, so computed frame by frame on the model thread.
#pragma once

#include <vector>

#include "LstmLayer.h"
#include "NamFile.h"
#include "NeuralModel.h"

namespace qvnam {

class LstmModel final : public NeuralAudio::NeuralModel {
 public:
  // Compile thread. Starts from the file's state and, with `prewarmFrames` > 0, runs that many zeros.
  LstmModel(const ModelFile& file, int prewarmFrames);
  void Process(float* input, float* output, std::size_t numSamples) override;

 private:
  std::vector<float> params_;
  std::vector<float> state_;
  std::vector<LstmLayer> layers_;
  LstmNet net_;
  LstmRun run_ = nullptr;  // the kernel set's frame loop, chosen when the model is built
};

}  // namespace qvnam
