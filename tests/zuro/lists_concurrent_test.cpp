// Recall, save and list transfers from the display, remote and control threads at once (run under
// ThreadSanitizer too): every recall is seen whole, list elements are never torn, the index table stays a
// permutation.

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The data of a model element follows from its name.
std::vector<uint8_t> model_of(const std::string& name) {
  std::vector<uint8_t> v(2048);
  unsigned seed = 0;
  for (char c : name) seed = seed * 31 + static_cast<unsigned char>(c);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>((seed + i * (seed % 7 + 1)) & 0xff);
  return v;
}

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
