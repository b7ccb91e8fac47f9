// The modal dialogs on their own: popup, keyboard and chooser, through events, the inspector and a golden image
// each for the popup and the keyboard; and their modal flows with the answers queued before they open.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/ui/PageTest.h"
#include "ui/menus/DrawerChooser.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerPopup.h"
#include "zuro/SystemLoops.h"

namespace {

using pagetest::queue;
using pagetest::redraw;
using pagetest::send;

// Drives each dialog in two ways. With send, a test plays events and reads the dialog between
// them, through its pointer or the drawn widgets. With queue, the answers wait for pump, where a
// page's click handler opens the dialog and stays in waitModal until it is answered. Answers come
// back through pointers to locals of the test, so those locals must outlive the dialog. A dialog
// counts in EventDispatcher::elements() from its creation until it closes, which is how the tests
// see that it went away.
class Dialogs : public pagetest::PageTest {};

// A page that asks through a dialog when it is clicked, as the menus do.
template <class Ask>
struct Opener : Listener {
  explicit Opener(Ask ask) : ask(ask) {}
  bool draw() override { return false; }
  bool onEvent(int code) override {
    // The dialog opens inside this handler, so ask returns only once waitModal does; until then
    // the queued events are answers to the dialog.
    if (code == EVENT_ENC1_RELEASE) ask();
    return true;
  }
  Ask ask;
};
// Deduces the type of the lambda, which has no name to write. The result may be dropped, since the
// page counts among the dispatcher's elements once it is created.
template <class Ask>
Opener<Ask>* opener(Ask ask) {
  return new Opener<Ask>(ask);
}

// ---- Popup ----

TEST_F(Dialogs, PopupNeedsAFullClickAndDoesNotWrap) {
  // 7 is not an index of the three buttons (0 to 2), so a write before the full click would show.
  int result = 7;
  auto* popup = new DrawerPopup("Delete block?", "", DrawerPopup::kBackOkSave, &result);
  // The release of the click that opened it is ignored.
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
  // Both ends hold: one detent back gives button 0, and three forward from there stop at 2, where
  // wrapping would give 0 again.
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(popup->getSelection(), 0);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
  EXPECT_EQ(popup->getSelection(), 2);
  // Footswitches, encoder 2 and the idle time-out are swallowed.
  send({EVENT_FS1_PRESS, EVENT_IDLE, EVENT_ENC2_RELEASE, EVENT_TICK});
  EXPECT_EQ(EventDispatcher::elements(), 1);
  EXPECT_EQ(result, 7);
  // Press and release together make the click that the lone release above did not; the index of
  // the selected button, 2, is written and the popup closes.
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(result, 2);
  EXPECT_EQ(EventDispatcher::elements(), 0);
}

TEST_F(Dialogs, PopupStartsOnOkForAYesAnswerAndTypeZeroWritesNothing) {
  // The value a target holds when its popup opens picks the first button: 1 starts on "Ok", 0 on
  // "Back".
  int yes = 1, no = 0, untouched = 5;
  auto* a = new DrawerPopup("A", "", DrawerPopup::kBackOk, &yes);
  EXPECT_EQ(a->getSelection(), 1);
  auto* b = new DrawerPopup("B", "", DrawerPopup::kBackOk, &no);
  EXPECT_EQ(b->getSelection(), 0);
  new DrawerPopup("C", "", DrawerPopup::kOk, &untouched);
  // C was opened last and takes the whole click, so the two elements left are A and B. Its target
  // keeps 5, although the popup was accepted.
  send({EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(untouched, 5);
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

TEST_F(Dialogs, PopupDrawing) {
  int result = 0;
  new DrawerPopup("Preset changed", "Save changes?", DrawerPopup::kBackOkSave, &result);
  // The result of 0 starts the popup on "Back", so one detent selects "Ok", the middle button
  // checked below.
  send({EVENT_ENC1_NEXT});
  redraw();
  const auto boxes = lvqv::rendered_of("msgbox");
  ASSERT_EQ(boxes.size(), 1u);
  // Both corners belong to the rectangle, hence the + 1 to get a width or height.
  EXPECT_EQ(boxes[0].rect.x2 - boxes[0].rect.x1 + 1, 240);
  EXPECT_EQ(boxes[0].rect.y2 - boxes[0].rect.y1 + 1, 120);
  ASSERT_NE(pagetest::label("Preset changed"), nullptr);
  EXPECT_EQ(pagetest::label("Save changes?")->font, &lv_font_montserrat_18);
  const auto buttons = lvqv::rendered_of("button");
  ASSERT_EQ(buttons.size(), 3u);
  // Only the selected button, index 1, is filled white, and its text turns black to stay readable.
  // The white border is the same on all three.
  const uint32_t expected[3] = {0x000000, 0xFFFFFF, 0x000000};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(pagetest::rgb(buttons[i].bg_color), expected[i]) << i;
    EXPECT_EQ(pagetest::rgb(buttons[i].border_color), 0xFFFFFFu);
    EXPECT_EQ(buttons[i].border_width, 1);
  }
  EXPECT_EQ(pagetest::rgb(pagetest::label("Ok")->text_color), 0x000000u);
  EXPECT_EQ(pagetest::rgb(pagetest::label("Back")->text_color), 0xFFFFFFu);
  EXPECT_TRUE(lvtest::frame_matches("tests/ui/golden/popup_save.png"));
}

TEST_F(Dialogs, ConfirmationFlowWithQueuedAnswers) {
  int answer = -1;
  opener([&] {
    // Set before the popup opens so that it starts on "Back"; the single queued detent then moves
    // it to "Ok", index 1. The -1 outside would remain if the click never reached the opener.
    answer = 0;
    new DrawerPopup("Are you sure?", "", DrawerPopup::kBackOk, &answer);
    waitModal();
  });
  queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(answer, 1);
  // The popup has closed and the element left is the opener.
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

// ---- Keyboard ----

TEST_F(Dialogs, KeyboardKeysWrapAndLayoutsReturnToTheirCase) {
  std::string text = "ab";
  // The letter layout starts on key 0, the digits key, so one detent back wraps to the last key
  // and the next one returns to 0.
  auto* kb = new DrawerKeyboard("Name", &text);
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(kb->getKey(), DrawerKeyboard::kLetterClose);
  send({EVENT_ENC1_NEXT});
  EXPECT_EQ(kb->getKey(), 0);
  // Upper case, then digits and back: upper case again.
  for (int i = 0; i < 12; i++) send({EVENT_ENC1_NEXT});
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(kb->getMode(), DrawerKeyboard::kUpper);
  // Twelve detents back from the case key, 12, reach the digits key again. The digit mode itself
  // remembers that it was entered from upper case.
  for (int i = 0; i < 12; i++) send({EVENT_ENC1_PREV});
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(kb->getMode(), DrawerKeyboard::kDigitsFromUpper);
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(kb->getKey(), DrawerKeyboard::kDigitClose);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});  // "1"
  EXPECT_EQ(kb->getText(), "ab1");
  // One key back from "1" is key 0 of the digit layout, which leads back to the letters in the
  // remembered case. Key 1 there then types "A", not "a".
  send({EVENT_ENC1_PREV, EVENT_ENC1_RELEASE});
  EXPECT_EQ(kb->getMode(), DrawerKeyboard::kUpper);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});  // "A"
  EXPECT_EQ(kb->getText(), "ab1A");
  EXPECT_EQ(text, "ab");  // nothing written before the accept
}

