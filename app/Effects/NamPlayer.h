// The neural amp and drive block: a stored list of model files, a selector per chain, the models built from the
// list through the neural model runtime, and a worker thread of its own that runs the selected model one cycle
// behind the audio thread, with input gain, the model's recommended levels, a four-section tone stack and an
// output level around it. A "dual" player runs two chains (left and right input) and pans them.
//
// Threads:
// - the constructor at start-up (builds every stored model);
// - compile(), loadModel() and resetStatus() on "compileLoop";
// - exec on "audioLoop": copies this cycle's input into a hand-off buffer, takes the worker's output of the
//   previous cycle when the worker has finished it, posts the new cycle and wakes the worker (never waits); while
//   the player is off it posts nothing and wakes the worker only to release a rewritten slot; the wake-up system
//   call is made only when the worker has marked the futex word as asleep;
// - playerThread, after each cycle, sleeps until an eighth of a cycle after the next post is due and takes that
//   post without being woken (the audio thread wakes it only for a post that comes half a cycle early or more);
//   when the post has not come (late, or the player is off) it marks the word asleep and waits to be woken;
// - playerThread on the player's own "NAM player" thread, woken through a futex word, never locking or
//   allocating;
// - updateList() on the thread that writes the list.
// Hand-off: the audio thread posts cycle n with its input in a buffer of a three-slot exchange, so the worker
// always reads a buffer that the audio thread no longer writes; the worker publishes "done n" only after both
// output rows of cycle n are written, and the audio thread reads the outputs only when the worker has finished
// the cycle it posted last (otherwise the cycle is silent and counted late). Signal memory on the worker's side
// (the tone filters) is reset by the worker itself when asked, in the pass that takes the next cycle (never in a
// pass that may run while the audio thread reads the outputs).
// Per-slot models: a slot's models are touched by loadModel only while the slot is not ready and used by the
// worker only while it is ready (acquire/release flags), so no model is deleted while it runs.
// A model file the runtime refuses is kept in the list but never played (the slot has no model): the log names it
// (list, position, name) with the runtime's reason, and the client that wrote it is told (kRefused after the last
// chunk's reply), since the list takes any bytes. The check runs on the writer's thread when the slot is written
// (a trial read through the runtime's loader, whatever factory builds the models), and again when it is built.
// A model trained at another rate than the unit's is played as it is, not resampled: the log says so, as a warning,
// once when the slot is written and again at every start.
// Ownership: players are built once by the edition and never deleted; each owns its models and filters.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "NeuralModel.h"
#include "app/Effects/EffectBlock.h"
#include "audio/PublishedFloats.h"

class Node;
class NodeFloat;
class NodeItem;
class NodeList;
class NodeOnOff;
class NodeParList;
class NodePreset;
class QuadBiquad;

