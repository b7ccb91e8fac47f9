// The USB audio path on a gadget card the tests control: modes, volume, rate control, the reset handshake and
// the hand-over of handles to the audio thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/RealTime.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/audio/EngineHarness.h"
#include "tests/audio/FakeUsbCard.h"
#include "tests/support/WaitUntil.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

using enginetest::constant_cycle;
using enginetest::EngineTest;
using enginetest::FakeUsbCard;

namespace {

// port::path maps the unit's absolute path to the place the code under test reads. The stream is a
// temporary that closes at the end of its statement, so the text is on file before the next poll.
void write_unit_file(const std::string& unit_path, const std::string& text) {
  std::string file = port::path(unit_path);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file, std::ios::trunc) << text;
}

constexpr const char* kCards = "/proc/asound/cards";
constexpr const char* kState = "/sys/class/udc/fe980000.usb/state";
constexpr const char* kGadgetLine =
    " 0 [UAC2Gadget     ]: UAC2_Gadget - UAC2_Gadget\n                      UAC2_Gadget 0\n";
// Full scale is 2 to the 31st, so half scale is 2 to the 30th. As a power of two it is exact in a
// float and fits an int32_t with either sign.
constexpr float kHalf = 1073741824.0f;  // 0.5 in the card's words

class UsbPath : public EngineTest {
 protected:
  // The fake card has to be in place before a test calls AudioUSB::initialize. The tests then call
  // connect, let compile passes open the card and let run(n) do the transfers on the audio side.
  void SetUp() override {
    EngineTest::SetUp();
    AudioUSB::resetForTest(&card);
  }
  // The computer has configured the device and the gadget card is listed.
  void connect() {
    write_unit_file(kCards, kGadgetLine);
    write_unit_file(kState, "configured\n");
    AudioUSB::poll_device_state();
  }
  usb_alsa::ResetState resetState() const {
    return static_cast<usb_alsa::ResetState>(usb_alsa::alsa_reset_state.load());
  }
  // Sample 5 stands for the whole cycle because the inputs and the card's stream are constant.
  float out(size_t cycle, int ch) const { return codec.outputs[cycle].samples[ch][5]; }

  FakeUsbCard card;
};

TEST_F(UsbPath, HostWithoutGadgetReportsOffAndStaysOutOfTheWay) {
  ASSERT_TRUE(AudioUSB::initialize(false));
  AudioUSB::poll_device_state();  // no device controller in the data folder
  codec.inputs.assign(10, constant_cycle(0.3f, -0.3f));
  for (int i = 0; i < 10; i++) {
    AudioProcessor::compileBlocks();
    run(1);
  }
  EXPECT_FALSE(AudioUSB::isActive());
  EXPECT_EQ(AudioUSB::conn->getValue(), "OFF");
  // Without a card the volume is 0 and the volume node rests at its floor of -50 dB, yet the
  // unit's own sound passes at full level, since MONITOR is the mode after initialize.
  EXPECT_EQ(AudioUSB::data_volume[0].load(), 0.0f);
  EXPECT_EQ(AudioUSB::vol_status->getValue(), -50.0f);
  EXPECT_EQ(card.opens(), 0);  // the card list names no gadget: nothing is opened
  EXPECT_FLOAT_EQ(out(9, 0), 0.3f);
  EXPECT_FLOAT_EQ(out(9, 1), -0.3f);
  EXPECT_EQ(root->pathToNode("root\\usb\\mode")->toString(), "MONITOR");
}

TEST_F(UsbPath, DeviceStateFollowsTheControllerFile) {
  // The whole word must match, with or without a line end: "configure" is one letter short and
  // counts as inactive, as do an empty file and no file.
  const struct {
    const char* text;  // null: no file
    bool active;
  } cases[] = {{"configured\n", true}, {"configured", true}, {"not attached\n", false}, {"", false},
               {"configure", false},   {nullptr, false}};
  AudioUSB::initialize(false);
  for (const auto& c : cases) {
    // Removing the file first keeps an earlier case's text from being read in the case without a
    // file.
    std::filesystem::remove(port::path(kState));
    if (c.text != nullptr) write_unit_file(kState, c.text);
    AudioUSB::poll_device_state();
    EXPECT_EQ(AudioUSB::isActive(), c.active) << (c.text ? c.text : "(no file)");
  }
}

