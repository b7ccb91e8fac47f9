#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "remote/SourceMidi.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/ControlTestNodes.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/ProcessStop.h"

namespace {
using Bytes = std::vector<uint8_t>;
using Messages = std::vector<Bytes>;

const Bytes kClock = {0xF8};

struct ParserCase {
  const char* what;
  Bytes stream;
  Messages sent;
};

const ParserCase kParserCases[] = {
    {"control change", {0xB0, 0x07, 0x64}, {{0xB0, 0x07, 0x64}}},
    {"running status control change", {0xB0, 0x07, 0x64, 0x07, 0x00}, {{0xB0, 0x07, 0x64}, {0xB0, 0x07, 0x00}}},
    {"running status program change", {0xC2, 0x05, 0x06}, {{0xC2, 0x05}, {0xC2, 0x06}}},
    {"long running status", {0xBF, 1, 2, 3, 4, 5, 6, 7, 8}, {{0xBF, 1, 2}, {0xBF, 3, 4}, {0xBF, 5, 6}, {0xBF, 7, 8}}},
    {"clock between data bytes", {0xB0, 0x07, 0xF8, 0x64}, {kClock, {0xB0, 0x07, 0x64}}},
    {"clock after the status of a program change", {0xC0, 0xF8, 0x05}, {kClock, {0xC0, 0x05}}},
    {"interleaved clocks",
     {0xF8, 0xB0, 0xF8, 0x07, 0xF8, 0x64, 0xF8},
     {kClock, kClock, kClock, {0xB0, 0x07, 0x64}, kClock}},
    {"other real-time bytes inside a message",
     {0xB0, 0xFE, 0x07, 0xFA, 0xFC, 0x64, 0xFF, 0xF9, 0x65},
     {{0xB0, 0x07, 0x64}}},
    {"note on and its data", {0x90, 0x3C, 0x7F, 0x07}, {}},
    {"note on running status, then a control change", {0x90, 0x3C, 0x7F, 0x3C, 0x00, 0xB0, 0x01, 0x02}, {{0xB0, 1, 2}}},
    {"pitch bend, pressure, aftertouch", {0xE0, 0x00, 0x40, 0xD0, 0x40, 0xA0, 0x3C, 0x10}, {}},
    {"system exclusive cancels a pending message", {0xB0, 0x07, 0xF0, 0x64}, {}},
    {"system exclusive data, then a message",
     {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xB1, 0x10, 0x20},
     {{0xB1, 0x10, 0x20}}},
    {"system common cancels running status", {0xB0, 0x07, 0x64, 0xF2, 0x01, 0x02, 0x07, 0x00}, {{0xB0, 0x07, 0x64}}},
    {"undefined and end-of-exclusive statuses", {0xF4, 0x01, 0xF5, 0x02, 0xF7, 0x03, 0xF1, 0x04}, {}},
    {"truncated control change, then a program change", {0xB0, 0x07, 0xC0, 0x05}, {{0xC0, 0x05}}},
    {"truncated program change, then a control change", {0xC3, 0xB0, 0x01, 0x02}, {{0xB0, 0x01, 0x02}}},
    {"stray data bytes first", {0x07, 0x64, 0x00, 0xB0, 0x01, 0x02}, {{0xB0, 0x01, 0x02}}},
    {"program change with running status after a clock",
     {0xCF, 0x01, 0xF8, 0x02},
     {{0xCF, 0x01}, kClock, {0xCF, 0x02}}},
};

// A registered MIDI source on a clean registry, with a mapping that records what it sends.
struct MidiRig {
  ControlRegistryReset reset;
  SourceMidi midi{"midi", "MIDI", "/dev/ttyS0", 0, 0};
  RecordingControl sink{"midi"};
};
}  // namespace

TEST(SourceMidiParser, ByteStreamsWholeAndByteByByte) {
  for (const auto& c : kParserCases) {
    for (bool oneByOne : {false, true}) {
      MidiRig rig;
      if (oneByOne) {
        for (uint8_t b : c.stream) rig.midi.parse(&b, 1);
      } else {
        rig.midi.parse(c.stream.data(), static_cast<int>(c.stream.size()));
      }
      EXPECT_EQ(rig.sink.messages(), c.sent) << c.what << (oneByOne ? " (byte by byte)" : "");
      for (const auto& m : rig.sink.received) EXPECT_EQ(m.source, rig.midi.getName()) << c.what;
    }
  }
}

