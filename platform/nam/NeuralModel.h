// The neural model runtime's façade: what the model player calls. A model is built from a ".nam" file on the
// compile thread, then processed on one model thread at a time; two models may run at once on two threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>

#include "NamFile.h"

namespace NeuralAudio {

// One running model with its own state. Owned by whoever created it (delete releases it; not real-time safe).
class NeuralModel {
 public:
  virtual ~NeuralModel() = default;
  NeuralModel(const NeuralModel&) = delete;
  NeuralModel& operator=(const NeuralModel&) = delete;

  // Model thread. Real-time safe: no allocation, lock, wait or I/O. Computes `numSamples` outputs (any count,
  // any split of a stream gives the same result) from as many inputs; `input` and `output` may be the same.
  virtual void Process(float* input, float* output, std::size_t numSamples) = 0;

  // dB the player adds to its input gain and output level; fixed when the model is built.
  float GetRecommendedInputDBAdjustment() const { return inputAdjustmentDb_; }
  float GetRecommendedOutputDBAdjustment() const { return outputAdjustmentDb_; }
  // The rate the model was trained at, -1 when its file does not say.
  float GetSampleRate() const { return sampleRate_; }

 protected:
  NeuralModel() = default;

 private:
  friend class NeuralModelLoader;
  float inputAdjustmentDb_ = 0.0f;
  float outputAdjustmentDb_ = 0.0f;
  float sampleRate_ = -1.0f;
};

// Builds models from model files. The player's lives in it and is used on the compile thread only; the thread that
// writes a model list makes one of its own for a trial read. Loaders share no state.
class NeuralModelLoader {
 public:
  struct Settings {
    int lstmLoadMode = 0;               // 0: this runtime's own LSTM (the only mode)
    int waveNetLoadMode = 0;            // 0: this runtime's own WaveNet (the only mode)
    int compositePrewarmPolicy = 0;     // kept for the player's settings; there are no composite models
    float audioInputLevelDbu = 12.0f;   // the analogue level of a full-scale input, for the input adjustment
    int maxAudioBufferSize = 128;       // kept; Process takes any count without allocating
    float qualityScale = 1.0f;          // kept; every model runs at full size
    float targetSampleRate = 48000.0f;  // the rate the models run at
  };
  Settings settings;

  // Compile thread; not real-time safe (reads the whole stream, allocates the model). `path` names the format
  // by its extension (".nam"). With `prewarm` the model starts from its response to permanent silence, as if
  // it had been running for a while; without it from zero histories (WaveNet) or the file's state (LSTM).
  // Returns a new model owned by the caller, never null; throws qvnam::ModelError (a std::runtime_error)
  // with the reason when the file is refused.
  NeuralModel* CreateFromStream(std::istream& stream, const std::filesystem::path& path, bool prewarm);
};

}  // namespace NeuralAudio
