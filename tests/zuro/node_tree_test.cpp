#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/Node.h"
#include "zuro/TreeLock.h"

namespace {

struct Tree {
  TestFolder root{nullptr, "root", "Root"};
  TestFolder app{&root, "app", "Application"};
  TestFolder sys{&root, "sys", "System"};
  TestFolder alias{&sys, "alias", "Alias"};
  TestFolder chorus{&app, "chorus", "Chorus"};
  TestFolder mix{&chorus, "mix", "Dry-Wet"};
};

}  // namespace

TEST(NodeTree, Paths) {
  Tree t;
  EXPECT_EQ(t.root.getPath(), "root");
  EXPECT_EQ(t.sys.getPath(), "root\\sys");
  EXPECT_EQ(t.alias.getPath(), "root\\sys\\alias");
  EXPECT_EQ(t.root.childrenCount(), 2);
  EXPECT_EQ(t.root.childrenAt(0), &t.app);
  EXPECT_EQ(t.root.childrenAt(-1), nullptr);
  EXPECT_EQ(t.root.childrenAt(2), nullptr);
  EXPECT_EQ(t.root.leafCount(), 0);
  EXPECT_EQ(t.sys.leafCount(), 1);
  EXPECT_TRUE(t.alias.isLeaf());
}

TEST(NodeTree, PathLookup) {
  Tree t;
  EXPECT_EQ(t.root.pathToNode("root\\sys\\alias"), &t.alias);
  EXPECT_EQ(t.root.pathToNode("root"), &t.root);
  EXPECT_EQ(t.app.pathToNode("root\\sys\\alias"), nullptr);  // only the subtree of the start node
  EXPECT_EQ(t.root.pathToNode("root\\sys\\"), nullptr);
  EXPECT_EQ(t.root.pathToNode("root\\sys\\ali"), nullptr);
  EXPECT_EQ(t.root.pathToNode(""), nullptr);
  TestFolder twin(&t.sys, "alias", "Twin");
  EXPECT_EQ(t.root.pathToNode("root\\sys\\alias"), &t.alias);
  EXPECT_EQ(t.root.getChildrenMap().at("root\\sys\\alias"), &t.alias);
  t.alias.setLinkable(true);
  twin.setLinkable(true);
  auto linkable = t.root.getLinkableMap();
  ASSERT_EQ(linkable.size(), 1u);
  EXPECT_EQ(linkable.begin()->second, &t.alias);
  auto children = t.root.getChildrenMap();
  EXPECT_EQ(children.count("root"), 0u);
  EXPECT_EQ(children.size(), 5u);
}

TEST(NodeTree, VisibleChildren) {
  TestFolder root(nullptr, "root");
  TestFolder hidden1(&root, "h1"), hidden2(&root, "h2"), shown(&root, "s"), hidden3(&root, "h3");
  hidden1.setStyleVisible(false);
  hidden2.setStyleVisible(false);
  hidden3.setStyleVisible(false);
  EXPECT_EQ(root.childrenCount(true), 1);
  EXPECT_EQ(root.childrenAt(0, true), &shown);
  EXPECT_EQ(root.childrenAt(1, true), nullptr);
  EXPECT_EQ(root.childIndex(&hidden1, true), -1);
  EXPECT_EQ(root.childIndex(&hidden2, true), -1);  // the nearest visible child before it: none
  EXPECT_EQ(root.childIndex(&shown, true), 0);
  EXPECT_EQ(root.childIndex(&hidden3, true), 0);
  EXPECT_EQ(root.childIndex(&hidden3, false), 3);
  EXPECT_EQ(root.childIndex(nullptr, false), -1);
  TestFolder other(nullptr, "x");
  EXPECT_EQ(root.childIndex(&other, false), -1);
  TestFolder all(nullptr, "all");
  TestFolder a(&all, "a");
  a.setStyleVisible(false);
  EXPECT_EQ(all.childrenAt(0, true), nullptr);
}

