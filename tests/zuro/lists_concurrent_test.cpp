// Recall, save and list transfers from the display, remote and control threads at once (run under
// ThreadSanitizer too): every recall is seen whole, list elements are never torn, the index table stays a
// permutation.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/JoinedThread.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace {

using qvtest::gzip_of;
using qvtest::hex_of;

// The state letter of a thread of this process ('R' running, 'S' sleeping: on a lock, say); '?' when unknown, and for
// a thread that has ended meanwhile (its stat file gone, or failing as it ends: read with C I/O, which never throws).
char thread_state(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return '?';
  char text[512];
  const size_t length = std::fread(text, 1, sizeof text, file);
  std::fclose(file);
  const std::string_view stat(text, length);
  const size_t close = stat.rfind(')');
  return close != std::string_view::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The data of a model element follows from its name.
std::vector<uint8_t> model_of(const std::string& name) {
  std::vector<uint8_t> v(2048);
  unsigned seed = 0;
  for (char c : name) seed = seed * 31 + static_cast<unsigned char>(c);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>((seed + i * (seed % 7 + 1)) & 0xff);
  return v;
}

// A list of responses with Keep at position 4 and the empty slot at 2, and a transfer of Ours into position 2 racing
// a swap of the two: its chunks but the last, its last (the refusal it was answered with, "" when taken), and the
// judgement (Keep keeps its bytes; Ours, when taken, stands whole in the slot it began on), after which the list is
// put back.
struct SwapRace {
  TestFolder root{nullptr, "root"};
  NodeList list{&root, "irs", "Impulses", "wav", 256, 6, 64, false};
  const std::vector<uint8_t> keep = model_of("Keep");
  const std::vector<uint8_t> ours = model_of("Ours");
  int emptySlot = -1;

  SwapRace() {
    list.setElementAt(4, "Keep", keep.data());
    emptySlot = list.storageIndexAt(2);
  }
  void send(int k) {
    const std::string value = k == 0 ? qvtest::name_area_hex("Ours") : hex_of(ours.data() + (k - 1) * 64, 64);
    list.parseWriteJSON("root\\irs:{\"index\":2,\"chunk\":" + std::to_string(k) + ",\"value\":\"" + value + "\"}");
  }
  void begin() {
    for (int k = 0; k < 4; k++) send(k);
  }
  std::string last() {
    take_write_refusal();
    send(4);
    return take_write_refusal();
  }
  void judge(bool taken) {
    TreeGuard guard;
    const int kept = list.indexOf("Keep");
    ASSERT_GE(kept, 0);
    EXPECT_EQ(0, std::memcmp(list.dataAt(kept), keep.data(), 256));
    const int written = list.indexOf("Ours");
    if (taken) {
      ASSERT_GE(written, 0);
      EXPECT_EQ(list.storageIndexAt(written), emptySlot);
      EXPECT_EQ(0, std::memcmp(list.dataAt(written), ours.data(), 256));
      list.deleteAt(written);
    } else {
      EXPECT_LT(written, 0);
    }
    // Back to the start: the empty slot at position 2, Keep at 4.
    if (list.storageIndexAt(2) != emptySlot) list.swap(2, 4);
    ASSERT_EQ(list.storageIndexAt(2), emptySlot);
  }
};

class ListsConcurrent : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }
};

}  // namespace

