// The tuner page with a string played into the unit: the note letter, the sharp sign, the octave, the frequency
// and level texts and the cents bar (green and centred within 8 cents, red from the middle otherwise), and the
// reference of A4 stepped by the BROWSE encoder to its stops at 432 and 448 Hz, which moves the cents of the
// same string. The tones are made here and the expected readings come from their frequencies, not from the
// tuner's own results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "ui/ui_fonts.h"
#include "zuro/NodeEnum.h"
#include "zuro/driver/AudioCycle.h"

namespace {

using edpages::redraw;
using edpages::send;
using edpages::shows;

// A sine (with a little second harmonic, as a string has) continued across cycles.
class Tone {
 public:
  Tone(double f, double amplitude) : f_(f), a_(amplitude) {}
  void fill(AudioCycle& c) {
    for (int j = 0; j < 16; j++) {
      const float v = static_cast<float>(a_ * (0.9 * std::sin(phase_) + 0.1 * std::sin(2 * phase_ + 0.4)));
      c.samples[0][j] = v;
      c.samples[1][j] = v;
      phase_ += 2 * M_PI * f_ / 48000.0;
    }
  }

 private:
  double f_, a_, phase_ = 0;
};

struct Reading {
  std::string note, sharp, octave, hz, db, ref;
  bool bar = false;
  int start = 0, end = 0;
  uint32_t colour = 0;
};

class ProTuner : public ::testing::Test {
 protected:
  void SetUp() override {
    pro = edtest::edition<PlenxPro>();
    keeper.take();
    edpages::close_above(3);
    pro->tempo->manualReset();
    tuner = pro->tuner;
    tuner->getRefNode()->setValue("440");
    tuner->getOnOff()->setValue("ON");
  }
  void TearDown() override {
    tuner->getRefNode()->setValue("440");
    tuner->getOnOff()->setValue("OFF");
    tuner->resetStatus();
    keeper.putBack();
  }

  // Plays a tone into the tuner as the audio thread would, with the analysis passes of the compile thread between.
  void play(double f, double amplitude = 0.5) {
    tuner->resetStatus();
    tuner->compile();
    Tone tone(f, amplitude);
    for (int pass = 0; pass < 8; pass++) {
      for (int k = 0; k < (pass == 0 ? 300 : 30); k++) {
        AudioCycle c;
        tone.fill(c);
        Tuner::exec(tuner, c.samples);
      }
      tuner->compile();
    }
  }

  static std::optional<lvqv::RenderedObject> labelAt(int x, int y) {
    for (const auto& l : lvqv::rendered_of("label"))
      if (l.rect.x1 == x && l.rect.y1 == y) return l;
    return std::nullopt;
  }
  static std::string textAt(int x, int y) {
    const auto l = labelAt(x, y);
    return l ? l->text : "<none>";
  }

  Reading read() {
    redraw();
    Reading r;
    for (const auto& l : lvqv::rendered_of("label"))
      if (l.font == &ui_font_azer60) r.note = l.text;
    r.sharp = textAt(180, 93);
    r.octave = textAt(183, 126);
    r.db = textAt(17, 111);
    r.hz = textAt(17, 134);
    // The reference value is the label centred over the row's plus and minus marks.
    for (const auto& l : lvqv::rendered_of("label"))
      if (l.rect.x1 == 218 && l.rect.y1 == 134 && l.text != LV_SYMBOL_PLUS && l.text != LV_SYMBOL_MINUS) r.ref = l.text;
    for (const auto& b : lvqv::rendered_of("bar")) {
      if (b.rect.x1 != 17 || b.rect.y1 != 45) continue;
      r.bar = true;
      r.start = lv_bar_get_start_value(b.obj);
      r.end = lv_bar_get_value(b.obj);
      r.colour = edpages::rgb(lv_obj_get_style_bg_color(b.obj, LV_PART_INDICATOR));
    }
    return r;
  }

