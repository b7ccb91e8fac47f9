/*
 * Turns incoming MIDI messages into changes of a target node or into a tempo. receiveFromSource
 * takes the tree lock and passes the bytes to fromSource of the concrete class, which drops
 * messages of the wrong length, kind or channel. Controller changes move the target, program
 * changes look up a preset position in a table, and clock bytes are timed to measure a tempo. Each
 * of these classes also keeps one storable setting (controller number, table or tempo), which is
 * checked both when loaded and when set from text.
 */
#include "zuro/NodeControl.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/Control.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeParList.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {
constexpr const char* TAG_CC = "MIDI_CC";
constexpr uint8_t kMidiClock = 0xF8;
constexpr int kKindControlChange = 3;
constexpr int kKindProgramChange = 4;

int message_kind(uint8_t status) {
  // Keeps the three bits above the channel number: 0xB2 gives 3, a control change, and 0xC0 gives
  // 4, a program change.
  return (status >> 4) & 7;
}

// A decimal integer at the start of the text, as strtol reads it; false when none is there or it overflows.
bool leading_integer(const std::string& text, long* value) {
  const char* start = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  long v = std::strtol(start, &end, 10);
  if (end == start || errno == ERANGE) return false;
  *value = v;
  return true;
}
}  // namespace

bool midi_channel_passes(const NodeEnum* channel, uint8_t status) {
  if (channel == nullptr) return false;
  int number = status & 0x0F;
  // The option list decides the numbering. Status 0xB0 stands for "0" if the list has a "0", and
  // for "1" otherwise.
  if (!channel->hasValue("0")) number++;
  return channel->getValue() == std::to_string(number);
}

// ---- NodeControl ----

NodeControl::NodeControl(Node* parent, const char* id, const char* displayName, Node* target_, const char* source_,
                         const char* sourceType_)
    : Node(parent, id, displayName),
      target(target_),
      source(source_ != nullptr ? source_ : ""),
      sourceType(sourceType_ != nullptr ? sourceType_ : "") {
  // A node without a source name is not linked to any source here.
  if (source[0] != '\0') Control::linkSource(source, this);
}

void NodeControl::setOnReceive(void (*fn)(NodeControl*)) {
  // A null function is ignored, so a handler once set can be replaced but not removed.
  if (fn == nullptr) return;
  TreeGuard guard;
  onReceive = fn;
}

void NodeControl::receiveFromSource(const char* sourceName, uint8_t* bytes, int length) {
  PersonWrite control;  // a message of a player's controller (MIDI, a pedal)
  TreeGuard guard;
  fromSource(sourceName, bytes, length);
  // Called for every message handed in, even one that fromSource ignored, and with the tree lock
  // still held.
  if (onReceive != nullptr) onReceive(this);
}

std::string NodeControl::getDescription() {
  TreeGuard guard;
  std::string text = ",";
  if (target != nullptr) text += "\"ref\":\"" + json_escape(target->getPath()) + "\",";
  return text + "\"src\":\"" + json_escape(std::string(source) + sourceType) + "\"";
}

// ---- NodeControlMidiCC ----

NodeControlMidiCC::NodeControlMidiCC(Node* parent, const char* id, const char* displayName, Node* target_, int cc_,
                                     NodeEnum* channel_)
    : NodeControl(parent, id, displayName, target_, "midi", "cc"), cc(cc_), defaultCc(cc_), channel(channel_) {
  if (target != nullptr) {
    qv_printf("I (%s): MIDI CC %d - %s %s\n", TAG_CC, cc, target->getPath().c_str(), target->getDisplayName());
  }
}

int NodeControlMidiCC::getControllerNumber() const {
  TreeGuard guard;
  return cc;
}

void* NodeControlMidiCC::getStorageData(int* len) {
  if (len != nullptr) *len = static_cast<int>(sizeof cc);
  return &cc;
}