TEST_F(UsbPath, SecondInitializeChangesNothing) {
  AudioUSB::initialize(false);
  Node* folder = root->pathToNode("root\\usb");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->childrenCount(), 3);
  LogCapture log;
  EXPECT_TRUE(AudioUSB::initialize(false));
  // Comparing the whole log shows that the second call reports the warning and nothing else. It
  // still returns true, so calling twice is not a failure.
  EXPECT_EQ(log.text(), "W (AudioUSB): Already initialized\n");
  EXPECT_EQ(folder->childrenCount(), 3);
}

TEST_F(UsbPath, ModesReplaceOrAddTheComputersAudio) {
  // The unit plays 0.3 and the computer 0.5. STANDARD keeps the computer's part alone, giving 0.5
  // or silence; MONITOR adds it to the unit's own, giving 0.3 + 0.5 = 0.8. The right channel
  // carries the same values negated, so swapped channels would show.
  const struct {
    const char* mode;
    bool streaming;
    float expected;
  } cases[] = {
      {"STANDARD", false, 0.0f},  // no stream: the unit's output is silent
      {"MONITOR", false, 0.3f},   // no stream: the unit's own output unchanged
      {"STANDARD", true, 0.5f},
      {"MONITOR", true, 0.8f},
  };
  AudioUSB::initialize(false);
  connect();
  for (const auto& c : cases) {
    card.setIncoming(c.streaming, static_cast<int32_t>(kHalf), static_cast<int32_t>(-kHalf));
    AudioUSB::mode->setValue(c.mode);
    AudioProcessor::compileBlocks();
    // Clearing the outputs makes index 1 the second cycle of this case. The first cycle after a
    // change of mode or stream is not checked.
    codec.outputs.clear();
    codec.inputs.assign(2, constant_cycle(0.3f, -0.3f));
    codec.next = 0;
    run(2);
    EXPECT_NEAR(out(1, 0), c.expected, 1e-6) << c.mode << " " << c.streaming;
    EXPECT_NEAR(out(1, 1), -c.expected, 1e-6) << c.mode << " " << c.streaming;
  }
  EXPECT_EQ(card.misuses(), 0) << card.firstMisuse();
}

TEST_F(UsbPath, HostVolumeSetsGainAndVolumeNode) {
  // The position within the range is raised to the fourth power: 50 of 0 to 100 is 0.5, the gain
  // is 0.0625, and 20 * log10(0.0625) is -24.08 dB. On a range of -100 to 0 the value 0 is the
  // top, so the gain is 1. A gain of 0 has no finite level and shows as -50. With no mixer element
  // the gain is 0, although the card holds 100.
  const struct {
    FakeUsbCard::Volume kind;
    long min, max, volume;
    float gain;
    float db;
  } cases[] = {
      {FakeUsbCard::Volume::Read, 0, 100, 50, 0.0625f, -24.0824f},
      {FakeUsbCard::Volume::Read, 0, 100, 0, 0.0f, -50.0f},
      {FakeUsbCard::Volume::Read, -100, 0, 0, 1.0f, 0.0f},
      {FakeUsbCard::Volume::Read, 40, 40, 50, 0.0625f, -24.0824f},  // no range: the raw value in percent
      {FakeUsbCard::Volume::NoElement, 0, 100, 100, 0.0f, -50.0f},
  };
  AudioUSB::initialize(false);
  connect();
  for (const auto& c : cases) {
    card.setVolume(c.kind, c.min, c.max, c.volume);
    LogCapture log;
    AudioProcessor::compileBlocks();
    EXPECT_NEAR(AudioUSB::data_volume[0].load(), c.gain, 1e-6);
    EXPECT_NEAR(AudioUSB::data_volume[1].load(), c.gain, 1e-6);
    EXPECT_NEAR(AudioUSB::vol_status->getValue(), c.db, 1e-3);
    EXPECT_EQ(log.contains("ERROR (Alsa USB): Controllo mixer 'PCM' non trovato\n\n"),
              c.kind == FakeUsbCard::Volume::NoElement);
  }
}

