// Reading and checking model files. Runs on the thread that builds models.
#include "NamFile.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qvnam {
namespace {

using nlohmann::json;

// Turns a JSON model stream into a ModelFile, or throws ModelError through fail(). The text is
// read under a size cap and parsed under a depth cap, then the architecture name decides how the
// configuration is checked. Small readers combine lookup, type and range checks and name the
// offending place in the message. Weights come last, because their required count follows from the
// parsed configuration; the LSTM constructor reads them without bounds checks and depends on that
// count.
[[noreturn]] void fail(const std::string& what) {
  throw ModelError(what);
}

// Checks the total before each append, so the text never grows past kMaxFileBytes. The last, short
// read puts the stream in a failed state, but gcount() still reports its bytes and they are
// appended before the loop ends. An empty stream gives an empty string, which parse_json rejects.
std::string read_bounded(std::istream& in) {
  std::string text;
  char chunk[65536];
  while (in) {
    in.read(chunk, sizeof chunk);
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (text.size() + got > kMaxFileBytes) {
      fail("model file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    text.append(chunk, got);
  }
  return text;
}

json parse_json(const std::string& text) {
  // The depth check runs while parsing, so "[[[[..." cannot build a deep tree first.
  const json::parser_callback_t depthCheck = [](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) fail("model file nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    // True keeps the parsed value; false would drop it from the tree.
    return true;
  };
  try {
    return json::parse(text, depthCheck);
  } catch (const json::exception& e) {
    fail(std::string("model file is not valid JSON: ") + e.what());
  }
}

// The pointer leads into the caller's tree and holds while that tree lives unchanged. For a JSON
// value that is not an object, the library's find() gives end(), so the result is null.
const json* find(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A key that is absent or null.
bool absent(const json& obj, const char* key) {
  const json* v = find(obj, key);
  return v == nullptr || v->is_null();
}

// A key whose value is null counts as present here, unlike in absent(), so rejecting null is left
// to the caller's type check.
const json& need(const json& obj, const char* key, const std::string& where) {
  const json* v = find(obj, key);
  if (v == nullptr) fail(where + ": missing \"" + key + "\"");
  return *v;
}

// Judges the value, not its spelling: 3 and 3.0 both pass, 3.5 fails. The range is tested on the
// double first, which keeps the final cast within int, and the negated form of the test also turns
// away NaN.
int as_int(const json& v, const std::string& what, int lo, int hi) {
  if (!v.is_number()) fail(what + " must be a number");
  const double d = v.get<double>();
  if (!(d >= lo && d <= hi) || d != std::floor(d)) {
    fail(what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return static_cast<int>(d);
}

int int_key(const json& obj, const char* key, const std::string& where, int lo, int hi) {
  return as_int(need(obj, key, where), where + " \"" + key + "\"", lo, hi);
}

// The default covers an absent or null key; a present value of the wrong type or range still
// fails.
int int_key_or(const json& obj, const char* key, const std::string& where, int lo, int hi, int dflt) {
  return absent(obj, key) ? dflt : int_key(obj, key, where, lo, hi);
}

bool as_bool(const json& v, const std::string& what) {
  if (!v.is_boolean()) fail(what + " must be true or false");
  return v.get<bool>();
}

bool bool_key_or(const json& obj, const char* key, const std::string& where, bool dflt) {
  return absent(obj, key) ? dflt : as_bool(*find(obj, key), where + " \"" + key + "\"");
}

float as_float(const json& v, const std::string& what) {
  if (!v.is_number()) fail(what + " must be a number");
  const float f = static_cast<float>(v.get<double>());
  // Tested after narrowing, because 1e39 is finite as a double but becomes infinite as an IEEE
  // float.
  if (!std::isfinite(f)) fail(what + " is not a finite number");
  return f;
}

const json& object_key(const json& obj, const char* key, const std::string& where) {
  const json& v = need(obj, key, where);
  if (!v.is_object()) fail(where + " \"" + key + "\" must be an object");
  return v;
}

Version parse_version(const json& v) {
  if (!v.is_string()) fail("\"version\" must be a string");
  const std::string s = v.get<std::string>();
  Version out;
  int* parts[3] = {&out.major, &out.minor, &out.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t start = pos;
    // At most six digits are taken per part, which keeps the value small. A seventh digit then
    // sits where a dot or the end is expected, and the string is refused.
    long value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 6) value = value * 10 + (s[pos++] - '0');
    if (pos == start || (i < 2 && (pos >= s.size() || s[pos] != '.')))
      fail("\"version\" \"" + s + "\" is not MAJOR.MINOR.PATCH");
    if (i < 2) ++pos;
    *parts[i] = static_cast<int>(value);
  }
  if (pos != s.size()) fail("\"version\" \"" + s + "\" is not MAJOR.MINOR.PATCH");
  if (out.major != 0 || out.minor < 5 || out.minor > 7) {
    fail("model file version " + s + " is not supported (0.5.0 to 0.7.x)");
  }
  return out;
}

// Takes a bare name or an object with "type" and parameters. `channels` is the length a PReLU's
// slope list must have; the layer parser passes the bottleneck.
Activation parse_activation(const json& v, const std::string& where, int channels) {
  Activation a;
  const json* typeValue = &v;
  if (v.is_object()) typeValue = &need(v, "type", where);
  if (!typeValue->is_string()) fail(where + ": activation must be a name or an object with \"type\"");
  const std::string name = typeValue->get<std::string>();
  static const struct {
    const char* name;
    ActKind kind;
  } names[] = {{"Tanh", ActKind::Tanh},           {"Fasttanh", ActKind::FastTanh},
               {"Hardtanh", ActKind::Hardtanh},   {"ReLU", ActKind::ReLU},
               {"LeakyReLU", ActKind::LeakyReLU}, {"PReLU", ActKind::PReLU},
               {"Sigmoid", ActKind::Sigmoid},     {"SiLU", ActKind::SiLU},
               {"Hardswish", ActKind::Hardswish}, {"LeakyHardtanh", ActKind::LeakyHardtanh},
               {"Softsign", ActKind::Softsign}};
  bool known = false;
  for (const auto& n : names) {
    if (name == n.name) {
      a.kind = n.kind;
      known = true;
    }
  }
  if (!known) fail(where + ": unknown activation \"" + name + "\"");
  // A bare name carries no parameters, so the defaults of Activation stand.
  if (!v.is_object()) return a;
  if (!absent(v, "negative_slope")) a.slope = as_float(v["negative_slope"], where + " negative_slope");
  // apply_activation indexes the slopes by row without a bounds check, hence the exact count.
  // Without a list it uses the single slope for all rows.
  if (a.kind == ActKind::PReLU && !absent(v, "negative_slopes")) {
    const json& s = v["negative_slopes"];
    if (!s.is_array() || s.size() != static_cast<std::size_t>(channels)) {
      fail(where + ": \"negative_slopes\" must list one number per channel");
    }
    for (const json& x : s) a.slopes.push_back(as_float(x, where + " negative_slopes"));
  }
  if (!absent(v, "min_val")) a.minVal = as_float(v["min_val"], where + " min_val");
  if (!absent(v, "max_val")) a.maxVal = as_float(v["max_val"], where + " max_val");
  if (!absent(v, "min_slope")) a.minSlope = as_float(v["min_slope"], where + " min_slope");
  if (!absent(v, "max_slope")) a.maxSlope = as_float(v["max_slope"], where + " max_slope");
  return a;
}

// A per-layer value given once for all layers or as an array with one entry per layer.
const json& per_layer(const json& v, std::size_t layer, std::size_t layers, const std::string& what) {
  // A value that is not an array is shared by reference among the layers. An array of 3 entries
  // for 4 layers fails, since the last layer would have none.
  if (!v.is_array()) return v;
  if (v.size() != layers) fail(what + " must have one entry per layer");
  return v[layer];
}

Gating parse_gating(const json& v, const std::string& what) {
  if (!v.is_string()) fail(what + " must be \"none\", \"gated\" or \"blended\"");
  const std::string s = v.get<std::string>();
  if (s == "none") return Gating::None;
  if (s == "gated") return Gating::Gated;
  if (s == "blended") return Gating::Blended;
  fail(what + " \"" + s + "\" is not \"none\", \"gated\" or \"blended\"");
}

// Groups must be at least 1, or the remainder would divide by zero; the lower bound in the
// int_key_or calls ensures that for values from the file. Two groups suit 16 and 8 channels, three
// do not.
void check_groups(int groups, int a, int b, const std::string& what) {
  if (a % groups != 0 || b % groups != 0) fail(what + " groups do not divide the channel counts");
}

// The order matters: channels come before the bottleneck that defaults to them, and dilations
// before the other per-layer keys, because their count sets the number of layers. Group
// divisibility is checked near the end, once the gating of each layer is known.
WaveNetArraySpec parse_layer_array(const json& la, int index) {
  const std::string where = "layer array " + std::to_string(index);
  if (!la.is_object()) fail(where + " must be an object");
  WaveNetArraySpec a;
  a.inputSize = int_key(la, "input_size", where, 1, kMaxChannels);
  if (int_key(la, "condition_size", where, 1, kMaxChannels) != 1) fail(where + ": only a mono condition is supported");
  a.channels = int_key(la, "channels", where, 1, kMaxChannels);
  a.bottleneck = int_key_or(la, "bottleneck", where, 1, kMaxChannels, a.channels);

  const json& dil = need(la, "dilations", where);
  if (!dil.is_array() || dil.empty() || dil.size() > static_cast<std::size_t>(kMaxLayersPerArray)) {
    fail(where + ": \"dilations\" must list 1 to " + std::to_string(kMaxLayersPerArray) + " layers");
  }
  const std::size_t n = dil.size();
  a.layers.resize(n);
  for (std::size_t l = 0; l < n; ++l) a.layers[l].dilation = as_int(dil[l], where + " dilation", 1, kMaxDilation);

  const json* k1 = find(la, "kernel_size");
  const json* kn = find(la, "kernel_sizes");
  // Uses find() rather than absent(), so a key written as null still counts as given: a null
  // "kernel_size" beside "kernel_sizes" fails.
  if ((k1 == nullptr) == (kn == nullptr)) fail(where + ": needs exactly one of \"kernel_size\" and \"kernel_sizes\"");
  for (std::size_t l = 0; l < n; ++l) {
    const json& k = k1 ? *k1 : per_layer(*kn, l, n, where + " \"kernel_sizes\"");
    // per_layer lets a plain number through for all layers, so the plural key needs its own array
    // check.
    if (kn && !kn->is_array()) fail(where + ": \"kernel_sizes\" must be an array");
    a.layers[l].kernel = as_int(k, where + " kernel size", 1, kMaxKernel);
  }

  // Gating: legacy "gated" or nested "gating_mode" with its secondary activation.
  if (find(la, "gated") && find(la, "gating_mode")) fail(where + ": both \"gated\" and \"gating_mode\"");
  const bool legacyGated = bool_key_or(la, "gated", where, false);
  for (std::size_t l = 0; l < n; ++l) {
    WaveNetLayerSpec& s = a.layers[l];
    // A starting value, replaced when "gating_mode" is set; the two keys cannot both be present.
    s.gating = legacyGated ? Gating::Gated : Gating::None;
    if (!absent(la, "gating_mode"))
      s.gating = parse_gating(per_layer(la["gating_mode"], l, n, where + " gating_mode"), where + " gating_mode");
    if (!absent(la, "secondary_activation")) {
      const json& sv = per_layer(la["secondary_activation"], l, n, where + " secondary_activation");
      // A null entry leaves that layer's default in place, so one list can mix layers with and
      // without a secondary activation.
      if (!sv.is_null()) s.secondary = parse_activation(sv, where + " secondary activation", a.bottleneck);
    }
    s.activation = parse_activation(per_layer(need(la, "activation", where), l, n, where + " activation"),
                                    where + " activation", a.bottleneck);
  }

  // Head: legacy "head_size"/"head_bias" or a nested "head" object.
  const bool legacyHead = find(la, "head_size") != nullptr;
  // Fails when both sides agree: both heads given, or neither. A null "head" beside "head_size"
  // counts as not given.
  if (legacyHead == !absent(la, "head")) fail(where + ": needs exactly one of \"head_size\" and \"head\"");
  if (legacyHead) {
    // This form sets no head kernel or dilation, so the defaults of WaveNetArraySpec stand. Unlike
    // the nested form, it requires the bias flag.
    a.headOut = int_key(la, "head_size", where, 1, kMaxChannels);
    a.headBias = as_bool(need(la, "head_bias", where), where + " \"head_bias\"");
  } else {
    const json& h = object_key(la, "head", where);
    a.headOut = int_key(h, "out_channels", where + " head", 1, kMaxChannels);
    a.headKernel = int_key_or(h, "kernel_size", where + " head", 1, kMaxKernel, 1);
    a.headBias = bool_key_or(h, "bias", where + " head", false);
    a.headDilation = int_key_or(h, "head_dilation", where + " head", 1, kMaxDilation, 1);
  }

  a.convGroups = int_key_or(la, "groups_input", where, 1, kMaxChannels, 1);
  a.mixinGroups = int_key_or(la, "groups_input_mixin", where, 1, kMaxChannels, 1);
  if (!absent(la, "layer1x1")) {
    const json& o = object_key(la, "layer1x1", where);
    // An object without "active" turns layer1x1 on, whereas head1x1 stays off unless its object
    // says otherwise.
    a.layer1x1 = bool_key_or(o, "active", where + " layer1x1", true);
    a.layer1x1Groups = int_key_or(o, "groups", where + " layer1x1", 1, kMaxChannels, 1);
  }
  if (!absent(la, "head1x1")) {
    const json& o = object_key(la, "head1x1", where);
    a.head1x1 = bool_key_or(o, "active", where + " head1x1", false);
    if (a.head1x1) {
      a.head1x1Out = int_key(o, "out_channels", where + " head1x1", 1, kMaxChannels);
      a.head1x1Groups = int_key_or(o, "groups", where + " head1x1", 1, kMaxChannels, 1);
    }
  }
  static const char* const films[] = {"conv_pre_film",         "conv_post_film",      "input_mixin_pre_film",
                                      "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                      "layer1x1_post_film",    "head1x1_post_film"};
  // An entry with "active" false or missing passes, so a file may spell out FiLM options it does
  // not use.
  for (const char* f : films) {
    if (absent(la, f)) continue;
    if (bool_key_or(object_key(la, f, where), "active", where + " " + f, false)) {
      fail(where + ": FiLM modulation (\"" + f + "\") is not supported");
    }
  }
  if (!absent(la, "slimmable")) fail(where + ": slimmable layer arrays are not supported");

  for (const WaveNetLayerSpec& s : a.layers) {
    // Gated and blended layers need twice the bottleneck rows from the convolution: a bottleneck
    // of 8 gives z = 16. Gating may differ between layers, so the check runs for each.
    const int z = s.gating == Gating::None ? a.bottleneck : 2 * a.bottleneck;
    check_groups(a.convGroups, a.channels, z, where + " input convolution");
    // The condition has one channel, so 1 % groups is zero for a single group and no other count
    // passes.
    check_groups(a.mixinGroups, 1, z, where + " input mixin");
  }
  if (a.layer1x1)
    check_groups(a.layer1x1Groups, a.bottleneck, a.channels, where + " layer1x1");
  else if (a.bottleneck != a.channels)
    fail(where + ": without layer1x1 the bottleneck must equal the channels");
  if (a.head1x1) check_groups(a.head1x1Groups, a.bottleneck, a.head1x1Out, where + " head1x1");
  return a;
}

// Refuses the unsupported features first, then parses the arrays in file order, and at last checks
// them as a chain, where each array is compared with the one before it.
void parse_wavenet(const json& config, ModelFile& file) {
  if (!absent(config, "in_channels") && int_key(config, "in_channels", "config", 1, kMaxChannels) != 1) {
    fail("only mono models are supported");
  }
  if (!absent(config, "head")) fail("a WaveNet post-stack head is not supported");
  if (!absent(config, "condition_dsp")) fail("a WaveNet condition model is not supported");
  if (!absent(config, "head_scale")) as_float(config["head_scale"], "\"head_scale\"");
  const json& layers = need(config, "layers", "config");
  if (!layers.is_array() || layers.empty() || layers.size() > static_cast<std::size_t>(kMaxLayerArrays)) {
    fail("config \"layers\" must list 1 to " + std::to_string(kMaxLayerArrays) + " layer arrays");
  }
  for (std::size_t i = 0; i < layers.size(); ++i)
    file.arrays.push_back(parse_layer_array(layers[i], static_cast<int>(i)));
  for (std::size_t i = 0; i < file.arrays.size(); ++i) {
    const WaveNetArraySpec& a = file.arrays[i];
    const std::string where = "layer array " + std::to_string(i);
    if (i == 0) {
      if (a.inputSize != 1) fail(where + ": \"input_size\" must be 1 (mono audio)");
      continue;
    }
    const WaveNetArraySpec& prev = file.arrays[i - 1];
    // For example, an array with 16 channels and head size 8 must be followed by one with input
    // size 16 and skipRows() of 8.
    if (a.inputSize != prev.channels) fail(where + ": \"input_size\" differs from the previous array's channels");
    if (a.skipRows() != prev.headOut) fail(where + ": its width differs from the previous array's head size");
  }
  // back() has an element here because an empty "layers" list has already failed.
  if (file.arrays.back().headOut != 1) fail("only mono models are supported (last head size must be 1)");
}

// LstmModel relies on the input size of 1: its 2H + 1 scratch floats could not hold a first layer
// with more than H + 1 inputs.
void parse_lstm(const json& config, ModelFile& file) {
  for (const char* key : {"in_channels", "out_channels"}) {
    if (!absent(config, key) && int_key(config, key, "config", 1, kMaxChannels) != 1)
      fail("only mono models are supported");
  }
  file.lstm.layers = int_key(config, "num_layers", "config", 1, kMaxLstmLayers);
  file.lstm.inputSize = int_key(config, "input_size", "config", 1, kMaxChannels);
  if (file.lstm.inputSize != 1) fail("only mono models are supported (LSTM \"input_size\" must be 1)");
  file.lstm.hidden = int_key(config, "hidden_size", "config", 1, kMaxChannels);
}

// Lenient, unlike the other readers: a missing, non-numeric or non-finite level becomes nullopt
// and the model still loads.
std::optional<double> level(const json& metadata, const char* key) {
  const json* v = find(metadata, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

// Must agree with what the model constructors consume, so a change to a layer's weights has to be
// made in both places. The group divisions are exact because check_groups has already passed for
// the parsed specs. Sums and products are 64-bit, so they do not wrap at int size before the
// comparison with kMaxWeights.
std::uint64_t expected_weight_count(const ModelFile& file) {
  std::uint64_t n = 0;
  if (file.architecture == Architecture::Lstm) {
    const std::uint64_t h = static_cast<std::uint64_t>(file.lstm.hidden);
    for (int l = 0; l < file.lstm.layers; ++l) {
      const std::uint64_t in = l == 0 ? static_cast<std::uint64_t>(file.lstm.inputSize) : h;
      // Gate weights, gate biases, then the initial hidden and cell states. One layer with H = 2
      // and one input takes 24 + 8 + 4 = 36; the head's 2 weights and bias make 39.
      n += 4 * h * (in + h) + 4 * h + 2 * h;
    }
    return n + h + 1;
  }
  for (const WaveNetArraySpec& a : file.arrays) {
    const std::uint64_t c = static_cast<std::uint64_t>(a.channels);
    const std::uint64_t b = static_cast<std::uint64_t>(a.bottleneck);
    // The array's input projection has weights but no bias.
    n += c * static_cast<std::uint64_t>(a.inputSize);
    for (const WaveNetLayerSpec& s : a.layers) {
      const std::uint64_t z = s.gating == Gating::None ? b : 2 * b;
      // Convolution weights, its biases, then the mixin weights without a bias. Ungated, with 16
      // channels, bottleneck 16, kernel 3 and one group, this is 768 + 16 + 16 = 800; layer1x1
      // adds 256 + 16.
      n += z * c * static_cast<std::uint64_t>(s.kernel) / static_cast<std::uint64_t>(a.convGroups) + z +
           z / static_cast<std::uint64_t>(a.mixinGroups);
      if (a.layer1x1) n += c * b / static_cast<std::uint64_t>(a.layer1x1Groups) + c;
      if (a.head1x1) {
        const std::uint64_t o = static_cast<std::uint64_t>(a.head1x1Out);
        n += o * b / static_cast<std::uint64_t>(a.head1x1Groups) + o;
      }
    }
    const std::uint64_t h = static_cast<std::uint64_t>(a.headOut);
    n += h * static_cast<std::uint64_t>(a.skipRows()) * static_cast<std::uint64_t>(a.headKernel) + (a.headBias ? h : 0);
  }
  // One further weight is counted once for the whole model, not per array.
  return n + 1;
}

// The references taken below point into `root`, which lives until the return; the result holds its
// own copies. The configuration must be parsed before the weights are counted.
ModelFile read_model_file(std::istream& in) {
  const json root = parse_json(read_bounded(in));
  if (!root.is_object()) fail("model file must hold one JSON object");
  ModelFile file;
  file.version = parse_version(need(root, "version", "model file"));
  const json& arch = need(root, "architecture", "model file");
  if (!arch.is_string()) fail("\"architecture\" must be a string");
  const std::string archName = arch.get<std::string>();
  const json& config = object_key(root, "config", "model file");
  if (archName == "WaveNet") {
    file.architecture = Architecture::WaveNet;
    parse_wavenet(config, file);
  } else if (archName == "LSTM") {
    file.architecture = Architecture::Lstm;
    parse_lstm(config, file);
  } else {
    fail("architecture \"" + archName + "\" is not supported (WaveNet and LSTM are)");
  }

  if (!absent(root, "sample_rate")) {
    const json& sr = root["sample_rate"];
    // The negated comparisons also refuse NaN; both bounds are exclusive, so 0 and 1e7 fail.
    if (!sr.is_number() || !(sr.get<double>() > 0.0) || !(sr.get<double>() < 1e7))
      fail("\"sample_rate\" must be a positive number");
    file.sampleRate = sr.get<double>();
  }
  // Metadata is optional: a value that is not an object is ignored instead of failing the load.
  if (!absent(root, "metadata") && root["metadata"].is_object()) {
    file.loudness = level(root["metadata"], "loudness");
    file.inputLevelDbu = level(root["metadata"], "input_level_dbu");
  }

  const json& weights = need(root, "weights", "model file");
  if (!weights.is_array()) fail("\"weights\" must be an array of numbers");
  const std::uint64_t expected = expected_weight_count(file);
  // Checked before the reserve below, so the float buffer requested stays within kMaxWeights.
  if (expected > kMaxWeights)
    fail("the configuration asks for " + std::to_string(expected) + " weights, more than supported");
  // An exact match is required; a surplus fails as well as a shortage, since it means the
  // configuration and weights disagree.
  if (weights.size() != expected) {
    fail("\"weights\" holds " + std::to_string(weights.size()) + " numbers, the configuration needs " +
         std::to_string(expected));
  }
  file.weights.reserve(static_cast<std::size_t>(expected));
  for (const json& w : weights) {
    if (!w.is_number()) fail("\"weights\" must hold only numbers");
    const float f = static_cast<float>(w.get<double>());
    if (!std::isfinite(f)) fail("\"weights\" holds a value that is not a finite float (NaN, infinite or too large)");
    file.weights.push_back(f);
  }
  return file;
}

}  // namespace qvnam