TEST_F(Dialogs, BackspaceOnAnEmptyTextAndAnEmptyAccept) {
  std::string text = "";
  new DrawerKeyboard("Name", &text);
  // Eleven detents from key 0 reach backspace, pressed twice with nothing to remove.
  for (int i = 0; i < 11; i++) send({EVENT_ENC1_NEXT});
  send({EVENT_ENC1_RELEASE, EVENT_ENC1_RELEASE});
  // Changed behind the keyboard's back: the accept must overwrite "old" with the keyboard's own
  // empty text. Twelve detents from key 11 reach the check key, 23.
  text = "old";
  for (int i = 0; i < 12; i++) send({EVENT_ENC1_NEXT});
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(text, "");
  EXPECT_EQ(EventDispatcher::elements(), 0);
}

TEST_F(Dialogs, CancelAfterAnEmptyInitialLeavesItEmpty) {
  std::string text = "shown";
  bool accepted = true;
  // The third argument is written to the target on opening, while the keyboard edits the text the
  // target held before. The accepted flag is cleared at the same moment.
  auto* kb = new DrawerKeyboard("Name", &text, "", DrawerKeyboard::kDefaultMaxLength, &accepted);
  EXPECT_EQ(text, "");
  EXPECT_EQ(kb->getText(), "shown");
  EXPECT_FALSE(accepted);
  // Encoder 2 cancels: the target keeps what the opening wrote, not the "shown" it held before.
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(text, "");
  EXPECT_FALSE(accepted);
}