TEST_F(UsbPath, DelaysDecideSyncAndRateAdjustments) {
  // SYNC needs both delays strictly between 32 and 224: 33 and 223 pass, while 32 or 224 on either
  // side gives ON.
  const struct {
    int64_t capture, playback;
    const char* status;
  } cases[] = {{128, 128, "SYNC"}, {33, 223, "SYNC"}, {32, 128, "ON"}, {128, 224, "ON"}, {224, 32, "ON"}};
  AudioUSB::initialize(false);
  connect();
  AudioProcessor::compileBlocks();  // opens the card
  for (const auto& c : cases) {
    card.setDelays(c.capture, c.playback);
    // A new delay takes two steps to show: the transfer reads it on the audio side, then the next
    // compile pass turns it into the status.
    run(1);  // the audio thread reads the delays at its transfers
    AudioProcessor::compileBlocks();
    EXPECT_EQ(AudioUSB::conn->getValue(), c.status) << c.capture << "/" << c.playback;
  }
  // At 128 frames both adjustments are exactly nominal.
  AudioUSB::resetForTest(&card);
  // Starting over drops what the smoothing gathered from the delays above, so the exact nominal
  // values can be expected.
  AudioUSB::initialize(false);
  connect();
  card.setDelays(128, 128);
  AudioProcessor::compileBlocks();
  run(1);
  AudioProcessor::compileBlocks();
  EXPECT_EQ(usb_alsa::capture_pitch, 1000000.0f);
  EXPECT_EQ(usb_alsa::playback_pitch, 1000000.0f);
  EXPECT_EQ(card.lastSpeed(2), 1000000);
  EXPECT_EQ(card.lastSpeed(1), 1000000);
  // Each frame of extra playback delay asks about 20.8 millionths more, smoothed by one tenth per pass.
  card.setDelays(128, 138);
  run(1);
  AudioProcessor::compileBlocks();
  // Ten extra frames at 48000 per second are 208.33 millionths, so the unsmoothed target is
  // 1000208.33.
  EXPECT_NEAR(usb_alsa::playback_pitch, 1000000.0 + 10 * 1e6 / 48000.0, 0.1);
  // The card gets one tenth of that step: 1000000 + 20.83, cut to 1000020.
  EXPECT_EQ(card.lastSpeed(2), static_cast<long>(1000000.0f + 0.1f * 10 * 20.833334f));
}

TEST_F(UsbPath, NonFiniteSamplesGoToTheComputerAsSafeWords) {
  AudioUSB::initialize(false);
  connect();
  AudioProcessor::compileBlocks();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float cycle[2][16] = {};
  cycle[0][0] = nan;
  cycle[1][0] = inf;
  cycle[0][1] = -inf;
  cycle[1][1] = 1.0f;
  cycle[0][2] = -1.0f;
  AudioUSB::write(cycle);
  // Sixteen frames of two words, left and right interleaved, so words[1] is cycle[1][0] and
  // words[2] is cycle[0][1].
  int32_t words[32];
  card.lastWritten(words);
  EXPECT_EQ(words[0], 0);
  // A sample of 1.0 would scale to 2 to the 31st, one more than an int32_t holds, so the words are
  // limited to 1024 below that, the same on both sides. Infinities land on the limit of their
  // sign, and NaN becomes 0.
  EXPECT_EQ(words[1], 2147482624);
  EXPECT_EQ(words[2], -2147482624);
  EXPECT_EQ(words[3], 2147482624);
  EXPECT_EQ(words[4], -2147482624);
}

