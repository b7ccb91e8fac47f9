// Reading a gzip list back: chunk 1 deflates a slot only when its bytes (or the position asked for) changed since
// the image in the read buffer was made, and the image always inflates to the slot as it is now.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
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
  // What a client gets reading the element: chunk 1, then as many more as the image needs, inflated.
  static std::vector<uint8_t> readBack(NodeList& list, int index) {
    std::string first = read(list, index, 1);
    size_t at = first.find("\"size\":");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no image: " << first.substr(0, 80);
      return {};
    }
    size_t size = std::stoul(first.substr(at + 7));
    auto value = [](const std::string& reply) {
      size_t v = reply.find("\"value\":\"");
      return v == std::string::npos ? std::string() : reply.substr(v + 9, reply.size() - v - 9 - 2);
    };
    std::string hex = value(first);
    const int chunks = list.getElementSize() / list.getChunkSize();
    for (int k = 2; k <= chunks && hex.size() < size * 2; k++) hex += value(read(list, index, k));
    std::vector<uint8_t> image = bytes_of_hex(hex);
    EXPECT_GE(image.size(), size);
    image.resize(size);
    return gunzip(image, static_cast<size_t>(list.getElementSize()) + 1);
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

}  // namespace
