// Runs the audio engine cycle by cycle on the test's thread: input cycles in, output cycles out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/AudioProcessor.h"
#include "audio/AudioUSB.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"
#include "zuro/driver/Codec.h"
#include "zuro/driver/CodecWords.h"

namespace enginetest {

// A codec fed by the test: each read delivers the next queued input cycle (silence once the queue is empty),
// each write keeps the cycle and the words the unit's converter would send for it. Room for the outputs is
// reserved ahead so that a cycle allocates nothing.
class FeedCodec : public CodecInterface {
 public:
  FeedCodec() : CodecInterface("FeedCodec") {
    outputs.reserve(20000);
    words.reserve(20000 * 32);
  }
  bool initialize() override { return true; }
  bool audioRead(float) override {
    if (next < inputs.size()) {
      Codec::data = inputs[next++];
    } else {
      std::memset(&Codec::data, 0, sizeof Codec::data);
    }
    return true;
  }
  bool audioWrite(float gain) override {
    outputs.push_back(Codec::data);
    int32_t w[32];
    codec_words_from_cycle(Codec::data, gain, w);
    words.insert(words.end(), w, w + 32);
    return true;
  }
  void setInputGain(int, int) override {}

  std::vector<AudioCycle> inputs;
  size_t next = 0;
  std::vector<AudioCycle> outputs;
  std::vector<int32_t> words;
};

inline AudioCycle constant_cycle(float left, float right) {
  AudioCycle c;
  for (int j = 0; j < 16; j++) {
    c.samples[0][j] = left;
    c.samples[1][j] = right;
  }
  return c;
}

// A plain folder for ring blocks (item type "folder", so the ring accepts them).
inline NodeItem* ring_folder(Node* parent, const char* id) {
  return new NodeItem(parent, id, id, "", "folder");
}

// Trees built by the tests stay reachable until the process ends, as the unit's tree does (nodes are never
// deleted).
inline void keep_tree(Node* root) {
  static auto* trees = new std::vector<Node*>;  // never destroyed, so still reachable when leaks are checked
  trees->push_back(root);
}

// Fresh engine, codec registry and USB path for every test, with a small tree published as root, app and sys.
class EngineTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    AudioProcessor::resetForTest();
    AudioUSB::resetForTest(nullptr);
    Codec::clear();
    root = new NodeItem(nullptr, "root", "Root", "", "folder");
    app = new NodeItem(root, "app", "App", "", "folder");
    sys = new NodeItem(root, "sys", "System", "", "folder");
    keep_tree(root);
    tree_anchors::publish(root, app, sys);
    Codec::addInterface(&codec);
    Codec::search();
  }
  void TearDown() override {
    AudioProcessor::resetForTest();
    AudioUSB::resetForTest(nullptr);
    Codec::clear();
    Storage::resetForTest();
    // Nodes live until the process ends, as on the unit.
  }

  // Blocks made by a test are deleted after it, once the ring has forgotten them.
  template <typename T>
  T* own(T* object) {
    owned.emplace_back(object);
    return object;
  }

  // Runs n cycles from the queued inputs.
  void run(int n) {
    for (int i = 0; i < n; i++) AudioProcessor::processBlock();
  }

  std::vector<std::shared_ptr<void>> owned;  // destroyed after TearDown
  FeedCodec codec;
  NodeItem* root = nullptr;
  NodeItem* app = nullptr;
  NodeItem* sys = nullptr;
};

}  // namespace enginetest
