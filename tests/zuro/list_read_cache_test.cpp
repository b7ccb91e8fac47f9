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
  EXPECT_EQ(read(list, 0, 2), "");  // the read buffer holds the image of position 2 now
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
// A link holds one image, whatever it read before, and a link that has gone holds none: its next chunk gets nothing,
// while the other's read goes on.
TEST_F(ListReadCacheTest, TwoLinksReadingAtOnceEachGetTheirOwnElementWhole) {
  const int size = 64 * 1024;
  NodeList list(&root, "nam", "Models", "nam", size, 3, 1024, true);
  std::vector<uint8_t> models[3];
  for (int p = 0; p < 3; p++) {
    // Noise in every fourth byte: an image of many chunks.
    models[p] = pattern(static_cast<size_t>(size), p + 1);
    for (size_t i = 0; i < models[p].size(); i += 4) {
      models[p][i] = static_cast<uint8_t>((i * 2654435761u) >> (p + 7));
    }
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
  // The first link goes, and its image with it; the other's read goes on.
  end_change_source(readers[0].link);
  EXPECT_EQ(list.readImagesHeld(), 1);
  EXPECT_EQ(readOn(readers[0], 2), "");
  EXPECT_NE(readOn(readers[1], 2), "");
  end_change_source(readers[1].link);
  EXPECT_EQ(list.readImagesHeld(), 0);
}

}  // namespace
