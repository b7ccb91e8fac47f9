// A search over storage faults: random sets of files that fail their reads or writes (EIO, a full disk) for random
// spans (at the start, in the run, through the stop), beside random client changes (preset saves and selections,
// the list commands a client sends, settings changed once or all the time), played on the real storage code: a unit
// in small (six named settings and the selected preset among 63 registered items, a preset list of 8 records and a
// model list of 24, each with its order table) whose storage task the test steps one 10 ms step at a time, its files
// failing through the storage layer's seams. Every write of a file is seen as it is made (the hook before its
// rename) and judged against a model of what must hold:
// - written over: a stored file is written over only by a client's change, by a missing file getting its value, or
//   by a selection that names no stored preset being emptied (read whole and refused); a record or order the client
//   changes counts as its change only when the unit showed what the file holds (an unread slot is not an empty one);
// - answered done: a list command or save answered without an error line has its change in the file at once;
// - not written in time: every change a client made reaches its file within a bound once the file can be written
//   (a setting: a round of the storage task plus one turn of 50 steps for each setting the set changes or fails, and
//   two more; a list record or order: 150 steps), whether or not the file can be read;
// - shows the file: an item the client did not change shows what its file holds within 300 steps of the file
//   reading again;
// - lost at the stop: a stop (the clean one) leaves every change in its file, but where the file cannot be written
//   (the selection: nor the record of the preset it names, which goes to the disk before it);
// - the restart: after the stop, or a kill (a stop without the stop's writes) at the set's end, the next start shows
//   what the files hold, and writes nothing over them;
// - a name twice: no two positions of the preset list show one name, in the run and at the next start (a save, a
//   rename or a record written under the name of a record that could not be read yet would make a second one);
// - selected without a word: a selection answered without an error line of a name that a stored record bears
//   selects it (the record may be one that could not be read yet: the selection is never emptied unanswered);
// - the selection names a record not in its file: the stored selection never names a preset the unit holds only in
//   memory (a save refused for room, a record waiting for it is written first), and a start whose stored selection
//   names no record says so in the log (a start empties the selection silently);
// - a record that never reads (a bad block, across restarts): its list takes no name that it may hold (a name an
//   unread record may hold taken) until the person's way out, the display's delete of its position, the protocol's
//   delete sent with "unread":"discard" or a factory reset, which leaves the position read and empty (the way out
//   refused); where every record of a list reads or was given up, a name is not refused as unread;
// - a plain delete never gives up a record: the protocol's delete (a rename to no name) of a position that shows
//   unread is answered list_not_read and the position stays unread (a plain delete gave up a record);
// - a preset recalled while a model it names is unread: a save meanwhile stores the preset's model, not the one
//   shown, and once the model's record reads the block selects it (within 50 steps).
// So a kill at any moment loses only changes still inside their bound, the README's "about half a second after its
// change ... and later while other settings change too, as each waits its turn".
//
// A set that breaks a promise prints itself as a row of kRegressionSets below; pasted there, it runs with every
// build. QV_STORAGE_SEED and QV_STORAGE_SETS choose the generated sets of a longer run (`make storage-search` runs
// many); QV_STORAGE_SET runs one regression row or generated set alone, by its number; QV_STORAGE_TRACE prints the
// events, faults and writes of the sets run; QV_STORAGE_GO_ON runs each set to its end after a broken promise;
// QV_STORAGE_WAY_OUT=0 leaves out the person's way out of a record that never reads (the deletes of unread
// positions and the factory resets), to judge the rest apart from it.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/Node.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/ProcessStop.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace {

constexpr int kForever = INT_MAX;
constexpr int kPresetSize = 256;
constexpr int kPresetChunk = 128;
constexpr int kPresets = 8;
constexpr int kModelSize = 64;
constexpr int kModels = 24;
constexpr int kNamed = 6;     // alias, pwd, vol, lift, phones, enc
constexpr int kFillers = 56;  // the rest of a unit's settings
constexpr int kSettings = kNamed + kFillers;
constexpr int kTurn = 50;          // steps between two settings writes
constexpr int kRecordBound = 150;  // steps from a record's file taking writes to its change in it
constexpr int kReadBound = 300;    // steps from a file reading again to the unit showing it
const char* const kNamedIds[kNamed] = {"alias", "pwd", "vol", "lift", "phones", "enc"};

// ---- A set ----

// Model: one model record (its slot, as Record is a preset record's).
enum class Target { Record, SelectedRecord, Selection, Setting, Order, Password, AllRecords, AllModels, All, Model };
const char* const kTargetNames[] = {"Record",   "SelectedRecord", "Selection", "Setting", "Order",
                                    "Password", "AllRecords",     "AllModels", "All",     "Model"};
// Bad: every read fails, across restarts, as a bad block does, until the file is written anew (writes work).
enum class Kind { Read, WriteIo, WriteFull, ReadWrite, Bad };
const char* const kKindNames[] = {"Read", "WriteIo", "WriteFull", "ReadWrite", "Bad"};

// Files failing from step `from` to before step `to` (kForever: through the stop).
struct Fault {
  Target target;
  int index;  // the record's slot, or the setting
  Kind kind;
  int from;
  int to;
};

enum class Op { Save, Select, Rename, Delete, WriteWhole, Swap, Move, Set, Knob, Saves, Drop, Reset, Upload, Model };
const char* const kOpNames[] = {"Save", "Select", "Rename", "Delete", "WriteWhole", "Swap",   "Move",
                                "Set",  "Knob",   "Saves",  "Drop",   "Reset",      "Upload", "Model"};

// A client's change at step `at`. Save and Select: preset name a (0-4 the stored Keep0-Keep4, else New<a>), b the
// sound; Rename, Delete, WriteWhole: position a, name b (Rename and WriteWhole with c = 1: the name of stored preset
// b % 5, Keep0-Keep4); Swap, Move: positions a and b; Set: setting a to value b (c 1: to the value it shows);
// Knob: setting a changed every c steps for b steps; Saves: a save every c steps for b steps under two names in turn.
// The way out of a record that never reads: Drop, a person's delete in list a (0 the presets, 1 the models) of the
// first position that shows unread, else of position b (c 0: on the unit's display, 1: the protocol's rename to no
// name sent with "unread":"discard", 2: the same without it, which gives nothing up); Reset, the factory reset (every
// list emptied). Upload: a whole model record sent to model position a under the name Up<b> (c 1: Amp<b % 4>, a stored
// model's). Model: the person selects the model shown at model position a.
struct Event {
  Op op;
  int at;
  int a;
  int b;
  int c;
};

// What the disk holds at the set's start: a unit's stored files; nothing (the unit's first start); or a unit's
// stored files but the model records (a first start that had no room for them).
enum class Start { Stored, Fresh, NoModels };
const char* const kStartNames[] = {"Stored", "Fresh", "NoModels"};

struct Set {
  uint64_t seed;
  Start start;
  int steps;
  bool kill;  // the set ends with a kill, else with a stop
  std::vector<Fault> faults;
  std::vector<Event> events;
};