bool NodeControlMidiCC::acceptStored(const void* data, int len) {
  if (len != static_cast<int>(sizeof cc)) return false;
  int32_t v;
  std::memcpy(&v, data, sizeof v);
  // The same range as in fromString, so a number that no controller can send is not taken from
  // storage either.
  return v >= 0 && v <= 127;
}

bool NodeControlMidiCC::fromString(std::string text) {
  long v = 0;
  // Text after the number is ignored, so "12abc" is read as 12. The test comes before any change,
  // and a refusal keeps the old number.
  if (!leading_integer(text, &v) || v < 0 || v > 127) {
    refuseValue("a controller number is a whole number from 0 to 127");
    return false;
  }
  TreeGuard guard;
  valueWritten();
  cc = static_cast<int32_t>(v);
  notifyUpdate();
  return true;
}

std::string NodeControlMidiCC::toString() {
  return std::to_string(getControllerNumber());
}

std::string NodeControlMidiCC::getValueJSON() {
  return "\"value\":" + toString();
}

void NodeControlMidiCC::reset() {
  TreeGuard guard;
  cc = defaultCc;
  notifyUpdate();
}

void NodeControlMidiCC::fromSource(const char* sourceName, uint8_t* bytes, int length) {
  // The length is tested first, so bytes[0] is not read from an empty message.
  if (length != 3 || message_kind(bytes[0]) != kKindControlChange) return;
  TreeGuard guard;
  if ((bytes[1] & 0x7F) != cc || !midi_channel_passes(channel, bytes[0])) return;
  if (target == nullptr) return;
  int v = bytes[2] & 0x7F;
  const char* type = target->getType();
  if (std::strcmp(type, "float") == 0) {
    // The factor is 1/127, which spreads 0..127 over 0..1: 64 gives about 0.504.
    target->fromSlider(static_cast<float>(v) * 0.007874016f);
  } else if (std::strcmp(type, "enum") == 0) {
    auto* options = dynamic_cast<NodeEnum*>(target);
    // High controller values pick the first options. With 3 options, 127 gives index 0, 64 gives
    // 63 * 3 / 128 = 1, and 0 gives 381 / 128 = 2. Dividing by 128 keeps the index below the
    // option count.
    if (options != nullptr) options->setByIndex((127 - v) * options->getItemCount() / 128);
  } else if (std::strcmp(type, "action") == 0) {
    // Value 0, which a pedal or button commonly sends on release, does not start the action.
    if (v != 0) target->edit(true);
  }
}

// ---- NodeControlMidiPC ----

NodeControlMidiPC::NodeControlMidiPC(Node* parent, const char* id, const char* displayName, NodeParList* presets,
                                     int first_, NodeEnum* channel_)
    : NodeControl(parent, id, displayName, presets, "midi", "pc"),
      count(presets != nullptr ? presets->getElementCount() : 0),
      first(first_),
      channel(channel_) {
  // The table is sized once from the presets present now; check_value and acceptStored hold it to
  // that size.
  table.assign(static_cast<size_t>(count), -1);
  TreeGuard guard;
  fill();
}

void NodeControlMidiPC::fill() {
  // A negative first number is copied to every position and so assigns no program. Otherwise the
  // numbers run on: first 5 with 3 presets gives 5, 6, 7.
  for (int32_t i = 0; i < count; i++) table[static_cast<size_t>(i)] = first < 0 ? first : first + i;
}

int NodeControlMidiPC::getEntry(int position) const {
  TreeGuard guard;
  if (position < 0 || position >= count) return -1;
  return table[static_cast<size_t>(position)];
}

void* NodeControlMidiPC::getStorageData(int* len) {
  if (len != nullptr) *len = count * static_cast<int>(sizeof(int32_t));
  return table.data();
}

bool NodeControlMidiPC::acceptStored(const void* data, int len) {
  // Only the size is tested here. Entries out of range do not spoil the whole table, because
  // onLoad turns them into -1 one by one.
  return len == count * static_cast<int>(sizeof(int32_t));
}

void NodeControlMidiPC::onLoad() {
  TreeGuard guard;
  for (int32_t& entry : table) {
    // -1 matches no program number, since the incoming byte is unsigned.
    if (entry < 0 || entry > 127) entry = -1;
  }
}

