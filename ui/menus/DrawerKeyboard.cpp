/*
 * Runs a text editor on an on-screen keyboard driven by encoder events. The state is a key index,
 * a layout mode and a private copy of the text; draw() builds the LVGL widgets from these, and the
 * widgets never feed anything back. A release goes through press(), which either handles a special
 * key or adds the character found in the map of the current mode. The maps, their control tables
 * and the key constants in the header must therefore agree on the order and number of keys.
 * Accepting or cancelling queues the close.
 */
#include "ui/menus/DrawerKeyboard.h"

#include <cstring>

#include "ui/kit/MenuFrame.h"

// Null until the first draw, which uses it to tell whether the style has been set up.
lv_style_t* style_custom_pressed_ptr = nullptr;

namespace {

// LVGL keeps a pointer to an added style, so it must outlive the keyboards that use it.
lv_style_t style_custom_pressed;

// "\n" ends a row and "" ends the map. Without the breaks the keys number 0 to 33: backspace is
// 11, the case key 12, the check key 23 and the close key 33, as the header's constants expect.
// Moving a key means changing those too.
const char* const kLowerMap[] = {"123",
                                 "a",
                                 "b",
                                 "c",
                                 "d",
                                 "e",
                                 "f",
                                 "g",
                                 "h",
                                 "i",
                                 "j",
                                 LV_SYMBOL_BACKSPACE,
                                 "\n",
                                 "ABC",
                                 "k",
                                 "l",
                                 "m",
                                 "n",
                                 "o",
                                 "p",
                                 "q",
                                 "r",
                                 "s",
                                 "t",
                                 LV_SYMBOL_OK,
                                 "\n",
                                 "u",
                                 "v",
                                 "w",
                                 "x",
                                 "y",
                                 "z",
                                 "_",
                                 "-",
                                 " ",
                                 LV_SYMBOL_CLOSE,
                                 ""};
// Same order as the lower-case map, so the highlighted key keeps its place when the case changes
// and both can share one control table.
const char* const kUpperMap[] = {"123",
                                 "A",
                                 "B",
                                 "C",
                                 "D",
                                 "E",
                                 "F",
                                 "G",
                                 "H",
                                 "I",
                                 "J",
                                 LV_SYMBOL_BACKSPACE,
                                 "\n",
                                 "ABC",
                                 "K",
                                 "L",
                                 "M",
                                 "N",
                                 "O",
                                 "P",
                                 "Q",
                                 "R",
                                 "S",
                                 "T",
                                 LV_SYMBOL_OK,
                                 "\n",
                                 "U",
                                 "V",
                                 "W",
                                 "X",
                                 "Y",
                                 "Z",
                                 "_",
                                 "-",
                                 " ",
                                 LV_SYMBOL_CLOSE,
                                 ""};
// One entry per key and none for the row breaks: 12 + 12 + 10 = 34. The numbers are widths
// relative to the row, so the first key takes 8 of 54 shares.
const lv_buttonmatrix_ctrl_t kLetterCtrl[] = {8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6,  //
                                              8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6,  //
                                              4, 4, 4, 4, 4, 4, 4, 4, 6, 6};
// Keys 0 to 16 in rows of 6, 5 and 6; the control table below has the same 17 entries.
const char* const kDigitMap[] = {
    "ABC", "1", "2", "3", "4", LV_SYMBOL_BACKSPACE, "\n", "-", "5", "6", "7", LV_SYMBOL_OK, "\n",
    "_",   "8", "9", "0", " ", LV_SYMBOL_CLOSE,     ""};
const lv_buttonmatrix_ctrl_t kDigitCtrl[] = {4, 4, 4, 4, 4, 6,  //
                                             4, 4, 4, 4, 6,     //
                                             4, 4, 4, 4, 6, 6};

// Characters of a UTF-8 text: every byte but the continuation bytes starts one.
size_t characterCount(const std::string& s) {
  // Continuation bytes have the form 10xxxxxx: "Café" is 5 bytes, of which the last is skipped,
  // giving 4.
  size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) n++;
  return n;
}

// The label of key i of a map, counting keys only (row breaks are not keys).
const char* keyLabel(const char* const* map, int index) {
  int k = 0;
  for (int i = 0; map[i][0] != '\0'; i++) {
    if (std::strcmp(map[i], "\n") == 0) continue;
    // The counter rises only for real keys: index 12 of the lower-case map is "ABC", although a
    // row break stands before it. An index past the end falls through to "".
    if (k++ == index) return map[i];
  }
  return "";
}

}  // namespace

