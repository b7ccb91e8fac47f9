/*
 * Pins how a numeric array node encodes, reads, edits and stores its values. The array has a fixed
 * capacity and a current length that grows as values are set, and text, copies and stored files
 * all have to fit that capacity. The first tests work on nodes in memory. The storage test writes
 * raw files into the test's data folder and loads them through Storage, whose shared state is
 * reset around each case.
 */
#include <cmath>
#include <cstring>
#include <fstream>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeArray.h"
#include "zuro/Storage.h"

namespace {
// Appends byte by byte, so values above 127 and zero bytes both end up in the string.
std::string bytes(std::initializer_list<unsigned> list) {
  std::string s;
  for (unsigned b : list) s += static_cast<char>(b);
  return s;
}
}  // namespace

TEST(NodeArray, EncodingsRoundTrip) {
  NodeArray tenths(nullptr, "a", "A", 8, -100, 100, "dB", 1, NodeArray::EncB2D1);
  tenths.setValueAt(1.5f, 0);
  tenths.setValueAt(-0.2f, 1);
  // Each value takes two bytes, low seven bits first, both with the top bit set; 0x40 in the
  // second byte marks a negative. With one decimal 1.5 becomes 15, giving 8F 80, and -0.2 becomes
  // -2, giving 82 C0.
  EXPECT_EQ(tenths.encode(), bytes({0x8F, 0x80, 0x82, 0xC0}));
  NodeArray copy(nullptr, "b", "B", 8, -100, 100, "dB", 1, NodeArray::EncB2D1);
  EXPECT_TRUE(copy.fromString("\"" + tenths.encode() + "\""));
  EXPECT_EQ(copy.getLength(), 2);
  EXPECT_FLOAT_EQ(copy.getValueAt(0), 1.5f);
  EXPECT_FLOAT_EQ(copy.getValueAt(1), -0.2f);
  NodeArray whole(nullptr, "w", "W", 4, -1000, 1000, "", 0, NodeArray::EncB2D0);
  whole.setValueAt(200, 0);
  // 200 is 1 * 128 + 72, so the low byte is 0x80 + 72 = C8 and the high byte 0x80 + 1 = 81.
  EXPECT_EQ(whole.encode(), bytes({0xC8, 0x81}));
  EXPECT_EQ(whole.getJSON(DESC_VALUE), "w:{\"value\":\"" + bytes({0xC8, 0x81}) + "\"}");
  NodeArray other(nullptr, "o", "O", 4, 0, 1, "", 0, "zzz");
  EXPECT_EQ(other.encode(), "");
  EXPECT_FALSE(other.decode(""));
}

TEST(NodeArray, DecodeRefusalsLeaveTheArray) {
  NodeArray a(nullptr, "a", "A", 8, -100, 100, "", 1, NodeArray::EncB2D1);
  for (int i = 0; i < 5; i++) a.setValueAt(static_cast<float>(i), i);
  LogCapture log;
  // An odd byte count cannot form pairs.
  EXPECT_FALSE(a.decode(bytes({0x81, 0x80, 0x81})));
  EXPECT_TRUE(log.contains("ERROR (NodeArray): wrong item size = 3\n"));
  // The third byte lacks the top bit. The index logged counts bytes, not values, and the valid
  // first pair must not shorten the array.
  EXPECT_FALSE(a.decode(bytes({0x81, 0x80, 0x05, 0x80})));
  EXPECT_TRUE(log.contains("ERROR (NodeArray): wrong item at index = 2\n"));
  EXPECT_EQ(a.getLength(), 5);
  EXPECT_FALSE(a.fromString("\"" + bytes({0x81})));
  EXPECT_TRUE(a.decode(bytes({0x81, 0x80, 0x82, 0x80})));
  EXPECT_EQ(a.getLength(), 2);
  EXPECT_FLOAT_EQ(a.getValueAt(1), 0.2f);
  // Pairs beyond the capacity are ignored and the length stays.
  NodeArray small(nullptr, "s", "S", 2, -100, 100, "", 0, NodeArray::EncB2D0);
  EXPECT_TRUE(small.decode(bytes({0x81, 0x80, 0x82, 0x80, 0x83, 0x80})));
  EXPECT_EQ(small.getLength(), 2);
  EXPECT_EQ(small.getValueAt(1), 2.0f);
}