// Sets that broke a promise, each the smallest form of what a search found.
const Set kRegressionSets[] = {
    // The selected preset's record unread at the start: its recall finds nothing, and the selection is emptied.
    {1ull, Start::Stored, 600, false, {{Target::SelectedRecord, 0, Kind::Read, 0, 150}}, {}},
    // Every record unread at the start: a save under a new name, a rename and a whole record's dwrite at a position
    // that shows empty, each alone.
    {2ull, Start::Stored, 600, false, {{Target::AllRecords, 0, Kind::Read, 0, 300}}, {{Op::Save, 20, 7, 5, 0}}},
    {3ull, Start::Stored, 600, false, {{Target::AllRecords, 0, Kind::Read, 0, 300}}, {{Op::Rename, 20, 1, 5, 0}}},
    {4ull, Start::Stored, 600, false, {{Target::AllRecords, 0, Kind::Read, 0, 300}}, {{Op::WriteWhole, 20, 2, 6, 0}}},
    // The order unread at the start: a swap, and a move.
    {5ull, Start::Stored, 600, false, {{Target::Order, 0, Kind::Read, 0, 300}}, {{Op::Swap, 100, 0, 1, 0}}},
    {6ull, Start::Stored, 600, true, {{Target::Order, 0, Kind::Read, 0, 300}}, {{Op::Move, 100, 2, 5, 0}}},
    // The selection changed where its file cannot be written: the settings changed after it wait for the stop.
    {7ull,
     Start::Stored,
     1000,
     false,
     {{Target::Selection, 0, Kind::WriteIo, 0, kForever}},
     {{Op::Select, 100, 0, 0, 0},
      {Op::Set, 200, 6, 1, 0},
      {Op::Set, 210, 20, 2, 0},
      {Op::Set, 220, 40, 3, 0},
      {Op::Set, 230, 0, 4, 0}}},
    // The volume turned for 12 s: the settings changed meanwhile wait for the knob to stop.
    {8ull,
     Start::Stored,
     1500,
     true,
     {},
     {{Op::Knob, 100, 2, 1200, 10}, {Op::Set, 150, 3, 7, 0}, {Op::Set, 160, 0, 8, 0}, {Op::Set, 170, 30, 9, 0}}},
    // The alias changed while its file fails reads: not written until the reads work again.
    {9ull, Start::Stored, 1500, true, {{Target::Setting, 0, Kind::Read, 200, 1400}}, {{Op::Set, 300, 0, 5, 0}}},
    // The lists' disk full, then room for all but the model records: the preset saved meanwhile waits behind them.
    {10ull,
     Start::NoModels,
     1200,
     false,
     {{Target::AllModels, 0, Kind::WriteFull, 0, kForever}, {Target::AllRecords, 0, Kind::WriteFull, 0, 200}},
     {{Op::Save, 100, 7, 5, 0}}},
    // The model records cannot be written: the order, unread at the start, is read again behind them.
    {11ull,
     Start::NoModels,
     1000,
     false,
     {{Target::AllModels, 0, Kind::WriteFull, 0, kForever}, {Target::Order, 0, Kind::Read, 0, 100}},
     {}},
    // A stored preset's record unread: a save under its name, a rename to it and a whole record's dwrite under it
    // make a second preset of that name once the record reads; a selection of it empties the selection unanswered.
    {4538870303492810039ull,
     Start::NoModels,
     489,
     true,
     {{Target::SelectedRecord, 0, Kind::Read, 0, 264}},
     {{Op::Save, 74, 2, 3, 0}}},
    {14169366088685534095ull,
     Start::Stored,
     400,
     false,
     {{Target::Record, 2, Kind::Read, 0, 235}},
     {{Op::Rename, 77, 7, 17, 1}}},
    {9039251920829183914ull,
     Start::NoModels,
     475,
     true,
     {{Target::SelectedRecord, 0, Kind::Read, 0, kForever}},
     {{Op::WriteWhole, 229, 0, 96, 1}}},
    {6807519019316426644ull,
     Start::Stored,
     400,
     true,
     {{Target::Record, 0, Kind::Read, 0, kForever}},
     {{Op::Select, 100, 0, 39, 0}}},
    // The ground-lift's file fails reads at the start: a client writes the value it shows (its default), which the
    // file's stored value then replaced.
    {12ull, Start::Stored, 800, false, {{Target::Setting, 3, Kind::Read, 0, 300}}, {{Op::Set, 100, 3, 0, 1}}},
    // The selection's file unread at the start; the selected preset deleted meanwhile, its record's write failing:
    // once the selection reads, its recall found no record and the emptied selection was written over the stored
    // one, while the record's file still held the preset.
    {8293502587440027189ull,
     Start::Stored,
     749,
     true,
     {{Target::AllModels, 0, Kind::WriteFull, 0, kForever},
      {Target::AllRecords, 0, Kind::WriteFull, 0, 229},
      {Target::Record, 5, Kind::WriteFull, 525, kForever},
      {Target::Selection, 0, Kind::ReadWrite, 0, 60}},
     {{Op::Delete, 0, 6, 6, 0},
      {Op::Knob, 76, 4, 787, 16},
      {Op::Knob, 243, 0, 601, 17},
      {Op::Swap, 284, 6, 6, 0},
      {Op::Saves, 288, 0, 849, 17},
      {Op::Rename, 598, 0, 92, 0},
      {Op::Rename, 680, 3, 76, 0},
      {Op::Knob, 695, 4, 1188, 9},
      {Op::Set, 707, 16, 54, 0}}},
    // The preset records' disk full: a save of a new name refused for room moved the stored selection to it, and the
    // next start found no record of that name and emptied the selection without a word; with room back meanwhile,
    // the selection of the record waiting for it is written before the record.
    {13ull,
     Start::Stored,
     600,
     false,
     {{Target::AllRecords, 0, Kind::WriteFull, 0, kForever}},
     {{Op::Save, 100, 5, 7, 0}}},
    {14ull,
     Start::Stored,
     800,
     true,
     {{Target::AllRecords, 0, Kind::WriteFull, 0, 300}},
     {{Op::Save, 100, 5, 7, 0}, {Op::Select, 150, 5, 0, 0}}},
    // Preset Keep1 names model Amp1, whose record is unread; Amp0 shown. Recalled, the preset kept Amp0 and a save
    // stored it in Keep1's record; once Amp1's record read, nothing selected it.
    {15ull,
     Start::Stored,
     600,
     false,
     {{Target::Model, 1, Kind::Read, 0, 400}},
     {{Op::Model, 10, 0, 0, 0}, {Op::Select, 50, 1, 0, 0}, {Op::Save, 100, 1, 7, 0}}},
    {16ull,
     Start::Stored,
     800,
     false,
     {{Target::Model, 1, Kind::Read, 0, 300}},
     {{Op::Model, 10, 0, 0, 0}, {Op::Select, 50, 1, 0, 0}}},
    // A preset record and a model record that never read (a bad block): names stay refused across a restart.
    {17ull,
     Start::Stored,
     600,
     false,
     {{Target::Record, 3, Kind::Bad, 0, kForever}, {Target::Model, 2, Kind::Bad, 0, kForever}},
     {{Op::Save, 50, 6, 7, 0}, {Op::Rename, 60, 0, 8, 0}, {Op::Upload, 70, 9, 9, 0}}},
    // The way out: the person's delete of the unread position (on the display, by the protocol) and the factory reset
    // discard what never reads, and the list takes names again.
    {18ull,
     Start::Stored,
     800,
     false,
     {{Target::Record, 3, Kind::Bad, 0, kForever}},
     {{Op::Save, 50, 6, 7, 0}, {Op::Drop, 100, 0, 0, 0}, {Op::Save, 400, 6, 8, 0}, {Op::Save, 410, 3, 9, 0}}},
    {19ull,
     Start::Stored,
     800,
     true,
     {{Target::Model, 2, Kind::Bad, 0, kForever}},
     {{Op::Upload, 50, 9, 9, 0}, {Op::Drop, 100, 1, 0, 1}, {Op::Upload, 400, 9, 9, 0}, {Op::Upload, 410, 10, 2, 1}}},
    {20ull,
     Start::Stored,
     800,
     false,
     {{Target::Record, 1, Kind::Bad, 0, kForever}, {Target::Model, 0, Kind::Bad, 0, kForever}},
     {{Op::Reset, 100, 0, 0, 0}, {Op::Save, 400, 6, 8, 0}, {Op::Upload, 410, 9, 9, 0}}},
    // Every file failing at the start, a factory reset (which gives up the order that could not be read), then swaps
    // of the order it shows: once the disk answers, the order written is the person's (seed 3, set 1860).
    {16977648005453811573ull,
     Start::Stored,
     413,
     true,
     {{Target::All, 0, Kind::ReadWrite, 0, 285}, {Target::Model, 5, Kind::Bad, 182, kForever}},
     {{Op::Rename, 18, 6, 35, 0},
      {Op::Set, 31, 3, 0, 1},
      {Op::Move, 47, 5, 6, 0},
      {Op::Move, 83, 7, 7, 0},
      {Op::Select, 89, 6, 29, 0},
      {Op::Reset, 117, 0, 0, 0},
      {Op::Upload, 145, 17, 7, 0},
      {Op::Swap, 225, 4, 7, 0},
      {Op::Upload, 259, 15, 58, 0},
      {Op::Swap, 260, 2, 1, 0},
      {Op::Upload, 278, 20, 93, 1},
      {Op::Upload, 316, 9, 80, 0},
      {Op::Saves, 353, 0, 336, 9},
      {Op::Move, 358, 3, 4, 0},
      {Op::Move, 398, 7, 7, 0}}},
    // A save of a new name refused for room (the preset records' disk full), the room back at the stop itself: the
    // stop writes the record, then the selection waiting for it (written first, the selection would stay held, and
    // the next start would select the preset selected before the save).
    {21ull, Start::Stored, 600, false, {{Target::AllRecords, 0, Kind::WriteFull, 0, 600}}, {{Op::Save, 100, 5, 7, 0}}},
    // The protocol's plain delete of a position that never reads gives nothing up, the preset's and the model's
    // alike; a name stays refused until the explicit form.
    {22ull,
     Start::Stored,
     800,
     false,
     {{Target::Record, 3, Kind::Bad, 0, kForever}, {Target::Model, 2, Kind::Bad, 0, kForever}},
     {{Op::Drop, 100, 0, 0, 2},
      {Op::Drop, 110, 1, 0, 2},
      {Op::Delete, 120, 3, 0, 0},
      {Op::Save, 200, 6, 7, 0},
      {Op::Drop, 300, 0, 0, 1},
      {Op::Save, 400, 6, 8, 0}}},
};

std::string row_of(const Set& set) {
  std::string row = "{" + std::to_string(set.seed) + "ull, Start::" + kStartNames[static_cast<int>(set.start)] + ", " +
                    std::to_string(set.steps) + ", " + (set.kill ? "true" : "false") + ", {";
  for (size_t i = 0; i < set.faults.size(); i++) {
    const Fault& f = set.faults[i];
    row += std::string(i == 0 ? "" : ", ") + "{Target::" + kTargetNames[static_cast<int>(f.target)] + ", " +
           std::to_string(f.index) + ", Kind::" + kKindNames[static_cast<int>(f.kind)] + ", " + std::to_string(f.from) +
           ", " + (f.to == kForever ? std::string("kForever") : std::to_string(f.to)) + "}";
  }
  row += "}, {";
  for (size_t i = 0; i < set.events.size(); i++) {
    const Event& e = set.events[i];
    row += std::string(i == 0 ? "" : ", ") + "{Op::" + kOpNames[static_cast<int>(e.op)] + ", " + std::to_string(e.at) +
           ", " + std::to_string(e.a) + ", " + std::to_string(e.b) + ", " + std::to_string(e.c) + "}";
  }
  return row + "}},";
}

int pick(std::mt19937_64& g, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(g);
}