DrawerKeyboard::DrawerKeyboard(std::string title_, std::string* target_, const char* initial, size_t maxLength_,
                               bool* accepted_)
    : target(target_),
      text(target_ != nullptr ? *target_ : ""),
      title(std::move(title_)),
      maxLength(maxLength_),
      accepted(accepted_) {
  // `text` was copied from the target in the initialiser list, so the old content is still there
  // to edit: with "Bass" and an `initial` of "", the editor shows "Bass" while the target is
  // already empty.
  if (initial != nullptr && target != nullptr) *target = initial;
  if (accepted != nullptr) *accepted = false;
}

DrawerKeyboard::DrawerKeyboard(std::string title_, std::string* target_, const char* initial)
    : DrawerKeyboard(std::move(title_), target_, initial, kDefaultMaxLength, nullptr) {}

// With no `initial` the target stays untouched until the user accepts, so cancelling leaves the
// old text.
DrawerKeyboard::DrawerKeyboard(std::string title_, std::string* target_)
    : DrawerKeyboard(std::move(title_), target_, nullptr, kDefaultMaxLength, nullptr) {}

int DrawerKeyboard::keyCount() const {
  // Both digit modes must stay numbered after the letter modes for this test, and the same one in
  // press(), to hold.
  return mode >= kDigitsFromLower ? kDigitKeys : kLetterKeys;
}

bool DrawerKeyboard::onEvent(int code) {
  switch (code) {
    case EVENT_ENC1_NEXT:
      // Wraps at the end of the current layout: from 33 to 0 for letters, from 16 to 0 for digits.
      key = key + 1 >= keyCount() ? 0 : key + 1;
      break;
    case EVENT_ENC1_PREV:
      key = key <= 0 ? keyCount() - 1 : key - 1;
      break;
    case EVENT_ENC1_RELEASE:
      press();
      break;
    case EVENT_ENC2_RELEASE:
      cancel();
      break;
    default:
      break;
  }
  return true;
}

void DrawerKeyboard::press() {
  if (mode >= kDigitsFromLower) {
    switch (key) {
      case kDigitLetters:
        // The digit mode remembers the case it was entered from, so the user returns to the same
        // letters. The switch key is key 0 in both layouts, which keeps `key` valid although one
        // has 34 keys and the other 17.
        mode = mode == kDigitsFromLower ? kLower : kUpper;
        return;
      case kDigitBackspace:
        backspace();
        return;
      case kDigitOk:
        accept();
        return;
      case kDigitClose:
        cancel();
        return;
      default:
        append(keyLabel(kDigitMap, key));
        return;
    }
  }
  switch (key) {
    case kLetterDigits:
      mode = mode == kLower ? kDigitsFromLower : kDigitsFromUpper;
      return;
    case kLetterBackspace:
      backspace();
      return;
    case kLetterCase:
      mode = mode == kLower ? kUpper : kLower;
      return;
    case kLetterOk:
      accept();
      return;
    case kLetterClose:
      cancel();
      return;
    default:
      // Only keys with a one-character label may get here; each word or symbol key needs its own
      // case above, since append() takes just the first byte.
      append(keyLabel(mode == kUpper ? kUpperMap : kLowerMap, key));
      return;
  }
}

void DrawerKeyboard::append(const char* label) {
  // The limit is in bytes. A starting text already over it is kept whole but can only get shorter.
  if (text.size() >= maxLength) return;
  text += label[0];
}

// A text set over the protocol may hold characters of several bytes ("Café"): removing one byte would leave a
// lead byte without its continuation, which the stored item and every client would then carry.
void DrawerKeyboard::backspace() {
  if (text.empty()) return;
  size_t k = text.size() - 1;
  // At most the three continuation bytes of one character go with their lead byte.
  for (int i = 0; i < 3 && k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80; i++) k--;
  // For "Café" the last byte is a continuation, so k steps from 4 to 3, the lead byte, and "Caf"
  // remains.
  text.erase(k);
}

// Both results are written before the close is queued. The flag lets a caller tell an accepted
// empty text from a cancelled edit.
void DrawerKeyboard::accept() {
  if (target != nullptr) *target = text;
  if (accepted != nullptr) *accepted = true;
  EventDispatcher::addEvent(EVENT_CLOSE);
}

