/*
 * Runs the audio chain: a ring of blocks filled at start-up, processed in order on the audio
 * thread and compiled in the same order on the compile thread. A cycle goes from the codec through
 * AudioUSB, the blocks and the crossfade back to the codec, with meters at both ends.
 * compiler_status is the handshake between the two threads: debounce() asks for a fade-out, the
 * audio thread fades to a replay of past output, the compile thread compiles, and the audio thread
 * fades back in. Blocks must be registered before audioInitialize(), which starts the threads.
 */
#include "audio/AudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/AudioUSB.h"
#include "audio/RealTime.h"
#include "porting/port_log.h"
#include "zuro/Control.h"
#include "zuro/Debug.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/TreeAnchors.h"
#include "zuro/driver/Codec.h"

namespace {

constexpr const char* TAG = "AudioProcessor";
// Wraps ring positions with an AND, which is right only while kRingSlots is a power of two.
constexpr uint32_t kSlotMask = AudioProcessor::kRingSlots - 1;
constexpr int kReplayMask = AudioProcessor::kReplayFrames - 1;
constexpr int kLoopDelayUs = 10000;

// Crossfade ramp: the per-sample steps are (0.9 - 1) / 16 and (1.1111112 - 1) / 16 in single precision, so the
// ramp inside a cycle ends where the per-cycle multiplication takes the volume.
constexpr float kFadeOutStep = -0.0062500015f;
constexpr float kFadeInStep = 0.0069444478f;
constexpr float kFadeOutFactor = 0.9f;
constexpr float kFadeInFactor = 1.1111112f;
constexpr float kFadeOutDone = 0.011111111f;  // 1/90
constexpr float kFadeInDone = 0.80999994f;    // just below 0.81
// Where a complete fade-out from 1.0 leaves the live weight (0.9^44): the start begins there, in COMPILE.
constexpr float kStartVolume = 0.009697726f;

constexpr float kPeakDecay = 0.995f;
constexpr float kClipLevel = 0.95f;

// The 1e-7 keeps log10 away from zero: a peak of 0 computes to -140 dB and is clamped to -110,
// while 0.5 gives about -6 dB.
float peak_db(float peak) {
  return std::min(std::max(20.0f * std::log10(peak + 1e-7f), -110.0f), 0.0f);
}
// Takes a mean square, hence the factor 10 and not 20: 0.25 (an RMS of 0.5) gives about -6 dB.
float ms_db(float ms) {
  return std::min(std::max(10.0f * std::log10(ms + 1e-13f), -130.0f), 0.0f);
}

}  // namespace

// addBlock() runs while the derived class is not built yet, so it may use only the fields set by
// these initialisers and must call no virtual method.
AudioBlock::AudioBlock(const char* name_, NodeItem* parent_, AudioExec exec_, int position)
    : parent(parent_), name(name_), exec(exec_) {
  if (exec != nullptr) AudioProcessor::addBlock(this, exec, position);
}

AudioBlock* AudioProcessor::blocks[kRingSlots];
AudioExec AudioProcessor::blocks_dsp[kRingSlots];
// The ring holds the slots from blocks_start up to, but not including, blocks_end; equal values
// mean an empty ring.
uint32_t AudioProcessor::blocks_start = 0;
uint32_t AudioProcessor::blocks_end = 0;
uint32_t AudioProcessor::initialized = 0;
AudioCycle AudioProcessor::input{};
std::atomic<int32_t> AudioProcessor::compiler_status{RUNNING};
std::atomic<TaskHandle_t> AudioProcessor::compiler_handler{0};
// Weight of the live signal in the output, 1.0 outside a fade. Once the threads run, only
// crossfade() touches it and the replay positions, so they need no atomics.
float AudioProcessor::debounceVolume = 1.0f;
// The left channel fills the first half and the right channel the second, each a ring of
// kReplayFrames samples.
alignas(16) float AudioProcessor::debounceBuffer[2 * kReplayFrames];
int AudioProcessor::debounceBufferRead = 0;
int AudioProcessor::debounceBufferWrite = 0;
std::atomic<float> AudioProcessor::in_meter[2];
std::atomic<float> AudioProcessor::out_meter[2];
std::atomic<float> AudioProcessor::in_meter_rms[2];
std::atomic<float> AudioProcessor::out_meter_rms[2];
std::atomic<int> AudioProcessor::in_saturation[2];
std::atomic<int> AudioProcessor::out_saturation[2];
NodeFloat* AudioProcessor::lin_meter = nullptr;
NodeFloat* AudioProcessor::rin_meter = nullptr;
NodeFloat* AudioProcessor::lout_meter = nullptr;
NodeFloat* AudioProcessor::rout_meter = nullptr;
// Odd while a cycle is under way, even between cycles; waitAudioCycleEnd() relies on this.
std::atomic<uint64_t> AudioProcessor::audio_cycles{0};
std::atomic<bool> AudioProcessor::stop_threads{false};
std::atomic<int> AudioProcessor::running_threads{0};