Set generate(uint64_t seed) {
  std::mt19937_64 g(seed);
  Set set;
  set.seed = seed;
  const int start = pick(g, 0, 5);
  set.start = start < 3 ? Start::Stored : start < 4 ? Start::Fresh : Start::NoModels;
  set.steps = pick(g, 400, 1500);
  set.kill = pick(g, 0, 1) == 1;
  if (pick(g, 0, 3) == 0) {
    // A full disk, then room for all but the model records (a small disk's first start).
    const int room = pick(g, 1, set.steps - 1);
    set.faults.push_back({Target::AllModels, 0, Kind::WriteFull, 0, kForever});
    set.faults.push_back({pick(g, 0, 1) == 0 ? Target::All : Target::AllRecords, 0, Kind::WriteFull,
                          pick(g, 0, 1) == 0 ? 0 : pick(g, 0, room - 1), room});
  }
  const int faults = pick(g, set.faults.empty() ? 1 : 0, 2);
  for (int i = 0; i < faults; i++) {
    Fault f;
    f.target = static_cast<Target>(pick(g, 0, 8));
    f.index = f.target == Target::Record    ? pick(g, 0, kPresets - 1)
              : f.target == Target::Setting ? pick(g, 0, kNamed + 3)
                                            : 0;
    f.kind = static_cast<Kind>(pick(g, 0, 3));
    switch (pick(g, 0, 3)) {
      case 0:  // at the start
        f.from = 0;
        f.to = pick(g, 1, 400);
        break;
      case 1:  // in the run
        f.from = pick(g, 1, set.steps - 1);
        f.to = f.from + pick(g, 20, 800);
        break;
      case 2:  // through the stop
        f.from = pick(g, 1, set.steps);
        f.to = kForever;
        break;
      default:  // the whole run
        f.from = 0;
        f.to = kForever;
        break;
    }
    set.faults.push_back(f);
  }
  const int events = pick(g, 0, 10);
  for (int i = 0; i < events; i++) {
    Event e;
    e.op = static_cast<Op>(pick(g, 0, 9));
    e.at = pick(g, 0, set.steps - 1);
    e.a = 0;
    e.b = pick(g, 0, 99);
    e.c = 0;
    switch (e.op) {
      case Op::Save:
      case Op::Select:
        e.a = pick(g, 0, 9);
        break;
      case Op::Rename:
      case Op::Delete:
      case Op::WriteWhole:
        e.a = pick(g, 0, kPresets - 1);
        // A name that a stored preset bears, which may be an unread record's.
        if (e.op != Op::Delete) e.c = pick(g, 0, 2) == 0 ? 1 : 0;
        break;
      case Op::Swap:
      case Op::Move:
        e.a = pick(g, 0, kPresets - 1);
        e.b = pick(g, 0, kPresets - 1);
        break;
      case Op::Set:
        e.a = pick(g, 0, 1) == 0 ? pick(g, 0, kNamed - 1) : pick(g, 0, kSettings - 1);
        break;
      case Op::Knob:
        e.a = pick(g, 0, kNamed - 1);
        e.b = pick(g, 100, 1200);
        e.c = pick(g, 5, 20);
        break;
      case Op::Saves:
        e.b = pick(g, 100, 1000);
        e.c = pick(g, 8, 40);
        break;
      default:  // drawn apart, below
        break;
    }
    set.events.push_back(e);
  }
  // A client writing the value a setting shows, drawn apart so that the sets above stay as they were: mostly while a
  // fault makes the setting's file fail reads (what it shows may be its default, not what its file holds).
  std::mt19937_64 shown(seed ^ 0x9e3779b97f4a7c15ull);
  if (pick(shown, 0, 1) == 0) {
    std::vector<const Fault*> reads;
    for (const Fault& f : set.faults) {
      bool setting = f.target == Target::Setting || f.target == Target::Password || f.target == Target::All;
      if (setting && (f.kind == Kind::Read || f.kind == Kind::ReadWrite) && f.from < set.steps) reads.push_back(&f);
    }
    Event e{Op::Set, pick(shown, 0, set.steps - 1), pick(shown, 0, kNamed - 1), 0, 1};
    if (!reads.empty() && pick(shown, 0, 3) > 0) {
      const Fault& f = *reads[static_cast<size_t>(pick(shown, 0, static_cast<int>(reads.size()) - 1))];
      if (f.target != Target::All) e.a = f.target == Target::Password ? 1 : f.index;
      e.at = pick(shown, f.from, std::min(f.to, set.steps) - 1);
    }
    set.events.push_back(e);
  }
  // Drawn apart too: a record that never reads, names tried before and after the person's way out; a save refused
  // for room, then a stop and a start; a preset recalled while a model it names is unread, then saved.
  std::mt19937_64 more(seed ^ 0xd6e8feb86659fd93ull);
  if (pick(more, 0, 5) == 0) {
    const bool models = pick(more, 0, 2) == 0;
    set.faults.push_back({models ? Target::Model : Target::Record, pick(more, 0, models ? 5 : kPresets - 1), Kind::Bad,
                          pick(more, 0, 1) == 0 ? 0 : pick(more, 1, set.steps - 1), kForever});
    const int tries = pick(more, 1, 4);
    for (int i = 0; i < tries; i++) {
      const int at = pick(more, 0, set.steps - 1);
      if (models) {
        set.events.push_back({Op::Upload, at, pick(more, 0, kModels - 1), pick(more, 0, 99), pick(more, 0, 3) == 0});
      } else if (pick(more, 0, 3) == 0) {
        set.events.push_back({Op::Rename, at, pick(more, 0, kPresets - 1), pick(more, 0, 99), pick(more, 0, 2) == 0});
      } else {
        set.events.push_back({Op::Save, at, pick(more, 0, 9), pick(more, 0, 99), 0});
      }
    }
    const int way = pick(more, 0, 3);
    if (way == 1 || way == 2) {
      set.events.push_back(
          {Op::Drop, pick(more, 0, set.steps - 1), models ? 1 : 0, pick(more, 0, 99), pick(more, 0, 2)});
    } else if (way == 3) {
      set.events.push_back({Op::Reset, pick(more, 0, set.steps - 1), 0, 0, 0});
    }
  }
  if (pick(more, 0, 5) == 0) {
    const int from = pick(more, 0, set.steps - 2);
    const int to = pick(more, 0, 1) == 0 ? kForever : from + pick(more, 20, 800);
    set.faults.push_back({Target::AllRecords, 0, Kind::WriteFull, from, to});
    set.events.push_back(
        {Op::Save, pick(more, from, std::min(to, set.steps) - 1), pick(more, 5, 9), pick(more, 0, 99), 0});
    if (pick(more, 0, 3) > 0) set.kill = false;
  }
  if (pick(more, 0, 5) == 0) {
    // Keep<k> names Amp<k % 4> (the unit's stored files, below); another model may be shown before the recall.
    const int m = pick(more, 0, 3);
    const int from = pick(more, 0, 1) == 0 ? 0 : pick(more, 1, set.steps - 2);
    const int to = pick(more, 0, 3) == 0 ? kForever : from + pick(more, 50, 800);
    set.faults.push_back({Target::Model, m, Kind::Read, from, to});
    const int last = std::min(to, set.steps) - 1;
    const int at = pick(more, from, last);
    const int k = m == 0 && pick(more, 0, 1) == 1 ? 4 : m;
    if (at > 0 && pick(more, 0, 1) == 0)
      set.events.push_back({Op::Model, pick(more, 0, at - 1), (m + pick(more, 1, 3)) % 4, 0, 0});
    set.events.push_back({Op::Select, at, k, 0, 0});
    const int upto = pick(more, 0, 3) > 0 ? last : set.steps - 1;
    set.events.push_back({Op::Save, pick(more, std::min(at + 1, upto), upto), k, pick(more, 0, 99), 0});
  }
  std::sort(set.events.begin(), set.events.end(), [](const Event& x, const Event& y) { return x.at < y.at; });
  return set;
}

// Whether the set's unit stores models and has a model selector (its presets name models): only sets that fault a
// model record or change the models, so that the sets before them run as they did.
bool with_models(const Set& set) {
  for (const Fault& f : set.faults) {
    if (f.target == Target::Model) return true;
  }
  for (const Event& e : set.events) {
    if (e.op == Op::Upload || e.op == Op::Model || (e.op == Op::Drop && e.a == 1)) return true;
  }
  return false;
}

// ---- The unit in small ----

const std::vector<std::string>& filler_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kFillers; i++) out.push_back("f" + std::to_string(i));
    return out;
  }();
  return ids;
}

