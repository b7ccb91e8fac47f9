// The loader: compile thread only.
#include "NeuralModel.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Lstm.h"
#include "WaveNet.h"

namespace NeuralAudio {

namespace {

// Zeros an LSTM runs before its first block: the platform's runtime takes 2048 for files up to version 0.5.4 and
// half a second at the model's rate (one frame when the rate is unknown) for newer ones. Trainer files store
// the silent fixed point as the initial state, so both land on the same state.
// The prewarm runs on the compile thread while the player waits for the model; its work is bounded so that an
// oversized network (or rate) in a file cannot stall loading for minutes. No trained LSTM comes near the bound.
constexpr double kMaxLstmPrewarmWork = 2e9;  // multiply-adds, about a second

int lstm_prewarm_frames(const qvnam::ModelFile& file) {
  const double wanted = file.version.atMost(0, 5, 4) ? 2048.0
                        : file.sampleRate > 0.0      ? std::floor(0.5 * file.sampleRate)
                                                     : 1.0;
  const double perFrame = static_cast<double>(file.weights.size());
  return static_cast<int>(std::min(wanted, std::floor(kMaxLstmPrewarmWork / perFrame)));
}

}  // namespace

NeuralModel* NeuralModelLoader::CreateFromStream(std::istream& stream, const std::filesystem::path& path,
                                                 bool prewarm) {
  // The player names the format with the bare path ".nam", which the library sees as a name without extension.
  if (path.extension() != ".nam" && path.filename() != ".nam") {
    throw qvnam::ModelError("model files must be \".nam\" files, not \"" + path.string() + "\"");
  }
  qvnam::ModelFile file = qvnam::read_model_file(stream);

  std::unique_ptr<NeuralModel> model;
  if (file.architecture == qvnam::Architecture::WaveNet) {
    // A model trained at an integer fraction of the running rate hears the same time spans with its dilations
    // stretched by that factor.
    const double target = settings.targetSampleRate;
    if (file.sampleRate > 0.0 && file.sampleRate < target) {
      const double ratio = target / file.sampleRate;
      if (ratio == std::floor(ratio)) {
        for (qvnam::WaveNetArraySpec& a : file.arrays) {
          for (qvnam::WaveNetLayerSpec& l : a.layers) {
            const double d = l.dilation * ratio;
            if (d > qvnam::kMaxDilation) throw qvnam::ModelError("dilation too large at the running sample rate");
            l.dilation = static_cast<int>(d);
          }
        }
      }
    }
    model = std::make_unique<qvnam::WaveNetModel>(file, prewarm);
  } else {
    model = std::make_unique<qvnam::LstmModel>(file, prewarm ? lstm_prewarm_frames(file) : 0);
  }

  // What the player adds to its input gain and output level.
  model->inputAdjustmentDb_ = static_cast<float>(settings.audioInputLevelDbu - file.inputLevelDbu.value_or(12.0));
  model->outputAdjustmentDb_ = static_cast<float>(-18.0 - file.loudness.value_or(-18.0));
  model->sampleRate_ = static_cast<float>(file.sampleRate);
  return model.release();
}

}  // namespace NeuralAudio
