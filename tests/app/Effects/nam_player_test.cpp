// The neural player: the runtime's output one cycle late with the player's levels and low cut, broken and empty
// slots, a slot rewritten while its model builds, dual chains with their own model objects, and the hand-off to
// the worker on time and late (late cycles counted exactly, no output taken from a call halfway through).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Effects/NamPlayer.h"
#include "audio/RealTime.h"
#include "porting/port_log.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/support/WaitUntil.h"
#include "zuro/Debug.h"
#include "zuro/Node.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/TreeLock.h"

namespace {

std::string file_text(const std::string& path) {
  return qvtest::read_text(path);
}

std::string reference(const char* name) {
  return qvtest::fixture(std::string("nam/") + name);
}

// A model that writes one constant per call, the call's number folded to 1..4. The test can hold a call halfway
// through its samples, so that an output taken while it is held would mix two calls.
class ConstantModel : public NeuralAudio::NeuralModel {
 public:
  explicit ConstantModel(std::string t) : text(std::move(t)) {}
  void Process(float*, float* out, std::size_t n) override {
    const float v = 1.0f + static_cast<float>(calls % 4);
    const bool hold = holdNextCall.exchange(false);
    for (std::size_t i = 0; i < n; i++) {
      out[i] = v;
      if (hold && i == n / 2) {
        held.store(true);
        while (held.load()) std::this_thread::yield();
      }
    }
    calls++;
  }
  std::string text;
  unsigned calls = 0;
  static std::atomic<bool> holdNextCall;  // set by the test: the next call stops halfway
  static std::atomic<bool> held;          // set by the held call; the test clears it to let the call go on
};
std::atomic<bool> ConstantModel::holdNextCall{false};
std::atomic<bool> ConstantModel::held{false};

// Factory of ConstantModels; "block" texts wait at the gate until the test opens it.
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_open = true;
std::atomic<int> blocked_builds{0};

NeuralAudio::NeuralModel* constant_factory(std::istream& stream, NeuralAudio::NeuralModelLoader&) {
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (text.rfind("block", 0) == 0) {
    std::unique_lock<std::mutex> lock(gate_mutex);
    blocked_builds++;
    gate_cv.wait(lock, [] { return gate_open; });
  }
  return new ConstantModel(text);
}

class NamPlayerTest : public fxtest::EffectTest {
 protected:
  void TearDown() override {
    NamPlayer::setModelFactory(nullptr);
    ConstantModel::holdNextCall = false;
    ConstantModel::held = false;
    // The test's players stay alive (fxtest::keep) but leave the registry: the next test's players take the
    // statistics channels from 0, as a unit's few players do (a channel past the last record counts nothing, so
    // LateWorkerCostsExactlyItsCyclesAndNeverMixesCalls failed after eight players of earlier tests).
    {
      TreeGuard guard;
      NamPlayer::instances.clear();
    }
    EffectTest::TearDown();
  }
  NamPlayer* make(const char* id, bool dual = false, const char* key = "nam_drive") {
    folder = block(id);
    return fxtest::keep(
        new NamPlayer(folder, root, nullptr, key, dual ? "Amps" : "Drives", dual ? "Nam Amp" : "Nam Drive", dual));
  }
  template <class T>
  T* node(const char* rel) {
    return static_cast<T*>(folder->pathToNode(folder->getPath() + "\\" + rel));
  }
  void store(NamPlayer* p, int position, const char* name, const std::string& text) {
    std::vector<char> data(NamPlayer::kElementSize, 0);
    std::memcpy(data.data(), text.data(), std::min(text.size(), data.size() - 1));
    p->getList()->setElementAt(position, name, data.data());
  }
  // Runs one cycle as the audio thread and waits until the worker has finished it.
  static void cycle_and_wait(NamPlayer* p, float (*c)[16]) {
    p->exec(p, c);
    while (!p->workerCaughtUp()) std::this_thread::yield();
  }
  NodeBlock* folder = nullptr;
};

TEST_F(NamPlayerTest, NodesAndListAsBuilt) {
  NamPlayer* p = make("amp", true, "nam_amp");
  NodeList* list = p->getList();
  EXPECT_EQ(list->getPath(), "root\\nam_amp");
  EXPECT_EQ(list->getElementCount(), 60);
  EXPECT_EQ(list->getElementSize(), 1048576);
  EXPECT_TRUE(list->isGzip());
  EXPECT_STREQ(list->getItemType(), "nam");
  EXPECT_EQ(list->getStyleImg(), "nam");
  const char* ids[] = {"on_off", "model", "gain", "lvl", "low", "mid", "treble", "nam2"};
  ASSERT_EQ(folder->childrenCount(), 8);
  for (int i = 0; i < 8; i++) EXPECT_STREQ(folder->childrenAt(i)->getName(), ids[i]);
  EXPECT_STREQ(node<Node>("model")->getDisplayName(), "Model (1)");
  EXPECT_STREQ(node<Node>("nam2\\model")->getDisplayName(), "Model (2)");
  EXPECT_EQ(node<NodeFloat>("lvl")->getValue(), 50.0f);
  EXPECT_EQ(node<NodeFloat>("nam2\\pan2")->getValue(), 100.0f);
  EXPECT_EQ(node<Node>("nam2")->childrenCount(), 9);
  EXPECT_EQ(p, NamPlayer::instances.back());
  EXPECT_EQ(p->getStatisticsChannel(), static_cast<int>(NamPlayer::instances.size()) - 1);
  // A second player given the same key shares the list.
  NodeBlock* other = block("amp2");
  auto* q = fxtest::keep(new NamPlayer(other, root, nullptr, "nam_amp", "Amps", "Nam Amp"));
  EXPECT_EQ(q->getList(), list);
}

TEST_F(NamPlayerTest, RuntimeOutputOneCycleLateWithLevelsAndLowCut) {
  NamPlayer* p = make("drive");
  store(p, 0, "lstm", file_text(reference("lstm-1x16.nam")));
  node<NodeParList>("model")->setValue("lstm");
  node<NodeFloat>("gain")->setValue(-2.0f);  // cancels the model's recommended +2 dB: input gain exactly 1
  node<NodeFloat>("lvl")->setValue(100.0f);
  p->getOnOff()->setValue("ON");
  p->compile();  // builds the slot and reads the adjustments
  p->compile();  // levels with the adjustments
  std::vector<float> in = qvtest::read_f32(reference("input.f32"));
  std::vector<float> want = qvtest::read_f32(reference("lstm-1x16.out.f32"));
  ASSERT_EQ(in.size(), 48000u);
  const int n = 9600;
  std::vector<float> out(n);
  for (int i = 0; i < n; i += 16) {
    AudioCycle c;
    std::memcpy(c.samples[0], &in[i], 64);
    std::memcpy(c.samples[1], &in[i], 64);
    {
      qvtest::AllocationCounter alloc;
      p->exec(p, c.samples);
      EXPECT_EQ(alloc.count(), 0);
    }
    while (!p->workerCaughtUp()) std::this_thread::yield();
    EXPECT_EQ(std::memcmp(c.samples[0], c.samples[1], 64), 0);
    std::memcpy(&out[i], c.samples[0], 64);
  }
  // Independent reference: the published output, +18 dB (the model's own adjustment is 0 dB), then the 2 Hz
  // first-order bilinear low cut, one cycle later.
  const double k = std::tan(M_PI * 2.0 / 48000.0);
  const double g = std::pow(10.0, 18.0 / 20.0);
  double x1 = 0, y1 = 0, maxErr = 0, peak = 0;
  for (int i = 0; i + 16 < n; i++) {
    double x = g * want[i];
    double y = (x - x1) / (1 + k) - (k - 1) / (k + 1) * y1;
    x1 = x;
    y1 = y;
    maxErr = std::max(maxErr, std::fabs(out[i + 16] - y));
    peak = std::max(peak, std::fabs(y));
  }
  for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], 0.0f);
  EXPECT_GT(peak, 0.1);
  EXPECT_LT(maxErr, 2e-3 * peak);
  EXPECT_EQ(p->getLateCycles(), 0u);
}