// Nothing is written, so the target keeps what the constructor left in it.
void DrawerKeyboard::cancel() {
  EventDispatcher::addEvent(EVENT_CLOSE);
}

bool DrawerKeyboard::draw() {
  menu::drawMenuFrameNoScroll(title.c_str());

  // The keys add one byte each, so the room left is the limit less the bytes; what the user reads is characters.
  const size_t room = text.size() < maxLength ? maxLength - text.size() : 0;
  const size_t characters = characterCount(text);
  if (room <= kCountWarning) {
    lv_obj_t* count = lv_label_create(lv_screen_active());
    lv_obj_set_pos(count, 233, 12);
    lv_obj_set_size(count, 80, 18);
    lv_obj_set_style_text_font(count, &lv_font_montserrat_14, LV_PART_MAIN);
    lv_obj_set_style_text_align(count, LV_TEXT_ALIGN_RIGHT, LV_PART_MAIN);
    lv_obj_set_style_text_color(count, room == 0 ? lv_palette_main(LV_PALETTE_RED) : lv_palette_main(LV_PALETTE_GREY),
                                LV_PART_MAIN);
    // The total is the characters present plus the bytes left: with a limit of 63, 56 plain
    // letters show "56/63", but 56 bytes holding one two-byte character show "55/62".
    lv_label_set_text_fmt(count, "%zu/%zu", characters, characters + room);
  }

  lv_obj_t* shown = lv_label_create(lv_screen_active());
  lv_obj_set_pos(shown, 7, 43);
  lv_obj_set_size(shown, 306, 25);
  // A text too long for the label is cut with dots on the display only; `text` stays whole.
  lv_label_set_long_mode(shown, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_font(shown, &lv_font_montserrat_20, LV_PART_MAIN);
  lv_obj_set_style_text_color(shown, lv_color_white(), LV_PART_MAIN);
  lv_label_set_text(shown, text.c_str());

  lv_obj_t* keyboard = lv_keyboard_create(lv_screen_active());
  // LVGL keeps pointers to the maps and control tables, so they must be static data and not
  // locals.
  lv_keyboard_set_map(keyboard, LV_KEYBOARD_MODE_USER_1, kLowerMap, kLetterCtrl);
  lv_keyboard_set_map(keyboard, LV_KEYBOARD_MODE_USER_2, kUpperMap, kLetterCtrl);
  lv_keyboard_set_map(keyboard, LV_KEYBOARD_MODE_USER_3, kDigitMap, kDigitCtrl);
  // Both digit modes show the same map; they differ only in the case to return to.
  lv_keyboard_set_mode(keyboard, mode == kLower   ? LV_KEYBOARD_MODE_USER_1
                                 : mode == kUpper ? LV_KEYBOARD_MODE_USER_2
                                                  : LV_KEYBOARD_MODE_USER_3);
  // Set up only once, because lv_style_init() on a style that already has properties would lose
  // their memory.
  if (style_custom_pressed_ptr == nullptr) {
    lv_style_init(&style_custom_pressed);
    lv_style_set_bg_color(&style_custom_pressed, lv_color_hex(0xFFFFFF));
    lv_style_set_bg_opa(&style_custom_pressed, LV_OPA_COVER);
    lv_style_set_text_color(&style_custom_pressed, lv_color_black());
    style_custom_pressed_ptr = &style_custom_pressed;
  }
  lv_obj_add_style(keyboard, style_custom_pressed_ptr, LV_PART_ITEMS | LV_STATE_CHECKED);
  lv_obj_set_pos(keyboard, 6, 73);
  lv_obj_set_size(keyboard, 308, 90);
  // A new LVGL keyboard is aligned to the bottom centre; the default alignment makes the position
  // above count from the top left.
  lv_obj_set_style_align(keyboard, LV_ALIGN_DEFAULT, LV_PART_MAIN);
  // The checked state is what brings in the highlight style. It must follow the choice of mode,
  // which loads the control table and would clear the mark. LVGL numbers buttons without the row
  // breaks, just as `key` does.
  lv_buttonmatrix_set_button_ctrl(keyboard, static_cast<uint32_t>(key), LV_BUTTONMATRIX_CTRL_CHECKED);
  return true;
}