class NamPlayer : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(NamPlayer)

  static constexpr int kSlots = 60;
  static constexpr int kElementSize = 1048576;
  // What the writer of a model file that the runtime refuses is told (the reply's "error" line).
  static constexpr const char* kRefused = "model_refused";

  // Builds a model from a model file's text (compile thread). Null or an exception: the slot has no model.
  using ModelFactory = NeuralAudio::NeuralModel* (*)(std::istream& stream, NeuralAudio::NeuralModelLoader& loader);

  NamPlayer(NodeItem* parent, Node* listParent, NodePreset* preset, const char* listKey, const char* listLabel,
            const char* blockName, bool dual);
  NamPlayer(NodeItem* parent, Node* listParent, NodePreset* preset, const char* listKey, const char* listLabel,
            const char* blockName);

  static void initialize(Node* listParent, NamPlayer* player, const char* listKey, const char* listLabel);
  NodeList* getList() const { return list; }
  // The list's data-change callback (writer's thread, tree lock held): marks the position's slot dirty in every
  // player of that list, and checks the file written there (refused: logged and reported to the writer).
  static void updateList(Node* list, int position);
  // Compile thread: (re)builds the model(s) of one list position once the worker has released its slot.
  void loadModel(int position);
  void loadModelFromFile(std::string name, std::string path, int index);

  bool compile() override;
  void resetStatus() override;
  static bool exec(NamPlayer* self, CycleBuffer cycle);
  [[noreturn]] static void playerThread(NamPlayer* self);

  // Start-up or tests: how models are built (null: the runtime's loader).
  static void setModelFactory(ModelFactory factory);

  int getStatisticsChannel() const { return statisticsChannel; }
  // Cycles whose output was silenced because the worker had not finished the previous one (also counted on the
  // player's statistics record).
  uint32_t getLateCycles() const { return lateCycles.load(std::memory_order_relaxed); }
  bool isSlotReady(int slot) const { return ready[slot].load(std::memory_order_acquire) != 0; }
  bool isSlotDirty(int slot) const { return dirty[slot].load(std::memory_order_acquire) != 0; }
  // Compile thread (or while the worker has the slot released): the chain's model of a slot.
  NeuralAudio::NeuralModel* modelAt(int slot, int chain) const { return chain == 0 ? models1[slot] : models2[slot]; }
  int getSelectedSlot(int chain) const { return (chain == 0 ? selected1 : selected2).load(std::memory_order_relaxed); }

  // Audio thread (tests): the worker has finished the last cycle posted to it.
  bool workerCaughtUp() const { return done.load(std::memory_order_acquire) == posted; }

  static std::vector<NamPlayer*> instances;

 private:
  struct Chain {
    NodeFloat* gain;
    NodeFloat* lvl;
    NodeFloat* low;
    NodeFloat* mid;
    NodeFloat* treble;
  };
  // One cycle of input as the audio thread hands it over.
  struct alignas(16) Handoff {
    float in1[kCycleFrames];
    float in2[kCycleFrames];
    uint32_t cycle;
  };

  void createChainNodes(NodeItem* parent, Chain& c);
  // Compile thread: levels and tone of one chain from its nodes and adjustments.
  void compileChain(const Chain& c, float inAdjust, float outAdjust, QuadBiquad* const* tone,
                    std::atomic<float>& inGain);
  void toneFrom(const Chain& c, float outputGain, QuadBiquad* const* tone);
  int slotOf(NodeParList* selector) const;
  // Worker: one chain on its own input into its own output.
  void sleepUntilNextPost();
  void runChain(int slot, NeuralAudio::NeuralModel* const* models, float* in, float* out, QuadBiquad* const* tone);

  NodePreset* preset;
  NodeList* list = nullptr;
  NeuralAudio::NeuralModelLoader loader;
  bool dual;
  int statisticsChannel = 0;

  Chain chain1{};
  Chain chain2{};
  NodeParList* model1 = nullptr;
  NodeParList* model2 = nullptr;
  NodeItem* folder2 = nullptr;
  NodeOnOff* onOff2 = nullptr;
  NodeFloat* pan1 = nullptr;
  NodeFloat* pan2 = nullptr;

  // Compile thread only.
  float inAdjust1 = 0, outAdjust1 = 0, inAdjust2 = 0, outAdjust2 = 0;
  // Compile thread writes; audio thread and worker read.
  std::atomic<float> inputGain1{0.0f};
  std::atomic<float> inputGain2{0.0f};
  std::atomic<int32_t> selected1{-1};
  std::atomic<int32_t> selected2{-1};
  qv::PublishedFloats pan{4};  // left from 1, left from 2, right from 2, right from 1
  QuadBiquad* tone1[4];        // low cut, low shelf, mid peak, high shelf; designed on compile, run on the worker
  QuadBiquad* tone2[4];

  // Per storage slot.
  std::atomic<int32_t> ready[kSlots];
  std::atomic<int32_t> dirty[kSlots];
  // The writer's check has logged the refusal of the slot's file, or the rate it was trained at: the build that
  // follows need not log it again.
  std::atomic<bool> refusalLogged[kSlots];
  std::atomic<bool> rateLogged[kSlots];
  NeuralAudio::NeuralModel* models1[kSlots];
  NeuralAudio::NeuralModel* models2[kSlots];

  // Hand-off.
  Handoff handoff[3];
  static constexpr unsigned kFresh = 4;
  static constexpr unsigned kSlotMask = 3;
  std::atomic<unsigned> middle{2};
  int back = 1;                               // audio thread
  int front = 0;                              // worker
  uint32_t posted = 0;                        // audio thread: the last cycle posted
  int warmUp = 0;                             // audio thread
  bool idle = false;                          // audio thread: the player was off at the last cycle
  alignas(16) float out1[kCycleFrames] = {};  // worker writes, audio reads once "done" says so
  alignas(16) float out2[kCycleFrames] = {};
  std::atomic<uint32_t> done{0};
  // The worker's wake word: idle (the worker is awake), posted (a cycle waits for it; the audio thread's mark),
  // asleep (the worker's mark before it sleeps: only then does posting need the system call that wakes it).
  static constexpr int32_t kWakeIdle = 0;
  static constexpr int32_t kWakePosted = 1;
  static constexpr int32_t kWakeAsleep = 2;
  static constexpr int32_t kWakeTimed = 3;  // the worker sleeps until dueAt at the latest
  std::atomic<int32_t> wake{kWakeIdle};
  // When the audio thread posted its last cycle (CLOCK_MONOTONIC, ns). After a cycle the worker sleeps on the word
  // with a deadline a little after the next post is due (dueAt), so that in the steady state the audio thread posts
  // without a system call and the worker's own timer wakes it; a post well before that time (the engine catching up
  // after a stall) wakes it at once; a worker that finds no post at its deadline sleeps on the word until woken.
  std::atomic<int64_t> postedAt{0};
  std::atomic<int64_t> dueAt{0};
  std::atomic<bool> workerReset{false};
  std::atomic<bool> audioReset{false};
  std::atomic<bool> releasePending{false};  // a slot was rewritten: the worker must look at its slots
  std::atomic<uint32_t> lateCycles{0};
};