// ---- Ring ----

void AudioProcessor::addBlock(AudioBlock* block, AudioExec exec, int position) {
  // Set by the first call even if its block is refused below, so audioInitialize() gives up only
  // when addBlock() never ran.
  if (initialized == 0) {
    blocks_start = blocks_end = 0;
    initialized = 1;
  }
  // A block without a parent, or under a parent of type "block", stays out of the ring without a
  // message.
  if (block == nullptr || block->getParent() == nullptr || block->getParent()->isType("block")) return;
  // Registration runs in the blocks' constructors during start-up, before the audio thread exists, so a
  // refused block can be reported here. A block that silently does not run would be a chain with a hole.
  if (position == 1) {
    // With blocks_start at 0 the unsigned subtraction wraps, and the mask turns the result into
    // the last slot, kRingSlots - 1.
    uint32_t start = (blocks_start - 1) & kSlotMask;
    if (start == blocks_end) {  // full: one slot always stays free
      qv_printf("ERROR (%s): Chain full, block %s is not run\n", TAG, block->getName());
      return;
    }
    blocks_start = start;
    blocks[start] = block;
    blocks_dsp[start] = exec;
  } else if (position == 0) {
    uint32_t end = (blocks_end + 1) & kSlotMask;
    if (end == blocks_start) {
      qv_printf("ERROR (%s): Chain full, block %s is not run\n", TAG, block->getName());
      return;
    }
    blocks[blocks_end] = block;
    blocks_dsp[blocks_end] = exec;
    blocks_end = end;
  }
}

bool AudioProcessor::hasBlock(AudioBlock* block) {
  for (uint32_t i = blocks_start; i != blocks_end; i = (i + 1) & kSlotMask) {
    if (blocks[i] == block) return true;
  }
  return false;
}

void AudioProcessor::displayInfo() {
  int n = 1;
  for (uint32_t i = blocks_start; i != blocks_end; i = (i + 1) & kSlotMask, n++) {
    qv_printf("I (%s): Chain item %d: %s (%p)\n", TAG, n, blocks[i]->getName(), static_cast<void*>(blocks[i]));
  }
}

// Either flag builds the same four nodes and only the folder's name differs, so compileBlocks()
// updates them even when meters is false.
void AudioProcessor::createLevelNodes(bool meters) {
  auto* folder =
      new NodeItem(tree_anchors::system_node(), meters ? "_meters" : "_disabled_meters", "VU Meters", "", "vfolder");
  lin_meter = new NodeFloat(folder, "_in0", "In 1 Peak", -110, 0, 0, "dB", 0.5f, false);
  rin_meter = new NodeFloat(folder, "_in1", "In 2 Peak", -110, 0, 0, "dB", 0.5f, false);
  lout_meter = new NodeFloat(folder, "_out0", "Out 1 Peak", -110, 0, 0, "dB", 0.5f, false);
  rout_meter = new NodeFloat(folder, "_out1", "Out 2 Peak", -110, 0, 0, "dB", 0.5f, false);
}

void AudioProcessor::audioInitialize(bool meters) {
  if (initialized == 0) {
    qv_printf("W (%s): No audio block loaded\n", TAG);
    return;
  }
  createLevelNodes(meters);
  displayInfo();
  // Must come before the threads: it writes the replay buffer, its positions and the volume, which
  // are plain fields.
  prepareStart();
  struct Task {
    TaskFunction_t entry;
    const char* name;
    int priority;
    int core;
  };
  const Task tasks[] = {
      {audioLoop, "audioLoop", 59, 1}, {controlLoop, "controlLoop", 3, 0}, {compileLoop, "compileLoop", 2, 0}};
  for (const Task& t : tasks) {
    TaskHandle_t handle = 0;
    // Counted before the thread exists, so that a thread that ends at once cannot take the count
    // below zero; undone when the creation fails.
    running_threads.fetch_add(1, std::memory_order_acq_rel);
    if (xTaskCreatePinnedToCore(t.entry, t.name, 4096, nullptr, t.priority, &handle, t.core) != 0) {
      running_threads.fetch_sub(1, std::memory_order_acq_rel);
      qv_printf("ERROR (%s): %s not started\n", TAG, t.name);
      continue;
    }
    if (t.entry == compileLoop) compiler_handler.store(handle, std::memory_order_release);
  }
}

