// Reading a gzip list back: chunk 1 deflates a slot only when its bytes (or the position asked for) changed since
// the last image was made, and the image always inflates to the slot as it is now. Each link reads its own element,
// whatever other links read between its chunks.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeList.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace {

std::vector<uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Inflated by zlib directly, as the companion application does.
std::vector<uint8_t> gunzip(const std::vector<uint8_t>& image, size_t limit) {
  z_stream s{};
  inflateInit2(&s, 47);
  std::vector<uint8_t> out(limit);
  s.next_in = const_cast<Bytef*>(image.data());
  s.avail_in = static_cast<uInt>(image.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

std::vector<uint8_t> pattern(size_t size, int seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed) * 13) % 251);
  return v;
}

// The pattern with noise in every fourth byte: an image of many chunks, each element's its own.
std::vector<uint8_t> noisy(size_t size, int seed) {
  std::vector<uint8_t> v = pattern(size, seed);
  for (size_t i = 0; i < v.size(); i += 4) v[i] = static_cast<uint8_t>((i * 2654435761u) >> (seed + 6));
  return v;
}

class ListReadCacheTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }

  static std::string read(NodeList& list, int index, int chunk) {
    return list.parseReadJSON(list.getPath() + ":{\"index\":" + std::to_string(index) +
                              ",\"chunk\":" + std::to_string(chunk) + "}");
  }
  static std::string valueOf(const std::string& reply) {
    size_t v = reply.find("\"value\":\"");
    return v == std::string::npos ? std::string() : reply.substr(v + 9, reply.size() - v - 9 - 2);
  }
  // The element that `size` bytes of a read's image (in hex) inflate to.
  static std::vector<uint8_t> inflated(const std::string& hex, size_t size, size_t limit) {
    std::vector<uint8_t> image = bytes_of_hex(hex);
    EXPECT_GE(image.size(), size);
    image.resize(size);
    return gunzip(image, limit + 1);
  }
  // What a client gets reading the element: chunk 1, then as many more as the image needs, inflated.
  static std::vector<uint8_t> readBack(NodeList& list, int index) {
    std::string first = read(list, index, 1);
    size_t at = first.find("\"size\":");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no image: " << first.substr(0, 80);
      return {};
    }
    size_t size = std::stoul(first.substr(at + 7));
    std::string hex = valueOf(first);
    const int chunks = list.getElementSize() / list.getChunkSize();
    for (int k = 2; k <= chunks && hex.size() < size * 2; k++) hex += valueOf(read(list, index, k));
    return inflated(hex, size, static_cast<size_t>(list.getElementSize()));
  }

  TestFolder root{nullptr, "root"};
};

// A request of 500 reads of chunk 1 of a 1 MiB model deflated the slot 500 times (about 50 ms each).
TEST_F(ListReadCacheTest, RepeatedFirstChunkOfAnUnchangedSlotDeflatesItOnce) {
  const int size = 1 << 20;
  NodeList list(&root, "nam", "Models", "nam", size, 3, 1024, true);
  std::vector<uint8_t> model = pattern(static_cast<size_t>(size), 1);
  list.setElementAt(0, "amp", model.data());
  const std::string first = read(list, 0, 1);
  ASSERT_NE(first.find("\"size\":"), std::string::npos);
  for (int i = 0; i < 500; i++) ASSERT_EQ(read(list, 0, 1), first) << i;
  EXPECT_EQ(list.imageBuilds(), 1);
  EXPECT_EQ(readBack(list, 0), model);
  EXPECT_EQ(list.imageBuilds(), 1);
}