TEST_F(NamPlayerTest, BrokenModelLeavesTheSlotWithoutModelAndPassesGainedInput) {
  LogCapture log;
  NamPlayer* p = make("drive");
  store(p, 3, "junk", "{\"architecture\": \"Nonsense\", ");
  int slot = p->getList()->storageIndexAt(3);
  EXPECT_TRUE(p->isSlotDirty(slot));
  p->compile();
  EXPECT_TRUE(
      log.contains("ERROR (NamPlayer): Model junk (root\\nam_drive position 3) cannot be loaded: model file is "
                   "not valid JSON"))
      << log.text();
  EXPECT_TRUE(p->isSlotReady(slot));
  EXPECT_FALSE(p->isSlotDirty(slot));
  EXPECT_EQ(p->modelAt(slot, 0), nullptr);
  // Selected, it passes the gained input through the tone stack at the set level (lvl 100: +18 dB).
  node<NodeParList>("model")->setValue("junk");
  node<NodeFloat>("lvl")->setValue(100.0f);
  p->getOnOff()->setValue("ON");
  p->compile();
  float last = 0;
  for (int i = 0; i < 4; i++) {
    AudioCycle c = fxtest::constant_cycle(0.01f, 0.01f);
    cycle_and_wait(p, c.samples);
    last = c.samples[1][15];
  }
  EXPECT_NEAR(last, 0.01f * std::pow(10.0f, 0.9f), 1e-3f);
  // Nothing retried until rewritten.
  log.clear();
  p->compile();
  EXPECT_FALSE(log.contains("cannot be loaded"));
}