// Begins as if a fade-out had just ended: the replay is silence and the live signal weighs about 1
// %, so the sound rises from silence once the first compile pass is done.
void AudioProcessor::prepareStart() {
  std::fill(std::begin(debounceBuffer), std::end(debounceBuffer), 0.0f);
  debounceBufferRead = debounceBufferWrite = 0;
  debounceVolume = kStartVolume;
  compiler_status.store(COMPILE, std::memory_order_release);
}

// ---- Threads ----

void AudioProcessor::audioLoop(void*) {
  // Denormal handling is a per-thread processor setting, so it has to be made on this thread.
  set_flush_denormals_to_zero();
  zeroMeters();
  CodecInterface* codec = nullptr;
  while ((codec = Codec::getActiveCodec()) == nullptr && !stopping()) vTaskDelay(kLoopDelayUs);
  // When start() returns false, this thread runs the cycles itself until the stop.
  if (codec != nullptr && !codec->start(processBlock)) {
    while (!stopping()) processBlock();
  }
  running_threads.fetch_sub(1, std::memory_order_acq_rel);
}

void AudioProcessor::compileLoop(void*) {
  // The creator stores the same handle; storing it here as well covers a first pass that runs before that.
  compiler_handler.store(xTaskGetCurrentTaskHandle(), std::memory_order_release);
  while (!stopping()) {
    compileStep();
    vTaskDelay(kLoopDelayUs);
  }
  running_threads.fetch_sub(1, std::memory_order_acq_rel);
}

void AudioProcessor::controlLoop(void*) {
  while (!stopping()) {
    Control::tasks();
    vTaskDelay(kLoopDelayUs);
  }
  running_threads.fetch_sub(1, std::memory_order_acq_rel);
}

// The stop flag stays set afterwards, so threads started later end at once unless resetForTest()
// has cleared it.
void AudioProcessor::stopThreadsForTest() {
  stop_threads.store(true, std::memory_order_release);
  while (running_threads.load(std::memory_order_acquire) > 0) vTaskDelay(1000);
}

// ---- Cycle ----

void AudioProcessor::processBlock() {
  if (Codec::audioRead(1.0f)) processCycle();
}

void AudioProcessor::processCycle() {
  audio_cycles.fetch_add(1, std::memory_order_seq_cst);  // odd: a cycle is under way
  Debug::cycle_start();
  AudioCycle& data = Codec::data;
  // Copied before AudioUSB::read() is handed the buffer, so input keeps the samples as the codec
  // delivered them.
  input = data;
  AudioUSB::read(data.samples);
  measure(data.samples[0], in_meter[0], in_meter_rms[0], in_saturation[0]);
  measure(data.samples[1], in_meter[1], in_meter_rms[1], in_saturation[1]);
  for (uint32_t i = blocks_start; i != blocks_end; i = (i + 1) & kSlotMask) {
    // A true result skips only the later blocks; the crossfade, the USB output and the output
    // meters still run.
    if (blocks_dsp[i](blocks[i], data.samples)) break;
  }
  crossfade(data);
  AudioUSB::write(data.samples);
  measure(data.samples[0], out_meter[0], out_meter_rms[0], out_saturation[0]);
  measure(data.samples[1], out_meter[1], out_meter_rms[1], out_saturation[1]);
  Debug::cycle_measure();
  audio_cycles.fetch_add(1, std::memory_order_seq_cst);
  Codec::audioWrite(1.0f);
}

// mark is a value read from audio_cycles. An even one means that no cycle was under way, so there
// is nothing to wait for; with 7 the wait ends once the counter has moved on to 8 or beyond.
void AudioProcessor::waitAudioCycleEnd(uint64_t mark) {
  if ((mark & 1) == 0) return;
  while (audio_cycles.load(std::memory_order_acquire) == mark) vTaskDelay(50);
}

// ---- Compile ----