// The image follows the slot: new bytes at the same position, another position with the same bytes, a swap.
TEST_F(ListReadCacheTest, ImageFollowsEveryChangeOfTheSlot) {
  const int size = 64 * 1024;
  NodeList list(&root, "nam", "Models", "nam", size, 3, 1024, true);
  std::vector<uint8_t> a = pattern(static_cast<size_t>(size), 1);
  std::vector<uint8_t> b = pattern(static_cast<size_t>(size), 2);
  list.setElementAt(0, "a", a.data());
  list.setElementAt(1, "b", b.data());
  EXPECT_EQ(readBack(list, 0), a);
  list.setElementAt(0, "a", b.data());  // same name, other bytes
  EXPECT_EQ(readBack(list, 0), b);
  list.setElementAt(2, "c", b.data());  // same bytes, other position: its chunks name position 2
  EXPECT_EQ(readBack(list, 2), b);
  // The link's image is of position 2 now: a chunk of position 0 is cut from position 0's element (b's bytes too).
  const std::string second = read(list, 2, 2);
  EXPECT_EQ(read(list, 0, 2), "dread root\\nam:{\"index\":0" + second.substr(second.find(','))) << second;
  list.setElementAt(0, "a", a.data());
  EXPECT_EQ(readBack(list, 0), a);
  ASSERT_TRUE(list.swap(0, 1));
  EXPECT_EQ(readBack(list, 0), b);
  EXPECT_EQ(readBack(list, 1), a);
  // Changed in place through the slot's bytes, as a loader writing the slot under the tree lock does.
  {
    TreeGuard guard;
    list.dataAt(1)[size / 2] ^= 0xff;
  }
  a[static_cast<size_t>(size / 2)] ^= 0xff;
  EXPECT_EQ(readBack(list, 1), a);
}

// Two links reading models at once, their chunks interleaved: each gets its own element whole (a link's chunks are
// cut from the image of its own chunk 1, whatever the other's chunk 1 made meanwhile), its size told in each reply.
// A link holds one image, whatever it read before, and keeps it while others write: its position written anew, its
// chunks are still cut from the image it read. A link that has gone holds none: its position written anew, a chunk on
// its number is cut from the element as it stands then, as a new link's is, not from the image it read before.
TEST_F(ListReadCacheTest, TwoLinksReadingAtOnceEachGetTheirOwnElementWhole) {
  const int size = 64 * 1024;
  NodeList list(&root, "nam", "Models", "nam", size, 3, 1024, true);
  std::vector<uint8_t> models[3];
  for (int p = 0; p < 3; p++) {
    models[p] = noisy(static_cast<size_t>(size), p + 1);
    list.setElementAt(p, "model " + std::to_string(p), models[p].data());
  }
  struct Reader {
    uint64_t link;
    int index;
    std::string hex;
    size_t size = 0;
  } readers[2] = {{new_change_source_id(), 0}, {new_change_source_id(), 1}};
  const auto readOn = [&list](const Reader& r, int chunk) {
    ChangeSourceScope on("a client", r.link);
    return read(list, r.index, chunk);
  };
  // Each reads another element first: a link holds only the image of its last chunk 1.
  for (const Reader& r : readers) ASSERT_NE(readOn(r, 1), "");
  for (Reader& r : readers) r.index = 2 - r.index;  // 2 and 1
  for (int k = 1; k <= size / 1024; k++) {
    for (Reader& r : readers) {
      SCOPED_TRACE("position " + std::to_string(r.index) + ", chunk " + std::to_string(k));
      const std::string reply = readOn(r, k);
      const size_t at = reply.find("\"size\":");
      ASSERT_NE(at, std::string::npos) << reply;
      if (k == 1) r.size = std::stoul(reply.substr(at + 7));
      EXPECT_EQ(std::stoul(reply.substr(at + 7)), r.size);
      r.hex += valueOf(reply);
    }
    EXPECT_EQ(list.readImagesHeld(), 2);
  }
  for (const Reader& r : readers) {
    ASSERT_GT(r.size, 2048u) << "an image of one or two chunks judges nothing here";
    EXPECT_EQ(inflated(r.hex, r.size, static_cast<size_t>(size)), models[r.index]) << "position " << r.index;
  }
  // The first link goes, and its image with it; both positions are written anew (position 1 holds the element of
  // position 0 now, position 2 that of position 1). The other's read goes on in the image it read.
  end_change_source(readers[0].link);
  EXPECT_EQ(list.readImagesHeld(), 1);
  list.setElementAt(1, "model 1", models[0].data());
  list.setElementAt(2, "model 2", models[1].data());
  const auto chunkOf = [](const Reader& r, int chunk) { return r.hex.substr((chunk - 1) * 2048u, 2048); };
  EXPECT_EQ(valueOf(readOn(readers[1], 2)), chunkOf(readers[1], 2));
  // The gone link's number names no image: its chunk 2 is that of position 2 as it stands, as on a new link.
  const Reader fresh{new_change_source_id(), 2};
  ASSERT_NE(readOn(fresh, 1), "");
  const std::string now = readOn(fresh, 2);
  ASSERT_NE(valueOf(now), chunkOf(readers[0], 2)) << "the element written anew must differ at chunk 2";
  EXPECT_EQ(readOn(readers[0], 2), now);
  end_change_source(readers[0].link);
  end_change_source(readers[1].link);
  end_change_source(fresh.link);
  EXPECT_EQ(list.readImagesHeld(), 0);
}

