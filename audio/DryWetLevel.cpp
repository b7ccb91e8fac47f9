/*
 * Turns slider positions into gains that another thread can pick up: compile() tests its nodes,
 * runs their positions through the mix laws and stores the result in an atomic, which the getter
 * loads. Relaxed order is enough because no other data is handed over with the gains.
 */
#include "audio/DryWetLevel.h"

#include "porting/port_log.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

bool is_off(NodeOnOff* onOff) {
  // A missing switch counts as on.
  return onOff != nullptr && onOff->isValue(NodeOnOff::OFF);
}

}  // namespace

Level::Level(NodeFloat* level) : level_(level) {}

void Level::compile() {
  if (level_ == nullptr) {
    qv_printf("ERROR (%s): Node Null\n", "Level");
    return;
  }
  gain_.store(level_law(level_->toSlider()), std::memory_order_relaxed);
}

DryWet::DryWet(NodeFloat* dryWet, NodeOnOff* onOff) : onOff_(onOff), dryWet_(dryWet) {}

void DryWet::compile() {
  if (dryWet_ == nullptr) {
    qv_printf("ERROR (%s): Node Null\n", "DryWet");
    return;
  }
  gains_.store(dry_wet_gains(dryWet_->toSlider(), is_off(onOff_)), std::memory_order_relaxed);
}

DryWetLevel::DryWetLevel(NodeFloat* dryWet, NodeFloat* level, NodeOnOff* onOff)
    : onOff_(onOff), dryWet_(dryWet), level_(level) {}

void DryWetLevel::compile() {
  const char* tag = "DryWetLevel";
  if (dryWet_ == nullptr) qv_printf("ERROR (%s): Dry-Wet Node Null\n", tag);
  if (level_ == nullptr) qv_printf("ERROR (%s): Level Node Null\n", tag);
  // Returns only after both tests, so two missing nodes give two log lines.
  if (dryWet_ == nullptr || level_ == nullptr) return;
  gains_.store(dry_wet_level_gains(dryWet_->toSlider(), level_->toSlider(), is_off(onOff_)), std::memory_order_relaxed);
}
