// The transfer commands of NodeList: hex chunks in and out, gzip images of model lists, reordering requests.
// They run on "comTasks", one line at a time; the transfer mutex keeps two transports apart.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "porting/port_hex.h"
#include "porting/port_log.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeList.h"
#include "zuro/TreeLock.h"

namespace {

constexpr const char* TAG = "NodeList";
constexpr const char* kIndexMarker = ":{\"index\":";

const char* link_end(bool connection) {
  return connection ? "its connection closed" : "its client has gone";
}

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

// What a list keeps for each link (a read's image, a write's status, an abandoned transfer to tell): the link's
// record, in place of its earlier one, and the oldest of the others let go when `kept` are kept.
template <typename Record>
void keep_per_link(std::vector<Record>* records, Record record, size_t kept) {
  std::erase_if(*records, [&record](const Record& r) { return r.source == record.source; });
  if (records->size() >= kept) records->erase(records->begin());
  records->push_back(std::move(record));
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
  // The link the line came on: a transfer is its link's alone.
  const uint64_t source = change_source_id();
  if (giveUp) {
    // Only a delete gives a record up: a name area of zeros.
    std::vector<uint8_t> area;
    bool ended = false;
    if (chunk != -1 || hex.size() != 2 * static_cast<size_t>(kListNameArea) || !decode_hex(hex, false, &area, &ended) ||
        area[0] != 0) {
      return false;
    }
    std::lock_guard<std::mutex> lock(transferMutex);
    if (transfer.source == source) abandonTransfer("a delete of position " + std::to_string(index));
    discardAt(index);
    showStatus(index, -1);
    return true;
  }

  std::lock_guard<std::mutex> lock(transferMutex);
  std::vector<uint8_t> bytes;
  bool gzEnded = false;
  size_t imageEnd;
  if (chunk <= 0) {
    if (hex.size() != 2 * static_cast<size_t>(kListNameArea)) return false;
    if (!decode_hex(hex, false, &bytes, &gzEnded)) return false;
    const std::string name(reinterpret_cast<const char*>(bytes.data()),
                           strnlen(reinterpret_cast<const char*>(bytes.data()), kListNameArea));
    if (chunk == -1) {
      // A rename or delete: its own link's transfer in progress is given up by it; another link's is left alone (a
      // change of the record it began on gives it up at its next chunk).
      if (transfer.source == source) {
        abandonTransfer((name.empty() ? "a delete of position " : "a rename of position ") + std::to_string(index));
      }
      // A name area without a NUL reads as 128 characters, which the list refuses.
      setNameAt(index, name);
      showStatus(index, -1);
      return true;
    }
    // The link begins anew: what it was to be told of an earlier transfer is done with.
    forget(source);
    if (transfer.next >= 1 && transfer.source != source && transferHoldsList(index)) {
      // Another link's transfer is under way: its chunks are its own, and this one waits its turn.
      refuseBusy(source, index, name);
      return true;
    }
    busyRuns.ended(source);
    // One transfer at a time: its own link's earlier one is given up (begun anew).
    transfer = Transfer{};
    // A transfer to a position whose record could not be read, or under a name that may be an unread record's,
    // would be refused at its last chunk: it is refused at its first, so that the client does not send the rest
    // for nothing.
    TreeGuard guard;
    NodeListElement* slot = slotAt(index);
    if (slot != nullptr && (refusedUnread(slot) || refusedUnreadName(slot, name))) {
      showStatus(index, -1);
      return true;
    }
    // The record the transfer may write over: only this one, where it stands now, whatever happens meanwhile.
    transfer = Transfer{source, index, 1, holdAt(index), clock_(), change_source_on_connection()};
    std::memcpy(writeBuffer.data(), bytes.data(), bytes.size());
    imageEnd = bytes.size();
  } else {
    if (hex.size() != 2 * static_cast<size_t>(chunkSize)) return false;
    if (transfer.next < 1 || transfer.source != source || chunk != transfer.next || index != transfer.index) {
      outOfTurn(source, index, chunk);
      showStatus(-1, -1);
      return true;
    }
    if (!decode_hex(hex, gzip, &bytes, &gzEnded)) return false;
    const std::string sending(reinterpret_cast<const char*>(writeBuffer.data()),
                              strnlen(reinterpret_cast<const char*>(writeBuffer.data()), kListNameArea));
    if (refusedTransfer(transfer.held, index, sending, chunk)) {
      // Said now rather than after the last chunk; the rest of its chunks are out of turn, and said without a log.
      noteAbandoned(Abandoned{source, index, chunk + 1, "", false});
      transfer = Transfer{};
      showStatus(-1, -1);
      return true;
    }
    transfer.heard = clock_();
    size_t offset =
        static_cast<size_t>(kListNameArea) + static_cast<size_t>(chunk - 1) * static_cast<size_t>(chunkSize);
    std::memcpy(writeBuffer.data() + offset, bytes.data(), bytes.size());
    imageEnd = offset + bytes.size();
  }

  std::string name(reinterpret_cast<const char*>(writeBuffer.data()),
                   strnlen(reinterpret_cast<const char*>(writeBuffer.data()), kListNameArea));
  if (chunk != chunks() && !gzEnded) {
    transfer.next = chunk + 1;
    showStatus(index, chunk + 1);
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
      transfer = Transfer{};
      showStatus(-1, -1);
      return false;
    }
    std::memset(area, 0, static_cast<size_t>(elementSize));
    std::memcpy(area, inflated.data(), produced);
  }
  bool given = false;
  const HeldRecord held = transfer.held;
  transfer = Transfer{};
  writeAt(index, name, area, &held, chunk, &given);
  showStatus(given ? -1 : index, -1);
  return true;
}

