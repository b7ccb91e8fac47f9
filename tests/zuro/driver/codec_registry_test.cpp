// Selection of the active codec and the host's choice of codec.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/driver/Codec.h"
#include "zuro/driver/HostAudio.h"

namespace {

// A driver that is present or not and records what was asked of it.
class FakeCodec : public CodecInterface {
 public:
  // The list is borrowed and shared by the fakes of a test, so one vector records the order of
  // calls across drivers. It must outlive each fake that appends to it.
  FakeCodec(const char* name, bool present, std::vector<std::string>* calls)
      : CodecInterface(name), present_(present), calls_(calls) {}
  bool initialize() override {
    calls_->push_back(std::string(name) + ".initialize");
    // The answer given here decides the search: false makes the registry log "not found" and try
    // the next driver, true makes this one active.
    return present_;
  }
  void initializeIO() override { calls_->push_back(std::string(name) + ".initializeIO"); }
  bool audioRead(float gain) override {
    last_gain = gain;
    // Samples travel through the static buffer in Codec, not through a return value. The mark of
    // 0.5 lets a test see that a read reached this driver.
    Codec::data.samples[0][0] = 0.5f;
    return true;
  }
  bool audioWrite(float gain) override {
    last_gain = gain;
    return true;
  }
  void setInputGain(int, int) override {}
  float last_gain = 0.0f;

 private:
  bool present_;
  std::vector<std::string>* calls_;
};

// The registry is static and holds plain pointers to codecs that live inside a test body. Clearing
// it on both sides of each test keeps one test's drivers from being searched in the next.
class CodecRegistry : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Codec::clear(); }
  void TearDown() override { Codec::clear(); }
  std::vector<std::string> calls;
};

TEST_F(CodecRegistry, FirstDriverThatInitialisesBecomesActive) {
  FakeCodec absent("Absent", false, &calls);
  FakeCodec first("First", true, &calls);
  FakeCodec second("Second", true, &calls);
  // The order of registration matters: the absent driver comes first so the search has to pass
  // over a failure, and a second working one comes last to show that the search stops at the first
  // success.
  Codec::addInterface(&absent);
  Codec::addInterface(&first);
  Codec::addInterface(&second);
  LogCapture log;
  Codec::search();
  EXPECT_EQ(Codec::getActiveCodec(), &first);
  EXPECT_EQ(log.text(),
            "I (Codec): Absent search\n"
            "I (Codec): Absent not found\n"
            "I (Codec): First search\n"
            "I (Codec): First installed (fs=48000)\n");
  // Each driver tried gets initializeIO before initialize, even the absent one. Second has no
  // entry because the search never reached it.
  EXPECT_EQ(calls, (std::vector<std::string>{"Absent.initializeIO", "Absent.initialize", "First.initializeIO",
                                             "First.initialize"}));

  // The static calls pass to the active driver with the gain unchanged. Both gains are exact in
  // binary, so plain equality is enough.
  EXPECT_TRUE(Codec::audioRead(0.25f));
  EXPECT_EQ(first.last_gain, 0.25f);
  EXPECT_EQ(Codec::getAudio()->samples[0][0], 0.5f);
  EXPECT_TRUE(Codec::audioWrite(2.0f));
  EXPECT_EQ(first.last_gain, 2.0f);
}

TEST_F(CodecRegistry, NoDriverFound) {
  FakeCodec absent("Absent", false, &calls);
  Codec::addInterface(&absent);
  LogCapture log;
  Codec::search();
  EXPECT_EQ(Codec::getActiveCodec(), nullptr);
  EXPECT_EQ(log.text(),
            "I (Codec): Absent search\nI (Codec): Absent not found\nERROR (Codec): No audio codec connected\n");
}

TEST_F(CodecRegistry, EmptyListLogsOnlyTheError) {
  LogCapture log;
  Codec::search();
  EXPECT_EQ(Codec::getActiveCodec(), nullptr);
  EXPECT_EQ(log.text(), "ERROR (Codec): No audio codec connected\n");
}

TEST_F(CodecRegistry, AddInterfaceIgnoresNullAndDuplicates) {
  FakeCodec a("A", true, &calls);
  FakeCodec b("B", true, &calls);
  Codec::addInterface(nullptr);
  Codec::addInterface(&a);
  Codec::addInterface(&b);
  Codec::addInterface(&a);
  // Pointers are compared in order: adding a again neither repeats it nor moves it behind b.
  EXPECT_EQ(Codec::ifaces, (std::vector<CodecInterface*>{&a, &b}));
}

TEST_F(CodecRegistry, HostInitializeWithNothingNamedRunsSilent) {
  unsetenv(kHostAudioEnv);  // never the developer's own device
  LogCapture log;
  Codec::initialize();
  // This has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(Codec::getActiveCodec(), nullptr);
  EXPECT_STREQ(Codec::getActiveCodec()->name, "Silent");
  EXPECT_EQ(log.text(), "I (Codec): Silent search\nI (Codec): Silent installed (fs=48000)\n");
  // A second start-up registers nothing twice.
  Codec::initialize();
  EXPECT_EQ(Codec::ifaces.size(), 1u);
}