// Storage keys against the figures given for the unit and against an independent implementation of the same
// hash (libstdc++'s string hash on 64-bit machines is MurmurHash64A with this seed).
TEST(NodeTree, StorageKeys) {
  EXPECT_EQ(storage_key("root\\sys\\alias"), "52192353");
  EXPECT_EQ(storage_key("root\\usb\\mode"), "14339240");
  EXPECT_EQ(murmur_hash64a("", 0, kStorageKeySeed), 0x553e93901e462a6eull);
  Tree t;
  t.alias.createId();
  EXPECT_STREQ(t.alias.getStorageId(), "52192353");
#if defined(__GLIBCXX__) && SIZE_MAX == UINT64_MAX
  const char* paths[] = {"root",      "root\\app\\presets:17",  "a",        "abcdefg",          "abcdefgh",
                         "abcdefghi", "root\\app\\chorus\\mix", "\xff\x80", "12345678901234567"};
  for (const char* p : paths) {
    std::string path = p;
    uint64_t reference = std::hash<std::string>{}(path);
    EXPECT_EQ(murmur_hash64a(path.data(), path.size(), kStorageKeySeed), reference) << path;
    char expected[16];
    std::snprintf(expected, sizeof expected, "%ux", static_cast<unsigned>(reference & 0xffffffffu));
    expected[8] = '\0';
    EXPECT_EQ(storage_key(path), expected) << path;
  }
#endif
  // Keys of numbers below ten million keep their x.
  bool short_seen = false;
  for (int i = 0; i < 20000 && !short_seen; i++) {
    std::string path = "root\\p" + std::to_string(i);
    uint32_t low = static_cast<uint32_t>(murmur_hash64a(path.data(), path.size(), kStorageKeySeed));
    if (low < 10000000u) {
      std::string key = storage_key(path);
      EXPECT_EQ(key, std::to_string(low) + "x");
      short_seen = true;
    }
  }
  EXPECT_TRUE(short_seen);
}

TEST(NodeTree, ChangeCallbackAndTimes) {
  Tree t;
  static std::atomic<int> calls{0};
  static int64_t time_at_call = 0;
  calls = 0;
  t.mix.setOnChange([](Node* n) {
    calls++;
    time_at_call = n->getTime();
  });
  t.mix.setOnChange(nullptr);  // ignored: the callback stays
  int64_t before = t.mix.getTime();
  t.mix.notifyUpdate();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(time_at_call, before);  // the callback runs before the stamps
  EXPECT_GT(t.mix.getTime(), before);
  EXPECT_EQ(t.mix.getTime(), t.mix.getStyleTime());
  int64_t stamp = t.mix.getTime();
  EXPECT_TRUE(t.mix.older(stamp - 1, false, nullptr));
  EXPECT_FALSE(t.mix.older(stamp, false, nullptr));
  t.mix.notifyStyleUpdate();
  EXPECT_FALSE(t.mix.older(stamp, false, nullptr));
  EXPECT_TRUE(t.mix.older(stamp, false, nullptr, true));
  // Recursive tests walk breadth-first and start counting after `after`.
  int64_t now = tree_time_now();
  EXPECT_FALSE(t.root.older(now, true, nullptr, true));
  t.alias.notifyUpdate();
  EXPECT_TRUE(t.root.older(now, true, nullptr));
  EXPECT_FALSE(t.root.older(now, true, &t.alias));  // alias is not counted; mix comes after it but is older
  EXPECT_TRUE(t.root.older(now, true, &t.chorus));  // alias follows chorus in the walk
  EXPECT_FALSE(t.root.older(now, true, &t.mix));    // the last node of the walk
  TestFolder stranger(nullptr, "x");
  EXPECT_FALSE(t.root.older(0, true, &stranger));
}

namespace {
std::atomic<int64_t> g_frozen{1000};
int64_t frozen_clock() {
  return g_frozen.load();
}
}  // namespace

// A write stamped in the same clock microsecond as a reader's recorded time must still count as later.
TEST(NodeTree, WriteDuringReadIsReportedByNextRead) {
  Tree t;
  tree_clock_override(frozen_clock);
  g_frozen = tree_time_now() + 1000000;  // ahead of every earlier stamp
  // Read 1: take the time, then build; the walk has passed mix when the write lands.
  int64_t read1 = tree_time_now();
  std::string first = t.root.getJSON_after(DESC_STYLE, true, nullptr, true, read1, false);
  EXPECT_EQ(first, "");
  t.mix.notifyUpdate();  // same frozen clock microsecond
  int64_t read2 = tree_time_now();
  std::string second = t.root.getJSON_after(DESC_STYLE, true, nullptr, true, read1, false);
  EXPECT_EQ(second, "root\\app\\chorus\\mix:{\"value\":\"\"}");
  EXPECT_EQ(t.root.getJSON_after(DESC_STYLE, true, nullptr, true, read2, false), "");
  tree_clock_override(nullptr);
  EXPECT_GT(tree_time_now(), read2);  // the source never goes back when the clock is restored
}