bool NodeControlMidiPC::check_value(std::string text, bool store) {
  size_t n = static_cast<size_t>(count);
  // The shortest valid text has one digit per entry, n - 1 commas and two brackets, 2n + 1
  // characters in all: "[1,2,3]" has 7. Spaces are not accepted.
  if (count < 1 || text.size() < 2 * n + 1 || text.front() != '[' || text.back() != ']') return false;
  size_t commas = 0;
  for (char c : text) commas += c == ',' ? 1 : 0;
  if (commas != n - 1) return false;

  // Every entry is read into a copy first: a fault anywhere leaves the table as it was.
  std::vector<int32_t> parsed(n);
  size_t at = 1;
  for (size_t i = 0; i < n; i++) {
    bool negative = at < text.size() && text[at] == '-';
    if (negative) at++;
    int64_t value = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at] - '0');
      // One more than INT32_MAX is let through because -2147483648 is valid; the sign is applied
      // below and the range tested again. Stopping inside the loop keeps a long run of digits from
      // overflowing the 64-bit value.
      if (value > int64_t{INT32_MAX} + 1) return false;
      at++;
      digits++;
    }
    if (digits == 0) return false;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    // Each number must be followed directly by a comma, the last one by the closing bracket.
    char expected = i + 1 < n ? ',' : ']';
    if (at >= text.size() || text[at] != expected) return false;
    at++;
    parsed[i] = static_cast<int32_t>(value);
  }
  if (at != text.size()) return false;
  if (store) {
    TreeGuard guard;
    table = parsed;
  }
  return true;
}

bool NodeControlMidiPC::fromString(std::string text) {
  TreeGuard guard;
  bool stored = check_value(std::move(text), true);
  if (stored) valueWritten();
  if (!stored) refuseValue("the value is no list of as many whole numbers as the table holds");
  // Sent for a refused text as well, although the table has not changed then.
  notifyUpdate();
  return stored;
}

std::string NodeControlMidiPC::toString() {
  TreeGuard guard;
  std::string text = "[";
  for (size_t i = 0; i < table.size(); i++) {
    if (i > 0) text += ",";
    // The result has the form check_value reads, -1 included, and also serves as the JSON array in
    // getValueJSON.
    text += std::to_string(table[i]);
  }
  return text + "]";
}

std::string NodeControlMidiPC::getValueJSON() {
  return "\"value\":" + toString();
}

void NodeControlMidiPC::reset() {
  TreeGuard guard;
  fill();
  notifyUpdate();
}

void NodeControlMidiPC::fromSource(const char* sourceName, uint8_t* bytes, int length) {
  if (length != 2 || message_kind(bytes[0]) != kKindProgramChange) return;
  TreeGuard guard;
  if (!midi_channel_passes(channel, bytes[0])) return;
  // The constructor takes nothing but a NodeParList as target, which is what makes the static cast
  // valid.
  auto* presets = static_cast<NodeParList*>(target);
  if (presets == nullptr) return;
  for (int32_t i = 0; i < count; i++) {
    // The first match wins: with 5 in positions 0 and 2, program 5 selects position 0. The search
    // ends there even if that position has no name.
    if (table[static_cast<size_t>(i)] != bytes[1]) continue;
    std::string name = presets->getValueAt(i);
    if (!name.empty()) presets->setValue(name);  // on the preset node this recalls the preset
    return;
  }
}

// ---- NodeControlMidiTempo ----

std::atomic<int64_t (*)()> NodeControlMidiTempo::clock{nullptr};

void NodeControlMidiTempo::clockOverride(int64_t (*fn)()) {
  clock.store(fn, std::memory_order_release);
}

int64_t NodeControlMidiTempo::now() {
  int64_t (*fn)() = clock.load(std::memory_order_acquire);
  // An installed function replaces the system timer; it must count in microseconds too, as
  // fromSource scales the difference by 1e-6.
  return fn != nullptr ? fn() : esp_timer_get_time();
}

