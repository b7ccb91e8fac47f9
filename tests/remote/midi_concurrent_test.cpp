// The MIDI path with its threads: "controlLoop" polls the sources while MIDI bytes arrive on the port and the
// display and remote threads edit the mappings and read the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "porting/esp_port.h"
#include "remote/SourceMidi.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/Control.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeControlMulti.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"

namespace {
// Counts messages by length alone: 3 bytes for a control change, 2 for a program change, 1 for a
// clock. The controller number is not looked at, so numbers 7 and 40 both land in controlChanges.
// The counters are atomic because "controlLoop" raises them while the test's main thread polls
// them.
class CountingControl : public NodeControl {
 public:
  CountingControl() : NodeControl(nullptr, "count", "Count", nullptr, "midi", "cc") {}
  void fromSource(const char*, uint8_t* bytes, int length) override {
    if (length == 3) controlChanges.fetch_add(1);
    if (length == 2) programChanges.fetch_add(1);
    if (length == 1) clocks.fetch_add(1);
  }
  void* getStorageData(int* len) override {
    if (len != nullptr) *len = 0;
    return nullptr;
  }
  bool fromString(std::string) override { return false; }
  std::string toString() override { return ""; }
  std::string getValueJSON() override { return "\"value\":\"\""; }
  void reset() override {}
  std::atomic<int> controlChanges{0};
  std::atomic<int> clocks{0};
  std::atomic<int> programChanges{0};
};

class MidiConcurrent : public qvtest::DataDirTest {
 protected:
  // Sources and storage are process-wide state; starting from a reset is what lets the test expect
  // exactly two listed sources.
  void SetUp() override {
    Control::resetForTest();
    Storage::resetForTest();
  }
  void TearDown() override {
    // The published folders are locals of the test body and are already destroyed here, so the
    // anchors must not keep pointing at them.
    tree_anchors::publish(nullptr, nullptr, nullptr);
    Storage::resetForTest();
    Control::resetForTest();
  }
};
}  // namespace

TEST_F(MidiConcurrent, PortPollingAlongsideEditsAndReaders) {
  const char* channels[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"};
  SourceMidi midi("midi", "MIDI", "/dev/ttyS0", 0, 0);
  Source ctrl("ctrl", "Ctrl");
  // Parents are declared before their children, so the reverse order of destruction removes the
  // children first.
  TestFolder root(nullptr, "root", "Root");
  TestFolder app(&root, "app", "App");
  TestFolder sys(&root, "sys", "System");
  tree_anchors::publish(&root, &app, &sys);
  // Channel "0" matches the low four bits of the status bytes 0xB0 and 0xC0 that the sender
  // writes.
  NodeEnum address(&root, "midi_a", "MIDI Address", {channels, channels + 16}, "0");
  NodeFloat level(&app, "level", "Level", 0, 100, 0, "", 0.5f, false, 2);
  level.setLinkable(true);
  NodeFloat bpm(&app, "tempo_bpm", "Global TEMPO", 30, 240, 120, "BPM", 0.5f, false, 1);
  NodeControlMidiCC cc(&root, "cc7", "CC 7", &level, 7, &address);
  NodeControlMidiTempo tempo(&root, "midi_tempo", "MIDI Clock", &bpm);
  TestFolder folder(&app, "ctl1", "Controller 1");
  NodeControlMulti multi(&root, "multi", "Controller", &address, &folder, nullptr, 3);
  multi.getLink(0)->setValue("root\\\\app\\\\level");
  multi.getAddress()->setValue(40);
  CountingControl counter;
  NodeList presets(&root, "presets", "Presets", "pst_pst", 4096, 4, 64, false);
  NodePreset preset(&app, "preset", "Preset", "", &presets);
  NodeControlMidiPC pc(&root, "midi_pc", "MIDI PC", &preset, 0, &address);
  level.setValue(10);
  preset.saveAs(0, "first");
  // The two slots hold different levels (10 and 20), so the alternating program changes 0 and 1
  // switch between distinct presets.
  level.setValue(20);
  preset.saveAs(1, "second");

  midi.tasks();  // opens the port on this thread before "controlLoop" owns it
  ASSERT_TRUE(midi.isEnabled());
  // Without O_CREAT this succeeds only if the port's file exists by now. O_NONBLOCK lets the
  // sender's drain loop end when nothing is left to read.
  int fd = open(data.file("dev/ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  // From here on only EXPECT is used: an ASSERT would return from the test with threads still
  // joinable, which terminates the process.
  std::atomic<bool> stop{false};
  std::thread controlLoop([&] {
    while (!stop.load()) {
      Control::tasks();
      vTaskDelay(200);
    }
  });
  const int kMessages = 400;
  std::thread sender([&] {
    for (int i = 0; i < kMessages; i++) {
      // One control change, one clock and one program change per round. Round 399 sends number 40,
      // value 15 and program 1, which fixes the final state checked below.
      uint8_t bytes[] = {0xB0,
                         static_cast<uint8_t>(i % 2 == 0 ? 7 : 40),
                         static_cast<uint8_t>(i % 128),
                         0xF8,
                         0xC0,
                         static_cast<uint8_t>(i % 2)};
      size_t done = 0;
      while (done < sizeof bytes) {
        // A non-blocking write may take only part of the bytes or none, so it resumes at "done"
        // after a pause; skipping bytes would break the exact counts.
        ssize_t n = write(fd, bytes + done, sizeof bytes - done);
        if (n > 0) done += static_cast<size_t>(n);
        if (n <= 0) vTaskDelay(200);
      }
      uint8_t drain[256];
      while (read(fd, drain, sizeof drain) > 0) {
      }
    }
  });
  std::thread remote([&] {
    while (!stop.load()) {
      // Sets the number the mapping already has, so the edit races with incoming messages without
      // changing which ones match.
      cc.fromString("7");
      multi.getLearn()->setValue("OFF");
      multi.getMinimum(0)->setValue(10);
      std::string text = root.getJSON(DESC_FULL, true);
      EXPECT_NE(text.find("root\\midi_tempo"), std::string::npos);
      EXPECT_GE(tempo.getTempo(), 0.0f);
      EXPECT_EQ(Control::listSources().size(), 2u);
      preset.isEdited();
      EXPECT_FALSE(preset.presetToString().empty());
      pc.fromString(pc.toString());
      vTaskDelay(300);
    }
  });

  // The program change ends each round, so once the last is counted the earlier messages have
  // arrived too. The bounded loop lets a lost message fail the counts below instead of hanging
  // here.
  for (int i = 0; i < 20000 && counter.programChanges.load() < kMessages; i++) vTaskDelay(500);
  stop.store(true);
  sender.join();
  // "controlLoop" tests the flag only between passes, so the pass that delivered the last message
  // is completed before the results are read.
  controlLoop.join();
  remote.join();
  close(fd);

  EXPECT_EQ(counter.controlChanges.load(), kMessages);
  EXPECT_EQ(counter.clocks.load(), kMessages);
  EXPECT_EQ(counter.programChanges.load(), kMessages);
  EXPECT_EQ(preset.getValue(), "second");  // the last program change was 1
  // The last control change (number 40, value 399 % 128 = 15) drove the controller.
  EXPECT_NEAR(multi.getStatus()->getValue(), 15 * 100.0f / 127, 0.06);
  // The clocks come at no set pace, so only the range can be checked: 0, or within the 30 to 240
  // of the tempo node.
  float tempoValue = tempo.getTempo();
  EXPECT_TRUE(tempoValue == 0.0f || (tempoValue >= 30.0f && tempoValue <= 240.0f));
}