void AudioProcessor::compileStep() {
  switch (compiler_status.load(std::memory_order_acquire)) {
    case RUNNING:
      compileBlocks();
      break;
    case COMPILE:
      compileBlocks();
      // A plain store is enough: in COMPILE neither debounce() nor crossfade() changes the state.
      compiler_status.store(FADE_IN, std::memory_order_release);
      break;
    default:  // FADE_OUT, FADE_IN: the audio thread owns the state
      break;
  }
}

void AudioProcessor::compileBlocks() {
  // The four nodes are created and dropped together, so one check covers them all.
  if (lin_meter != nullptr) {
    lin_meter->setValue(peak_db(in_meter[0].load(std::memory_order_relaxed)));
    rin_meter->setValue(peak_db(in_meter[1].load(std::memory_order_relaxed)));
    lout_meter->setValue(peak_db(out_meter[0].load(std::memory_order_relaxed)));
    rout_meter->setValue(peak_db(out_meter[1].load(std::memory_order_relaxed)));
  }
  AudioUSB::compile();
  for (uint32_t i = blocks_start; i != blocks_end; i = (i + 1) & kSlotMask) {
    if (blocks[i]->compile()) break;
  }
}

// ---- Crossfade ----

void AudioProcessor::debounce(Node*) {
  TaskHandle_t compiler = compiler_handler.load(std::memory_order_acquire);
  // Changes made by the compile thread itself start no fade, nor do changes made before that
  // thread is known.
  if (compiler == 0 || pthread_equal(compiler, xTaskGetCurrentTaskHandle())) return;
  int32_t expected = RUNNING;
  // Succeeds only from RUNNING, so a request that arrives during a fade or a compile pass does not
  // restart the sequence.
  compiler_status.compare_exchange_strong(expected, FADE_OUT, std::memory_order_acq_rel, std::memory_order_acquire);
}

// Outside a fade it records the output; during one it mixes the live signal with the recording,
// the two weights adding up to 1. Then it moves the volume and the state on for the next cycle.
void AudioProcessor::crossfade(AudioCycle& cycle) {
  float v = debounceVolume;
  int32_t s = compiler_status.load(std::memory_order_acquire);
  float* left = cycle.samples[0];
  float* right = cycle.samples[1];
  if (s == RUNNING && v >= 1.0f) {
    const int w = debounceBufferWrite;
    // The copy does not wrap, so a cycle's length must divide kReplayFrames.
    std::memcpy(&debounceBuffer[w], left, sizeof cycle.samples[0]);
    std::memcpy(&debounceBuffer[kReplayFrames + w], right, sizeof cycle.samples[1]);
    // Both positions land just past the newest sample, which is the oldest one stored, so a replay
    // starts there.
    debounceBufferWrite = debounceBufferRead = (w + AudioCycle::kFrames) & kReplayMask;
  } else {
    // From v = 1.0 a fade-out takes 16 steps of -0.00625 and ends the cycle at 0.9. In COMPILE the
    // step is 0 and the weight stands still.
    const float k = s == FADE_OUT ? v * kFadeOutStep : (s == FADE_IN ? v * kFadeInStep : 0.0f);
    const int r = debounceBufferRead;
    float c = v;
    for (int i = 0; i < AudioCycle::kFrames; i++) {
      c = std::min(c + k, 1.0f);
      const int at = (r + i) & kReplayMask;
      left[i] = left[i] * c + (1.0f - c) * debounceBuffer[at];
      right[i] = right[i] * c + (1.0f - c) * debounceBuffer[kReplayFrames + at];
    }
    // Nothing is recorded in this branch, so the replay loops over the same kReplayFrames samples
    // for as long as the compile pass takes.
    debounceBufferRead = (r + AudioCycle::kFrames) & kReplayMask;
  }
  s = compiler_status.load(std::memory_order_acquire);
  if (s == RUNNING) {
    // The last fade-in cycle leaves 0.9; one more cycle is mixed at that weight before this line
    // restores full volume and recording resumes.
    v = 1.0f;
  } else if (s == FADE_OUT) {
    const float before = v;
    v = v * kFadeOutFactor;
    // The test uses the volume before the factor: starting from 1.0, the 44th cycle sees 0.9^43,
    // about 0.0108, and leaves about 0.0097 for the compile pass.
    if (before < kFadeOutDone) compiler_status.store(COMPILE, std::memory_order_release);
  } else if (s == FADE_IN) {
    const float before = v;
    v = v * kFadeInFactor;
    // From about 0.0097 the 43rd cycle sees about 0.81, passes the limit and leaves 0.9.
    if (before > kFadeInDone) compiler_status.store(RUNNING, std::memory_order_release);
  }
  debounceVolume = v;
}