TEST_F(UsbPath, StoppedStreamsAreReopenedOnlyAfterTheAudioThreadLetsGo) {
  AudioUSB::initialize(false);
  connect();
  AudioProcessor::compileBlocks();
  ASSERT_EQ(card.openHandles(), 2);
  // One pass sees a running rate first, so the zero below reads as a stream that stopped and not
  // as one that has yet to start.
  card.setRates(48000, 48000);
  AudioProcessor::compileBlocks();
  card.setRates(0, 0);  // the computer closes both streams
  AudioProcessor::compileBlocks();
  EXPECT_EQ(resetState(), usb_alsa::kRequested);
  AudioProcessor::compileBlocks();  // the audio thread has not let go: nothing is closed
  EXPECT_EQ(card.openHandles(), 2);
  EXPECT_EQ(card.opens(), 2);
  run(1);
  EXPECT_EQ(resetState(), usb_alsa::kReleased);
  AudioProcessor::compileBlocks();
  EXPECT_EQ(resetState(), usb_alsa::kNormal);
  // Two handles were opened at the start and two after the release, while two are open now, so the
  // old pair was closed.
  EXPECT_EQ(card.opens(), 4);
  EXPECT_EQ(card.openHandles(), 2);
  run(5);
  EXPECT_EQ(card.misuses(), 0) << card.firstMisuse();
}

TEST_F(UsbPath, HandshakeCompletesWhileTheDeviceIsNotConfigured) {
  AudioUSB::initialize(false);
  connect();
  AudioProcessor::compileBlocks();
  card.unplug();
  write_unit_file(kState, "not attached\n");
  AudioUSB::poll_device_state();
  AudioProcessor::compileBlocks();
  EXPECT_EQ(resetState(), usb_alsa::kRequested);
  run(1);  // write acknowledges at its top, though it does nothing else while inactive
  EXPECT_EQ(resetState(), usb_alsa::kReleased);
  LogCapture log;
  // This pass closes the released handles and tries to open the card again. With the card
  // unplugged the attempt fails and is logged, but the handshake still returns to normal.
  AudioProcessor::compileBlocks();
  EXPECT_EQ(resetState(), usb_alsa::kNormal);
  EXPECT_EQ(card.openHandles(), 0);
  EXPECT_TRUE(log.contains("ERROR (Alsa): unable to open pcm device for capture: "));
  EXPECT_TRUE(log.contains("ERROR (Alsa): Failed to initialize capture\n\n"));
  EXPECT_EQ(card.misuses(), 0) << card.firstMisuse();
}

TEST_F(UsbPath, UnplugDuringAStreamNeverTouchesAClosedHandle) {
  AudioUSB::initialize(false);
  connect();
  card.setIncoming(true, static_cast<int32_t>(kHalf), 0);
  card.setRates(48000, 48000);
  for (int round = 0; round < 5; round++) {
    for (int i = 0; i < 3; i++) {
      AudioProcessor::compileBlocks();
      run(4);
    }
    card.unplug();
    // The audio side goes first here, so it meets the unplugged card while it still holds handles,
    // before a compile pass has noticed anything.
    for (int i = 0; i < 4; i++) {
      run(2);
      AudioProcessor::compileBlocks();
    }
    card.plugIn();
  }
  AudioProcessor::compileBlocks();
  run(2);
  AudioProcessor::compileBlocks();
  EXPECT_EQ(card.misuses(), 0) << card.firstMisuse();
  EXPECT_EQ(card.openHandles(), 2);
  // Five rounds that each open capture and playback come to at least ten opens; fewer would mean
  // that a round never reopened the card.
  EXPECT_GE(card.opens(), 10);
}

