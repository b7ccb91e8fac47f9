// The transfer commands of NodeList: hex chunks in and out, gzip images of model lists, reordering requests.
// They run on "comTasks", one line at a time; the transfer mutex keeps two transports apart.
#include <zlib.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "porting/port_hex.h"
#include "porting/port_log.h"
#include "zuro/NodeList.h"
#include "zuro/TreeLock.h"

namespace {

constexpr const char* TAG = "NodeList";
constexpr const char* kIndexMarker = ":{\"index\":";

// A decimal int32 filling the whole text: leading blanks and a sign allowed, nothing after the digits.
bool parse_number(const std::string& text, int* out) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) at++;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at >= text.size()) return false;
  int64_t value = 0;
  for (; at < text.size(); at++) {
    if (text[at] < '0' || text[at] > '9') return false;
    value = value * 10 + (text[at] - '0');
    if (value > static_cast<int64_t>(INT_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return false;
  *out = static_cast<int>(value);
  return true;
}

// The texts between markers found in order: fields[0] before the first marker, fields[i] between marker i - 1 and
// marker i. False when a marker is missing.
bool split_markers(const std::string& line, const std::vector<const char*>& markers, std::vector<std::string>* fields) {
  size_t from = 0;
  for (const char* marker : markers) {
    size_t at = line.find(marker, from);
    if (at == std::string::npos) return false;
    fields->push_back(line.substr(from, at - from));
    from = at + std::strlen(marker);
  }
  return true;
}

// Decodes pairs into `out`. With `gzEnds`, the pair "gz" ends the decoding (*length stops there, *ended set).
// False for any pair that is not two hex digits (and for "gz" where it is not allowed).
bool decode_hex(const std::string& hex, bool gzEnds, std::vector<uint8_t>* out, bool* ended) {
  *ended = false;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (gzEnds && hex[i] == 'g' && hex[i + 1] == 'z') {
      *ended = true;
      return true;
    }
    int hi = hex_digit(hex[i]);
    int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string encode_hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (size_t i = 0; i < length; i++) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

// gzip stream of the input into `out` (capacity bytes). The image length, or -1 when it does not fit.
long gzip_compress(const uint8_t* input, size_t length, uint8_t* out, size_t capacity) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  stream.next_in = const_cast<Bytef*>(input);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(capacity);
  int result = deflate(&stream, Z_FINISH);
  long produced = static_cast<long>(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? produced : -1;
}

enum class Inflated { Ok, Broken, TooLong };

// Inflates a zlib or gzip image into `out`, never producing more than `capacity` bytes. Ok only when the stream
// ends within the image and its output fits; an empty image inflates to nothing.
Inflated gzip_decompress(const uint8_t* image, size_t length, uint8_t* out, size_t capacity, size_t* produced) {
  *produced = 0;
  if (length == 0) return Inflated::Ok;
  z_stream stream{};
  if (inflateInit2(&stream, 47) != Z_OK) return Inflated::Broken;
  stream.next_in = const_cast<Bytef*>(image);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(capacity);
  int result = inflate(&stream, Z_FINISH);
  Inflated outcome = Inflated::Broken;
  if (result == Z_STREAM_END) {
    outcome = Inflated::Ok;
    *produced = stream.total_out;
  } else if (stream.avail_out == 0) {
    // Full before the end: more output would follow if the stream goes on.
    uint8_t probe;
    stream.next_out = &probe;
    stream.avail_out = 1;
    int more = inflate(&stream, Z_FINISH);
    if (more == Z_STREAM_END && stream.avail_out == 1) {
      outcome = Inflated::Ok;
      *produced = capacity;
    } else if (stream.avail_out == 0) {
      outcome = Inflated::TooLong;
    }
  }
  inflateEnd(&stream);
  return outcome;
}

}  // namespace

bool NodeList::namesThisList(const std::string& path) {
  return pathToNode(path) == this;
}

bool NodeList::parseWriteJSON(std::string line) {
  std::vector<std::string> f;
  if (!split_markers(line, {kIndexMarker, ",\"chunk\":", ",\"value\":\"", "\"}"}, &f)) return false;
  int index = 0;
  int chunk = 0;
  if (!namesThisList(f[0]) || getName()[0] == '_' || !parse_number(f[1], &index) || !parse_number(f[2], &chunk)) {
    return false;
  }
  // The value's digits end at its closing quote; the explicit giving up of an unread record may follow it (the line's
  // last quote ended the split).
  std::string discard = std::string("\"") + kDiscardMember;
  discard.pop_back();
  const size_t marked = f[3].size() >= discard.size() ? f[3].size() - discard.size() : std::string::npos;
  const bool giveUp = marked != std::string::npos && f[3].compare(marked, discard.size(), discard) == 0;
  const std::string hex = giveUp ? f[3].substr(0, marked) : f[3];
  if (index < 0 || index >= slotCount || chunk < -1 || chunk > chunks()) return false;
  if (giveUp) {
    // Only a delete gives a record up: a name area of zeros.
    std::vector<uint8_t> area;
    bool ended = false;
    if (chunk != -1 || hex.size() != 2 * static_cast<size_t>(kListNameArea) || !decode_hex(hex, false, &area, &ended) ||
        area[0] != 0) {
      return false;
    }
    std::lock_guard<std::mutex> lock(transferMutex);
    abandonTransfer("a delete of position " + std::to_string(index));
    discardAt(index);
    transferNextChunk = -1;
    transferIndex = index;
    return true;
  }

  std::lock_guard<std::mutex> lock(transferMutex);
  std::vector<uint8_t> bytes;
  bool gzEnded = false;
  size_t imageEnd;
  if (chunk <= 0) {
    if (hex.size() != 2 * static_cast<size_t>(kListNameArea)) return false;
    if (!decode_hex(hex, false, &bytes, &gzEnded)) return false;
    if (chunk == 0) {
      Abandoned& earlier = abandoned[static_cast<size_t>(index)];
      if ((transferIndex == index && transferNextChunk >= 1) || !earlier.cause.empty()) {
        // A second transfer to the position of one in progress, or of one given up and not yet told: the list cannot
        // tell their chunks apart, so the next chunk of the first would be taken into the second. Both are given up.
        refuseSecondTransfer(index);
        return true;
      }
      // One transfer at a time: the one in progress is given up, and said to its client at its next chunk. A run of
      // an earlier abandoned transfer here that was said already ends: a chunk of this one out of turn is said anew.
      abandonTransfer("another transfer's chunk 0, for position " + std::to_string(index));
      if (earlier.cause.empty()) earlier = Abandoned{};
      // A transfer to a position whose record could not be read, or under a name that may be an unread record's,
      // would be refused at its last chunk: it is refused at its first, so that the client does not send the rest
      // for nothing.
      TreeGuard guard;
      NodeListElement* slot = slotAt(index);
      std::string name(reinterpret_cast<const char*>(bytes.data()),
                       strnlen(reinterpret_cast<const char*>(bytes.data()), kListNameArea));
      if (slot != nullptr && (refusedUnread(slot) || refusedUnreadName(slot, name))) {
        transferNextChunk = -1;
        transferIndex = index;
        return true;
      }
      // The record the transfer may write over: only this one, where it stands now, whatever happens meanwhile.
      transferHeld = holdAt(index);
    }
    std::memcpy(writeBuffer.data(), bytes.data(), bytes.size());
    imageEnd = bytes.size();
  } else {
    if (hex.size() != 2 * static_cast<size_t>(chunkSize)) return false;
    if (chunk != transferNextChunk || index != transferIndex) {
      outOfTurn(index, chunk);
      transferNextChunk = -1;
      transferIndex = -1;
      return true;
    }
    if (!decode_hex(hex, gzip, &bytes, &gzEnded)) return false;
    const std::string sending(reinterpret_cast<const char*>(writeBuffer.data()),
                              strnlen(reinterpret_cast<const char*>(writeBuffer.data()), kListNameArea));
    if (refusedTransfer(transferHeld, index, sending, chunk)) {
      // Said now rather than after the last chunk; the rest of its chunks are out of turn, and said without a log.
      abandoned[static_cast<size_t>(index)] = Abandoned{chunk + 1, ""};
      transferNextChunk = -1;
      transferIndex = -1;
      return true;
    }
    size_t offset =
        static_cast<size_t>(kListNameArea) + static_cast<size_t>(chunk - 1) * static_cast<size_t>(chunkSize);
    std::memcpy(writeBuffer.data() + offset, bytes.data(), bytes.size());
    imageEnd = offset + bytes.size();
  }

  std::string name(reinterpret_cast<const char*>(writeBuffer.data()),
                   strnlen(reinterpret_cast<const char*>(writeBuffer.data()), kListNameArea));
  if (chunk != chunks() && !gzEnded) {
    if (chunk == -1) {
      abandonTransfer((name.empty() ? "a delete of position " : "a rename of position ") + std::to_string(index));
      // A name area without a NUL reads as 128 characters, which the list refuses.
      setNameAt(index, name);
      transferNextChunk = -1;
    } else {
      transferNextChunk = chunk + 1;
    }
    transferIndex = index;
    return true;
  }

  uint8_t* area = writeBuffer.data() + kListNameArea;
  if (gzip) {
    size_t imageLength = imageEnd > static_cast<size_t>(kListNameArea) ? imageEnd - kListNameArea : 0;
    std::vector<uint8_t> inflated(static_cast<size_t>(elementSize));
    size_t produced = 0;
    Inflated outcome = gzip_decompress(area, imageLength, inflated.data(), inflated.size(), &produced);
    if (outcome != Inflated::Ok) {
      // A broken, truncated or oversize image never replaces the element: the write is abandoned, and the writer
      // told after the status.
      const bool oversize = outcome == Inflated::TooLong;
      const std::string why =
          oversize ? "more than " + std::to_string(elementSize) + " bytes once decompressed" : "cut short or damaged";
      qv_printf(
          "ERROR (%s): %s image of %s for %s position %d refused (%zu bytes: %s); the position keeps what it "
          "held\n",
          TAG, oversize ? "Oversize" : "Corrupt", validName(name) ? name.c_str() : "a name the list refuses",
          getPath().c_str(), index, imageLength, why.c_str());
      report_write_refusal(oversize ? kImageOversize : kImageBroken);
      transferNextChunk = -1;
      transferIndex = -1;
      return false;
    }
    std::memset(area, 0, static_cast<size_t>(elementSize));
    std::memcpy(area, inflated.data(), produced);
  }
  bool given = false;
  writeAt(index, name, area, &transferHeld, chunk, &given);
  transferNextChunk = -1;
  transferIndex = given ? -1 : index;
  return true;
}

void NodeList::abandonTransfer(const std::string& cause) {
  if (transferIndex < 0 || transferNextChunk < 1) return;
  abandoned[static_cast<size_t>(transferIndex)] = Abandoned{transferNextChunk, cause};
}

void NodeList::refuseSecondTransfer(int index) {
  report_write_refusal(kTransferAbandoned);
  Abandoned& earlier = abandoned[static_cast<size_t>(index)];
  const bool inProgress = transferIndex == index && transferNextChunk >= 1;
  const std::string why = inProgress ? "another transfer's chunk 0 for the same position: two transfers to one "
                                       "position at once"
                                     : earlier.cause +
                                           ", not yet told to its client, then another transfer's chunk 0 "
                                           "for the same position";
  qv_printf(
      "ERROR (%s): Transfer to %s position %d abandoned by %s; that chunk 0 is refused too: nothing of either is "
      "stored, send the element again from chunk 0\n",
      TAG, getPath().c_str(), index, why.c_str());
  // Said here once: the later chunks of both at this position are answered as out of turn without a log.
  earlier = Abandoned{inProgress ? transferNextChunk : earlier.next, "", true};
  transferNextChunk = -1;
  transferIndex = -1;
}

void NodeList::outOfTurn(int index, int chunk) {
  report_write_refusal(kTransferAbandoned);
  Abandoned& run = abandoned[static_cast<size_t>(index)];
  const bool known = run.next == chunk || run.refused;
  const std::string cause = run.cause;
  run = Abandoned{chunk + 1, "", run.refused};
  if (known && cause.empty()) return;  // the rest of a transfer already said
  const std::string path = getPath();
  if (known) {
    qv_printf(
        "ERROR (%s): Transfer to %s position %d abandoned by %s: its chunk %d and those after it are not taken, "
        "nothing is stored; send it again from chunk 0\n",
        TAG, path.c_str(), index, cause.c_str(), chunk);
  } else {
    const std::string expected = transferIndex >= 0 && transferNextChunk >= 1
                                     ? "the list expected chunk " + std::to_string(transferNextChunk) +
                                           " for position " + std::to_string(transferIndex)
                                     : "no transfer was in progress";
    qv_printf(
        "ERROR (%s): Chunk %d for %s position %d out of turn (%s): not taken, nothing is stored; send the element "
        "again from chunk 0\n",
        TAG, chunk, path.c_str(), index, expected.c_str());
  }
  // The transfer in progress is given up by this chunk, unless it is the one the chunk belongs to (a chunk lost).
  if (transferIndex != index) {
    abandonTransfer("a chunk out of turn for position " + std::to_string(index) + " (another client's transfer)");
  }
}

std::string NodeList::writeStatusJSON() {
  std::lock_guard<std::mutex> lock(transferMutex);
  return getPath() + ":{\"index\":" + std::to_string(transferIndex) +
         ",\"chunk\":" + std::to_string(transferNextChunk) + "}";
}

std::string NodeList::parseReadJSON(std::string line) {
  std::vector<std::string> f;
  if (!split_markers(line, {kIndexMarker, ",\"chunk\":", "}"}, &f)) return "";
  int index = 0;
  int chunk = 0;
  if (!namesThisList(f[0]) || !parse_number(f[1], &index) || !parse_number(f[2], &chunk)) return "";
  if (index < 0 || index >= slotCount || emptyAt(index)) return "";
  if (chunk < 1 || chunk > chunks()) return "";
  size_t offset = static_cast<size_t>(chunk - 1) * static_cast<size_t>(chunkSize);
  size_t size = static_cast<size_t>(chunkSize);
  std::string path = getPath();
  std::string head = "dread " + path + ":{\"index\":" + std::to_string(index);
  std::string tail = ",\"chunk\":" + std::to_string(chunk) + ",\"value\":\"";

  if (!gzip) {
    TreeGuard guard;
    uint8_t* data = dataAt(index);
    if (data == nullptr) return "";
    return head + tail + encode_hex(data + offset, size) + "\"}";
  }

  std::lock_guard<std::mutex> lock(transferMutex);
  if (chunk == 1) {
    // A client asks for chunk 1 again on every retry and every page it opens; deflating the whole slot each time
    // would let a request of such lines hold "comTasks" for seconds. The image of the same bytes at the same
    // position is the one the read buffer already holds.
    bool same = false;
    {
      TreeGuard guard;
      uint8_t* data = dataAt(index);
      if (data == nullptr) return "";
      same = imageSourceIndex == index && imageSource.size() == static_cast<size_t>(elementSize) &&
             std::memcmp(imageSource.data(), data, imageSource.size()) == 0;
      if (!same) {
        imageSourceIndex = -1;  // until the image below is made from the copy
        imageSource.assign(data, data + elementSize);
      }
    }
    if (!same) {
      imageBuildCount++;
      std::memset(readBuffer.data(), 0, readBuffer.size());
      long length = gzip_compress(imageSource.data(), imageSource.size(), readBuffer.data(), readBuffer.size());
      imageSourceIndex = index;
      if (length < 0) {
        // The image would not fit the read buffer (incompressible data): nothing is sent.
        std::memset(readBuffer.data(), 0, readBuffer.size());
        compressedSize = 0;
        imageIndex = -1;
      } else {
        compressedSize = static_cast<int>(length);
        imageIndex = index;
      }
    }
    if (imageIndex != index) return "";
  } else if (imageIndex != index) {
    // Chunks are cut only from the image of the element they name.
    return "";
  }
  return head + ",\"size\":" + std::to_string(compressedSize) + tail + encode_hex(readBuffer.data() + offset, size) +
         "\"}";
}

bool NodeList::parsePairRequest(const std::string& line, int* a, int* b) {
  std::vector<std::string> f;
  if (!split_markers(line, {kIndexMarker, ",\"index2\":", "}"}, &f)) return false;
  if (!namesThisList(f[0]) || getName()[0] == '_') return false;
  if (!parse_number(f[1], a) || !parse_number(f[2], b)) return false;
  return *a >= 0 && *a < slotCount && *b >= 0 && *b < slotCount;
}

bool NodeList::parseSwapJSON(std::string line) {
  int a = 0;
  int b = 0;
  if (!parsePairRequest(line, &a, &b)) return false;
  return swap(a, b);
}

bool NodeList::parseMoveJSON(std::string line) {
  int a = 0;
  int b = 0;
  if (!parsePairRequest(line, &a, &b)) return false;
  return move(a, b);
}
