// The audio engine: the block ring, the three engine threads, the per-cycle body, the recompile crossfade and the
// level meters.
//
// Threads:
// - "audioLoop" (real time) is the only thread that runs processing functions and touches Codec::data, `input`,
//   the crossfade state and the meters' writers. It never locks, waits, allocates or does I/O (the codec's own
//   read and write excepted).
// - "compileLoop" is the only thread that calls compile() and resetStatus() once the threads run, and sets the
//   level nodes.
// - "controlLoop" polls the control sources and touches nothing else of the engine.
// - Any writer thread may start a crossfade through debounce().
// The ring is filled during start-up, before the threads exist, and never changes afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/AudioBlock.h"
#include "porting/esp_port.h"
#include "zuro/driver/AudioCycle.h"

class Node;
class NodeFloat;
class NodeItem;

// The recompile state shared by the audio thread, the compile thread and the writers. Each value has exactly one
// thread that may leave it: RUNNING any writer (by compare-and-swap), FADE_OUT and FADE_IN the audio thread,
// COMPILE the compile thread.
enum CompilerStatus : int32_t { RUNNING = 0, FADE_OUT = 1, COMPILE = 2, FADE_IN = 3 };

class AudioProcessor {
 public:
  static constexpr int kRingSlots = 32;
  static constexpr int kReplayFrames = 4096;
  static constexpr int kClipHoldCycles = 400;

  // ---- Ring (start-up) ----
  static void addBlock(AudioBlock* block, AudioExec exec, int position);
  static bool hasBlock(AudioBlock* block);
  static bool isInitialized() { return initialized != 0; }
  // This cycle's raw codec input, copied before any block runs. Audio thread.
  static AudioCycle* getInput() { return &input; }
  static void displayInfo();

  // Creates the level nodes, logs the ring and starts "audioLoop", "compileLoop" and "controlLoop". Start-up,
  // once; does nothing but warn when no block was registered.
  static void audioInitialize(bool meters);
  // The engine's start state, set by audioInitialize before the threads start: the output stays on the silent
  // replay (as in the middle of a recompile crossfade) until the compile thread's first complete pass, then fades
  // in. Cycles may run before that pass, and they would play every block as its constructor left it (no level,
  // no model, no tone stack yet), much louder than the compiled chain.
  static void prepareStart();

  // ---- Thread bodies ----
  static void audioLoop(void*);
  static void compileLoop(void*);
  static void controlLoop(void*);

  // ---- One step of each (tests run the engine with these, without threads) ----
  // Audio thread: one cycle when the codec has one ready.
  static void processBlock();
  // Audio thread: the body of one cycle on Codec::data.
  static void processCycle();
  // Compile thread: one look of "compileLoop" at the recompile state (without its 10 ms sleep).
  static void compileStep();
  // Compile thread: one compile pass: level nodes, USB audio, the ring's blocks.
  static void compileBlocks();

  // ---- Recompile crossfade ----
  // Change callback of every node whose change must be crossfaded (any thread but the audio thread).
  static void debounce(Node* node);
  // The live output's weight in the crossfade, 1.0 while running. Audio thread.
  static float getDebounceVolume() { return debounceVolume; }
  static CompilerStatus getCompilerStatus() {
    return static_cast<CompilerStatus>(compiler_status.load(std::memory_order_acquire));
  }

  // ---- Meters (written by the audio thread, read anywhere; a reader may see a value one cycle old) ----
  // `which`: 0 the output, 1 the input.
  static float meter(int channel, int which);
  static float meter_rms(int channel, int which);
  static bool saturation();
  static bool channelSaturation(int channel, int which);

  // ---- Audio cycle counter ----
  // Odd while the audio thread is inside a cycle; advanced once at the start and once at the end of every cycle.
  static uint64_t audioCycleMark() { return audio_cycles.load(std::memory_order_seq_cst); }
  // Compile thread: returns once the audio thread has left the cycle that `mark` (taken after the audio thread's
  // view of the engine was changed) found under way; at once when none was. The audio thread never waits.
  static void waitAudioCycleEnd(uint64_t mark);

  // Tests: the state of a fresh process (empty ring, no handle, meters and crossfade at rest, no level nodes).
  static void resetForTest();
  // Tests: makes debounce() act as if the compile thread were `handle` (0: no compile thread).
  static void setCompilerHandleForTest(TaskHandle_t handle) {
    compiler_handler.store(handle, std::memory_order_release);
  }
  // Tests: ends the engine threads that audioInitialize started and returns once they have all left.
  static void stopThreadsForTest();

  // ---- State (statics; see the thread notes above) ----
  static AudioBlock* blocks[kRingSlots];
  static AudioExec blocks_dsp[kRingSlots];
  static uint32_t blocks_start;
  static uint32_t blocks_end;
  static uint32_t initialized;
  static AudioCycle input;
  static std::atomic<int32_t> compiler_status;
  static std::atomic<TaskHandle_t> compiler_handler;

  static float debounceVolume;
  alignas(16) static float debounceBuffer[2 * kReplayFrames];
  static int debounceBufferRead;
  static int debounceBufferWrite;

  static std::atomic<float> in_meter[2];
  static std::atomic<float> out_meter[2];
  static std::atomic<float> in_meter_rms[2];
  static std::atomic<float> out_meter_rms[2];
  static std::atomic<int> in_saturation[2];
  static std::atomic<int> out_saturation[2];

  static NodeFloat* lin_meter;
  static NodeFloat* rin_meter;
  static NodeFloat* lout_meter;
  static NodeFloat* rout_meter;

 private:
  static void crossfade(AudioCycle& cycle);
  static void measure(const float* x, std::atomic<float>& peak, std::atomic<float>& ms, std::atomic<int>& clip);
  static void zeroMeters();
  static void createLevelNodes(bool meters);
  static bool stopping() { return stop_threads.load(std::memory_order_acquire); }

  static std::atomic<uint64_t> audio_cycles;
  static std::atomic<bool> stop_threads;
  static std::atomic<int> running_threads;
};