TEST_F(CodecRegistry, NamedWavFileIsSelectedOrSilentTakesOver) {
  std::string in = data.file("in.wav");
  SF_INFO info{};
  // WavCodec refuses a file at another rate, so this one has to be 48000 Hz to be installed.
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  short frames[64] = {};
  // The count is in frames, not samples: 64 shorts make 32 stereo frames, or two codec cycles of
  // 16.
  sf_writef_short(f, frames, 32);
  sf_close(f);

  auto present = make_host_codecs(parse_host_audio(("wav:" + in + ":" + data.file("out.wav")).c_str()));
  ASSERT_EQ(present.size(), 2u);
  // The registry receives raw pointers while the vector keeps ownership, so the vector has to live
  // as long as the registry may use them.
  for (auto& codec : present) Codec::addInterface(codec.get());
  {
    LogCapture log;
    Codec::search();
    EXPECT_STREQ(Codec::getActiveCodec()->name, "WAV");
    EXPECT_TRUE(log.contains("I (Codec): WAV installed (fs=48000)\n"));
  }

  // Without this the WAV codec of the first round would still be registered ahead of the new ones
  // and would be selected again.
  Codec::clear();
  auto missing = make_host_codecs(parse_host_audio(("wav:" + data.file("none.wav")).c_str()));
  for (auto& codec : missing) Codec::addInterface(codec.get());
  LogCapture log;
  Codec::search();
  EXPECT_STREQ(Codec::getActiveCodec()->name, "Silent");
  // Matching both lines as one string proves that Silent is tried directly after WAV fails, with
  // nothing logged between them.
  EXPECT_TRUE(log.contains("I (Codec): WAV not found\nI (Codec): Silent search\n"));
}

TEST(HostAudio, ParsesTheUsersChoice) {
  using Kind = HostAudioChoice::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* device;
    const char* input;
    const char* output;
    bool paced;
  };
  // Everything after "alsa:" is the device, further colons included, whereas "wav:" splits at a
  // colon into input and output. Prefixes are case-sensitive, and an empty device or input makes
  // the choice Invalid, though "wav::out.wav" still reports its output.
  const Case cases[] = {
      {nullptr, Kind::Silent, "", "", "", true},
      {"", Kind::Silent, "", "", "", true},
      {"silent", Kind::Silent, "", "", "", true},
      {"alsa:hw:1", Kind::Alsa, "hw:1", "", "", true},
      {"alsa:plughw:CARD=USB,DEV=0", Kind::Alsa, "plughw:CARD=USB,DEV=0", "", "", true},
      {"alsa:", Kind::Invalid, "", "", "", true},
      {"wav:in.wav:out.wav", Kind::Wav, "", "in.wav", "out.wav", true},
      {"wav:in.wav", Kind::Wav, "", "in.wav", "", true},
      {"wav-fast:/tmp/a.wav:/tmp/b.wav", Kind::Wav, "", "/tmp/a.wav", "/tmp/b.wav", false},
      {"wav::out.wav", Kind::Invalid, "", "", "out.wav", true},
      {"wav:", Kind::Invalid, "", "", "", true},
      {"hw:1", Kind::Invalid, "", "", "", true},
      {"ALSA:hw:1", Kind::Invalid, "", "", "", true},
  };
  for (const auto& c : cases) {
    HostAudioChoice choice = parse_host_audio(c.text);
    const char* shown = c.text != nullptr ? c.text : "(unset)";
    EXPECT_EQ(choice.kind, c.kind) << shown;
    EXPECT_EQ(choice.device, c.device) << shown;
    EXPECT_EQ(choice.input, c.input) << shown;
    EXPECT_EQ(choice.output, c.output) << shown;
    EXPECT_EQ(choice.paced, c.paced) << shown;
  }
}

TEST(HostAudio, EveryChoiceEndsWithTheSilentCodec) {
  for (const char* text : {"", "alsa:qv_no_such_pcm", "wav:x.wav:y.wav", "bogus"}) {
    auto codecs = make_host_codecs(parse_host_audio(text));
    ASSERT_FALSE(codecs.empty());
    EXPECT_STREQ(codecs.back()->name, "Silent") << text;
    // The count follows from the kind alone: the ALSA and WAV texts give the named codec plus
    // Silent, while "" and "bogus" give Silent by itself. Whether the device or files exist plays
    // no part until a codec is initialised.
    EXPECT_EQ(codecs.size(), parse_host_audio(text).kind == HostAudioChoice::Kind::Alsa ||
                                     parse_host_audio(text).kind == HostAudioChoice::Kind::Wav
                                 ? 2u
                                 : 1u)
        << text;
  }
}

}  // namespace
