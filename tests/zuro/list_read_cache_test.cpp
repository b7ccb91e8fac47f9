// Reading a list back: chunk 1 deflates a slot of a gzip list only when its bytes (or the position asked for)
// changed since the last image was made, and the image always inflates to the slot as it is now. Each link reads its
// own element, of every list, whatever other links or the display read, write, delete or move between its chunks.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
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

// A unit in small: the presets (stored plain, 16-byte chunks) with the preset selection and the values it saves,
// the impulse responses (plain) and the models (gzip). Each list holds Other at position 0 and Old at position 1.
struct ReadUnit {
  static constexpr int kPresetSize = 1024;
  static constexpr int kResponseSize = 512;
  static constexpr int kModelSize = 16384;
  TestFolder root{nullptr, "root"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", kPresetSize, 4, 16, false};
  NodeList responses{&root, "ir_list", "Impulses", "wav_48000", kResponseSize, 4, 32, false};
  NodeList models{&root, "nam_amp", "Models", "nam", kModelSize, 4, 1024, true};
  TestFolder app{&root, "app"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  std::vector<std::unique_ptr<NodeFloat>> values;

  ReadUnit() {
    for (const char* id : {"drive", "tone", "level", "mix", "depth", "rate"}) {
      values.push_back(std::make_unique<NodeFloat>(&app, id, "V", 0, 100, 0, "", 0.5f, false));
    }
    setValues(10);
    preset.saveAs(0, "Other");
    setValues(20);
    preset.saveAs(1, "Old");
    responses.setElementAt(0, "Other", pattern(kResponseSize, 3).data());
    responses.setElementAt(1, "Old", pattern(kResponseSize, 4).data());
    models.setElementAt(0, "Other", noisy(kModelSize, 3).data());
    models.setElementAt(1, "Old", noisy(kModelSize, 4).data());
  }
  void setValues(int base) {
    for (size_t i = 0; i < values.size(); i++) values[i]->setValue(static_cast<float>(base + static_cast<int>(i)));
  }
};

// A client's whole dwrite of `bytes` under `name` at `index`, on its link as a script sends it (a gzip image with
// "gz" after its last byte for a compressed list); false when it was not stored.
bool send_element(NodeList& list, uint64_t link, int index, const std::string& name,
                  const std::vector<uint8_t>& bytes) {
  ChangeSourceScope on("a client", link);
  const std::string head = list.getPath() + ":{\"index\":" + std::to_string(index) + ",\"chunk\":";
  list.parseWriteJSON(head + "0,\"value\":\"" + qvtest::name_area_hex(name) + "\"}");
  const std::string hex = list.isGzip() ? qvtest::hex_of(qvtest::gzip_of(bytes)) + "gz" : qvtest::hex_of(bytes);
  const size_t chunkHex = static_cast<size_t>(list.getChunkSize()) * 2;
  for (size_t from = 0, k = 1; from < hex.size(); from += chunkHex, k++) {
    std::string part = hex.substr(from, chunkHex);
    part.resize(chunkHex, '0');
    list.parseWriteJSON(head + std::to_string(k) + ",\"value\":\"" + part + "\"}");
  }
  return list.writeStatusJSON() == list.getPath() + ":{\"index\":" + std::to_string(index) + ",\"chunk\":-1}" &&
         list.nameAt(index) == name;
}

// A reader on a link of its own reads the element at position 1 from chunk `first` (1, or a chunk after 1 with no
// chunk 1 before it: it then holds no image of the position) to chunk 2 or 3, then another client (or the person on
// the display) writes over it, deletes it or moves it away, and the reader reads the rest. Every chunk the reader gets
// is that of the element as it stood at its first chunk (as a link reads it whole with nothing between), never an
// empty answer and never bytes of what was written since. Judged by the chunks, and by the element that they give
// (the preset's text, the response's bytes, the model inflated); the list holds no image of the reader once its link
// ends, and no more than one for each of 16 links.
TEST_F(ListReadCacheTest, AReadIsItsLinksOwnWhateverIsWrittenDeletedOrMovedBetweenItsChunks) {
  enum class Which { kPresets, kResponses, kModels };
  using Change = std::function<void(ReadUnit&, NodeList&, uint64_t)>;
  const Change clientWrite = [](ReadUnit&, NodeList& list, uint64_t link) {
    const std::vector<uint8_t> fresh = list.isGzip() ? noisy(static_cast<size_t>(list.getElementSize()), 9)
                                                     : pattern(static_cast<size_t>(list.getElementSize()), 9);
    ASSERT_TRUE(send_element(list, link, 1, "New", fresh));
  };
  const Change clientSave = [](ReadUnit& u, NodeList& list, uint64_t link) {
    u.setValues(70);
    ChangeSourceScope on("a client", link);
    u.preset.fromString(std::string("\"Old") + NodePreset::kSaveMarker + "\"");
    ASSERT_EQ(list.nameAt(1), "Old");
  };
  // The display's Overwrite of the row: the record held when the person chose it, saved over where it stands.
  const Change displaySave = [](ReadUnit& u, NodeList& list, uint64_t) {
    u.setValues(70);
    u.preset.saveOver(u.preset.holdSave(list.holdAt(1)));
    ASSERT_EQ(list.nameAt(1), "Old");
  };
  const Change clientDelete = [](ReadUnit&, NodeList& list, uint64_t link) {
    ChangeSourceScope on("a client", link);
    list.parseWriteJSON(list.getPath() + ":{\"index\":1,\"chunk\":-1,\"value\":\"" + qvtest::name_area_hex("") + "\"}");
    ASSERT_TRUE(list.emptyAt(1));
  };
  // Old moved to the last position: position 1 is empty then.
  const Change clientMove = [](ReadUnit&, NodeList& list, uint64_t link) {
    ChangeSourceScope on("a client", link);
    ASSERT_TRUE(list.parseMoveJSON(list.getPath() + ":{\"index\":1,\"index2\":3}"));
    ASSERT_EQ(list.nameAt(3), "Old");
  };
  const struct Case {
    const char* what;
    Which which;
    int first;  // the reader's first chunk
    int cut;    // the reader's last chunk before the change
    Change change;
  } cases[] = {
      {"preset, another client's dwrite", Which::kPresets, 1, 2, clientWrite},
      {"preset, another client's save", Which::kPresets, 1, 2, clientSave},
      {"preset, the display's Save", Which::kPresets, 1, 2, displaySave},
      {"preset, the display's Save, the reader's first chunk its chunk 2", Which::kPresets, 2, 3, displaySave},
      {"preset, another client's delete", Which::kPresets, 1, 2, clientDelete},
      {"preset, another client's move", Which::kPresets, 1, 2, clientMove},
      {"response, another client's dwrite", Which::kResponses, 1, 2, clientWrite},
      {"response, another client's dwrite, the reader's first chunk its chunk 2", Which::kResponses, 2, 3, clientWrite},
      {"response, another client's delete", Which::kResponses, 1, 2, clientDelete},
      {"response, another client's move", Which::kResponses, 1, 2, clientMove},
      {"model, another client's delete", Which::kModels, 1, 2, clientDelete},
      {"model, another client's move", Which::kModels, 1, 2, clientMove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage::resetForTest();
    std::error_code gone;
    std::filesystem::remove_all(data.file("home/storage"), gone);
    ReadUnit u;
    NodeList& list = c.which == Which::kPresets ? u.presets : c.which == Which::kResponses ? u.responses : u.models;
    const int chunks = list.getElementSize() / list.getChunkSize();
    const auto readOn = [&list](uint64_t link, int chunk) {
      ChangeSourceScope on("a client", link);
      return read(list, 1, chunk);
    };
    // The element as it stands: every chunk as a link reads it with nothing between, and the bytes they give.
    const std::vector<uint8_t> old(list.dataAt(1), list.dataAt(1) + list.getElementSize());
    std::vector<std::string> wanted(static_cast<size_t>(chunks) + 1);
    std::string whole;
    {
      const uint64_t reference = new_change_source_id();
      for (int k = 1; k <= chunks; k++) whole += valueOf(wanted[static_cast<size_t>(k)] = readOn(reference, k));
      end_change_source(reference);
    }
    if (list.isGzip()) {
      const size_t at = wanted[1].find("\"size\":");
      ASSERT_NE(at, std::string::npos) << wanted[1];
      const size_t size = std::stoul(wanted[1].substr(at + 7));
      ASSERT_GT(size, static_cast<size_t>(c.cut + 1) * 1024) << "an image of a few chunks judges little";
      EXPECT_EQ(inflated(whole, size, old.size()), old);
    } else {
      EXPECT_EQ(whole, qvtest::hex_of(old));
    }

    const uint64_t reader = new_change_source_id();
    const uint64_t writer = new_change_source_id();
    for (int k = c.first; k <= c.cut; k++) EXPECT_EQ(readOn(reader, k), wanted[static_cast<size_t>(k)]) << k;
    c.change(u, list, writer);
    // What a link reads of position 1 now: other bytes, or nothing, past the reader's cut.
    {
      const uint64_t fresh = new_change_source_id();
      bool differs = false;
      for (int k = 1; k <= chunks && !differs; k++) {
        const std::string now = readOn(fresh, k);
        differs = k > c.cut && valueOf(now) != valueOf(wanted[static_cast<size_t>(k)]);
      }
      end_change_source(fresh);
      ASSERT_TRUE(differs) << "the change leaves the chunks after the cut as they were: the row judges nothing";
    }
    for (int k = c.cut + 1; k <= chunks; k++) {
      const std::string reply = readOn(reader, k);
      if (reply == wanted[static_cast<size_t>(k)]) continue;
      ADD_FAILURE() << "chunk " << k << " is not that of the element read: " << reply.substr(0, 80);
      break;
    }
    end_change_source(reader);
    end_change_source(writer);
    EXPECT_EQ(list.readImagesHeld(), 0);
    // Images are bounded: 20 links reading at once hold 16.
    std::vector<uint64_t> links;
    for (int n = 0; n < 20; n++) {
      links.push_back(new_change_source_id());
      ChangeSourceScope on("a client", links.back());
      ASSERT_NE(read(list, 0, 1), "");
    }
    EXPECT_EQ(list.readImagesHeld(), 16);
    for (uint64_t link : links) end_change_source(link);
    EXPECT_EQ(list.readImagesHeld(), 0);
  }
}

}  // namespace