NodeControlMidiTempo::NodeControlMidiTempo(Node* parent, const char* id, const char* displayName, Node* target_)
    : NodeControl(parent, id, displayName, target_, "midi", "ck"), lastClock(now()) {}

float NodeControlMidiTempo::getTempo() const {
  TreeGuard guard;
  return tempo;
}

bool NodeControlMidiTempo::acceptable(float bpm) const {
  if (!std::isfinite(bpm) || bpm < 0.0f) return false;
  // Zero passes whatever the target's minimum is, so a node that has not measured yet can be
  // stored and loaded again.
  if (bpm == 0.0f) return true;  // not measured yet
  auto* range = dynamic_cast<NodeFloat*>(target);
  return range == nullptr || (bpm >= range->getMin() && bpm <= range->getMax());
}

// Unlike acceptable, which refuses a tempo outside the target's range, this moves it to the
// nearest limit. Without a float target the tempo stays as it is.
float NodeControlMidiTempo::bounded(float bpm) const {
  auto* range = dynamic_cast<NodeFloat*>(target);
  if (range == nullptr) return bpm;
  return bpm < range->getMin() ? range->getMin() : (bpm > range->getMax() ? range->getMax() : bpm);
}

void* NodeControlMidiTempo::getStorageData(int* len) {
  if (len != nullptr) *len = static_cast<int>(sizeof tempo);
  return &tempo;
}

bool NodeControlMidiTempo::acceptStored(const void* data, int len) {
  if (len != static_cast<int>(sizeof tempo)) return false;
  float v;
  std::memcpy(&v, data, sizeof v);
  return acceptable(v);
}

bool NodeControlMidiTempo::fromString(std::string text) {
  const char* start = text.c_str();
  char* end = nullptr;
  float v = std::strtof(start, &end);
  // Overflowing input becomes infinity in strtof and is refused here, together with "nan" and
  // "inf".
  if (end == start || !std::isfinite(v)) {
    refuseValue("the value is no number");
    return false;
  }
  TreeGuard guard;
  if (!acceptable(v)) {
    refuseValue("the tempo is out of its range");
    return false;
  }
  tempo = v;
  notifyUpdate();
  return true;
}

std::string NodeControlMidiTempo::toString() {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(getTempo()));
  return text;
}

std::string NodeControlMidiTempo::getValueJSON() {
  return "\"value\":" + toString();
}

void NodeControlMidiTempo::reset() {
  TreeGuard guard;
  tempo = 0.0f;
  notifyUpdate();
}

void NodeControlMidiTempo::fromSource(const char* sourceName, uint8_t* bytes, int length) {
  if (length != 1 || bytes[0] != kMidiClock) return;
  // Read before waiting for the tree lock, so time spent waiting does not lengthen the measured
  // interval.
  int64_t t = now();
  TreeGuard guard;
  // Kept in 64 bits: a pause of more than 35 minutes must not wrap into a short interval.
  int64_t interval = t - lastClock;
  lastClock = t;
  // After a long pause, or if time ran backwards, the measurement starts afresh. lastClock is
  // already set, so the next clock byte gives the first counted interval.
  if (interval > kMaxIntervalUs || interval < 0) {
    clockCount = 0;
    accumulated = 0.0f;
    return;
  }
  clockCount++;
  accumulated += static_cast<float>(interval) * 1e-6f;
  // Averaging over a whole window evens out jitter between single clock bytes. At 24 clocks per
  // beat, 48 intervals in 1.0 s give 2.5 * 48 / 1.0 = 120. The target is not written here;
  // receiveFromSource calls onReceive next, which can read the new tempo.
  if (accumulated > kWindowSeconds) {
    // Clocks per second x 60 / 24. A burst of clock bytes can claim any rate: the tempo stays within the
    // range of the tempo it feeds.
    tempo = bounded(2.5f * static_cast<float>(clockCount) / accumulated);
    clockCount = 0;
    accumulated = 0.0f;
    notifyUpdate();
  }
}