TEST_F(UsbPath, HandlesReachTheAudioThreadOnlyOnceConfigured) {
  AudioUSB::initialize(false);
  connect();
  // Capture configures fully while playback fails at its buffer size. The two are published
  // together or not at all, so one half-ready direction must keep both handles null.
  card.failConfigure(false, FakeUsbCard::kStepBuffer);
  LogCapture log;
  AudioProcessor::compileBlocks();
  EXPECT_TRUE(log.contains("ERROR (Alsa): cannot set buffer size: "));
  EXPECT_TRUE(log.contains("ERROR (Alsa): Failed to initialize playback\n\n"));
  EXPECT_TRUE(log.contains("I (Alsa): Capture initialized successfully:\n"));
  EXPECT_EQ(usb_alsa::capture_handle.load(), nullptr);
  EXPECT_EQ(usb_alsa::playback_handle.load(), nullptr);
  EXPECT_EQ(card.openHandles(), 0);  // the configured capture was closed, never handed over
  run(3);
  EXPECT_EQ(card.transfers(), 0);
  EXPECT_EQ(card.misuses(), 0) << card.firstMisuse();
}

// Closing the card from the compile thread never pulls a handle from under the audio thread: while handles are
// published it asks for them back and closes them only once the audio thread has let go.
TEST_F(UsbPath, CleanupClosesEverythingOnceTheAudioThreadLetsGo) {
  AudioUSB::initialize(false);
  connect();
  card.setIncoming(true, static_cast<int32_t>(kHalf), 0);
  card.setRates(48000, 48000);
  AudioProcessor::compileBlocks();
  AudioProcessor::compileBlocks();
  run(2);
  ASSERT_EQ(card.openHandles(), 2);
  ASSERT_EQ(card.openControls(), 1);
  ASSERT_TRUE(usb_alsa::host_stream_seen);

  // The first call finds published handles, so it asks for them back and returns false with
  // nothing closed. The caller has to try again after an audio cycle; true means that all is
  // closed.
  EXPECT_FALSE(cleanup_alsa());
  EXPECT_FALSE(cleanup_alsa());  // asked again before the audio thread's next cycle: still held
  EXPECT_EQ(card.openHandles(), 2);
  run(1);
  EXPECT_TRUE(cleanup_alsa());
  EXPECT_EQ(card.openHandles(), 0);
  EXPECT_EQ(card.openControls(), 0);
  EXPECT_FALSE(usb_alsa::host_stream_seen);
  EXPECT_EQ(resetState(), usb_alsa::kNormal);
  EXPECT_TRUE(cleanup_alsa());  // nothing left to close
  run(3);                       // the audio thread finds no handle
  // The next pass opens the card again and the exchange goes on.
  AudioProcessor::compileBlocks();
  EXPECT_EQ(card.openHandles(), 2);
  run(2);
  EXPECT_EQ(out(codec.outputs.size() - 1, 0), 0.5f);
  EXPECT_EQ(card.misuses(), 0) << card.firstMisuse();
}