// The bytes of a model file as a client sends them: gzip-compressed, chunk 0 the name area, then chunks of 1024
// bytes of the image, "gz" after its last byte. The refusal told after the last chunk's reply (what the protocol
// adds as "error" lines); the chunks before it must tell nothing.
std::string upload_gzipped(NodeList* list, int index, const std::string& name, const std::string& file) {
  const std::vector<uint8_t> image = qvtest::gzip_of(std::vector<uint8_t>(file.begin(), file.end()));
  const std::string head = list->getPath() + ":{\"index\":" + std::to_string(index) + ",\"chunk\":";
  take_write_refusal();
  EXPECT_TRUE(list->parseWriteJSON(head + "0,\"value\":\"" + qvtest::name_area_hex(name) + "\"}"));
  std::string told;
  const size_t chunks = image.size() / 1024 + 1;  // the last one holds the rest and "gz"
  for (size_t k = 1; k <= chunks; k++) {
    EXPECT_EQ(told, "") << "told before the last chunk";
    const size_t from = (k - 1) * 1024;
    std::string value = qvtest::hex_of(image.data() + from, std::min<size_t>(1024, image.size() - from));
    if (k == chunks) value += "gz";
    value.resize(2048, '0');
    EXPECT_TRUE(list->parseWriteJSON(head + std::to_string(k) + ",\"value\":\"" + value + "\"}"));
    told = take_write_refusal();
  }
  EXPECT_EQ(list->writeStatusJSON(), head + "-1}");  // ended as a good upload ends
  return told;
}

// A 16-bit mono WAV file of 2000 samples, a cabinet response as a guitarist has one.
std::string wav_file() {
  std::string b;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; i++) b += static_cast<char>(v >> (8 * i));
  };
  b += "RIFF";
  put(36 + 4000, 4);
  b += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(48000, 4);
  put(96000, 4);
  put(2, 2);
  put(16, 2);
  b += "data";
  put(4000, 4);
  for (int i = 0; i < 2000; i++) {
    put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(30000.0 * std::exp(-0.004 * i) * std::cos(0.3 * i)))),
        2);
  }
  return b;
}

// The text with its first `from` replaced by `to`.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in the text");
  return text.substr(0, at) + to + text.substr(at + from.size());
}