TEST(NodeArray, ValuesAndDisplay) {
  NodeArray a(nullptr, "a", "A", 8, 0, 10, "dB", 1, NodeArray::EncB2D1);
  a.setValueAt(2, 0);
  a.setValueAt(4, 1);
  a.setValueAt(8, 2);
  // Position 1.25 lies a quarter of the way from 4 to 8, hence 5. Positions outside the filled
  // part take the nearest end value.
  EXPECT_FLOAT_EQ(a.getInterpolatedValueAt(1.25f), 5.0f);
  EXPECT_FLOAT_EQ(a.getInterpolatedValueAt(7.0f), 8.0f);
  EXPECT_FLOAT_EQ(a.getInterpolatedValueAt(-1.0f), 2.0f);
  EXPECT_EQ(a.toStringAt(1), "4.0 dB");
  EXPECT_EQ(a.toStringAt(3), "");
  EXPECT_EQ(a.toString(), "3");
  a.setValueAt(50, 2);  // stores do not clamp, reads do
  EXPECT_EQ(a.getValueAt(2), 10.0f);
  EXPECT_EQ(a.getValueAt(-1), 0.0f);
  EXPECT_FALSE(a.setValueAt(1, 8));
  EXPECT_FALSE(a.setLength(9));
  NodeArray e(nullptr, "e", "E", 8, -10, 10, "", 1, NodeArray::EncB2D1);
  // Editing past the end of an empty array extends it to index 3 and raises that value by one step
  // of its single decimal, 0.1. Index 8 is beyond the capacity and changes nothing.
  e.editAt(3, true);
  EXPECT_EQ(e.getLength(), 4);
  EXPECT_FLOAT_EQ(e.getValueAt(3), 0.1f);
  e.editAt(8, true);
  EXPECT_EQ(e.getLength(), 4);
  EXPECT_EQ(e.getDescription(), ",\"min\":-10.000000,\"max\":10.000000,\"enc\":\"b2d1\",\"unit\":\"\",\"dec\":1");
  LogCapture log;
  NodeArray wrong(nullptr, "w", "W", 4, 0, 1, "", 1, NodeArray::EncB2D1);
  // Sizes are compared by capacity, 4 against 8 here, not by current length.
  wrong.copy(&a);
  EXPECT_TRUE(log.contains("ERROR (NodeArray): source must have the same size\n"));
  e.copy(&a);
  EXPECT_EQ(e.getLength(), 3);
  EXPECT_EQ(e.getValueAt(2), 10.0f);
  e.reset();
  EXPECT_EQ(e.getLength(), 0);
}

namespace {
class NodeArrayStorage : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }
};
}  // namespace

// A damaged length word must not let reads run past the buffer.
TEST_F(NodeArrayStorage, LengthWordOutOfRangeEmptiesTheArray) {
  // One above the capacity, a negative and a huge length.
  for (int32_t bad : {5, -1, 1 << 30}) {
    Storage::resetForTest();
    // Built with the same arguments as the array loaded below, only to learn the file name Storage
    // will look for.
    NodeArray probe(nullptr, "curve", "Curve", 4, -10, 10, "", 1, NodeArray::EncB2D1);
    probe.createId();
    std::string folder = data.file("home/storage");
    std::string cmd_folder = data.file("home");
    mkdir(cmd_folder.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    // The stored form is a 32-bit length followed by one float per slot of the capacity, 4 + 4 * 4
    // = 20 bytes, so only the length word is wrong here.
    std::string file(5 * 4, '\0');
    std::memcpy(&file[0], &bad, 4);
    float v = 1.0f;
    for (int i = 1; i < 5; i++) std::memcpy(&file[static_cast<size_t>(i) * 4], &v, 4);
    std::ofstream(folder + "/" + probe.getStorageId(), std::ios::binary | std::ios::trunc) << file;
    LogCapture log;
    NodeArray a(nullptr, "curve", "Curve", 4, -10, 10, "", 1, NodeArray::EncB2D1);
    EXPECT_FALSE(Storage::addItem(&a));
    EXPECT_EQ(a.getLength(), 0);
    EXPECT_EQ(a.encode(), "");
    EXPECT_EQ(a.toStringAt(4), "");
    EXPECT_TRUE(log.contains("ERROR (NodeArray): stored length " + std::to_string(bad) + " of curve outside 0..4"))
        << log.text();
  }
  // A sound file loads.
  Storage::resetForTest();
  NodeArray good(nullptr, "curve", "Curve", 4, -10, 10, "", 1, NodeArray::EncB2D1);
  good.setValueAt(3, 0);
  good.setValueAt(4, 1);
  good.createId();
  good.storeStorage();
  // Never set directly, so the two values it ends with can only have come from storage.
  NodeArray back(nullptr, "curve", "Curve", 4, -10, 10, "", 1, NodeArray::EncB2D1);
  Storage::resetForTest();
  EXPECT_TRUE(Storage::addItem(&back));
  EXPECT_EQ(back.getLength(), 2);
  EXPECT_EQ(back.getValueAt(1), 4.0f);
}