// Whatever junk came before, the parser never sends anything but well-formed messages, and a complete message
// after the junk arrives intact.
TEST(SourceMidiParser, JunkNeverHidesALaterMessage) {
  uint32_t seed = 7;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int round = 0; round < 500; round++) {
    MidiRig rig;
    Bytes junk(static_cast<size_t>(next() % 64));
    for (auto& b : junk) b = next();
    rig.midi.parse(junk.data(), static_cast<int>(junk.size()));
    for (const auto& m : rig.sink.messages()) {
      int kind = (m[0] >> 4) & 7;
      bool wellFormed = (m == kClock) || (m.size() == 3 && m[0] >= 0xB0 && m[0] <= 0xBF && kind == 3) ||
                        (m.size() == 2 && m[0] >= 0xC0 && m[0] <= 0xCF);
      EXPECT_TRUE(wellFormed) << "round " << round;
      for (size_t i = 1; i < m.size(); i++) EXPECT_LT(m[i], 0x80);
    }
    rig.sink.received.clear();
    Bytes tail = {0xB5, 0x11, 0x22, 0xC5, 0x33};
    rig.midi.parse(tail.data(), static_cast<int>(tail.size()));
    EXPECT_EQ(rig.sink.messages(), (Messages{{0xB5, 0x11, 0x22}, {0xC5, 0x33}})) << "round " << round;
  }
}