TEST_F(Dialogs, KeyboardStopsAtTheLimitOfItsTargetAndShowsIt) {
  std::string text(60, 'x');
  auto* kb = new DrawerKeyboard("Alias", &text, nullptr, 63, nullptr);
  redraw();
  const auto* count = pagetest::label("60/63");
  ASSERT_NE(count, nullptr);
  send({EVENT_ENC1_NEXT});
  // Key 1 types "a" five times, but from 60 characters only three fit below 63; the last two are
  // dropped.
  for (int i = 0; i < 5; i++) send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(kb->getText().size(), 63u);
  redraw();
  count = pagetest::label("63/63");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(pagetest::rgb(count->text_color), pagetest::rgb(lv_palette_main(LV_PALETTE_RED)));
  // Far from the limit no count is shown.
  EventDispatcher::reset();
  std::string shortText = "ab";
  new DrawerKeyboard("Alias", &shortText, nullptr, 63, nullptr);
  redraw();
  EXPECT_EQ(pagetest::label("2/63"), nullptr);
}

TEST_F(Dialogs, KeyboardDrawing) {
  std::string text = "Clean";
  new DrawerKeyboard("Preset name", &text);
  // Three detents from key 0 select key 3, "c"; the loop below checks that no other key is marked.
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
  redraw();
  EXPECT_EQ(pagetest::title(), "Preset name");
  const auto* shown = pagetest::label("Clean");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->rect.x1, 7);
  EXPECT_EQ(shown->rect.y1, 43);
  const auto keyboards = lvqv::rendered_of("keyboard");
  ASSERT_EQ(keyboards.size(), 1u);
  EXPECT_EQ(keyboards[0].rect.x1, 6);
  EXPECT_EQ(keyboards[0].rect.y1, 73);
  EXPECT_EQ(keyboards[0].rect.x2 - keyboards[0].rect.x1 + 1, 308);
  EXPECT_EQ(lv_keyboard_get_mode(keyboards[0].obj), LV_KEYBOARD_MODE_USER_1);
  const auto keys = lvqv::rendered_of("key");
  ASSERT_EQ(keys.size(), 34u);
  for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(keys[i].checked, i == 3) << i;
  EXPECT_EQ(keys[3].text, "c");
  EXPECT_EQ(pagetest::rgb(keys[3].bg_color), 0xFFFFFFu);
  EXPECT_EQ(pagetest::rgb(keys[3].text_color), 0x000000u);
  EXPECT_TRUE(lvtest::frame_matches("tests/ui/golden/keyboard.png"));
}

TEST_F(Dialogs, KeyboardFlowsWithQueuedAnswers) {
  std::string text = "amp";
  bool accepted = false;
  opener([&] {
    new DrawerKeyboard("Name", &text, nullptr, 63, &accepted);
    waitModal();
  });
  // "b" then the check key.
  queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  // "b" is key 2, so 21 more detents reach key 23, the check key.
  for (int i = 0; i < 21; i++) queue({EVENT_ENC1_NEXT});
  queue({EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(text, "ampb");
  EXPECT_TRUE(accepted);
  // Typed and cancelled: unchanged.
  queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE, EVENT_ENC2_RELEASE});
  pagetest::pump();
  EXPECT_EQ(text, "ampb");
  // The first flow left the flag true, so false here proves that the second one cleared it. The
  // same opener took both clicks.
  EXPECT_FALSE(accepted);
}

// ---- Chooser ----