struct Unit {
  explicit Unit(bool withModels) {
    // A block's model selector, saved in the presets (a plain selection, as a player's is).
    if (withModels) model = std::make_unique<NodeParList>(&app, "model", "Model", "", &models);
    for (int i = 0; i < kNamed; i++) {
      if (i < 2) {
        settings[i] = texts.emplace_back(std::make_unique<NodeItem>(&sys, kNamedIds[i], "S", "", "string")).get();
      } else {
        settings[i] =
            floats.emplace_back(std::make_unique<NodeFloat>(&sys, kNamedIds[i], "S", 0, 100, 50, "%", 0.5f, false))
                .get();
      }
    }
    for (int i = 0; i < kFillers; i++) {
      settings[kNamed + i] = texts
                                 .emplace_back(std::make_unique<NodeItem>(
                                     &sys, filler_ids()[static_cast<size_t>(i)].c_str(), "S", "0", "string"))
                                 .get();
    }
    for (int i = 0; i < kNamed; i++) Storage::addItem(settings[i]);
    Storage::addItem(&preset);
    for (int i = kNamed; i < kSettings; i++) Storage::addItem(settings[i]);
  }
  // Sets setting i to a value drawn from v.
  void set(int i, int v) {
    if (i < 2 || i >= kNamed) {
      static_cast<NodeItem*>(settings[i])->setValue("v" + std::to_string(v));
    } else {
      static_cast<NodeFloat*>(settings[i])->setValue(static_cast<float>(v % 101));
    }
  }
  // Sets setting i to the value it shows.
  void setShown(int i) {
    if (i < 2 || i >= kNamed) {
      auto* text = static_cast<NodeItem*>(settings[i]);
      text->setValue(text->getValue());
    } else {
      auto* number = static_cast<NodeFloat*>(settings[i]);
      number->setValue(number->getValue());
    }
  }
  TestFolder root{nullptr, "root"};
  TestFolder sys{&root, "sys"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", kPresetSize, kPresets, kPresetChunk, false};
  NodeList models{&root, "models", "Models", "mdl_mdl", kModelSize, kModels, kModelSize, false};
  TestFolder app{&root, "app"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeFloat rate{&app, "rate", "Rate", 0, 100, 1, "Hz", 0.5f, false};
  std::unique_ptr<NodeParList> model;
  std::vector<std::unique_ptr<NodeItem>> texts;
  std::vector<std::unique_ptr<NodeFloat>> floats;
  Node* settings[kSettings] = {};
};

using qvtest::hex_of;

// ---- The files ----

enum class FileKind { Setting, Selection, Record, Table };

struct File {
  std::string key;
  FileKind kind;
  NodeList Unit::*list = nullptr;  // records and tables
  int slot = -1;                   // records
  int setting = -1;                // settings
  bool models = false;
  std::string name;  // how a failure names it
};

// A record's content as the unit means it: empty, or its name and data (whatever the deleted record's bytes).
std::string record_form(const std::string& bytes) {
  if (bytes.empty() || bytes[0] == 0) return "";
  size_t end = bytes.find('\0');
  if (end == std::string::npos || end > static_cast<size_t>(kListNameMax)) return "";
  return bytes.substr(0, end) + '\x01' + bytes.substr(static_cast<size_t>(kListNameArea));
}

// A file's content as a failure shows it: a text quoted, a number, a record's name, an order's slots.
std::string printable(const File& f, const std::string& content) {
  if (f.kind == FileKind::Table) {
    std::string out = "[";
    for (size_t i = 0; i + 4 <= content.size(); i += 4) {
      int32_t slot = 0;
      std::memcpy(&slot, content.data() + i, 4);
      out += (i == 0 ? "" : ",") + std::to_string(slot);
    }
    return out + "]";
  }
  if (f.kind == FileKind::Setting && content.size() == 4 && f.setting >= 2 && f.setting < kNamed) {
    float value = 0;
    std::memcpy(&value, content.data(), 4);
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
  }
  std::string out;
  for (char c : content) {
    if (c == '\x01') break;  // a record: its name
    if (c == 0) continue;
    out += (c >= 32 && c < 127) ? c : '?';
  }
  return "\"" + out + "\"";
}

// Faults of the set being run, and the step they are judged at.
std::vector<Fault> g_faults;
int g_now = 0;
std::map<std::string, std::vector<Target>> g_targets;  // the targets each key belongs to
std::map<std::string, int> g_key_index;                // a record's slot, a setting's index
std::string g_selected_record;                         // the key of the selected preset's record at the start
std::map<std::string, int> g_last_write;               // the step each file was last written at in the set

bool hit(const Fault& f, const std::string& key) {
  if (g_now < f.from || g_now >= f.to) return false;
  if (f.target == Target::All) return true;
  if (f.target == Target::SelectedRecord) return key == g_selected_record;
  auto found = g_targets.find(key);
  if (found == g_targets.end()) return false;
  for (Target t : found->second) {
    if (t != f.target) continue;
    if (t == Target::Record || t == Target::Setting || t == Target::Model) return g_key_index[key] == f.index;
    return true;
  }
  return false;
}

int fault_for(const std::string& key, bool write) {
  for (const Fault& f : g_faults) {
    if (!hit(f, key)) continue;
    if (f.kind == Kind::Bad) {
      // A file written anew since the fault began is no longer on the bad block.
      auto written = g_last_write.find(key);
      if (!write && (written == g_last_write.end() || written->second < f.from)) return EIO;
      continue;
    }
    if (!write && (f.kind == Kind::Read || f.kind == Kind::ReadWrite)) return EIO;
    if (write && f.kind == Kind::WriteFull) return ENOSPC;
    if (write && (f.kind == Kind::WriteIo || f.kind == Kind::ReadWrite)) return EIO;
  }
  return 0;
}

int read_fault(const char* key) {
  return fault_for(key, false);
}
int write_fault(const char* key) {
  return fault_for(key, true);
}

// Every file written, as its temporary file stands before the rename.
std::vector<std::pair<std::string, std::string>> g_written;
void before_rename(const char* temp) {
  std::string path = temp;
  std::string key = path.substr(path.rfind('/') + 1);
  key = key.substr(0, key.size() - 4);  // ".tmp"
  g_last_write[key] = g_now;
  std::ifstream in(path, std::ios::binary);
  g_written.emplace_back(key, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

struct Totals {
  int sets = 0;
  int64_t steps = 0;
  std::map<std::string, int> failures;  // failed sets by the promise that broke first
  int64_t writesJudged = 0;
  int64_t answersJudged = 0;
};

// ---- One set against the model ----

class SetRun {
 public:
  SetRun(const Set& set, const std::string& folder, Totals& totals, LogCapture& log)
      : set_(set),
        folder_(folder),
        totals_(totals),
        log_(log),
        models_(with_models(set)),
        trace_(std::getenv("QV_STORAGE_TRACE") != nullptr),
        goOn_(std::getenv("QV_STORAGE_GO_ON") != nullptr) {}

  // "" when every promise held, else the first broken one and where.
  std::string run() {
    std::filesystem::remove_all(folder_);
    g_faults.clear();
    g_now = 0;
    prepare();
    // The set's start.
    g_last_write.clear();
    startDisk_ = disk_;
    g_faults = set_.faults;
    g_now = 0;
    startUnit();
    if (!failure_.empty() && !goOn_) return end();
    countTouched();
    for (g_now = 0; g_now < set_.steps; g_now++) {
      for (const Event& e : set_.events) event(e);
      g_written.clear();
      Storage::tasks();
      judgeWrites("the storage task", nullptr);
      tick();
      totals_.steps++;
      if (!failure_.empty() && !goOn_) return end();
    }
    g_now = set_.steps;
    if (set_.kill) {
      kill();
    } else {
      stop();
    }
    if (!failure_.empty() && !goOn_) return end();
    restart();
    return end();
  }

 private:
  std::string end() {
    Storage::resetForTest();
    unit_.reset();
    process_stop::resetForTest();
    g_faults.clear();
    return failure_;
  }

  void fail(const std::string& promise, const std::string& what) {
    if (failure_.empty()) failure_ = promise + " at step " + std::to_string(g_now) + ": " + what;
    if (trace_) std::printf("  broken: %s at step %d: %s\n", promise.c_str(), g_now, what.c_str());
  }

  // What the unit stored before: a first start with its values, presets Keep0-Keep4 (two moved), one selected.
  void prepare() {
    Storage::resetForTest();
    process_stop::resetForTest();
    std::mt19937_64 g(set_.seed ^ 0x5bd1e995u);
    {
      Unit u(models_);
      files_ = filesOf(u);
      if (set_.start != Start::Fresh) {
        for (int i = 0; i < kNamed; i++) u.set(i, pick(g, 0, 99));
        // Models Amp0-Amp3 at the first model positions; preset Keep<k> names Amp<k % 4>.
        for (int m = 0; m < 4 && models_; m++) {
          u.models.setElementAt(m, "Amp" + std::to_string(m),
                                std::vector<uint8_t>(kModelSize, static_cast<uint8_t>(0x40 + m)).data());
        }
        for (int k = 0; k < 5; k++) {
          u.rate.setValue(static_cast<float>(10 + k));
          if (u.model != nullptr) u.model->setValue("Amp" + std::to_string(k % 4));
          u.preset.setValue("Keep" + std::to_string(k) + NodePreset::kSaveMarker);
        }
        u.presets.move(0, pick(g, 1, kPresets - 1));
        u.presets.swap(pick(g, 0, kPresets - 1), pick(g, 0, kPresets - 1));
        u.preset.setValue("Keep" + std::to_string(pick(g, 0, 4)));
        process_stop::stopSequence(SIGTERM);
      }
      Storage::resetForTest();
    }
    process_stop::resetForTest();
    if (set_.start == Start::Fresh) std::filesystem::remove_all(folder_);
    if (set_.start == Start::NoModels) {
      for (const File& f : files_) {
        if (f.models && f.kind == FileKind::Record) std::filesystem::remove(folder_ + "/" + f.key);
      }
    }
    for (const File& f : files_) disk_[f.key] = readFile(f.key);
    // The selected preset's record.
    g_selected_record.clear();
    std::string selected = diskText(selectionKey_);
    for (const File& f : files_) {
      if (f.kind == FileKind::Record && !f.models && !selected.empty() &&
          record_form(disk_[f.key].value_or("")).rfind(selected + '\x01', 0) == 0) {
        g_selected_record = f.key;
      }
    }
  }

  std::vector<File> filesOf(Unit& u) {
    std::vector<File> out;
    g_targets.clear();
    g_key_index.clear();
    for (int i = 0; i < kSettings; i++) {
      File f{u.settings[i]->getStorageId(), FileKind::Setting};
      f.setting = i;
      f.name = u.settings[i]->getPath();
      g_key_index[f.key] = i;
      g_targets[f.key].push_back(Target::Setting);
      if (i == 1) g_targets[f.key].push_back(Target::Password);
      out.push_back(f);
    }
    File sel{u.preset.getStorageId(), FileKind::Selection};
    sel.name = u.preset.getPath();
    selectionKey_ = sel.key;
    g_targets[sel.key].push_back(Target::Selection);
    out.push_back(sel);
    for (bool models : {false, true}) {
      NodeList& list = models ? u.models : u.presets;
      const int count = list.getElementCount();
      for (int s = 0; s < count; s++) {
        File f{storage_key(list.getPath() + ":" + std::to_string(s)), FileKind::Record};
        f.list = models ? &Unit::models : &Unit::presets;
        f.slot = s;
        f.models = models;
        f.name = list.getPath() + ":" + std::to_string(s);
        g_key_index[f.key] = s;
        g_targets[f.key].push_back(models ? Target::AllModels : Target::AllRecords);
        g_targets[f.key].push_back(models ? Target::Model : Target::Record);
        recordKeys_[models ? 1 : 0].push_back(f.key);
        out.push_back(f);
      }
      File t{list.getStorageId(), FileKind::Table};
      t.list = models ? &Unit::models : &Unit::presets;
      t.models = models;
      t.name = list.getPath() + " order";
      if (!models) g_targets[t.key].push_back(Target::Order);
      out.push_back(t);
    }
    for (size_t i = 0; i < out.size(); i++) index_[out[i].key] = i;
    return out;
  }

  std::optional<std::string> readFile(const std::string& key) {
    std::ifstream in(folder_ + "/" + key, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string diskText(const std::string& key) {
    const std::optional<std::string>& d = disk_[key];
    if (!d) return "";
    return std::string(d->c_str());
  }

  // A file's content in the form it is judged in (records: name and data, or empty).
  std::string form(const File& f, const std::string& bytes) const {
    return f.kind == FileKind::Record ? record_form(bytes) : bytes;
  }
  std::optional<std::string> diskForm(const File& f) {
    const std::optional<std::string>& d = disk_[f.key];
    if (!d) return std::nullopt;
    return form(f, *d);
  }

  // What the unit holds for the file, in the same form.
  std::string memory(const File& f) {
    Unit& u = *unit_;
    TreeGuard guard;
    if (f.kind == FileKind::Record) {
      NodeList& list = u.*(f.list);
      for (int p = 0; p < list.getElementCount(); p++) {
        if (list.storageIndexAt(p) != f.slot) continue;
        std::string name = list.nameAt(p);
        const uint8_t* data = list.dataAt(p);
        if (name.empty() || data == nullptr) return "";
        return name + '\x01' +
               std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(list.getElementSize()));
      }
      return "";
    }
    Storable* item = f.kind == FileKind::Setting     ? static_cast<Storable*>(u.settings[f.setting])
                     : f.kind == FileKind::Selection ? static_cast<Storable*>(&u.preset)
                                                     : static_cast<Storable*>(&(u.*(f.list)));
    int len = 0;
    void* data = item->getStorageData(&len);
    if (data == nullptr || len == 0) return "";
    if (len > 0) return std::string(static_cast<const char*>(data), static_cast<size_t>(len));
    return *static_cast<std::string*>(data) + '\0';
  }

  // The selection's file names no stored preset (deleted or renamed): emptying it is the refusal of what was read.
  bool selectionNamesNone() {
    std::string selected = diskText(selectionKey_);
    if (selected.empty()) return false;
    for (const File& f : files_) {
      if (f.kind != FileKind::Record || f.models) continue;
      if (record_form(disk_[f.key].value_or("")).rfind(selected + '\x01', 0) == 0) return false;
    }
    return true;
  }

  void startUnit() {
    g_written.clear();
    resetOrders_.clear();
    unit_ = std::make_unique<Unit>(models_);
    judgeWrites("the start", nullptr);
  }

  // Judges the writes made since g_written was cleared: by `who`, entitled by `allowed` (a client's change) or not.
  void judgeWrites(const std::string& who, const std::map<std::string, std::string>* allowedNow) {
    for (const auto& [key, bytes] : g_written) {
      auto found = index_.find(key);
      if (found == index_.end()) continue;
      const File& f = files_[found->second];
      totals_.writesJudged++;
      const std::string written = form(f, bytes);
      std::optional<std::string> before = diskForm(f);
      if (trace_) {
        std::printf("  step %d: %s writes %s: %s (was %s)\n", g_now, who.c_str(), f.name.c_str(),
                    printable(f, written).c_str(), before ? printable(f, *before).c_str() : "missing");
      }
      bool ok = !before || *before == written || allowed_[key].count(written) > 0 ||
                (allowedNow != nullptr && allowedNow->count(key) > 0 && allowedNow->at(key) == written) ||
                (f.kind == FileKind::Selection && written == std::string(1, '\0') && selectionNamesNone()) ||
                (f.kind == FileKind::Record && before->empty());
      if (!ok) {
        fail("written over",
             f.name + " holding " + printable(f, *before) + " written " + printable(f, written) + " by " + who);
      }
      if (f.kind == FileKind::Selection) judgeSelectionWrite(bytes, who);
      disk_[key] = bytes;
      // What the write brings to the file is no longer pending.
      std::deque<std::pair<int, std::string>>& w = wants_[key];
      for (size_t i = w.size(); i-- > 0;) {
        if (w[i].second == written) {
          w.erase(w.begin(), w.begin() + static_cast<long>(i) + 1);
          break;
        }
      }
    }
    g_written.clear();
  }

  void countTouched() {
    touched_.clear();
    for (const Event& e : set_.events) {
      if (e.op == Op::Set || e.op == Op::Knob) touched_.insert(e.a);
      if (e.op == Op::Save || e.op == Op::Select || e.op == Op::Saves) touched_.insert(kSettings);
    }
    int failing = 0;
    for (const Fault& f : set_.faults) {
      if (f.kind == Kind::Read) continue;
      if (f.target == Target::All) failing = kSettings + 1;
      if (f.target == Target::Setting || f.target == Target::Password)
        touched_.insert(f.target == Target::Password ? 1 : f.index);
      if (f.target == Target::Selection) touched_.insert(kSettings);
    }
    settingBound_ = kSettings + 2 + kTurn * (static_cast<int>(touched_.size()) + failing + 2);
  }

  // A client's change: what it changed is entitled to its files where the client saw what they hold, a setting it
  // wrote (`written`) to its file whatever the value, and the records of `given` (unread ones the person deleted:
  // their way out) to what the unit holds for them after it, unless the change was refused as unread. An order in
  // `given` may be written anew, but is not owed its file.
  void change(const std::string& what, const std::function<void()>& act, int written = -1,
              const std::vector<std::string>& given = {}) {
    std::vector<std::string> before;
    for (const File& f : files_) before.push_back(memory(f));
    g_written.clear();
    take_write_refusal();
    {
      PersonWrite client;  // as the protocol's write command, a page or a MIDI mapping carries it out
      act();
    }
    const std::string word = take_write_refusal();
    lastWord_ = word;
    std::map<std::string, std::string> entitled;
    std::vector<size_t> changed;
    for (size_t i = 0; i < files_.size(); i++) {
      const File& f = files_[i];
      std::string after = memory(f);
      if (after == before[i] && !(f.kind == FileKind::Setting && f.setting == written)) continue;
      std::optional<std::string> d = diskForm(f);
      const std::deque<std::pair<int, std::string>>& w = wants_[f.key];
      bool seen = f.kind == FileKind::Setting || f.kind == FileKind::Selection || !d || *d == before[i] ||
                  (f.kind == FileKind::Record && d->empty()) || (!w.empty() && w.back().second == before[i]) ||
                  resetOrders_.count(f.key) > 0;
      if (!seen) continue;
      entitled[f.key] = after;
      changed.push_back(i);
    }
    std::map<std::string, std::string> mayWrite = entitled;
    if (word != NodeList::kNotRead) {
      for (const std::string& key : given) {
        const size_t i = index_[key];
        mayWrite[key] = memory(files_[i]);
        if (files_[i].kind == FileKind::Table) {
          allowed_[key].insert(mayWrite[key]);
          // The order the reset shows is the person's from now on: what they change of it is theirs to write.
          resetOrders_.insert(key);
        } else if (entitled.emplace(key, mayWrite[key]).second) {
          changed.push_back(i);
        }
      }
    }
    // Entitled before its writes are judged, so that the writes of the change itself count as the client's.
    for (const auto& [key, after] : entitled) {
      allowed_[key].insert(after);
      wants_[key].emplace_back(g_now, after);
    }
    judgeWrites(what, &mayWrite);
    totals_.answersJudged++;
    if (trace_) std::printf("  step %d: %s answered \"%s\"\n", g_now, what.c_str(), word.c_str());
    if (!word.empty()) return;
    for (size_t i : changed) {
      const File& f = files_[i];
      if (f.kind != FileKind::Record && f.kind != FileKind::Table) continue;
      std::optional<std::string> d = diskForm(f);
      if (!d || *d != entitled[f.key]) {
        fail("answered done", what + " answered without an error line, but " + f.name + " holds " +
                                  (d ? printable(f, *d) : std::string("nothing")) + ", not " +
                                  printable(f, entitled[f.key]));
      }
    }
  }

  std::string presetName(int a) const { return a < 5 ? "Keep" + std::to_string(a) : "New" + std::to_string(a); }

  void save(const std::string& name, int sound) {
    const bool shown = unit_->presets.indexOf(name) >= 0;
    change("save " + name, [&] {
      unit_->rate.setValue(static_cast<float>(sound));
      unit_->preset.setValue(name + NodePreset::kSaveMarker);
    });
    judgeNewName(false, name, shown, "save " + name);
    // The preset's record keeps the model the preset names, which a recall may not have selected yet.
    if (!intended_ || (!lastWord_.empty() && lastWord_ != NodePreset::kNotStored)) return;
    const std::string stored = modelIn(name);
    if (stored != *intended_) {
      fail("a save stores the model shown",
           "save " + name + " stored model \"" + stored + "\" in its record where the preset names \"" + *intended_ +
               "\"" + (pendingModel_.empty() ? std::string() : " (its record unread since the recall)"));
    }
  }

  // `more`: members after "value" (",\"unread\":\"discard\"").
  void dwrite(int position, int chunk, const std::string& hex, bool models = false, const std::string& more = "") {
    (models ? unit_->models : unit_->presets)
        .parseWriteJSON(std::string(models ? "root\\models" : "root\\presets") +
                        ":{\"index\":" + std::to_string(position) + ",\"chunk\":" + std::to_string(chunk) +
                        ",\"value\":\"" + hex + "\"" + more + "}");
  }

  // A plain delete (no "unread":"discard") just answered, of a position that showed unread before it.
  void judgePlainDelete(const NodeList& list, int position, const std::string& what) {
    if (lastWord_ == NodeList::kNotRead && list.unreadAt(position)) return;
    fail("a plain delete gave up a record",
         what + " answered \"" + lastWord_ + "\", and the position shows " +
             (list.unreadAt(position) ? "unread" : "\"" + list.nameAt(position) + "\""));
  }

  // The model named in the unit's record of preset `name`, "" for none.
  std::string modelIn(const std::string& name) {
    TreeGuard guard;
    const int p = unit_->presets.indexOf(name);
    const char* data = p < 0 ? nullptr : reinterpret_cast<const char*>(unit_->presets.dataAt(p));
    if (data == nullptr) return "";
    const std::string text(data, strnlen(data, kPresetSize));
    const std::string line = "root\\app\\model:{\"value\":\"";
    size_t at = text.find(line);
    if (at == std::string::npos) return "";
    at += line.size();
    return text.substr(at, text.find('"', at) - at);
  }

  // A record file of a list (1: the models), by the slot the unit shows at the position.
  const std::string& recordKey(int models, int position) {
    const NodeList& list = models == 1 ? unit_->models : unit_->presets;
    return recordKeys_[models][static_cast<size_t>(list.storageIndexAt(position))];
  }

  // A record of the list fails every read (a bad block) and the person has not given it up: the list takes no name
  // that it may hold, as while any record is unread.
  bool lockedByBad(int models) {
    for (const std::string& key : recordKeys_[models]) {
      if (discarded_.count(key) > 0 || fault_for(key, false) == 0 || !startDisk_[key]) continue;
      // A bad block that came after the unit read the record changes nothing until the next start.
      for (const Fault& f : g_faults) {
        if (f.kind == Kind::Bad && f.from == 0 && hit(f, key)) return true;
      }
    }
    return false;
  }

  // Every record of the list reads, and has for a while (or was given up): nothing is unread.
  bool everyRecordReads(int models) {
    for (const std::string& key : recordKeys_[models]) {
      if (discarded_.count(key) == 0 && (fault_for(key, false) != 0 || g_now - readable_[key] <= kReadBound)) {
        return false;
      }
    }
    return true;
  }

  // A name the list did not show (`shown` false), given by a change just answered: taken only where no record may
  // hold it, and refused as unread only where one may.
  void judgeNewName(int models, const std::string& name, bool shown, const std::string& what) {
    if (shown) return;
    if (lastWord_.empty() && lockedByBad(models)) {
      fail("a name an unread record may hold taken",
           what + " answered without an error line while a record of the list fails every read (" + name + ")");
    }
    const bool notRead = lastWord_ == NodeList::kNotRead || lastWord_ == NodePreset::kNotRead;
    if (notRead && everyRecordReads(models)) {
      fail("refused as unread where every record reads",
           what + " answered \"" + lastWord_ + "\" where every record of the list reads (or was given up)");
    }
  }

  // The person's delete of a position (the display's, or the protocol's rename to no name with "unread":"discard"):
  // at one that shows unread it discards the record (their way out of a record that never reads), the position read
  // and empty. The protocol's plain delete there gives nothing up.
  void drop(const Event& e) {
    NodeList& list = e.a == 1 ? unit_->models : unit_->presets;
    int position = -1;
    for (int p = 0; p < list.getElementCount() && position < 0; p++) {
      if (list.unreadAt(p)) position = p;
    }
    const bool unread = position >= 0;
    if (!unread) position = e.b % list.getElementCount();
    const std::string key = recordKey(e.a, position);
    const char* const kHow[] = {"delete on the display", "dwrite delete with \"unread\":\"discard\"",
                                "plain dwrite delete"};
    const std::string what = std::string(kHow[e.c % 3]) + " of " + list.getPath() + " position " +
                             std::to_string(position) + (unread ? " (unread)" : "");
    const bool plain = e.c % 3 == 2;
    std::vector<std::string> given;
    if (unread && !plain) given.push_back(key);
    change(
        what,
        [&] {
          if (e.c % 3 == 0) {
            list.discardAt(position);
          } else {
            dwrite(position, -1, qvtest::name_area_hex(""), e.a == 1, plain ? "" : NodeList::kDiscardMember);
          }
        },
        -1, given);
    if (e.a == 1) forgetModel();
    if (!unread) return;
    if (plain) {
      judgePlainDelete(list, position, what);
      return;
    }
    if (list.unreadAt(position) || !list.emptyAt(position)) {
      fail("the way out refused", what + " answered \"" + lastWord_ + "\", and the position still shows " +
                                      (list.unreadAt(position) ? "unread" : "\"" + list.nameAt(position) + "\""));
      return;
    }
    discarded_.insert(key);
  }

  // The factory reset: every list emptied, unread records included.
  void reset() {
    std::vector<std::string> given;
    std::vector<std::string> unread;
    for (int models = 0; models < 2; models++) {
      NodeList& list = models == 1 ? unit_->models : unit_->presets;
      for (int p = 0; p < list.getElementCount(); p++) {
        if (list.unreadAt(p)) unread.push_back(recordKey(models, p));
      }
      given.push_back(list.getStorageId());
    }
    given.insert(given.end(), unread.begin(), unread.end());
    change(
        "factory reset",
        [&] {
          unit_->presets.clear();
          unit_->models.clear();
        },
        -1, given);
    forgetModel();
    for (int models = 0; models < 2; models++) {
      NodeList& list = models == 1 ? unit_->models : unit_->presets;
      for (int p = 0; p < list.getElementCount(); p++) {
        if (list.unreadAt(p) || !list.emptyAt(p)) {
          fail("the way out refused", "the factory reset answered \"" + lastWord_ + "\", and " + list.getPath() +
                                          " position " + std::to_string(p) + " still shows " +
                                          (list.unreadAt(p) ? "unread" : "\"" + list.nameAt(p) + "\""));
          return;
        }
      }
    }
    discarded_.insert(unread.begin(), unread.end());
  }

  void upload(const Event& e) {
    const std::string name = e.c == 1 ? "Amp" + std::to_string(e.b % 4) : "Up" + std::to_string(e.b);
    const bool shown = unit_->models.indexOf(name) >= 0;
    const std::string what = "upload of model " + name + " to position " + std::to_string(e.a);
    change(what, [&] {
      dwrite(e.a, 0, qvtest::name_area_hex(name), true);
      dwrite(e.a, 1, hex_of(std::vector<uint8_t>(kModelSize, static_cast<uint8_t>(e.b))), true);
    });
    forgetModel();
    judgeNewName(1, name, shown, what);
  }

  // A person's recall of preset `name` (answered): the block's model is the one its record names, selected now, or
  // once its record reads where it could not be read yet.
  void recalled(const std::string& name) {
    if (!models_) return;
    if (lastWord_ == NodePreset::kNotRead || unit_->preset.getValue() != name) return;
    const std::string model = modelIn(name);
    forgetModel();
    if (model.empty()) return;
    if (unit_->models.indexOf(model) >= 0) {
      intended_ = model;
      return;
    }
    for (int p = 0; p < unit_->models.getElementCount(); p++) {
      const std::string& key = recordKey(1, p);
      if (unit_->models.unreadAt(p) && record_form(disk_[key].value_or("")).rfind(model + '\x01', 0) == 0) {
        intended_ = model;
        pendingModel_ = model;
        pendingShown_ = -1;
        return;
      }
    }
  }

  void forgetModel() {
    intended_.reset();
    pendingModel_.clear();
  }

  // The block's model as the person and the unit change it: a model a recall waits for is selected once its record
  // reads; a selection the unit makes by itself (the stored selection's recall) ends what the person knew.
  void followModel() {
    if (unit_->model == nullptr) return;
    const std::string shown = unit_->model->getValue();
    if (shown != selectorSeen_) {
      selectorSeen_ = shown;
      if (intended_ && shown != *intended_) forgetModel();
    }
    if (pendingModel_.empty() || unit_->models.indexOf(pendingModel_) < 0) return;
    if (pendingShown_ < 0) pendingShown_ = g_now;
    if (shown == pendingModel_) {
      pendingModel_.clear();
    } else if (g_now - pendingShown_ > kTurn) {
      fail("the preset's model not selected once it reads",
           "a recall named model \"" + pendingModel_ + "\" while its record was unread; it reads since step " +
               std::to_string(pendingShown_) + ", and the block shows \"" + shown + "\"");
      forgetModel();
    }
  }

  // The stored selection never names a record that is not in its file: a preset the unit holds only in memory (its
  // write refused, or waiting for room) would be no preset at the next start, which would then empty the selection.
  void judgeSelectionWrite(const std::string& bytes, const std::string& who) {
    const std::string name(bytes.c_str());
    if (name.empty() || unit_ == nullptr || unit_->presets.indexOf(name) < 0) return;
    for (const File& f : files_) {
      if (f.kind == FileKind::Record && !f.models &&
          record_form(disk_[f.key].value_or("")).rfind(name + '\x01', 0) == 0) {
        return;
      }
    }
    fail("the selection names a record not in its file",
         who + " writes the selection \"" + name + "\", a preset the unit shows, but no record file holds it");
  }

  void event(const Event& e) {
    Unit& u = *unit_;
    const std::string pair =
        "root\\presets:{\"index\":" + std::to_string(e.a) + ",\"index2\":" + std::to_string(e.b) + "}";
    if (e.op == Op::Knob) {
      if (g_now >= e.at && g_now < e.at + e.b && (g_now - e.at) % e.c == 0) {
        change(
            "knob " + files_[static_cast<size_t>(e.a)].name, [&] { u.set(e.a, (g_now - e.at) / e.c); }, e.a);
      }
      return;
    }
    if (e.op == Op::Saves) {
      if (g_now >= e.at && g_now < e.at + e.b && (g_now - e.at) % e.c == 0) {
        save((g_now - e.at) / e.c % 2 == 0 ? "RunA" : "RunB", (g_now - e.at) / e.c % 100);
      }
      return;
    }
    if (g_now != e.at) return;
    switch (e.op) {
      case Op::Save:
        save(presetName(e.a), e.b);
        break;
      case Op::Select:
        change("select " + presetName(e.a), [&] { u.preset.setValue(presetName(e.a)); });
        judgeSelection(presetName(e.a));
        recalled(presetName(e.a));
        break;
      case Op::Rename: {
        const std::string name = e.c == 1 ? presetName(e.b % 5) : "Ren" + std::to_string(e.b);
        const bool shown = u.presets.indexOf(name) >= 0;
        change("dwrite rename of position " + std::to_string(e.a),
               [&] { dwrite(e.a, -1, qvtest::name_area_hex(name)); });
        judgeNewName(0, name, shown, "dwrite rename of position " + std::to_string(e.a) + " to " + name);
        break;
      }
      case Op::Delete: {
        // A plain delete of a position that shows unread gives nothing up: only the person's explicit word does.
        const bool unread = u.presets.unreadAt(e.a);
        const std::string what = "dwrite delete of position " + std::to_string(e.a);
        change(what, [&] { dwrite(e.a, -1, qvtest::name_area_hex("")); });
        if (unread) judgePlainDelete(u.presets, e.a, what + " (unread)");
        break;
      }
      case Op::WriteWhole: {
        const std::string name = e.c == 1 ? presetName(e.b % 5) : "Dw" + std::to_string(e.b);
        const bool shown = u.presets.indexOf(name) >= 0;
        change("dwrite of a whole record at position " + std::to_string(e.a), [&] {
          dwrite(e.a, 0, qvtest::name_area_hex(name));
          for (int c = 1; c <= kPresetSize / kPresetChunk; c++) {
            dwrite(e.a, c, hex_of(std::vector<uint8_t>(kPresetChunk, static_cast<uint8_t>(e.b + c))));
          }
        });
        judgeNewName(0, name, shown, "dwrite of a whole record " + name + " at position " + std::to_string(e.a));
        break;
      }
      case Op::Drop:
        drop(e);
        break;
      case Op::Reset:
        reset();
        break;
      case Op::Upload:
        upload(e);
        break;
      case Op::Model: {
        const std::string name = u.models.nameAt(e.a);
        if (u.model == nullptr || name.empty()) break;
        change("select model " + name, [&] { u.model->setValue(name); });
        forgetModel();
        if (lastWord_.empty() && u.model->getValue() == name) intended_ = name;
        break;
      }
      case Op::Swap:
        change("dswap " + pair, [&] { u.presets.parseSwapJSON(pair); });
        break;
      case Op::Move:
        change("dmove " + pair, [&] { u.presets.parseMoveJSON(pair); });
        break;
      case Op::Set:
        if (e.c == 1) {
          change(
              "set " + files_[static_cast<size_t>(e.a)].name + " to the value it shows", [&] { u.setShown(e.a); }, e.a);
        } else {
          change(
              "set " + files_[static_cast<size_t>(e.a)].name, [&] { u.set(e.a, e.b); }, e.a);
        }
        break;
      default:
        break;
    }
  }

  // A selection answered without an error line of a name that a stored preset bears (its record unchanged since)
  // selects it: a record that could not be read yet may hold it, and emptying the selection loses it without a word.
  void judgeSelection(const std::string& name) {
    if (!lastWord_.empty() || unit_->preset.getValue() == name) return;
    for (const File& f : files_) {
      if (f.kind != FileKind::Record || f.models || !wants_[f.key].empty()) continue;
      if (record_form(disk_[f.key].value_or("")).rfind(name + '\x01', 0) != 0) continue;
      fail("selected without a word", "select " + name + " answered without an error line, but the selection is " +
                                          printable(files_[index_[selectionKey_]], unit_->preset.getValue() + '\0') +
                                          " where " + f.name + " holds " + name);
      return;
    }
  }

  // No two positions of the preset list show one name: a record written or renamed under the name of one that could
  // not be read yet would be a second preset of that name once it reads, of which only the first is ever recalled.
  void judgeNames(const std::string& when) {
    std::map<std::string, int> at;
    for (int p = 0; p < unit_->presets.getElementCount(); p++) {
      const std::string name = unit_->presets.nameAt(p);
      if (name.empty()) continue;
      auto [found, fresh] = at.emplace(name, p);
      if (!fresh && namesJudged_.insert(name).second) {
        fail("a name twice", when + " the presets show \"" + name + "\" at positions " + std::to_string(found->second) +
                                 " and " + std::to_string(p));
      }
    }
  }

  // What went on beside a change since `since` that may have kept it from its file, for reading a failure.
  std::string circumstances(const File& file, int since) {
    std::vector<std::string> seen;
    if (readable_[file.key] > since) seen.push_back("its file failed reads");
    std::vector<std::string> settings;
    int records = 0;
    for (const File& f : files_) {
      if (f.key == file.key || writable_[f.key] <= since) continue;
      if (f.kind == FileKind::Setting || f.kind == FileKind::Selection) {
        settings.push_back(f.name);
      } else {
        records++;
      }
    }
    if (!settings.empty()) {
      seen.push_back(settings.size() > 3 ? std::to_string(settings.size()) + " settings failed writes"
                                         : settings[0] + (settings.size() > 1 ? " and others" : "") + " failed writes");
    }
    if (records > 0) seen.push_back(std::to_string(records) + " records or orders failed writes");
    for (const Event& e : set_.events) {
      if ((e.op == Op::Knob || e.op == Op::Saves) && e.at <= g_now && e.at + e.b > since) {
        seen.push_back(e.op == Op::Knob ? files_[static_cast<size_t>(e.a)].name + " changed all the time"
                                        : "saves changed the selection all the time");
      }
    }
    std::string out;
    for (const std::string& text : seen) out += (out.empty() ? " [" : "; ") + text;
    return out.empty() ? out : out + "]";
  }

  // The selection's file waits for the record of the preset it is to name while that record cannot be written.
  bool unwritable(const File& f) {
    if (fault_for(f.key, true) != 0) return true;
    const std::deque<std::pair<int, std::string>>& w = wants_[f.key];
    if (f.kind != FileKind::Selection || w.empty() || w.back().second.size() < 2) return false;
    const std::string named = w.back().second.substr(0, w.back().second.size() - 1) + '\x01';
    for (const File& r : files_) {
      if (r.kind == FileKind::Record && !r.models && fault_for(r.key, true) != 0 && memory(r).rfind(named, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  // After each step: what can be written and read, the bounds of what is pending, and what the unit shows.
  void tick() {
    for (const File& f : files_) {
      if (unwritable(f)) writable_[f.key] = g_now + 1;
      if (fault_for(f.key, false) != 0) readable_[f.key] = g_now + 1;
      std::deque<std::pair<int, std::string>>& w = wants_[f.key];
      std::optional<std::string> d = diskForm(f);
      if (!w.empty() && d && w.back().second == *d) w.clear();  // changed back to what the file holds
      if (w.empty()) continue;
      const bool record = f.kind == FileKind::Record || f.kind == FileKind::Table;
      const int bound = record ? kRecordBound : settingBound_;
      const int since = std::max(w.front().first, writable_[f.key]);
      if (g_now - since > bound) {
        fail(record ? "record not written in time" : "setting not written in time",
             f.name + " changed to " + printable(f, w.front().second) + " at step " + std::to_string(w.front().first) +
                 " (its file takes writes since step " + std::to_string(writable_[f.key]) + ") still holds " +
                 (d ? printable(f, *d) : std::string("nothing")) + " after " + std::to_string(bound) + " steps" +
                 circumstances(f, w.front().first));
        w.clear();  // said once
      }
    }
    if (models_) followModel();
    if (g_now % 10 != 0) return;
    judgeNames("at step " + std::to_string(g_now));
    for (const File& f : files_) {
      if (!wants_[f.key].empty() || g_now - readable_[f.key] <= kReadBound) continue;
      std::optional<std::string> d = diskForm(f);
      if (!d) continue;
      if (f.kind == FileKind::Selection && selectionNamesNone()) continue;
      std::string m = memory(f);
      if (m != *d && shown_.insert(f.key).second) {
        fail("shows the file", f.name + " shows " + printable(f, m) + " where its file holds " + printable(f, *d) +
                                   " (it reads since step " + std::to_string(readable_[f.key]) + ")");
      }
    }
  }

  void kill() {
    // The process ends without the stop's writes: what is on the disk is what the next start finds.
    Storage::resetForTest();
    unit_.reset();
  }

  void stop() {
    g_written.clear();
    process_stop::stopSequence(SIGTERM);
    judgeWrites("the stop", nullptr);
    for (const File& f : files_) {
      std::deque<std::pair<int, std::string>>& w = wants_[f.key];
      std::optional<std::string> d = diskForm(f);
      if (w.empty() || (d && w.back().second == *d) || unwritable(f)) continue;
      fail("lost at the stop", f.name + " changed to " + printable(f, w.back().second) + " at step " +
                                   std::to_string(w.back().first) + " holds " +
                                   (d ? printable(f, *d) : std::string("nothing")) + " after the stop");
    }
    Storage::resetForTest();
    unit_.reset();
  }

  // The next start, on a sound disk but for a bad block (which is no fault of the run): it writes nothing over a
  // stored file and shows what the files hold, and a stored selection that names no record is not emptied without a
  // word.
  void restart() {
    process_stop::resetForTest();
    std::vector<Fault> bad;
    for (const Fault& f : set_.faults) {
      if (f.kind == Kind::Bad) bad.push_back(f);
    }
    g_faults = bad;
    g_now = set_.steps + 1;
    const std::string stored = diskText(selectionKey_);
    const bool namesNone = selectionNamesNone();
    log_.clear();
    startUnit();
    for (int i = 0; i < kReadBound; i++) {
      g_written.clear();
      Storage::tasks();
      judgeWrites("the storage task after the restart", nullptr);
    }
    // A preset record's change that never reached its file (a delete or rename whose file failed writes through
    // the end) may leave the name it gave up beside a newer record of that name: that is the change's own loss,
    // said to its writer and judged above, not a name given twice.
    bool lost = false;
    for (const File& f : files_) lost = lost || (f.kind == FileKind::Record && !f.models && !wants_[f.key].empty());
    if (!lost) judgeNames("at the next start");
    if (namesNone && unit_->preset.getValue() != stored && !log_.contains(stored)) {
      fail("a start empties the selection silently", "the stored selection \"" + stored +
                                                         "\" names no record, and the next start selects \"" +
                                                         unit_->preset.getValue() + "\" without a log line naming it");
    }
    for (const File& f : files_) {
      std::optional<std::string> d = diskForm(f);
      if (!d || fault_for(f.key, false) != 0) continue;
      if (f.kind == FileKind::Selection && selectionNamesNone()) continue;
      std::string m = memory(f);
      if (m != *d) {
        fail("the restart",
             "the next start shows " + f.name + " as " + printable(f, m) + " where its file holds " + printable(f, *d));
      }
    }
  }

  const Set& set_;
  std::string folder_;
  Totals& totals_;
  LogCapture& log_;
  const bool models_;
  bool trace_;
  bool goOn_;
  std::string failure_;
  std::unique_ptr<Unit> unit_;
  std::vector<File> files_;
  std::map<std::string, size_t> index_;
  std::string selectionKey_;
  std::map<std::string, std::optional<std::string>> disk_;
  std::map<std::string, std::set<std::string>> allowed_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> wants_;  // changes not yet in the file, oldest first
  std::map<std::string, int> writable_;                                   // the file takes writes since
  std::map<std::string, int> readable_;                                   // the file reads since
  std::set<std::string> shown_;
  std::string lastWord_;               // the error line of the last client change, "" for none
  std::set<std::string> namesJudged_;  // names found twice, said once
  std::set<int> touched_;
  int settingBound_ = 0;
  std::vector<std::string> recordKeys_[2];  // the record files of the presets and of the models, by slot
  std::set<std::string> discarded_;         // unread records the person gave up (the way out), in this run
  std::set<std::string> resetOrders_;       // order tables a factory reset gave the person, until the next start
  std::map<std::string, std::optional<std::string>> startDisk_;  // what the files held at the set's start
  // The model the block's preset names as the person knows it (by a recall or their own choice); none: not judged.
  std::optional<std::string> intended_;
  std::string pendingModel_;  // the model a recall named while its record was unread, "" for none
  int pendingShown_ = -1;     // the step the unit's models list first showed it
  std::string selectorSeen_;  // the model selector's value when last looked at
};

class StorageSearchTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    // Every write is flushed to the disk: thousands of them take minutes on a disk and a moment in memory, so the
    // search runs in a folder of the machine's memory file system where there is one.
    char pattern[] = "/dev/shm/qvsearch-XXXXXX";
    if (std::filesystem::is_directory("/dev/shm") && mkdtemp(pattern) != nullptr) {
      memoryFolder = pattern;
      port::set_data_dir(memoryFolder);
    }
    folder = (memoryFolder.empty() ? data.path() : memoryFolder) + "/home/storage";
    Storage::resetForTest();
    process_stop::resetForTest();
    port::nvs_set_read_fault(read_fault);
    port::nvs_set_write_fault(write_fault);
    port::nvs_set_before_rename_hook(before_rename);
  }
  void TearDown() override {
    port::nvs_set_read_fault(nullptr);
    port::nvs_set_write_fault(nullptr);
    port::nvs_set_before_rename_hook(nullptr);
    g_faults.clear();
    process_stop::resetForTest();
    Storage::resetForTest();
    if (!memoryFolder.empty()) {
      std::filesystem::remove_all(memoryFolder);
      port::set_data_dir(data.path());
    }
  }
  bool runSet(const Set& set, const std::string& label) {
    totals.sets++;
    if (std::getenv("QV_STORAGE_TRACE") != nullptr) std::printf("%s\n  %s\n", label.c_str(), row_of(set).c_str());
    const std::string failure = SetRun(set, folder, totals, log).run();
    if (failure.empty()) return true;
    totals.failures[failure.substr(0, failure.find(" at step "))]++;
    ADD_FAILURE() << label << ": promise " << failure << "\nthe set, as a row of kRegressionSets:\n    " << row_of(set);
    return false;
  }
  LogCapture log;  // the unit's own lines, kept out of the test's output
  Totals totals;
  std::string memoryFolder;
  std::string folder;
};

// Whether the set takes the way out of a record that never reads (a delete of an unread position, a factory reset).
bool takes_way_out(const Set& set) {
  for (const Event& e : set.events) {
    if (e.op == Op::Drop || e.op == Op::Reset) return true;
  }
  return false;
}

TEST_F(StorageSearchTest, RegressionSetsKeepEveryPromise) {
  const uint64_t only = env_number("QV_STORAGE_SET", 0);
  const bool wayOut = env_number("QV_STORAGE_WAY_OUT", 1) != 0;
  for (size_t i = 0; i < std::size(kRegressionSets); i++) {
    if (!wayOut && takes_way_out(kRegressionSets[i])) continue;
    if (only == 0 || i + 1 == only) runSet(kRegressionSets[i], "regression set " + std::to_string(i + 1));
  }
}

// Sets drawn from the seed. A failing set prints itself as a row; the run says how many failed and how soon.
TEST_F(StorageSearchTest, GeneratedSetsKeepEveryPromise) {
  constexpr uint64_t kDefaultSets = 40;
  const uint64_t seed = env_number("QV_STORAGE_SEED", 20261216);
  const uint64_t sets = env_number("QV_STORAGE_SETS", kDefaultSets);
  const uint64_t only = env_number("QV_STORAGE_SET", 0);
  const bool wayOut = env_number("QV_STORAGE_WAY_OUT", 1) != 0;
  std::mt19937_64 seeds(seed);
  const auto began = std::chrono::steady_clock::now();
  uint64_t failed = 0;
  uint64_t firstFailed = 0;
  double firstFailedAfter = 0;
  for (uint64_t i = 0; i < sets; i++) {
    Set set = generate(seeds());
    if (only != 0 && i + 1 != only) continue;
    if (!wayOut) {
      set.events.erase(std::remove_if(set.events.begin(), set.events.end(),
                                      [](const Event& e) { return e.op == Op::Drop || e.op == Op::Reset; }),
                       set.events.end());
    }
    char after[32];
    std::snprintf(after, sizeof after, " (run from %.2f s)",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (!runSet(set, "set " + std::to_string(i + 1) + after) && failed++ == 0) {
      firstFailed = i + 1;
      firstFailedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%d sets (%lld steps, %lld writes and %lld answers judged) in %.1f s; %llu failed", totals.sets,
              static_cast<long long>(totals.steps), static_cast<long long>(totals.writesJudged),
              static_cast<long long>(totals.answersJudged), took, static_cast<unsigned long long>(failed));
  if (failed > 0) {
    std::printf(", the first at set %llu after %.2f s", static_cast<unsigned long long>(firstFailed), firstFailedAfter);
  }
  for (const auto& [promise, count] : totals.failures) std::printf("; %d broke \"%s\"", count, promise.c_str());
  std::printf("\n");
}

}  // namespace