// Lines are logged up to and including the gadget's, so card 2 in the first case must not appear.
// An empty list finds nothing without complaint, while a missing one logs an error.
TEST_F(UsbPath, LoopbackTestReadsTheCardListUpToTheGadget) {
  struct Case {
    const char* list;  // null: no card list
    bool found;
    std::vector<std::string> lines;
  } cases[] = {
      {" 0 [vc4hdmi0       ]: vc4-hdmi - vc4-hdmi-0\n 1 [UAC2Gadget     ]: UAC2_Gadget - UAC2_Gadget\n"
       "                      UAC2_Gadget 0\n 2 [Headphones     ]: bcm2835 - bcm2835 Headphones\n",
       true,
       {"I (Alsa):  0 [vc4hdmi0       ]: vc4-hdmi - vc4-hdmi-0",
        "I (Alsa):  1 [UAC2Gadget     ]: UAC2_Gadget - UAC2_Gadget"}},
      {" 0 [Headphones     ]: bcm2835 - bcm2835 Headphones\n",
       false,
       {"I (Alsa):  0 [Headphones     ]: bcm2835 - bcm2835 Headphones"}},
      {"", false, {}},
      {nullptr, false, {"ERROR (Alsa): cannot read /proc/asound/cards"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(none)");
    std::filesystem::remove(port::path(kCards));
    if (c.list != nullptr) write_unit_file(kCards, c.list);
    LogCapture log;
    EXPECT_EQ(alsa_test_loopback(), c.found);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(UsbPath, WriteAllocatesNothing) {
  AudioUSB::initialize(false);
  connect();
  card.setIncoming(true, 1000, -1000);
  AudioProcessor::compileBlocks();
  float cycle[2][16] = {};
  // Counting starts once the compile pass has opened the card, because opening may allocate and is
  // not the audio thread's work.
  qvtest::AllocationCounter counter;
  for (int i = 0; i < 100; i++) AudioUSB::write(cycle);
  EXPECT_EQ(counter.count(), 0);
}

// The audio thread exchanges cycles while the compile thread maintains the card and the computer unplugs and
// stops its streams at random moments.
TEST(UsbAudioConcurrent, UnplugAndStreamStopsWhileAudioRuns) {
  qvtest::TempDataDir data;
  Storage::resetForTest();
  FakeUsbCard card;
  AudioUSB::resetForTest(&card);
  auto* root = new NodeItem(nullptr, "root", "Root", "", "folder");
  enginetest::keep_tree(root);
  // The root has to be published before initialize, which hangs the usb folder below it.
  tree_anchors::publish(root, nullptr, nullptr);
  write_unit_file(kCards, kGadgetLine);
  write_unit_file(kState, "configured\n");
  AudioUSB::initialize(false);
  AudioUSB::poll_device_state();
  card.setIncoming(true, 1000, 1000);

  std::atomic<bool> stop{false};
  std::atomic<long> cycles{0};
  std::thread audio([&] {
    set_flush_denormals_to_zero();
    float cycle[2][16] = {};
    while (!stop.load(std::memory_order_relaxed)) {
      AudioUSB::write(cycle);
      cycles.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::atomic<long> passes{0};
  std::thread compile([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      AudioUSB::compile();
      passes++;
      std::this_thread::yield();
    }
  });
  // After each change of the card the compiler takes a few passes and the audio thread a few cycles.
  bool running = true;
  const auto settle = [&] {
    // Two passes are asked for because one may already be under way when the card changes; the
    // second is sure to have begun after the change.
    const long p = passes.load() + 2;
    const long c = cycles.load(std::memory_order_relaxed) + 10;
    // Once a wait has failed, `running` stays false and later calls return at once instead of
    // waiting 20 seconds again.
    running =
        running && qvtest::wait_until([&] { return passes.load() >= p && cycles.load(std::memory_order_relaxed) >= c; },
                                      std::chrono::seconds(20), std::chrono::microseconds(50));
  };
  for (int i = 0; i < 60 && running; i++) {
    // Each round starts from running streams. Even rounds then unplug the card and plug it back
    // in, and odd rounds drop both rates to 0, so the two ways of losing a stream alternate.
    card.setRates(48000, 48000);
    settle();
    if (i % 2 == 0) {
      card.unplug();
      settle();
      card.plugIn();
    } else {
      card.setRates(0, 0);
    }
    settle();
  }
  EXPECT_TRUE(running) << "the compiler or the audio thread stopped";
  stop.store(true);
  audio.join();
  compile.join();
  EXPECT_EQ(card.misuses(), 0) << card.firstMisuse();
  // More than the first few opens are needed to show that the card was really closed and reopened
  // while audio ran.
  EXPECT_GT(card.opens(), 4);
  EXPECT_GT(cycles.load(), 0);
  // `card` is a local object, so AudioUSB must let go of it before the test returns, and after
  // both threads are joined.
  AudioUSB::resetForTest(nullptr);
  Storage::resetForTest();
  tree_anchors::publish(nullptr, nullptr, nullptr);
}

}  // namespace