NodeList::Abandoned* NodeList::abandonedOf(uint64_t source) {
  for (Abandoned& a : abandoned) {
    if (a.source == source) return &a;
  }
  return nullptr;
}

void NodeList::noteAbandoned(const Abandoned& record) {
  keep_per_link(&abandoned, record, kLinksKept);
}

void NodeList::forget(uint64_t source) {
  std::erase_if(abandoned, [source](const Abandoned& a) { return a.source == source; });
}

void NodeList::showStatus(int index, int chunk) {
  keep_per_link(&statuses, Status{change_source_id(), index, chunk}, kLinksKept);
}

void NodeList::abandonTransfer(const std::string& cause) {
  if (transfer.next < 1) return;
  noteAbandoned(Abandoned{transfer.source, transfer.index, transfer.next, cause, false});
  transfer = Transfer{};
}

bool NodeList::transferHoldsList(int index) {
  if (transfer.next < 1) return false;
  const int64_t silent = clock_() - transfer.heard;
  std::string after;
  if (silent > kTransferSilenceUs) {
    after = "its client sent nothing for " + std::to_string(silent / 1000000) + " s";
  } else {
    TreeGuard guard;
    const std::string change = heldChange(transfer.held, transfer.index);
    if (!change.empty()) after = change + " meanwhile";
  }
  if (after.empty()) return true;
  abandonTransfer("another client's chunk 0, for position " + std::to_string(index) + ", after " + after);
  return false;
}

void NodeList::refuseBusy(uint64_t source, int index, const std::string& name) {
  report_write_refusal(kListBusy);
  // Its later chunks are said the same way, without a log, until its link's next chunk 0.
  noteAbandoned(Abandoned{source, index, 1, "", true});
  showStatus(-1, -1);
  // A client that sends it again at once, not after the wait it was told, would write a line a request: the run of
  // such refusals is logged at its first, and counted.
  if (!busyRuns.refused(source, BusyElement{index, name}, clock_())) return;
  qv_printf(
      "ERROR (%s): Transfer of %s to %s position %d refused: the list is taking another client's transfer (to "
      "position %d, at its chunk %d); nothing of it is stored, send it again from chunk 0 in %d s\n",
      TAG, validName(name) ? shownName(name).c_str() : "a name the list refuses", getPath().c_str(), index,
      transfer.index, transfer.next, static_cast<int>(kBusyRetryUs / 1000000));
}

void NodeList::sayBusyRun(const BusyElement& element, int repeats) const {
  qv_printf(
      "W (%s): Transfer of %s to %s position %d refused %d more times (list_busy), each sent again within %d s of the "
      "refusal before it: its client did not wait as told\n",
      TAG, validName(element.name) ? shownName(element.name).c_str() : "a name the list refuses", getPath().c_str(),
      element.index, repeats, static_cast<int>(kBusyRetryUs / 1000000));
}

void NodeList::sourceEnded(uint64_t source) {
  std::lock_guard<std::mutex> lock(transferMutex);
  if (transfer.next >= 1 && transfer.source == source) {
    qv_printf("W (%s): Transfer to %s position %d given up at its chunk %d: %s; nothing of it is stored\n", TAG,
              getPath().c_str(), transfer.index, transfer.next, link_end(transfer.onConnection));
    transfer = Transfer{};
  }
  forget(source);
  busyRuns.ended(source);
  std::erase_if(readings, [source](const Reading& r) { return r.source == source; });
  std::erase_if(statuses, [source](const Status& s) { return s.source == source; });
}