// A model file with its first weight replaced by `value` (the text as a JSON writer gives it).
std::string with_first_weight(const std::string& model, const std::string& value) {
  const size_t at = model.find("\"weights\":[");
  const size_t from = at == std::string::npos ? at : at + 11;
  const size_t to = model.find(',', from);
  if (at == std::string::npos || to == std::string::npos) throw std::runtime_error("no weight list in the model file");
  return model.substr(0, from) + value + model.substr(to);
}

TEST_F(NamPlayerTest, RefusedModelFilesAreNamedWithTheirReasonAndToldToTheWriter) {
  NamPlayer* p = make("amp", true, "nam_amp");
  const std::string nano = file_text(reference("wavenet-nano.nam"));
  struct Case {
    const char* name;
    std::string file;
    const char* reason;  // nullptr: a model the player plays
  };
  const Case cases[] = {
      {"Junk", wav_file(), "model file is not valid JSON: [json.exception.parse_error.101] parse error at line 1"},
      {"NanAmp", with_first_weight(nano, "NaN"), "model file is not valid JSON"},
      {"HugeAmp", with_first_weight(nano, "1e39"), "\"weights\" holds a value that is not a finite float"},
      {"Linear", file_text(reference("linear-128.nam")), "architecture \"Linear\" is not supported"},
      // The runtime quotes what the file names: here a terminal's escape, a bell, a character beyond ASCII and
      // 5000 bytes more, all in the reason.
      {"Escape", replaced(nano, "\"WaveNet\"", "\"\\u001b[2J\\u0007Wave\xc3\xa9" + std::string(5000, 'x') + "\""),
       "architecture \"?[2J?Wave??xxxxxxxx"},
      {"Nano", nano, nullptr},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string told = upload_gzipped(p->getList(), i, c.name, c.file);
    EXPECT_EQ(p->getList()->nameAt(i), c.name);  // kept in the list as written
    const std::string line = std::string("ERROR (NamPlayer): Model ") + c.name + " (root\\nam_amp position " +
                             std::to_string(i) + ") cannot be loaded: ";
    if (c.reason == nullptr) {
      EXPECT_EQ(told, "");
      EXPECT_FALSE(log.contains("ERROR (NamPlayer)")) << log.text();
    } else {
      EXPECT_EQ(told, NamPlayer::kRefused);
      EXPECT_TRUE(log.contains(line + c.reason)) << log.text();
      EXPECT_TRUE(log.contains("; it is not played"));
      for (const std::string& l : log.lines()) {
        for (char ch : l) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "a byte of the file in the log line: " << l;
        EXPECT_LT(l.size(), 400u) << "a reason without a bound: " << l.substr(0, 400);
      }
    }
    // The build on the compile thread agrees and says it once only.
    p->compile();
    const int slot = p->getList()->storageIndexAt(i);
    ASSERT_TRUE(p->isSlotReady(slot));
    EXPECT_EQ(p->modelAt(slot, 0) != nullptr, c.reason == nullptr);
    EXPECT_EQ(p->modelAt(slot, 1) != nullptr, c.reason == nullptr);
    EXPECT_EQ(qvtest::count_of(log.text(), "cannot be loaded"), c.reason == nullptr ? 0u : 1u);
  }

  // At the next start the stored refused model is named again, by the build.
  LogCapture log;
  {
    TreeGuard guard;
    NamPlayer::instances.clear();
  }
  NodeBlock* again = block("amp_again");
  fxtest::keep(new NamPlayer(again, root, nullptr, "nam_amp", "Amps", "Nam Amp", true));
  EXPECT_TRUE(
      log.contains("ERROR (NamPlayer): Model Junk (root\\nam_amp position 0) cannot be loaded: model file is "
                   "not valid JSON"))
      << log.text();
  EXPECT_FALSE(log.contains("Model Nano"));
}