// ---- Meters ----

void AudioProcessor::measure(const float* x, std::atomic<float>& peak_, std::atomic<float>& ms_,
                             std::atomic<int>& clip_) {
  // Separate loads and stores are enough, because while the threads run only the audio thread
  // writes the meters.
  float peak = peak_.load(std::memory_order_relaxed) * kPeakDecay;
  float ms = ms_.load(std::memory_order_relaxed);
  // A running mean of the squares: each sample pulls it a thousandth of the way towards its own
  // square.
  for (int i = 0; i < AudioCycle::kFrames; i++) ms = ms * 0.999f + x[i] * x[i] * 0.001f;
  // Only the first sample of the cycle decides the peak and the clip indication.
  const float a = std::fabs(x[0]);
  if (a > peak) peak = a;
  int clip = clip_.load(std::memory_order_relaxed);
  // A hit reloads the hold counter, so the indication clears kClipHoldCycles cycles after the last
  // hit.
  if (a >= kClipLevel) {
    clip = kClipHoldCycles;
  } else if (clip > 0) {
    clip--;
  }
  peak_.store(peak, std::memory_order_relaxed);
  ms_.store(ms, std::memory_order_relaxed);
  clip_.store(clip, std::memory_order_relaxed);
}

void AudioProcessor::zeroMeters() {
  for (int ch = 0; ch < 2; ch++) {
    in_meter[ch].store(0.0f, std::memory_order_relaxed);
    out_meter[ch].store(0.0f, std::memory_order_relaxed);
    in_meter_rms[ch].store(0.0f, std::memory_order_relaxed);
    out_meter_rms[ch].store(0.0f, std::memory_order_relaxed);
    in_saturation[ch].store(0, std::memory_order_relaxed);
    out_saturation[ch].store(0, std::memory_order_relaxed);
  }
}

// which selects the output with 0 and the input with 1; arguments outside 0 to 1 return 0.0 before
// the arrays are indexed.
float AudioProcessor::meter(int channel, int which) {
  if (channel < 0 || channel > 1 || which < 0 || which > 1) return 0.0f;
  return peak_db((which == 0 ? out_meter : in_meter)[channel].load(std::memory_order_relaxed));
}

// Selects like meter(). The stored value is the mean square; no root is taken, since ms_db()
// allows for it.
float AudioProcessor::meter_rms(int channel, int which) {
  if (channel < 0 || channel > 1 || which < 0 || which > 1) return 0.0f;
  return ms_db((which == 0 ? out_meter_rms : in_meter_rms)[channel].load(std::memory_order_relaxed));
}

bool AudioProcessor::saturation() {
  for (int ch = 0; ch < 2; ch++) {
    if (in_saturation[ch].load(std::memory_order_relaxed) > 0) return true;
    if (out_saturation[ch].load(std::memory_order_relaxed) > 0) return true;
  }
  return false;
}

bool AudioProcessor::channelSaturation(int channel, int which) {
  if (channel < 0 || channel > 1 || which < 0 || which > 1) return false;
  return (which == 0 ? out_saturation : in_saturation)[channel].load(std::memory_order_relaxed) > 0;
}

// ---- Tests ----

void AudioProcessor::resetForTest() {
  // Needs the threads stopped first, since the ring, the replay buffer and the volume are plain
  // fields. Unlike prepareStart() it leaves RUNNING at full volume, so no fade-in follows.
  std::fill(std::begin(blocks), std::end(blocks), nullptr);
  std::fill(std::begin(blocks_dsp), std::end(blocks_dsp), nullptr);
  blocks_start = blocks_end = 0;
  initialized = 0;
  std::memset(&input, 0, sizeof input);
  compiler_status.store(RUNNING, std::memory_order_release);
  compiler_handler.store(0, std::memory_order_release);
  debounceVolume = 1.0f;
  std::fill(std::begin(debounceBuffer), std::end(debounceBuffer), 0.0f);
  debounceBufferRead = debounceBufferWrite = 0;
  zeroMeters();
  // The nodes are only forgotten here, not deleted; with null pointers compileBlocks() skips the
  // meter update.
  lin_meter = rin_meter = lout_meter = rout_meter = nullptr;
  audio_cycles.store(0, std::memory_order_release);
  stop_threads.store(false, std::memory_order_release);
}
