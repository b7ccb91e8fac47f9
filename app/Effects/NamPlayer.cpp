#include "app/Effects/NamPlayer.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/Effects/EffectMath.h"
#include "app/Effects/FutexWord.h"
#include "audio/AudioProcessor.h"
#include "audio/QuadBiquad.h"
#include "audio/RealTime.h"
#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/Debug.h"
#include "zuro/Node.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {

constexpr int64_t kCycleNs = int64_t{1000000000} * kCycleFrames / fx::kSampleRate;

// CLOCK_MONOTONIC in nanoseconds (a vDSO read: no system call).
int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

namespace {

const char* TAG = "NamPlayer";
constexpr double kPanRadiansPerStep = 0.007853981633974483;  // pi / 400
constexpr int kWorkerStack = 1048576;
constexpr int kWorkerPriority = 59;

std::atomic<NamPlayer::ModelFactory> model_factory{nullptr};

NeuralAudio::NeuralModel* build_model(std::istream& stream, NeuralAudio::NeuralModelLoader& loader) {
  NamPlayer::ModelFactory factory = model_factory.load(std::memory_order_acquire);
  if (factory != nullptr) return factory(stream, loader);
  return loader.CreateFromStream(stream, ".nam", true);
}

// Tells the writer of this change `reason`, beside a refusal already reported for it (its record could not be
// written either): each on an error line of its own.
void tell_refusal(const char* reason) {
  const std::string earlier = take_write_refusal();
  const std::string text = earlier.empty() || earlier == reason ? std::string(reason) : earlier + "\r\nerror " + reason;
  report_write_refusal(text.c_str());
}

// The runtime's reason for a refusal as one log line: printable ASCII (the bytes of a file that is no model may
// stand in it), bounded.
std::string printable_reason(const std::string& text) {
  constexpr size_t kMost = 240;
  std::string out;
  for (char c : text) {
    if (out.size() >= kMost) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

// How log lines name a model: its name, list and position ("Junk (root\nam_amp position 3)").
std::string model_name(NodeList* list, int position) {
  return list->nameAt(position) + " (" + list->getPath() + " position " + std::to_string(position) + ")";
}

// What the log says of a model trained at another rate than the one it runs at, or "" when it runs at its own (or
// its file does not say).
std::string rate_note(const NeuralAudio::NeuralModel& model) {
  const float rate = model.GetSampleRate();
  if (!(rate > 0.0f) || rate == fx::kSampleRate) return "";
  char text[160];
  std::snprintf(text, sizeof text,
                "was trained at %.7g Hz and is played at %.7g Hz, not resampled: it may not sound as trained",
                static_cast<double>(rate), static_cast<double>(fx::kSampleRate));
  return text;
}

void worker_entry(void* player) {
  NamPlayer::playerThread(static_cast<NamPlayer*>(player));
}

}  // namespace

std::vector<NamPlayer*> NamPlayer::instances;

void NamPlayer::setModelFactory(ModelFactory factory) {
  model_factory.store(factory, std::memory_order_release);
}

NamPlayer::NamPlayer(NodeItem* parent_, Node* listParent, NodePreset* preset_, const char* listKey,
                     const char* listLabel, const char* blockName)
    : NamPlayer(parent_, listParent, preset_, listKey, listLabel, blockName, false) {}

NamPlayer::NamPlayer(NodeItem* parent_, Node* listParent, NodePreset* preset_, const char* listKey,
                     const char* listLabel, const char* blockName, bool dual_)
    : EffectBlock(blockName, parent_, &effect_exec<NamPlayer>, 1), preset(preset_), dual(dual_) {
  loader.settings.lstmLoadMode = 0;
  loader.settings.waveNetLoadMode = 0;
  loader.settings.compositePrewarmPolicy = 0;
  loader.settings.audioInputLevelDbu = 12.0f;
  loader.settings.maxAudioBufferSize = 128;
  loader.settings.qualityScale = 1.0f;
  loader.settings.targetSampleRate = fx::kSampleRate;
  for (int s = 0; s < kSlots; s++) {
    ready[s].store(0, std::memory_order_relaxed);
    dirty[s].store(0, std::memory_order_relaxed);
    refusalLogged[s].store(false, std::memory_order_relaxed);
    rateLogged[s].store(false, std::memory_order_relaxed);
    models1[s] = nullptr;
    models2[s] = nullptr;
  }
  std::memset(handoff, 0, sizeof handoff);

  initialize(listParent, this, listKey, listLabel);
  for (int p = 0; p < kSlots; p++) loadModel(p);

  // Chain 1's "Enable" is the switch the contract made first; the selector follows it.
  model1 = new NodeParList(parent_, "model", dual ? "Model (1)" : "Model", "", list);
  model1->setOnChange(&AudioProcessor::debounce);
  createChainNodes(parent_, chain1);
  if (dual) {
    folder2 = new NodeItem(parent_, "nam2", "Dual Amp", "", "vfolder");
    onOff2 = new NodeOnOff(folder2, "Enable", NodeOnOff::OFF);
    onOff2->setLinkable(true);
    onOff2->setOnChange(&AudioProcessor::debounce);
    model2 = new NodeParList(folder2, "model", "Model (2)", "", list);
    model2->setOnChange(&AudioProcessor::debounce);
    createChainNodes(folder2, chain2);
    pan1 = new NodeFloat(folder2, "pan1", "Pan Model 1", -100, 100, -100, "%", 0.5f, false, 0);
    pan2 = new NodeFloat(folder2, "pan2", "Pan Model 2", -100, 100, 100, "%", 0.5f, false, 0);
  }
  for (int i = 0; i < 4; i++) {
    tone1[i] = new QuadBiquad();
    tone2[i] = dual ? new QuadBiquad() : nullptr;
  }
  float* p = pan.edit();
  p[0] = 1.0f;
  p[1] = 0.0f;
  p[2] = 1.0f;
  p[3] = 0.0f;
  pan.publish();

  int players = static_cast<int>(instances.size());
  TaskHandle_t handle;
  if (xTaskCreatePinnedToCore(&worker_entry, "NAM player", kWorkerStack, this, kWorkerPriority, &handle, players + 1) !=
      0) {
    qv_printf("ERROR (%s): Could not start the player thread\n", TAG);
  }
}

void NamPlayer::createChainNodes(NodeItem* parent_, Chain& c) {
  c.gain = new NodeFloat(parent_, "gain", "Gain", -20, 20, 0, "dB", 0.5f, false, 1);
  c.lvl = new NodeFloat(parent_, "lvl", "Volume", 0, 100, 50, "%", 0.5f, false, 0);
  c.low = new NodeFloat(parent_, "low", "Low", -15, 15, 0, "dB", 0.5f, false, 1);
  c.mid = new NodeFloat(parent_, "mid", "Mid", -15, 15, 0, "dB", 0.5f, false, 1);
  c.treble = new NodeFloat(parent_, "treble", "Treble", -15, 15, 0, "dB", 0.5f, false, 1);
  for (NodeFloat* n : {c.gain, c.lvl, c.low, c.mid, c.treble}) n->setLinkable(true);
}

void NamPlayer::initialize(Node* listParent, NamPlayer* player, const char* listKey, const char* listLabel) {
  std::string path = listParent->getPath() + "\\" + listKey;
  auto* found = dynamic_cast<NodeList*>(listParent->pathToNode(path));
  if (found == nullptr) {
    found = new NodeList(listParent, listKey, listLabel, "nam", kElementSize, kSlots, 1024, true);
  }
  player->list = found;
  found->setOnDataChange(&NamPlayer::updateList);
  {
    TreeGuard guard;  // the data-change callback reads the instances on the writer's thread
    player->statisticsChannel = static_cast<int>(instances.size());
    instances.push_back(player);
  }
  found->setStyleImg("nam");
}

void NamPlayer::updateList(Node* node, int position) {
  TreeGuard guard;
  NodeList* l = dynamic_cast<NodeList*>(node);
  if (l == nullptr) return;
  int slot = l->storageIndexAt(position);
  if (slot < 0 || slot >= kSlots) return;
  NamPlayer* first = nullptr;
  for (NamPlayer* p : instances) {
    if (p->list != l) continue;
    if (first == nullptr) first = p;
    p->dirty[slot].store(1, std::memory_order_release);
    p->releasePending.store(true, std::memory_order_release);
  }
  const uint8_t* data = l->dataAt(position);
  if (first == nullptr || data == nullptr) return;

  // The writer learns now whether the file will play: the models themselves are built later, on the compile
  // thread, once the worker has let the slot go (and only while the player is in the grid). A trial read without
  // the prewarm costs a few milliseconds for a common model.
  std::string why;
  std::string note;
  try {
    const char* chars = reinterpret_cast<const char*>(data);
    std::istringstream stream(std::string(chars, strnlen(chars, kElementSize)));
    NeuralAudio::NeuralModelLoader trial;
    trial.settings = first->loader.settings;
    std::unique_ptr<NeuralAudio::NeuralModel> model(trial.CreateFromStream(stream, ".nam", false));
    note = rate_note(*model);
  } catch (const std::exception& e) {
    why = e.what();
    if (why.empty()) why = "refused by the runtime";
  } catch (...) {
    why = "refused by the runtime";
  }
  for (NamPlayer* p : instances) {
    if (p->list != l) continue;
    p->refusalLogged[slot].store(!why.empty(), std::memory_order_relaxed);
    p->rateLogged[slot].store(!note.empty(), std::memory_order_relaxed);
  }
  if (!note.empty()) qv_printf("W (%s): Model %s %s\n", TAG, model_name(l, position).c_str(), note.c_str());
  if (why.empty()) return;
  qv_printf("ERROR (%s): Model %s cannot be loaded: %s; it is not played\n", TAG, model_name(l, position).c_str(),
            printable_reason(why).c_str());
  tell_refusal(kRefused);
}

void NamPlayer::loadModel(int position) {
  if (position < 0 || position >= kSlots) return;
  int slot = list->storageIndexAt(position);
  if (slot < 0 || slot >= kSlots) return;
  if (ready[slot].load(std::memory_order_acquire) != 0) return;  // still in the worker's hands
  // Cleared before the text is copied: a rewrite while the model builds marks the slot again, so the newer file
  // is loaded at a later pass instead of being lost.
  dirty[slot].store(0, std::memory_order_release);
  delete models1[slot];
  delete models2[slot];
  models1[slot] = nullptr;
  models2[slot] = nullptr;

  std::string text;
  std::string name;
  {
    TreeGuard guard;
    if (list->emptyAt(position)) return;
    const uint8_t* data = list->dataAt(position);
    if (data == nullptr) return;
    const char* chars = reinterpret_cast<const char*>(data);
    text.assign(chars, strnlen(chars, kElementSize));
    name = model_name(list, position);
  }
  std::unique_ptr<NeuralAudio::NeuralModel> m1;
  std::unique_ptr<NeuralAudio::NeuralModel> m2;
  std::string why;
  try {
    std::istringstream stream1(text);
    m1.reset(build_model(stream1, loader));
    if (dual) {
      std::istringstream stream2(text);
      m2.reset(build_model(stream2, loader));
    }
  } catch (const std::exception& e) {
    why = e.what();
    if (why.empty()) why = "refused by the runtime";
  } catch (...) {
    why = "refused by the runtime";
  }
  // Logged here unless the writer's check has just said it (at the start, and for a build that fails where the
  // check passed).
  const bool logged = refusalLogged[slot].exchange(false, std::memory_order_relaxed);
  const bool rateSaid = rateLogged[slot].exchange(false, std::memory_order_relaxed);
  if (!why.empty()) {
    m1.reset();
    m2.reset();
    if (!logged) {
      qv_printf("ERROR (%s): Model %s cannot be loaded: %s; it is not played\n", TAG, name.c_str(),
                printable_reason(why).c_str());
    }
  } else if (!rateSaid && m1 != nullptr) {
    if (const std::string note = rate_note(*m1); !note.empty()) {
      qv_printf("W (%s): Model %s %s\n", TAG, name.c_str(), note.c_str());
    }
  }
  models1[slot] = m1.release();
  models2[slot] = m2.release();
  ready[slot].store(1, std::memory_order_release);
}

void NamPlayer::loadModelFromFile(std::string name, std::string path, int index) {
  if (index < 0 || index >= kSlots) return;
  std::unique_ptr<char[]> buffer(new char[kElementSize]());
  std::ifstream file(path, std::ios::binary);
  std::string content;
  if (file) content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  size_t n = strnlen(content.c_str(), kElementSize - 1);
  if (n > content.size()) n = content.size();
  std::memcpy(buffer.get(), content.data(), n);
  list->setElementAt(index, name, buffer.get());
}

int NamPlayer::slotOf(NodeParList* selector) const {
  int position = selector->getIndex();
  if (position < 0) return -1;
  return list->storageIndexAt(position);
}

void NamPlayer::toneFrom(const Chain& c, float outputGain, QuadBiquad* const* tone) {
  tone[0]->set_lo_cut_1_order(2.0f);
  tone[1]->set_lpf_shelf(100.0f, 0.7f, c.low->getValue());
  tone[2]->set_peaking(800.0f, 0.7f, c.mid->getValue(), outputGain);
  tone[3]->set_hpf_shelf(5000.0f, 0.7f, c.treble->getValue());
}

void NamPlayer::compileChain(const Chain& c, float inAdjust, float outAdjust, QuadBiquad* const* tone,
                             std::atomic<float>& inGain) {
  inGain.store(std::pow(10.0f, (c.gain->getValue() + inAdjust) / 20.0f), std::memory_order_relaxed);
  // +18 dB pairs with the runtime's recommended output adjustment (-18 minus the model's loudness).
  const double level =
      0.032142857580768826 * (std::exp(0.01 * static_cast<double>(c.lvl->getValue()) * 3.469202) - 1.0);
  const float outputGain = static_cast<float>(std::pow(10.0, (static_cast<double>(outAdjust) + 18.0) / 20.0) * level);
  toneFrom(c, outputGain, tone);
}

bool NamPlayer::compile() {
  compileActive();
  for (int p = 0; p < kSlots; p++) {
    int slot = list->storageIndexAt(p);
    if (slot >= 0 && slot < kSlots && dirty[slot].load(std::memory_order_acquire) != 0) loadModel(p);
  }

  compileChain(chain1, inAdjust1, outAdjust1, tone1, inputGain1);
  const bool dualOn = dual && onOff2->isValue(NodeOnOff::ON);
  if (dual) {
    if (dualOn) {
      compileChain(chain2, inAdjust2, outAdjust2, tone2, inputGain2);
    } else {
      inputGain2.store(inputGain1.load(std::memory_order_relaxed), std::memory_order_relaxed);
      const double level =
          0.032142857580768826 * (std::exp(0.01 * static_cast<double>(chain1.lvl->getValue()) * 3.469202) - 1.0);
      toneFrom(chain1, static_cast<float>(std::pow(10.0, (static_cast<double>(outAdjust1) + 18.0) / 20.0) * level),
               tone2);
    }
  }

  int slot = slotOf(model1);
  if (slot != selected1.load(std::memory_order_relaxed)) {
    if (slot >= 0 && ready[slot].load(std::memory_order_acquire) != 0 && models1[slot] != nullptr) {
      inAdjust1 = models1[slot]->GetRecommendedInputDBAdjustment();
      outAdjust1 = models1[slot]->GetRecommendedOutputDBAdjustment();
    }
    selected1.store(slot, std::memory_order_relaxed);
  }
  if (!dual) return false;

  float* p = pan.edit();
  if (!dualOn) {
    selected2.store(-1, std::memory_order_relaxed);
    p[0] = 1.0f;
    p[1] = 0.0f;
    p[2] = 1.0f;
    p[3] = 0.0f;
    pan.publish();
    return false;
  }
  slot = slotOf(model2);
  if (slot != selected2.load(std::memory_order_relaxed)) {
    if (slot >= 0 && ready[slot].load(std::memory_order_acquire) != 0 && models2[slot] != nullptr) {
      inAdjust2 = models2[slot]->GetRecommendedInputDBAdjustment();
      outAdjust2 = models2[slot]->GetRecommendedOutputDBAdjustment();
    }
    selected2.store(slot, std::memory_order_relaxed);
  }
  const float a1 = static_cast<float>((pan1->getValue() + 100.0f) * kPanRadiansPerStep);
  const float a2 = static_cast<float>((pan2->getValue() + 100.0f) * kPanRadiansPerStep);
  p[0] = std::cos(a1);
  p[1] = std::cos(a2);
  p[2] = std::sin(a2);
  p[3] = std::sin(a1);
  pan.publish();
  return false;
}

void NamPlayer::resetStatus() {
  // The worker owns the tone filters, the audio thread its view of the outputs: the worker clears its filters
  // with the next cycle it takes, the audio thread silences its next cycle.
  workerReset.store(true, std::memory_order_release);
  audioReset.store(true, std::memory_order_release);
}

bool NamPlayer::exec(NamPlayer* self, CycleBuffer cycle) {
  // Off, the cycle passes untouched and the worker has nothing to compute: it is left asleep, since waking a
  // thread is the dearest thing the audio thread does for it, except to let go of a rewritten slot (so that the
  // compile thread can rebuild it). Its outputs are stale when the player comes back, so that first cycle is
  // silent, like a reset.
  const bool active = self->isActive();
  if (!active) {
    self->idle = true;
    if (!self->releasePending.load(std::memory_order_acquire)) return false;
  }
  const bool finished = self->done.load(std::memory_order_acquire) == self->posted;
  bool reset = self->audioReset.exchange(false, std::memory_order_acq_rel);
  if (self->warmUp < 2) {
    self->warmUp++;
  } else if (!finished) {
    Debug::add_overrun_cnt_n(self->statisticsChannel);
    self->lateCycles.fetch_add(1, std::memory_order_relaxed);
  }

  Handoff& h = self->handoff[self->back];
  if (active) {
    reset = reset || self->idle;
    self->idle = false;
    float* l = cycle[0];
    float* r = cycle[1];
    const float g1 = self->inputGain1.load(std::memory_order_relaxed);
    if (self->dual) {
      const float g2 = self->inputGain2.load(std::memory_order_relaxed);
      for (int i = 0; i < kCycleFrames; i++) {
        h.in1[i] = l[i] * g1;
        h.in2[i] = r[i] * g2;
      }
    } else {
      for (int i = 0; i < kCycleFrames; i++) h.in1[i] = (l[i] + r[i]) * 0.5f * g1;
    }
    if (!finished || reset) {
      std::memset(cycle, 0, sizeof(float) * 32);
    } else {
      std::memcpy(l, self->out1, sizeof self->out1);
      std::memcpy(r, self->out2, sizeof self->out2);
    }
    if (!self->dual) {
      std::memcpy(r, l, sizeof(float) * kCycleFrames);
    } else if (self->selected2.load(std::memory_order_relaxed) >= 0) {
      const float* p = self->pan.read();
      for (int i = 0; i < kCycleFrames; i++) {
        const float a = l[i], b = r[i];
        l[i] = a * p[0] + b * p[1];
        r[i] = b * p[2] + a * p[3];
      }
    }
  }

  // Hand-off of this cycle: the filled buffer becomes the middle slot, the audio thread takes the other one.
  h.cycle = ++self->posted;
  self->back = static_cast<int>(
      self->middle.exchange(static_cast<unsigned>(self->back) | kFresh, std::memory_order_acq_rel) & kSlotMask);
  const int64_t now = monotonic_ns();
  self->postedAt.store(now, std::memory_order_relaxed);
  // The system call only when the worker sleeps without a deadline, or until a deadline too far away for this
  // post (catching up after a stall); a worker still awake sees the post before it sleeps.
  const int32_t was = self->wake.exchange(kWakePosted, std::memory_order_acq_rel);
  if (was == kWakeAsleep || (was == kWakeTimed && now < self->dueAt.load(std::memory_order_relaxed) - kCycleNs / 2))
    futex_wake_one(&self->wake);
  return false;
}

void NamPlayer::runChain(int slot, NeuralAudio::NeuralModel* const* models, float* in, float* out,
                         QuadBiquad* const* tone) {
  NeuralAudio::NeuralModel* model = nullptr;
  if (slot >= 0 && slot < kSlots && ready[slot].load(std::memory_order_acquire) != 0) model = models[slot];
  if (model != nullptr) {
    model->Process(in, out, kCycleFrames);
  } else {
    std::memcpy(out, in, sizeof(float) * kCycleFrames);
  }
  for (int i = 0; i < kCycleFrames; i++) {
    if (!valid_float(out[i])) out[i] = 0.0f;
  }
  for (int k = 0; k < 4; k++) tone[k]->exec(out, out, kCycleFrames);
}

// Worker: sleeps until an eighth of a cycle after the post following the last one is due, or until the audio
// thread wakes it for an early post (returns at once when a post is there or the time has passed). The eighth
// absorbs the audio thread's jitter; the rest of the cycle is left for the work.
void NamPlayer::sleepUntilNextPost() {
  const int64_t now = monotonic_ns();
  int64_t due = postedAt.load(std::memory_order_relaxed) + kCycleNs + kCycleNs / 8;
  if (due <= now) return;
  if (due > now + 2 * kCycleNs) due = now + 2 * kCycleNs;  // a stale or odd stamp never stalls the worker
  dueAt.store(due, std::memory_order_relaxed);
  int32_t idle = kWakeIdle;
  // Published by the exchange: the audio thread reads dueAt after it sees kWakeTimed.
  if (!wake.compare_exchange_strong(idle, kWakeTimed, std::memory_order_acq_rel)) return;  // a post came
  futex_wait_until(&wake, kWakeTimed, due);
}

void NamPlayer::playerThread(NamPlayer* self) {
  set_flush_denormals_to_zero();
  qv_printf("I (%s): Thread started\n", TAG);
  for (;;) {
    // Takes the post; without one, says it sleeps (unless a post came in between) and sleeps until woken.
    while (self->wake.exchange(kWakeIdle, std::memory_order_acq_rel) != kWakePosted) {
      int32_t idle = kWakeIdle;
      if (self->wake.compare_exchange_strong(idle, kWakeAsleep, std::memory_order_acq_rel))
        futex_wait(&self->wake, kWakeAsleep);
    }
    Debug::cycle_start_n(self->statisticsChannel);

    self->releasePending.store(false, std::memory_order_release);  // before the scan: a later rewrite wakes again
    for (int s = 0; s < kSlots; s++) {
      if (self->dirty[s].load(std::memory_order_acquire) != 0 && self->ready[s].load(std::memory_order_acquire) != 0)
        self->ready[s].store(0, std::memory_order_release);
    }
    if ((self->middle.load(std::memory_order_acquire) & kFresh) == 0) {
      Debug::cycle_measure_n(self->statisticsChannel);
      continue;  // woken for a cycle already taken
    }
    self->front = static_cast<int>(
        self->middle.exchange(static_cast<unsigned>(self->front), std::memory_order_acq_rel) & kSlotMask);
    Handoff& h = self->handoff[self->front];
    // A reset is taken only with a new cycle: until that cycle is done the audio thread reads no output, whereas
    // a pass woken for a cycle already taken may run while the audio thread copies the outputs of the last one.
    // The outputs need no clearing: this pass writes them whole.
    if (self->workerReset.exchange(false, std::memory_order_acq_rel)) {
      for (int k = 0; k < 4; k++) {
        self->tone1[k]->resetStatus();
        if (self->dual) self->tone2[k]->resetStatus();
      }
    }

    const int slot1 = self->selected1.load(std::memory_order_relaxed);
    if (!self->isActive()) {
      std::memcpy(self->out1, h.in1, sizeof self->out1);
      std::memcpy(self->out2, h.in1, sizeof self->out2);
    } else {
      self->runChain(slot1, self->models1, h.in1, self->out1, self->tone1);
      if (!self->dual) {
        std::memcpy(self->out2, self->out1, sizeof self->out2);
      } else {
        const int s2 = self->selected2.load(std::memory_order_relaxed);
        self->runChain(s2 >= 0 ? s2 : slot1, self->models2, h.in2, self->out2, self->tone2);
      }
    }
    Debug::cycle_measure_n(self->statisticsChannel);
    self->done.store(h.cycle, std::memory_order_release);
    self->sleepUntilNextPost();
  }
}
