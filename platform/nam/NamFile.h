// What a ".nam" model file says, read and checked. Runs on the thread that builds models (never a model thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvnam {

// Every refusal of a model file: the message says what is wrong, for the log of whoever loads it.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds on what a file may ask for, checked before anything of that size is allocated. They are far above every
// trained model (the largest common WaveNet has 16 channels, 20 layers, dilation 512) and keep a hostile file from
// making the loader allocate or compute without bound.
constexpr std::size_t kMaxFileBytes = 8u << 20;  // the player's slots hold 1 MB
constexpr int kMaxJsonDepth = 16;                // model files nest 5 deep
constexpr int kMaxChannels = 256;                // channels, bottleneck, head widths, LSTM hidden size
constexpr int kMaxKernel = 64;
constexpr int kMaxDilation = 1 << 16;
constexpr int kMaxLayersPerArray = 64;
constexpr int kMaxLayerArrays = 8;
constexpr int kMaxLstmLayers = 8;
constexpr std::size_t kMaxStateFloats = 4u << 20;  // 16 MB of convolution history
constexpr std::size_t kMaxWeights = 4u << 20;
constexpr std::size_t kMaxDenseParams = 8u << 20;  // 32 MB of weights once grouped matrices are expanded

enum class Architecture { WaveNet, Lstm };

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool atMost(int ma, int mi, int pa) const {
    return major != ma ? major < ma : minor != mi ? minor < mi : patch <= pa;
  }
};

enum class ActKind {
  Tanh,
  FastTanh,
  Hardtanh,
  ReLU,
  LeakyReLU,
  PReLU,
  Sigmoid,
  SiLU,
  Hardswish,
  LeakyHardtanh,
  Softsign
};

struct Activation {
  ActKind kind = ActKind::Tanh;
  float slope = 0.01f;        // LeakyReLU, PReLU with one slope
  std::vector<float> slopes;  // PReLU per channel (empty: `slope` for all)
  float minVal = -1.0f, maxVal = 1.0f, minSlope = 0.01f, maxSlope = 0.01f;  // LeakyHardtanh
};

enum class Gating { None, Gated, Blended };

struct WaveNetLayerSpec {
  int dilation = 1;
  int kernel = 1;
  Activation activation;
  Gating gating = Gating::None;
  Activation secondary{ActKind::Sigmoid};
};

struct WaveNetArraySpec {
  int inputSize = 1;
  int channels = 1;    // C, the residual stream
  int bottleneck = 1;  // B, the width of the activations
  int convGroups = 1;
  int mixinGroups = 1;
  bool layer1x1 = true;
  int layer1x1Groups = 1;
  bool head1x1 = false;
  int head1x1Out = 0;
  int head1x1Groups = 1;
  int headOut = 1;  // H
  int headKernel = 1;
  int headDilation = 1;
  bool headBias = false;
  std::vector<WaveNetLayerSpec> layers;

  int convOut() const { return bottleneck; }  // Z per half
  int skipRows() const { return head1x1 ? head1x1Out : bottleneck; }
};

struct LstmSpec {
  int layers = 1;
  int inputSize = 1;
  int hidden = 1;
};

struct ModelFile {
  Version version;
  Architecture architecture = Architecture::WaveNet;
  double sampleRate = -1.0;  // -1: the file does not say
  std::optional<double> loudness;
  std::optional<double> inputLevelDbu;
  std::vector<WaveNetArraySpec> arrays;  // WaveNet
  LstmSpec lstm;                         // LSTM
  std::vector<float> weights;
};

// Reads and checks a whole model file: JSON syntax and types, version, architecture, configuration limits, and
// that the weight list has exactly the length the configuration implies and holds only finite numbers.
// Throws ModelError. Allocates; not for model threads.
ModelFile read_model_file(std::istream& in);

// Number of weights the configuration implies (WaveNet: including the final head scale).
std::uint64_t expected_weight_count(const ModelFile& file);

}  // namespace qvnam