// A model file states the rate it was trained at; the unit runs every model at 48 kHz. One trained at another rate
// is taken and played, and the log says so once at the upload and again at every start.
TEST_F(NamPlayerTest, AModelTrainedAtAnotherRateIsPlayedAndTheLogSaysSo) {
  NamPlayer* p = make("amp", true, "nam_amp");
  const std::string nano = file_text(reference("wavenet-nano.nam"));
  const std::string lstm = file_text(reference("lstm-1x16.nam"));
  const char* rate = "\"sample_rate\":48000";
  const struct {
    const char* name;
    std::string file;
    const char* says;  // nullptr: nothing
  } cases[] = {
      {"Nano 44k", replaced(nano, rate, "\"sample_rate\":44100"), "was trained at 44100 Hz and is played at 48000 Hz"},
      {"LSTM 44k", replaced(lstm, rate, "\"sample_rate\":44100"), "was trained at 44100 Hz and is played at 48000 Hz"},
      {"Nano 96k", replaced(nano, rate, "\"sample_rate\":96000"), "was trained at 96000 Hz and is played at 48000 Hz"},
      {"Nano", nano, nullptr},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(upload_gzipped(p->getList(), i, c.name, c.file), "");  // taken, as a good model is
    p->compile();
    const int slot = p->getList()->storageIndexAt(i);
    ASSERT_TRUE(p->isSlotReady(slot));
    EXPECT_NE(p->modelAt(slot, 0), nullptr);
    EXPECT_NE(p->modelAt(slot, 1), nullptr);
    const std::string line = std::string("W (NamPlayer): Model ") + c.name + " (root\\nam_amp position " +
                             std::to_string(i) + ") " + (c.says != nullptr ? c.says : "");
    EXPECT_EQ(qvtest::count_of(log.text(), "was trained at"), c.says != nullptr ? 1u : 0u) << log.text();
    if (c.says != nullptr) {
      EXPECT_TRUE(log.contains(line + ", not resampled: it may not sound as trained\n")) << log.text();
    }
  }

  // At the next start the build says it again.
  LogCapture log;
  {
    TreeGuard guard;
    NamPlayer::instances.clear();
  }
  fxtest::keep(new NamPlayer(block("amp_again"), root, nullptr, "nam_amp", "Amps", "Nam Amp", true));
  EXPECT_TRUE(log.contains("W (NamPlayer): Model Nano 44k (root\\nam_amp position 0) was trained at 44100 Hz"))
      << log.text();
  EXPECT_EQ(qvtest::count_of(log.text(), "was trained at"), 3u);
}

TEST_F(NamPlayerTest, EmptyPositionsAndOutOfRangeLoadsDoNothing) {
  NamPlayer* p = make("drive");
  p->loadModel(-1);
  p->loadModel(60);
  for (int s = 0; s < 60; s++) EXPECT_FALSE(p->isSlotReady(s));
  // Disabled: the cycle passes unchanged and the worker still wakes.
  AudioCycle c = fxtest::constant_cycle(0.2f, -0.1f), before = c;
  cycle_and_wait(p, c.samples);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

TEST_F(NamPlayerTest, SlotRewrittenWhileItsModelBuildsEndsWithTheNewestFile) {
  NamPlayer::setModelFactory(&constant_factory);
  NamPlayer* p = make("drive");
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = false;
  }
  blocked_builds = 0;
  store(p, 0, "m", "block A");
  int slot = p->getList()->storageIndexAt(0);
  std::thread compiler([&] { p->compile(); });
  while (blocked_builds.load() == 0) std::this_thread::yield();
  store(p, 0, "m", "B");
  store(p, 0, "m", "C");
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  compiler.join();
  ASSERT_TRUE(p->isSlotReady(slot));
  EXPECT_EQ(static_cast<ConstantModel*>(p->modelAt(slot, 0))->text, "block A");
  EXPECT_TRUE(p->isSlotDirty(slot));  // the rewrites were not lost
  // The worker releases the slot at its next cycle, the next pass rebuilds it from the newest text.
  AudioCycle c = fxtest::constant_cycle(0, 0);
  cycle_and_wait(p, c.samples);
  EXPECT_FALSE(p->isSlotReady(slot));
  p->compile();
  ASSERT_TRUE(p->isSlotReady(slot));
  EXPECT_EQ(static_cast<ConstantModel*>(p->modelAt(slot, 0))->text, "C");
}