TEST_F(ListsConcurrent, RecallSaveAndTransfersAtOnce) {
  TestFolder root(nullptr, "root");
  NodeList presets(&root, "presets", "Presets", "pst_pst", 1024, 8, 64, false);
  NodeList models(&root, "nam", "Models", "nam", 2048, 6, 512, true);
  TestFolder app(&root, "app");
  NodePreset preset(&app, "preset", "Preset", "", &presets);
  std::vector<std::unique_ptr<NodeFloat>> params;
  const char* ids[] = {"f0", "f1", "f2", "f3"};
  for (const char* id : ids) params.push_back(std::make_unique<NodeFloat>(&app, id, "F", 0, 100, 0, "", 0.5f, false));
  NodeItem label(&app, "label", "Label", "", "string");
  preset.addIgnoreNode(&label);
  for (int k = 0; k < 3; k++) {
    for (auto& p : params) p->setValue(10.0f * static_cast<float>(k + 1));
    preset.saveAs(k, "p" + std::to_string(k));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> recalls{0};
  std::vector<std::thread> threads;

  // "controlLoop": program changes recall by position.
  threads.emplace_back([&] {
    for (int i = 0; i < 40; i++) {
      if (preset.setByIndex(i % 3)) recalls++;
    }
  });
  // "systemTasks": the pages step through presets, read the edited state and the list, edit an ignored text, and
  // check that the parameters always show one preset whole.
  threads.emplace_back([&] {
    for (int i = 0; !stop.load() || i < 40; i++) {
      preset.edit(i % 2 == 0);
      preset.isEdited();
      presets.getValueJSON();
      label.setValue("l" + std::to_string(i % 5));
      {
        TreeGuard guard;
        float first = params[0]->getValue();
        for (auto& p : params) torn += p->getValue() != first ? 1 : 0;
      }
      if (i > 400) break;
    }
  });
  // "comTasks": saves by name, reordering, chunked writes and reads of the presets list.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; i++) {
      preset.fromString("\"s" + std::to_string(i % 2) + NodePreset::kSaveMarker + "\"");
      presets.parseSwapJSON("root\\presets:{\"index\":" + std::to_string(i % 8) +
                            ",\"index2\":" + std::to_string((i * 3) % 8) + "}");
      presets.parseMoveJSON("root\\presets:{\"index\":" + std::to_string((i * 5) % 8) + ",\"index2\":0}");
      std::string text =
          "root\\app\\f0:{\"value\":5}\r\nroot\\app\\f1:{\"value\":5}\r\nroot\\app\\f2:{\"value\":5}"
          "\r\nroot\\app\\f3:{\"value\":5}";
      std::vector<uint8_t> element(1024, 0);
      std::memcpy(element.data(), text.data(), text.size());
      std::string path = "root\\presets:{\"index\":7,\"chunk\":";
      presets.parseWriteJSON(path + "0,\"value\":\"" + qvtest::name_area_hex("remote") + "\"}");
      for (int k = 1; k <= 16; k++) {
        presets.parseWriteJSON(path + std::to_string(k) + ",\"value\":\"" + hex_of(element.data() + (k - 1) * 64, 64) +
                               "\"}");
      }
      for (int k = 1; k <= 16; k++)
        presets.parseReadJSON("root\\presets:{\"index\":" + std::to_string(i % 8) + ",\"chunk\":" + std::to_string(k) +
                              "}");
    }
  });
  // Two model transports writing and reading gzip images of one list at once.
  for (int writer = 0; writer < 2; writer++) {
    threads.emplace_back([&, writer] {
      for (int i = 0; i < 12; i++) {
        int index = writer * 3 + i % 3;
        std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
        std::string hex = hex_of(gzip_of(model_of(name)).data(), gzip_of(model_of(name)).size()) + "gz";
        hex.resize(1024, '0');
        std::string path = "root\\nam:{\"index\":" + std::to_string(index) + ",\"chunk\":";
        models.parseWriteJSON(path + "0,\"value\":\"" + qvtest::name_area_hex(name) + "\"}");
        models.parseWriteJSON(path + "1,\"value\":\"" + hex + "\"}");
        for (int k = 1; k <= 4; k++) {
          models.parseReadJSON("root\\nam:{\"index\":" + std::to_string((index + 1) % 6) +
                               ",\"chunk\":" + std::to_string(k) + "}");
        }
      }
    });
  }
  for (size_t i = 0; i < threads.size(); i++) {
    if (i == 1) continue;
    threads[i].join();
  }
  stop.store(true);
  threads[1].join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(recalls.load(), 0);
  std::set<int> slots;
  for (int p = 0; p < presets.getElementCount(); p++) slots.insert(presets.storageIndexAt(p));
  EXPECT_EQ(slots.size(), 8u);
  EXPECT_EQ(*slots.begin(), 0);
  EXPECT_EQ(*slots.rbegin(), 7);
  TreeGuard guard;
  for (int p = 0; p < models.getElementCount(); p++) {
    std::string name = models.nameAt(p);
    if (name.empty()) continue;
    EXPECT_EQ(0, std::memcmp(models.dataAt(p), model_of(name).data(), 2048)) << name;
  }
}

// The same race with the swap put between the two steps on purpose: the last chunk's check of the record it began
// on and its write run under one lock, so a swap that another thread begins right after the check waits for the
// write (the seam waits until the swap is done, or its thread sleeps on the lock). The transfer stands in the slot it
// began on, and the swap then moves it; the record swapped in keeps its bytes. Were the check and the write apart, the
// swap would come between them and the write would go over Keep, every run.
// However it fails, the row ends as a plain failure: the seam is taken out and the swap's thread joined on every way
// out (a thread left joinable would end the whole test program), and the rounds stop at the first failing one.
TEST_F(ListsConcurrent, ASwapBetweenATransfersCheckAndItsWriteWaitsForTheWrite) {
  SwapRace race;
  std::thread other;
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  bool waited = true;
  const qvtest::JoinedThread joined(other, [] { NodeList::setTransferWriteSeamForTest(nullptr); });
  NodeList::setTransferWriteSeamForTest([&] {
    if (other.joinable()) {
      ADD_FAILURE() << "the transfer's write ran twice in one round";
      return;
    }
    done = false;
    tid = 0;
    other = std::thread([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      race.list.swap(2, 4);
      done = true;
    });
    // Until the swap is done or its thread sleeps (on the tree lock); bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done) {
      if (tid != 0 && thread_state(tid) == 'S') return;
      if (std::chrono::steady_clock::now() > deadline) {
        waited = false;
        return;
      }
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 3 && !HasFailure(); round++) {
    SCOPED_TRACE(round);
    race.begin();
    const std::string refusal = race.last();
    if (other.joinable()) other.join();
    ASSERT_TRUE(waited) << "the swap's thread neither ended nor slept within 20 s";
    EXPECT_EQ(refusal, "");
    race.judge(true);
  }
}

// A transfer's last chunk racing a swap that brings another record into its position: the record a transfer began
// on (here the empty slot) is the only one it may write over, checked under the lock of the write. Whoever wins,
// the record swapped in keeps its bytes; a transfer not given up stands in the slot it began on.
TEST_F(ListsConcurrent, ATransferRacingASwapNeverWritesOverTheRecordSwappedIn) {
  SwapRace race;
  int stored = 0;
  int abandoned = 0;
  for (int round = 0; round < 150; round++) {
    SCOPED_TRACE(round);
    race.begin();
    std::atomic<bool> started{false};
    std::thread other([&] {
      started.store(true);
      race.list.swap(2, 4);
    });
    while (!started.load()) std::this_thread::yield();
    const std::string refusal = race.last();
    other.join();
    if (refusal.empty()) {
      stored++;
    } else {
      abandoned++;
      EXPECT_EQ(refusal, NodeList::kTransferAbandoned);
    }
    race.judge(refusal.empty());
  }
  EXPECT_EQ(stored + abandoned, 150);
}
