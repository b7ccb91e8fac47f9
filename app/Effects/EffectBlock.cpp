#include "app/Effects/EffectBlock.h"

#include "audio/AudioProcessor.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeItem.h"

EffectBlock::EffectBlock(const char* name_, NodeItem* parent_, AudioExec exec_, int position, bool externalSwitch)
    : AudioBlock(name_, parent_, exec_, position), hasExtOnOff(externalSwitch) {
  // The switch must be the folder's first child: the folder's enabled state is read from its first child.
  onOff = new NodeOnOff(parent_, "Enable", NodeOnOff::OFF);
  onOff->setLinkable(true);
  onOff->setOnChange(&AudioProcessor::debounce);
}

bool EffectBlock::compileActive() {
  bool on = onOff->isValue(NodeOnOff::ON) && (!hasExtOnOff || extOnOff.load(std::memory_order_relaxed));
  active.store(on, std::memory_order_relaxed);
  return on;
}