// A chunk after 1 from a link that holds no image of its position (a new connection; one whose last chunk 1 was of
// another position, or which read another position's chunks without their chunk 1) is cut from the image of the
// element at the position it names as it stands then: the chunk another link reads after its chunk 1, never another
// element's bytes and never the empty answer of an empty position, whatever other links read last. Its image is the
// one last made when the element's bytes are those it was made from (no deflate), and it becomes the link's own: the
// element written anew meanwhile, the link's later chunks are still cut from it.
TEST_F(ListReadCacheTest, AChunkAfterOneWithoutItsChunkOneIsCutFromTheElementAtItsPosition) {
  const int size = 64 * 1024;
  const int target = 2;
  NodeList list(&root, "nam", "Models", "nam", size, 3, 1024, true);
  std::vector<uint8_t> models[3];
  for (int p = 0; p < 3; p++) models[p] = noisy(static_cast<size_t>(size), p + 1);
  const auto place = [&] {
    for (int p = 0; p < 3; p++) list.setElementAt(p, "model " + std::to_string(p), models[p].data());
  };
  const auto readOn = [&list](uint64_t link, int index, int chunk) {
    ChangeSourceScope on("a client", link);
    return read(list, index, chunk);
  };
  // What a link reads of the target after its chunk 1: every chunk, and the other elements' chunk 2 beside it.
  place();
  const uint64_t reference = new_change_source_id();
  std::vector<std::string> wanted(size / 1024 + 1);
  for (int k = 1; k <= size / 1024; k++) wanted[k] = readOn(reference, target, k);
  ASSERT_NE(valueOf(wanted[5]).find_first_not_of('0'), std::string::npos) << "an image of a few chunks judges little";
  for (int p : {0, 1}) {
    ASSERT_NE(readOn(reference, p, 1), "");
    ASSERT_NE(valueOf(readOn(reference, p, 2)), valueOf(wanted[2])) << "position " << p;
  }
  end_change_source(reference);
  const struct Case {
    const char* what;
    std::vector<std::pair<int, int>> before;  // the link's reads first: position, chunk
    int otherLast;                            // another link's chunk 1 after them: position
    int first;                                // the link's first chunk of the target
    int deflates;                             // made anew for it: 0 when the image last made is of its bytes
  } cases[] = {
      {"a new link, another's last chunk 1 of position 0", {}, 0, 2, 1},
      {"a new link, another's last chunk 1 of the same position", {}, target, 2, 0},
      {"a new link, its first chunk the last", {}, 1, size / 1024, 1},
      {"its last chunk 1 of position 0, another's of position 1", {{0, 1}, {0, 2}}, 1, 2, 1},
      {"its last chunk 1 of position 1, another's of the same", {{1, 1}}, 1, 5, 1},
      {"its chunk 1 of the target, then position 0's chunk 3 without its chunk 1", {{target, 1}, {0, 3}}, 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    place();
    const uint64_t link = new_change_source_id();
    const uint64_t other = new_change_source_id();
    for (const auto& [index, chunk] : c.before) ASSERT_NE(readOn(link, index, chunk), "");
    ASSERT_NE(readOn(other, c.otherLast, 1), "");
    const int builds = list.imageBuilds();
    EXPECT_EQ(readOn(link, target, c.first), wanted[c.first]);
    EXPECT_EQ(list.imageBuilds(), builds + c.deflates);
    // The target written anew (position 0's bytes): the link's chunks come from the image it took.
    list.setElementAt(target, "model 2", models[0].data());
    bool same = true;
    for (int k = 2; k <= size / 1024 && same; k++) {
      if (k == c.first) continue;
      same = readOn(link, target, k) == wanted[k];
      EXPECT_TRUE(same) << "chunk " << k << " is not that of the image the link took";
    }
    end_change_source(link);
    end_change_source(other);
    EXPECT_EQ(list.readImagesHeld(), 0);
  }
}

}  // namespace
