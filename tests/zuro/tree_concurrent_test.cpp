// Writers on several threads, the storage round robin and a "changed since" reader at once (run under
// ThreadSanitizer too): no torn state, stamps only grow, and every node's last write is reported by a read.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace {

const char* kModes[] = {"a", "b", "c"};
const char* kIds[] = {"w0", "w1", "w2", "w3"};

struct Read {
  int64_t since;
  int64_t taken;
  std::set<std::string> paths;
};

std::set<std::string> paths_of(const std::string& reply) {
  std::set<std::string> out;
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find("\r\n", start);
    std::string line = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.insert(line.substr(0, line.find(":{")));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

std::atomic<int> g_actions{0};
void count_action(void*) {
  g_actions++;
}

class TreeConcurrent : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }
};

}  // namespace

TEST_F(TreeConcurrent, WritersStorageAndReader) {
  TestFolder root(nullptr, "root");
  TestFolder app(&root, "app");
  std::vector<std::unique_ptr<NodeFloat>> floats;
  for (const char* id : kIds) {
    floats.push_back(std::make_unique<NodeFloat>(&app, id, "W", 0, 1000, 0, "", 0.2f, false));
    Storage::addItem(floats.back().get());
  }
  NodeEnum shared_enum(&app, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "a");
  NodeItem shared_text(&app, "text", "Text", "", "string");
  NodeAction action(&app, "act", "Act", "smp", count_action, nullptr);
  Storage::addItem(&shared_enum);
  Storage::addItem(&shared_text);

  int64_t since = tree_time_now();  // before the first write
  constexpr int kWrites = 1500;
  std::atomic<int> writers_left{static_cast<int>(floats.size())};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < floats.size(); w++) {
    threads.emplace_back([&, w] {
      NodeFloat& own = *floats[w];
      for (int i = 0; i < kWrites; i++) {
        own.setValue(static_cast<float>(i % 1000));
        if (i % 3 == 0) own.fromSlider(static_cast<float>(i % 100) / 100.0f);
        if (i % 5 == 0) shared_enum.fromString(std::string("\"") + kModes[(i + w) % 3] + "\"");
        if (i % 7 == 0) shared_text.setValue("w" + std::to_string(w) + "-" + std::to_string(i));
        if (i % 11 == 0) own.setStyleVisible(i % 2 == 0);
        if (i % 97 == 0) action.setValue("run");
        root.parseJSON("root\\app\\" + std::string(kIds[w]) + ":{\"value\":" + std::to_string(i % 500) + "}");
      }
      writers_left--;
    });
  }
  std::atomic<bool> stop_storage{false};
  std::thread storage([&] {
    while (!stop_storage.load()) Storage::tasks();
  });

  // The reader: take the time, then build; also watches that no node's stamp ever goes back.
  std::vector<Read> reads;
  std::map<Node*, int64_t> last_seen;
  std::vector<Node*> watched;
  for (auto& f : floats) watched.push_back(f.get());
  watched.push_back(&shared_enum);
  watched.push_back(&shared_text);
  bool final_read_done = false;
  while (!final_read_done) {
    bool writers_done = writers_left.load() == 0;
    int64_t taken = tree_time_now();
    std::string reply = root.getJSON_after(DESC_STYLE, true, nullptr, true, since, false);
    reads.push_back({since, taken, paths_of(reply)});
    since = taken;
    for (Node* n : watched) {
      int64_t t = n->getTime();
      EXPECT_GE(t, last_seen[n]);
      EXPECT_GE(n->getStyleTime(), t);
      last_seen[n] = t;
    }
    final_read_done = writers_done;
  }
  for (auto& t : threads) t.join();
  stop_storage = true;
  storage.join();

  // Every node's last write is reported by the read whose window holds its stamp: a stamp taken before the
  // reader took its time is visible to the walk that follows, and a later one belongs to the next window.
  for (Node* n : watched) {
    int64_t stamp = n->getStyleTime();
    int window = -1;
    for (size_t i = 0; i < reads.size(); i++) {
      if (reads[i].since < stamp && stamp < reads[i].taken) window = static_cast<int>(i);
    }
    ASSERT_GE(window, 0) << n->getPath();
    EXPECT_EQ(reads[static_cast<size_t>(window)].paths.count(n->getPath()), 1u) << n->getPath();
  }
  // Values stay inside their ranges and options.
  for (auto& f : floats) {
    EXPECT_GE(f->getValue(), 0.0f);
    EXPECT_LE(f->getValue(), 1000.0f);
  }
  EXPECT_TRUE(shared_enum.hasValue(shared_enum.getValue()));
  // Let the action task finish a run that may still be queued.
  qvtest::wait_until([&] { return action.getValue() == "idle"; });
  EXPECT_EQ(action.getValue(), "idle");
  EXPECT_GE(g_actions.load(), 1);
  // A last round leaves every stored item equal to memory.
  for (int i = 0; i < 60 * 10; i++) Storage::tasks();
  for (auto& f : floats) EXPECT_EQ(f->getStorageStatus(), STORAGE_SYNCED) << f->getPath();
}