  PlenxPro* pro = nullptr;
  Tuner* tuner = nullptr;
  edtest::UnitKeeper keeper;
};

double semitones(double st) {
  return 440.0 * std::pow(2.0, st / 12.0);
}

TEST_F(ProTuner, NoteOctaveFrequencyLevelAndCentsBar) {
  const struct {
    const char* what;
    double f;
    double cents;  // against the nearest note at A4 = 440 Hz
    const char* note;
    const char* sharp;
    const char* octave;
  } cases[] = {
      {"A#3 3 cents sharp", semitones(-11 + 0.03), 3, "A", "#", "3"},
      {"E2 20 cents flat", semitones(-29 - 0.20), -20, "E", "", "2"},
      {"G4 12 cents sharp", semitones(-2 + 0.12), 12, "G", "", "4"},
      {"C#5 in tune", semitones(4), 0, "C", "#", "5"},
  };
  for (const auto& c : cases) {
    play(c.f);
    const Reading r = read();
    EXPECT_TRUE(shows("Tuner")) << c.what;
    EXPECT_EQ(r.note, c.note) << c.what;
    EXPECT_EQ(r.sharp, c.sharp) << c.what;
    EXPECT_EQ(r.octave, c.octave) << c.what;
    // "%.1f Hz" of the detected period: within a few tenths of the tone.
    ASSERT_GT(r.hz.size(), 3u) << c.what;
    EXPECT_EQ(r.hz.substr(r.hz.size() - 3), " Hz") << r.hz;
    EXPECT_NEAR(std::strtod(r.hz.c_str(), nullptr), c.f, 0.3 + c.f * 0.001) << c.what << " " << r.hz;
    // "%.0f dB" of the input peak: the tone's peak is about 0.5 full scale, -6 dB.
    EXPECT_EQ(r.db.substr(r.db.size() - 3), " dB") << r.db;
    EXPECT_NEAR(std::strtod(r.db.c_str(), nullptr), -6.0, 1.5) << c.what << " " << r.db;
    // The bar, 0 to 100 with the note at 50.
    ASSERT_TRUE(r.bar) << c.what;
    if (std::fabs(c.cents) <= 6) {
      EXPECT_EQ(r.colour, 0x00FF00u) << c.what;
      EXPECT_NEAR(r.start, 46 + c.cents, 2.0) << c.what;
      EXPECT_NEAR(r.end, 54 + c.cents, 2.0) << c.what;
    } else {
      EXPECT_EQ(r.colour, 0xFF0000u) << c.what;
      EXPECT_NEAR(c.cents > 0 ? r.end : r.start, 50 + c.cents, 2.0) << c.what;
      EXPECT_EQ(c.cents > 0 ? r.start : r.end, 50) << c.what;
    }
  }
}

TEST_F(ProTuner, ReferenceStopsAt432And448AndMovesTheCents) {
  for (int i = 0; i < 12; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(tuner->getRefNode()->toString(), "448");
  play(440.0);
  Reading r = read();
  EXPECT_EQ(r.ref, "448");
  EXPECT_TRUE(shows("Freq A4"));
  // 440 Hz against A4 = 448 Hz: A4, 31 cents flat.
  const double flat = 1200.0 * std::log2(440.0 / 448.0);
  EXPECT_EQ(r.note, "A");
  EXPECT_EQ(r.octave, "4");
  EXPECT_EQ(r.colour, 0xFF0000u);
  EXPECT_NEAR(r.start, 50 + flat, 2.0);
  EXPECT_EQ(r.end, 50);

  for (int i = 0; i < 12; i++) send({EVENT_ENC1_PREV});
  EXPECT_EQ(tuner->getRefNode()->toString(), "432");
  play(440.0);
  r = read();
  EXPECT_EQ(r.ref, "432");
  const double sharp = 1200.0 * std::log2(440.0 / 432.0);
  EXPECT_EQ(r.note, "A");
  EXPECT_EQ(r.colour, 0xFF0000u);
  EXPECT_EQ(r.start, 50);
  EXPECT_NEAR(r.end, 50 + sharp, 2.0);

  // The reference is stepped one option a detent: 432, 434, ... 448.
  send({EVENT_ENC1_NEXT});
  EXPECT_EQ(tuner->getRefNode()->toString(), "434");
  // A footswitch release ends tuning; the page is gone at the next redraw.
  send({EVENT_FS1_RELEASE});
  redraw();
  EXPECT_FALSE(shows("Tuner"));
}

}  // namespace