TEST_F(NamPlayerTest, DualChainsUseTheirOwnModelObjectsAndPan) {
  NamPlayer::setModelFactory(&constant_factory);
  NamPlayer* p = make("amp", true, "nam_amp");
  store(p, 0, "m", "x");
  p->compile();
  int slot = p->getList()->storageIndexAt(0);
  ASSERT_NE(p->modelAt(slot, 0), nullptr);
  ASSERT_NE(p->modelAt(slot, 1), nullptr);
  EXPECT_NE(p->modelAt(slot, 0), p->modelAt(slot, 1));

  node<NodeParList>("model")->setValue("m");
  node<NodeParList>("nam2\\model")->setValue("m");
  node<NodeOnOff>("nam2\\on_off")->setValue("ON");
  node<NodeFloat>("lvl")->setValue(100.0f);
  node<NodeFloat>("nam2\\lvl")->setValue(0.0f);  // chain 2 silent
  node<NodeFloat>("nam2\\pan1")->setValue(0.0f);
  p->getOnOff()->setValue("ON");
  p->compile();
  p->compile();
  AudioCycle c{};
  for (int i = 0; i < 3; i++) {
    c = fxtest::constant_cycle(0.1f, 0.1f);
    cycle_and_wait(p, c.samples);
  }
  // Chain 1 centred: cos 45 degrees on both sides.
  EXPECT_NEAR(c.samples[0][15], c.samples[1][15], 1e-4f);
  EXPECT_GT(std::fabs(c.samples[0][15]), 1.0f);
}

class EffectsConcurrentNam : public NamPlayerTest {
 protected:
  // A player on, at full level, playing one constant model, its tone compiled.
  NamPlayer* playingConstantModel() {
    NamPlayer::setModelFactory(&constant_factory);
    NamPlayer* p = make("drive");
    store(p, 0, "m", "x");
    node<NodeParList>("model")->setValue("m");
    node<NodeFloat>("lvl")->setValue(100.0f);
    p->getOnOff()->setValue("ON");
    p->compile();
    p->compile();
    return p;
  }
};

// The audio thread of the rows below: cycles the player with a constant input until stopped and hands each cycle's
// left row to `look`. It posts two cycles at once, as the engine does when it catches up after a stall, then
// yields: the worker often finishes a cycle before the next post, and is often woken for a cycle it has already
// taken.
class AudioLoop {
 public:
  AudioLoop(NamPlayer* p, std::function<void(const float*)> look)
      : thread([this, p, look = std::move(look)] {
          set_flush_denormals_to_zero();
          for (int n = 0; !stopped.load(); n++) {
            AudioCycle c = fxtest::constant_cycle(0.1f, 0.1f);
            p->exec(p, c.samples);
            look(c.samples[0]);
            cycles++;
            if (n % 2 == 0) std::this_thread::yield();
          }
        }) {}
  ~AudioLoop() { stop(); }
  void stop() {
    stopped = true;
    if (thread.joinable()) thread.join();
  }
  // Waits for n more cycles; a failure of the test when they do not come within 20 s.
  bool waitCycles(int n, std::chrono::microseconds poll) {
    const int seen = cycles.load();
    if (qvtest::wait_until([&] { return cycles.load() >= seen + n; }, std::chrono::seconds(20), poll)) return true;
    ADD_FAILURE() << "the audio thread stopped cycling";
    return false;
  }

 private:
  std::atomic<bool> stopped{false};
  std::atomic<int> cycles{0};
  std::thread thread;  // last: starts once the counters are made
};