TEST_F(Dialogs, ChooserBackAndEncoderTwoWriteNothing) {
  std::string choice = "x";
  auto* chooser = new DrawerChooser("Clean", {"Rename", "Delete", "Overwrite"}, &choice);
  // Three options and "Back" make rows 0 to 3, so five detents stop on "Back" instead of wrapping.
  for (int i = 0; i < 5; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(chooser->getCursor(), 3);
  send({EVENT_IDLE, EVENT_FS1_PRESS});
  EXPECT_EQ(EventDispatcher::elements(), 1);
  redraw();
  EXPECT_EQ(pagetest::rowNames(), (std::vector<std::string>{"Rename", "Delete", "Overwrite", "Back"}));
  EXPECT_EQ(pagetest::selectedRow(), 3);
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(choice, "");
  // The marker is put back so that leaving by encoder 2 is checked on its own: the target must
  // again end empty, neither "x" nor an option.
  choice = "x";
  new DrawerChooser("Clean", {"Rename"}, &choice);
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(choice, "");
}

TEST_F(Dialogs, ChooserWithFiveOptionsScrolls) {
  std::string choice;
  auto* chooser = new DrawerChooser("Pick", {"a", "b", "c", "d", "e"}, &choice);
  // The cursor starts on the first row and does not wrap upwards.
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(chooser->getCursor(), 0);
  // With "Back" there are six rows, 0 to 5, and seven detents stop at 5. Five rows fit, so the
  // window moves down by one and "a" leaves it.
  for (int i = 0; i < 7; i++) send({EVENT_ENC1_NEXT});
  redraw();
  ASSERT_NE(pagetest::scrollBar(), nullptr);
  EXPECT_EQ(pagetest::rowNames(), (std::vector<std::string>{"b", "c", "d", "e", "Back"}));
  for (const auto& r : pagetest::rows()) EXPECT_EQ(r.width, 292);
  const auto* name = pagetest::label("b");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->rect.x2 - name->rect.x1 + 1, 287);
}

TEST_F(Dialogs, ChooserFlowWithQueuedAnswers) {
  std::string choice;
  opener([&] {
    new DrawerChooser("Clean", {"Rename", "Delete", "Overwrite"}, &choice);
    waitModal();
  });
  // The first release opens the chooser, one detent moves to row 1 and the second release picks
  // it. Unlike the popup, the chooser needs no press before the release.
  queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(choice, "Delete");
}

// ---- The harness ----

// A dialog that the queued answers leave waiting fails the test and is closed, instead of waiting for ever; its
// opener goes on with the answer it held. Each kind of dialog, and a question asked after an answered keyboard.
// Without the watch each pump fails within its bound instead of hanging.
TEST_F(Dialogs, ADialogTheQueuedAnswersLeaveWaitingFailsTheTestAndCloses) {
  int answer = 7;
  opener([&] {
    new DrawerPopup("Are you sure?", "", DrawerPopup::kBackOk, &answer);
    waitModal();
  });
  queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT});  // opened and turned, never clicked
  {
    // Each pump gets a bound of its own, which ends with this block.
    qvtest::ModalDeadline bound;
    // Passes only if pump reports exactly one non-fatal failure holding this text, so a missing or
    // a second report fails the test.
    EXPECT_NONFATAL_FAILURE(pagetest::pump(), "A dialog waited for an answer that never came");
  }
  EXPECT_EQ(EventDispatcher::elements(), 1) << "the question closed, its opener stays";
  EXPECT_EQ(answer, 7);
  // Removes the opener that stayed, so that the next click reaches only the new one.
  EventDispatcher::reset();

  std::string text = "amp";
  bool accepted = false;
  opener([&] {
    new DrawerKeyboard("Name", &text, nullptr, 63, &accepted);
    waitModal();
  });
  queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});  // "a" typed, never accepted
  {
    qvtest::ModalDeadline bound;
    EXPECT_NONFATAL_FAILURE(pagetest::pump(), "A dialog waited for an answer that never came");
  }
  EXPECT_EQ(EventDispatcher::elements(), 1);
  // The typed "a" does not count as an answer: closing without the check key leaves the flag
  // false.
  EXPECT_FALSE(accepted);
  EventDispatcher::reset();

  std::string choice;
  int confirm = 7;
  opener([&] {
    new DrawerChooser("Clean", {"Rename", "Delete", "Overwrite"}, &choice);
    waitModal();
    // Asked only after the first waitModal has returned, so the choice is already written when
    // this question is left open: "Delete" stays while confirm keeps its 7.
    new DrawerPopup("Delete?", "", DrawerPopup::kBackOk, &confirm);
    waitModal();
  });
  queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});  // "Delete" chosen; its question not answered
  {
    qvtest::ModalDeadline bound;
    EXPECT_NONFATAL_FAILURE(pagetest::pump(), "A dialog waited for an answer that never came");
  }
  EXPECT_EQ(choice, "Delete");
  EXPECT_EQ(confirm, 7);
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

}  // namespace
