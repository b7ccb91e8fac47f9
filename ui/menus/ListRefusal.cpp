/*
 * Runs a change of a stored list or preset, picks up the refusal text it leaves behind, and turns
 * that text into a popup of two lines. A refusal travels from changeRefusal through refusalText to
 * showRefusal, which blocks until the popup is answered. The save and recall helpers at the end
 * chain these steps and hand the caller a bool.
 */
#include "ui/menus/ListRefusal.h"

#include "ui/menus/DrawerPopup.h"
#include "zuro/Node.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/SystemLoops.h"

namespace menu {

std::string changeRefusal(const std::function<void()>& change) {
  // The first call empties what an earlier change left, so the second returns this change's own
  // refusal.
  take_write_refusal();
  change();
  return take_write_refusal();
}

bool undone(const std::string& refusal) {
  return !refusal.empty() && refusal != NodeList::kNotStored && refusal != NodePreset::kNotStored;
}

RefusalText refusalText(const std::string& refusal, const char* refusedTitle) {
  if (refusal.empty()) return {};
  // Tested before the single reasons, because a change held but not stored takes its own title in
  // place of refusedTitle.
  if (!undone(refusal)) return {kNotStoredYet, kRefusedNotStored};
  if (refusal == NodePreset::kListFull) return {kListFullTitle, kListFullText};
  if (refusal == NodeList::kNotRead || refusal == NodePreset::kNotRead) return {refusedTitle, kRefusedNotRead};
  if (refusal == NodeList::kNameTaken) return {refusedTitle, kRefusedNameTaken};
  if (refusal == NodeList::kNameRefused || refusal == NodePreset::kNameRefused) return {refusedTitle, kRefusedName};
  if (refusal == NodePreset::kTooLong) return {refusedTitle, kRefusedTooLong};
  if (refusal == NodeList::kRecordGone) return {refusedTitle, kRefusedGone};
  if (refusal == NodeList::kRecordChanged) return {refusedTitle, kRefusedChanged};
  if (refusal == NodePreset::kRecalledMeanwhile) {
    // A recall refused this way has nothing to edit again: what the recall meanwhile chose stays.
    return {refusedTitle, std::string(refusedTitle) == kNotRecalled ? kRefusedRecalledKept : kRefusedRecalled};
  }
  // A reason without words of its own is shown as the client's error line gives it.
  return {refusedTitle, refusal};
}

bool showRefusal(const std::string& refusal, const char* refusedTitle) {
  const RefusalText text = refusalText(refusal, refusedTitle);
  // An empty title stands for no refusal, so a refusedTitle of "" would keep the popup away too.
  if (text.title.empty()) return false;
  new DrawerPopup(text.title, text.text, DrawerPopup::kOk, nullptr);
  waitModal();
  return true;
}

bool saveHeld(NodePreset* preset, const NodePreset::HeldSave& held, const std::string& name) {
  const std::string refusal = changeRefusal([&] { preset->saveOver(held, name); });
  showRefusal(refusal, kNotSaved);
  // A save held but not yet stored shows its popup and still returns true.
  return !undone(refusal);
}

namespace {

// A recall of a held record, its refusal shown; true when recalled.
bool shownRecall(const std::function<bool()>& recall) {
  bool recalled = false;
  // The answer is the recall's own bool, so a popup may appear and true still be returned.
  showRefusal(changeRefusal([&] { recalled = recall(); }), kNotRecalled);
  return recalled;
}

}  // namespace

bool recallHeld(NodePreset* preset, const NodeList::HeldRecord& held) {
  return shownRecall([&] { return preset->recallHeld(held); });
}

bool recallHeldOver(NodePreset* preset, const NodePreset::HeldSave& dropped, const NodeList::HeldRecord& held) {
  return shownRecall([&] { return preset->recallHeldOver(dropped, held); });
}

}  // namespace menu