TEST_F(EffectsConcurrentNam, LateWorkerCostsExactlyItsCyclesAndNeverMixesCalls) {
  NamPlayer* p = playingConstantModel();
  uint32_t debugBefore = Debug::get_overrun_cnt_n(p->getStatisticsChannel());
  set_flush_denormals_to_zero();
  int silent = 0, mixed = 0, played = 0;
  // Every fifth cycle comes while the worker is held halfway through the call of the cycle before; the others
  // come once the worker has finished.
  for (int i = 0; i < 1500; i++) {
    const bool late = i % 5 == 3;
    if (late) {
      ASSERT_TRUE(qvtest::wait_until([] { return ConstantModel::held.load(); }, std::chrono::seconds(20),
                                     std::chrono::microseconds(50)));
    } else {
      ASSERT_TRUE(qvtest::wait_until([p] { return p->workerCaughtUp(); }, std::chrono::seconds(20),
                                     std::chrono::microseconds(50)));
    }
    if (i % 5 == 2) ConstantModel::holdNextCall = true;  // the call this cycle posts
    AudioCycle c = fxtest::constant_cycle(0.1f, 0.1f);
    p->exec(p, c.samples);
    if (late) ConstantModel::held = false;
    float lo = c.samples[0][0], hi = c.samples[0][0];
    for (int j = 0; j < 16; j++) {
      lo = std::min(lo, c.samples[0][j]);
      hi = std::max(hi, c.samples[0][j]);
    }
    if (i >= 2 && lo == 0.0f && hi == 0.0f)
      silent++;
    else if (hi - lo > 0.5f)
      mixed++;
    else if (i >= 2)
      played++;
  }
  while (!p->workerCaughtUp()) std::this_thread::yield();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(silent, 0);
  EXPECT_GT(played, 0);
  EXPECT_EQ(p->getLateCycles(), static_cast<uint32_t>(silent));
  EXPECT_GE(Debug::get_overrun_cnt_n(p->getStatisticsChannel()) - debugBefore, static_cast<uint32_t>(silent));
}

TEST_F(EffectsConcurrentNam, SlotsRewrittenAndReselectedWhileAudioRuns) {
  NamPlayer::setModelFactory(&constant_factory);
  NamPlayer* p = make("drive");
  store(p, 0, "a", "a");
  store(p, 1, "b", "b");
  node<NodeParList>("model")->setValue("a");
  p->getOnOff()->setValue("ON");
  p->compile();
  std::atomic<bool> finite{true};
  AudioLoop audio(p, [&](const float* left) {
    for (int j = 0; j < 16; j++)
      if (!std::isfinite(left[j])) finite = false;
  });
  for (int i = 0; i < 60; i++) {
    store(p, i % 2, i % 2 ? "b" : "a", i % 2 ? "b" : "a");
    node<NodeParList>("model")->setValue(i % 3 ? "a" : "b");
    p->compile();
    if (i % 10 == 0) p->resetStatus();
    // A few cycles run on every state of the slots before the next rewrite.
    if (!audio.waitCycles(3, std::chrono::microseconds(50))) break;
  }
  audio.stop();
  EXPECT_TRUE(finite.load());
}

// The reset asked from the compile thread clears the worker's outputs while the audio thread may be reading the
// outputs of a cycle the worker has finished: the worker must clear them only in a pass that has taken a new cycle
// (the audio thread reads nothing until that cycle is done). A cleared row read halfway is a cycle part silent, part
// played; the thread sanitizer names the race however the two meet.
TEST_F(EffectsConcurrentNam, ResetsWhileAudioRunsNeverClearWhatTheAudioThreadReads) {
  NamPlayer* p = playingConstantModel();
  std::atomic<int> torn{0};
  AudioLoop audio(p, [&](const float* left) {
    int zeros = 0;
    for (int j = 0; j < 16; j++)
      if (left[j] == 0.0f) zeros++;
    if (zeros != 0 && zeros != 16) torn++;
  });
  for (int i = 0; i < 5000; i++) {
    p->resetStatus();
    if (!audio.waitCycles(1, std::chrono::microseconds(1))) break;
  }
  audio.stop();
  EXPECT_EQ(torn.load(), 0) << "cycles part silent, part played";
}

}  // namespace