void NodeList::outOfTurn(uint64_t source, int index, int chunk) {
  Abandoned* run = abandonedOf(source);
  const bool busy = run != nullptr && run->busy && run->index == index;
  report_write_refusal(busy ? kListBusy : kTransferAbandoned);
  const bool known = run != nullptr && run->index == index && (run->next == chunk || run->busy);
  const std::string cause = known ? run->cause : "";
  const bool mine = transfer.next >= 1 && transfer.source == source;
  const std::string expected = mine ? "the list expected chunk " + std::to_string(transfer.next) + " for position " +
                                          std::to_string(transfer.index)
                               : change_source_on_connection()
                                   ? "its connection had no transfer in progress; every chunk of an element goes "
                                     "on the connection of its chunk 0"
                                   : "its client had no transfer in progress";
  noteAbandoned(Abandoned{source, index, chunk + 1, "", busy});
  // Its own link's transfer in progress is given up by this chunk (a chunk lost, or one of an earlier transfer).
  if (mine) transfer = Transfer{};
  if (known && cause.empty()) return;  // the rest of a transfer already said
  const std::string path = getPath();
  if (known) {
    qv_printf(
        "ERROR (%s): Transfer to %s position %d abandoned by %s: its chunk %d and those after it are not taken, "
        "nothing is stored; send it again from chunk 0\n",
        TAG, path.c_str(), index, cause.c_str(), chunk);
  } else {
    qv_printf(
        "ERROR (%s): Chunk %d for %s position %d out of turn (%s): not taken, nothing is stored; send the element "
        "again from chunk 0\n",
        TAG, chunk, path.c_str(), index, expected.c_str());
  }
}

std::string NodeList::writeStatusJSON() {
  std::lock_guard<std::mutex> lock(transferMutex);
  const uint64_t source = change_source_id();
  int index = -1;
  int chunk = -1;
  auto status =
      std::find_if(statuses.begin(), statuses.end(), [source](const Status& s) { return s.source == source; });
  if (status != statuses.end()) {
    index = status->index;
    chunk = status->chunk;
  } else if (transfer.next >= 1 && transfer.source == source) {
    index = transfer.index;
    chunk = transfer.next;
  }
  return getPath() + ":{\"index\":" + std::to_string(index) + ",\"chunk\":" + std::to_string(chunk) + "}";
}

std::string NodeList::parseReadJSON(std::string line) {
  std::vector<std::string> f;
  if (!split_markers(line, {kIndexMarker, ",\"chunk\":", "}"}, &f)) return "";
  int index = 0;
  int chunk = 0;
  if (!namesThisList(f[0]) || !parse_number(f[1], &index) || !parse_number(f[2], &chunk)) return "";
  if (index < 0 || index >= slotCount) return "";
  if (chunk < 1 || chunk > chunks()) return "";
  size_t offset = static_cast<size_t>(chunk - 1) * static_cast<size_t>(chunkSize);
  size_t size = static_cast<size_t>(chunkSize);

  // The link the line came on: its chunks are cut from its own image, whatever others read or write between (a
  // write, a delete or a move of the element included).
  const uint64_t source = change_source_id();
  std::lock_guard<std::mutex> lock(transferMutex);
  auto reading =
      std::find_if(readings.begin(), readings.end(), [source](const Reading& r) { return r.source == source; });
  std::shared_ptr<const Image> image;
  if (chunk > 1 && reading != readings.end() && reading->index == index) {
    image = reading->image;
  } else {
    // Chunk 1, or a chunk of a position the link holds no image of (a new connection, its last chunk 1 of another
    // position): the image of the element as it stands now, which becomes the link's own. A client asks for chunk 1
    // again on every retry and every page it opens; deflating the whole slot each time would let a request of such
    // lines hold "comTasks" for seconds. The image of the same bytes at the same position is the one made last.
    bool same = false;
    {
      TreeGuard guard;
      if (emptyAt(index)) return "";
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
      imageSourceIndex = index;
      if (gzip) {
        long length = gzip_compress(imageSource.data(), imageSource.size(), readBuffer.data(), readBuffer.size());
        // An image that would not fit the read buffer (incompressible data) is not sent.
        lastImage =
            length < 0 ? nullptr : std::make_shared<const Image>(readBuffer.begin(), readBuffer.begin() + length);
      } else {
        lastImage = std::make_shared<const Image>(imageSource);
      }
    }
    image = lastImage;
    // The link's earlier image is let go: it holds one.
    if (reading != readings.end()) readings.erase(reading);
    if (image == nullptr) return "";
    keep_per_link(&readings, Reading{source, index, image}, kLinksKept);
  }
  std::string head = "dread " + getPath() + ":{\"index\":" + std::to_string(index);
  if (gzip) head += ",\"size\":" + std::to_string(image->size());
  // The image, then (a compressed one) zero bytes to the end of the slot.
  const size_t taken = offset < image->size() ? std::min(size, image->size() - offset) : 0;
  const std::string bytes = taken > 0 ? encode_hex(image->data() + offset, taken) : "";
  return head + ",\"chunk\":" + std::to_string(chunk) + ",\"value\":\"" + bytes + std::string(2 * (size - taken), '0') +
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