// The mapping, not the source, picks its channel: a stream on several channels moves only its own parameter.
TEST(SourceMidiParser, ChannelFilteringByTheMappings) {
  MidiRig rig;
  const char* channels[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"};
  NodeEnum address(nullptr, "midi_a", "MIDI Address", {channels, channels + 16}, "2");
  NodeFloat a(nullptr, "a", "A", 0, 127, 0, "", 0.5f, false, 2);
  NodeFloat b(nullptr, "b", "B", 0, 127, 0, "", 0.5f, false, 2);
  NodeControlMidiCC ccA(nullptr, "cca", "CC A", &a, 7, &address);
  NodeControlMidiCC ccB(nullptr, "ccb", "CC B", &b, 8, &address);
  Bytes stream = {0xB0, 7, 10, 8, 20, 0xB2, 7, 30, 0xF8, 8, 40, 0xB3, 7, 50, 8, 60, 0xC2, 7};
  rig.midi.parse(stream.data(), static_cast<int>(stream.size()));
  EXPECT_NEAR(a.getValue(), 30.0f, 1e-3);
  EXPECT_NEAR(b.getValue(), 40.0f, 1e-3);
}

// ---- The port: on the host a pseudo-terminal that the data folder links ----

namespace {
class SourceMidiPort : public qvtest::DataDirTest {
 protected:
  MidiRig rig;

  std::string link() const { return data.file("dev/ttyS0"); }
  // Polls the source as "controlLoop" would until `count` messages arrived (the terminal hands bytes over
  // asynchronously); bounded so that a fault fails instead of hanging.
  void pumpUntil(size_t count) {
    for (int i = 0; i < 5000 && rig.sink.received.size() < count; i++) {
      rig.midi.tasks();
      if (rig.sink.received.size() < count) vTaskDelay(1000);
    }
  }
  // Reads what the unit wrote back until `count` bytes came or nothing more comes.
  static Bytes readBack(int fd, size_t count) {
    Bytes got;
    while (got.size() < count) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      uint8_t buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  int openLink() const { return open(link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }
};
}  // namespace

TEST_F(SourceMidiPort, BytesInThroughTheLinkMessagesOutAndThru) {
  LogCapture log;
  rig.midi.tasks();  // the first pass sets the port up
  ASSERT_TRUE(rig.midi.isEnabled());
  EXPECT_TRUE(log.contains("I (SourceMidi): Actual baud rate: 31250 baud\n"));
  EXPECT_TRUE(log.contains("I (SourceMidi): /dev/ttyS0 - load complete\n"));
  EXPECT_TRUE(log.contains("I (SourceMidi): Driver install done\n"));
  char target[128] = {};
  ASSERT_GT(readlink(link().c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;

  int fd = openLink();
  ASSERT_GE(fd, 0);
  // Every byte, dropped ones included (a note on, a stray data byte, a newline), comes back unchanged.
  Bytes stream = {0x90, 0x3C, 0x7F, 0x0A, 0xB0, 0x07, 0xF8, 0x64, 0x0D, 0xC1, 0x05};
  ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  pumpUntil(3);
  EXPECT_EQ(rig.sink.messages(), (Messages{kClock, {0xB0, 0x07, 0x64}, {0xC1, 0x05}}));
  EXPECT_EQ(readBack(fd, stream.size()), stream);
  close(fd);
}

TEST_F(SourceMidiPort, PrintfIntoTheLinkAsAUserWould) {
  rig.midi.tasks();
  ASSERT_TRUE(rig.midi.isEnabled());
  // The shell's printf with octal escapes: control change 7 value 100 on channel 1, then a program change.
  std::string command = "printf '\\261\\007\\144\\301\\003' > '" + link() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  pumpUntil(2);
  EXPECT_EQ(rig.sink.messages(), (Messages{{0xB1, 0x07, 0x64}, {0xC1, 0x03}}));
}

TEST_F(SourceMidiPort, MoreThanOneReadAndMessagesSplitAcrossPasses) {
  rig.midi.tasks();
  int fd = openLink();
  ASSERT_GE(fd, 0);
  // 300 bytes of note data (more than one read of 256), then a control change cut in two writes.
  Bytes noise;
  for (int i = 0; i < 100; i++) noise.insert(noise.end(), {0x90, static_cast<uint8_t>(i), 0x40});
  ASSERT_EQ(write(fd, noise.data(), noise.size()), 300);
  Bytes head = {0xB4, 0x01};
  ASSERT_EQ(write(fd, head.data(), head.size()), 2);
  for (int i = 0; i < 20; i++) rig.midi.tasks();
  Bytes tail = {0x7F};
  ASSERT_EQ(write(fd, tail.data(), tail.size()), 1);
  pumpUntil(1);
  EXPECT_EQ(rig.sink.messages(), (Messages{{0xB4, 0x01, 0x7F}}));
  EXPECT_EQ(readBack(fd, 303).size(), 303u);
  close(fd);
}

TEST_F(SourceMidiPort, AStaleLinkIsReplacedAndNothingElseIsOpened) {
  ASSERT_EQ(mkdir(data.file("dev").c_str(), 0755), 0);
  // A link left pointing at a serial port of the machine: the unit makes its own terminal instead.
  ASSERT_EQ(symlink("/dev/ttyS0", link().c_str()), 0);
  rig.midi.tasks();
  ASSERT_TRUE(rig.midi.isEnabled());
  char target[128] = {};
  ASSERT_GT(readlink(link().c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
}

// Refused at every pass, and said once: the source is polled every 10 ms.
TEST_F(SourceMidiPort, AFileInPlaceOfTheLinkIsRefusedOnEveryPass) {
  ASSERT_EQ(mkdir(data.file("dev").c_str(), 0755), 0);
  { std::ofstream(link()) << "not a port"; }
  LogCapture log;
  rig.midi.tasks();
  rig.midi.tasks();
  rig.midi.tasks();
  EXPECT_FALSE(rig.midi.isEnabled());
  int errors = 0;
  for (const auto& line : log.lines()) errors += line == "ERROR (SourceMidi): Error in opening /dev/ttyS0" ? 1 : 0;
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(data.read("dev/ttyS0"), "not a port");
  // Once the file is gone, the next pass opens the port.
  ASSERT_EQ(unlink(link().c_str()), 0);
  rig.midi.tasks();
  EXPECT_TRUE(rig.midi.isEnabled());
}

namespace {
// What a folder holds, by name: each entry's kind and content (a link's target, a file's bytes), to tell that
// nothing in it was made, removed or replaced.
std::vector<std::pair<std::string, std::string>> holdings(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    char target[256] = {};
    if (readlink(path.c_str(), target, sizeof target - 1) > 0) {
      found.emplace_back(name, std::string("link ") + target);
    } else {
      std::ifstream in(path);
      found.emplace_back(name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}
}  // namespace

// The data folder's dev folder a link (to a person's folder, to the dev folder of another unit that runs, to a folder
// not there): the source is refused in one line that names it, on every pass, and nothing is made, removed or
// replaced through the link.
TEST_F(SourceMidiPort, ADevFolderThatIsALinkIsRefusedAndNothingIsWrittenThroughIt) {
  enum Target { PersonsFolder, RunningUnit, Missing };
  const struct Case {
    const char* what;
    Target target;
  } cases[] = {
      {"a person's folder", PersonsFolder},
      {"the dev folder of a unit that runs", RunningUnit},
      {"a folder not there", Missing},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string elsewhere = data.file("elsewhere" + std::to_string(n++));
    const std::string dev = data.file("dev");
    std::filesystem::remove(dev);
    int held = -1;
    if (c.target == PersonsFolder) {
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
      ASSERT_EQ(symlink("/their/modem", (elsewhere + "/ttyS0").c_str()), 0);
      std::ofstream(elsewhere + "/ttyS0.new") << "theirs";
    } else if (c.target == RunningUnit) {
      // That unit's link, to the terminal it holds.
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
      held = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(held, 0);
      ASSERT_EQ(grantpt(held), 0);
      ASSERT_EQ(unlockpt(held), 0);
      ASSERT_EQ(symlink(ptsname(held), (elsewhere + "/ttyS0").c_str()), 0);
    }
    ASSERT_EQ(symlink(elsewhere.c_str(), dev.c_str()), 0);
    const auto before = holdings(elsewhere);
    LogCapture log;
    SourceMidi midi{nullptr, "MIDI", "/dev/ttyS0", 0, 0};  // a source of its own, not registered
    for (int pass = 0; pass < 3; pass++) midi.tasks();
    EXPECT_FALSE(midi.isEnabled());
    const std::string refusal = "ERROR (Porting): " + dev + " is a symbolic link (to " + elsewhere + ")";
    EXPECT_EQ(qvtest::count_of(log.text(), refusal), 1u) << log.text();
    EXPECT_EQ(qvtest::count_of(log.text(), "Error in opening"), 1u) << log.text();
    EXPECT_EQ(holdings(elsewhere), before);
    if (c.target == Missing) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere))) << "made through the link";
    }
    if (held >= 0) close(held);
  }
}

// In the unit's own dev folder, the name it makes its link at first: a link there, left by a start cut short, is
// replaced; a person's file there stays, and the port is refused in one line.
TEST_F(SourceMidiPort, WhatStandsAtTheLinksTemporaryNameIsReplacedOnlyWhenALink) {
  ASSERT_EQ(mkdir(data.file("dev").c_str(), 0755), 0);
  const std::string temporary = link() + ".new";
  { std::ofstream(temporary) << "theirs"; }
  LogCapture log;
  rig.midi.tasks();
  rig.midi.tasks();
  EXPECT_FALSE(rig.midi.isEnabled());
  EXPECT_EQ(qvtest::count_of(log.text(), "ERROR (Porting): " + temporary + " is a regular file"), 1u) << log.text();
  EXPECT_EQ(data.read("dev/ttyS0.new"), "theirs");
  struct stat st {};
  EXPECT_NE(lstat(link().c_str(), &st), 0) << "a link was put in place";

  ASSERT_EQ(unlink(temporary.c_str()), 0);
  ASSERT_EQ(symlink("/dev/pts/999", temporary.c_str()), 0);
  rig.midi.tasks();
  EXPECT_TRUE(rig.midi.isEnabled());
  EXPECT_NE(lstat(temporary.c_str(), &st), 0);
  char target[128] = {};
  ASSERT_GT(readlink(link().c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
}

// A clean stop removes the link the unit made for its port, as the serial client removes its own; a link put there
// since is not the unit's and stays, also one that names the unit's own terminal (another unit's, or one of another
// container whose terminals have names of their own).
TEST_F(SourceMidiPort, ACleanStopRemovesTheLinkWhileItIsTheUnits) {
  struct Case {
    const char* name;
    bool replaced;
    const char* names;  // what the link put there since names; nullptr: the unit's terminal
  };
  for (const Case& c : {Case{"the unit's own", false, nullptr}, Case{"another terminal's, since", true, "/dev/pts/998"},
                        Case{"another link to the unit's terminal, since", true, nullptr}}) {
    SCOPED_TRACE(c.name);
    process_stop::resetForTest();
    SourceMidi midi{nullptr, "MIDI", "/dev/ttyS0", 0, 0};  // a source of its own, not registered
    midi.tasks();
    ASSERT_TRUE(midi.isEnabled());
    struct stat st {};
    ASSERT_EQ(lstat(link().c_str(), &st), 0);
    char target[128] = {};
    ASSERT_GT(readlink(link().c_str(), target, sizeof target - 1), 0);
    if (c.replaced) {
      // Put in place as a unit puts its link, over the one there (a new file, whatever the disk's clock says).
      const std::string other = link() + ".other";
      ASSERT_EQ(symlink(c.names != nullptr ? c.names : target, other.c_str()), 0);
      ASSERT_EQ(rename(other.c_str(), link().c_str()), 0);
    }
    process_stop::stopSequence(SIGTERM);
    process_stop::resetForTest();
    EXPECT_EQ(lstat(link().c_str(), &st) == 0, c.replaced);
    std::filesystem::remove(link());
  }
}
