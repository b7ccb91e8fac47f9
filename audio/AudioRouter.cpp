/*
 * Runs a grid of audio blocks, arranged in rows and columns, as one block of the engine's ring.
 * Strings in a NodeRouter say which block stands in which cell and which joints are parallel; UI
 * calls edit those strings, and each edit reaches AudioProcessor::debounce. On the compile thread,
 * compile() turns the strings into atomic arrays of block pointers, link codes and enable flags,
 * and exec() reads these arrays on the audio thread without a lock. A cell's index is row + column
 * * rows throughout, so walking the indexes visits the grid column by column. Blocks have to be
 * registered by path before the grid can use them. Edits that act on an earlier choice look the
 * block up again under TreeGuard, because it may have moved since.
 */
#include "audio/AudioRouter.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "audio/AudioProcessor.h"
#include "porting/port_log.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeRouter.h"
#include "zuro/TreeLock.h"

namespace {

constexpr const char* TAG = "AudioRouter";

// Link codes of a cell, from the joints in front of and behind its column.
constexpr int kSerial = 0;
// The codes are two bits: 1 means the joint behind the cell is parallel, 2 means the joint in
// front of it is. A middle branch therefore has code 3, which has no name here and is caught by
// the tests against kSerial. Links "p" in front of columns 1 and 2 of a four-column row give the
// codes 1, 3, 2, 0.
constexpr int kFirstBranch = 1;
constexpr int kLastBranch = 2;

void clear_cycle(AudioCycle& c) {
  std::memset(&c, 0, sizeof c);
}

}  // namespace

AudioRouter::AudioRouter(NodeItem* parent_, int rows_, int columns_, int maxBlocks_)
    : AudioBlock("AudioRouter", parent_, &AudioRouter::exec, 1) {
  router = new NodeRouter(parent_, "router", "router", rows_, columns_);
  // Hooks grid edits into the recompile crossfade, so the output fades while compile() exchanges
  // blocks.
  router->setOnChange(AudioProcessor::debounce);
  // Sizes are read back from the node instead of taken from the arguments, so the arrays below
  // match the grid that compile() will index.
  rows = router->getRows();
  columns = router->getColumns();
  cells = rows * columns;
  maxBlocks = std::min(maxBlocks_, cells);
  // Everything exec() needs is allocated here, as the audio thread must not allocate. Cells start
  // empty and serial, so until the first compile() the router passes row 0 through unchanged.
  blocksNow = std::make_unique<std::atomic<AudioBlock*>[]>(static_cast<size_t>(cells));
  links = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(cells));
  enabled = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(cells));
  for (int i = 0; i < cells; i++) {
    blocksNow[i].store(nullptr, std::memory_order_relaxed);
    links[i].store(kSerial, std::memory_order_relaxed);
    enabled[i].store(0, std::memory_order_relaxed);
  }
  blocksNew.assign(static_cast<size_t>(cells), nullptr);
  work = std::make_unique<AudioCycle[]>(static_cast<size_t>(rows));
  split = std::make_unique<AudioCycle[]>(static_cast<size_t>(rows));
  acc = std::make_unique<AudioCycle[]>(static_cast<size_t>(rows));
  branchCount = std::make_unique<int[]>(static_cast<size_t>(rows));
}

// ---- Audio thread ----

bool AudioRouter::exec(void* self, CycleBuffer cycle) {
  // The caller passes an AudioBlock pointer as void*, so the cast goes back through AudioBlock
  // first; a direct cast to AudioRouter would be wrong if the base did not sit at offset 0.
  auto* r = static_cast<AudioRouter*>(static_cast<AudioBlock*>(self));
  if (r->rows == 0) return false;
  AudioCycle* work = r->work.get();
  AudioCycle* split = r->split.get();
  AudioCycle* acc = r->acc.get();
  // Row 0 carries the ring's signal in and, at the end, out. The other rows start each cycle
  // silent, and their buffers are not mixed into the output here.
  std::memcpy(work[0].samples, cycle, sizeof work[0].samples);
  for (int e = 1; e < r->rows; e++) clear_cycle(work[e]);
  // Compile may be rewriting link codes during this cycle, so a later branch can be met without
  // its first one. Clearing makes such a branch start from silence rather than from the previous
  // cycle's samples.
  for (int e = 0; e < r->rows; e++) {
    clear_cycle(split[e]);
    clear_cycle(acc[e]);
    r->branchCount[e] = 0;
  }
  // Index order finishes a column in every row before the next column starts, so within a row the
  // cells run from left to right, as the split and sum logic requires.
  for (int i = 0; i < r->cells; i++) {
    const int e = i % r->rows;
    const int code = r->links[i].load(std::memory_order_relaxed);
    // Paired with the compile thread's emptying of a cell and its look at the audio cycle counter.
    AudioBlock* block = r->blocksNow[i].load(std::memory_order_seq_cst);
    if (code == kFirstBranch) {
      split[e] = work[e];
      clear_cycle(acc[e]);
      r->branchCount[e] = 0;
    } else if (code != kSerial) {
      work[e] = split[e];  // every branch starts from the group's input
    }
    // An empty cell leaves the signal as it is. In a serial place that is a plain wire; in a
    // parallel group it is a dry branch that adds the group's input to the sum.
    if (block != nullptr && block->exec != nullptr) {
      // A switched-off branch is fed silence but still runs, so an effect that rings on while off adds its tail.
      if (code != kSerial && r->enabled[i].load(std::memory_order_relaxed) == 0) clear_cycle(work[e]);
      block->exec(block, work[e].samples);
    }
    // Branches add up without scaling. With an input sample of 0.2, a block that yields 0.1 beside
    // an empty cell gives 0.3 after the last branch.
    if (code != kSerial) {
      for (int ch = 0; ch < AudioCycle::kChannels; ch++) {
        for (int j = 0; j < AudioCycle::kFrames; j++) acc[e].samples[ch][j] += work[e].samples[ch][j];
      }
      r->branchCount[e]++;
      if (code == kLastBranch) work[e] = acc[e];  // the plain sum of the branches
    }
  }
  std::memcpy(cycle, work[0].samples, sizeof work[0].samples);
  return false;
}

// ---- Compile thread ----

AudioBlock* AudioRouter::registered(const std::string& path) const {
  // A path that nobody registered gives nullptr just as an empty one does, so compile() treats
  // such a cell as empty.
  if (path.empty()) return nullptr;
  auto it = registry.find(path);
  return it == registry.end() ? nullptr : it->second;
}

bool AudioRouter::compile() {
  // 1. What the grid names.
  for (int i = 0; i < cells; i++) blocksNew[i] = registered(router->getBlockAt(i % rows, i / rows));
  // 2. One cell per block.
  for (int j = 0; j < cells; j++) {
    AudioBlock* block = blocksNew[j];
    if (block == nullptr) continue;
    // A block in two cells would process twice per cycle on one state. After each j, at most one
    // cell up to j still names a given block, so the first match is the sole one and the loop can
    // stop.
    for (int b = 0; b < j; b++) {
      if (blocksNew[b] != block) continue;
      const bool fixedJ = router->isBlockFixedAt(j % rows, j / rows);
      const bool fixedB = router->isBlockFixedAt(b % rows, b / rows);
      bool keepJ;
      if (fixedJ != fixedB) {
        keepJ = fixedJ;
      } else {
        // With equal fixed flags, the cell where the block already runs wins, which spares it a
        // reset. If it runs in cell 5 and the grid now names it in 2 and 5, cell 2 is dropped; if
        // it runs in neither, the lower index stays.
        keepJ = blocksNow[j].load(std::memory_order_relaxed) == block &&
                blocksNow[b].load(std::memory_order_relaxed) != block;
      }
      (keepJ ? blocksNew[b] : blocksNew[j]) = nullptr;
      break;
    }
  }
  // 3. Changed cells are emptied before anything else changes.
  bool emptied = false;
  for (int i = 0; i < cells; i++) {
    AudioBlock* now = blocksNow[i].load(std::memory_order_relaxed);
    // An unchanged cell keeps its pointer, so its block goes on running and is not reset below.
    if (now == blocksNew[i]) continue;
    if (now != nullptr) {
      // The list outlives this pass: a block removed now and placed again in a later pass must
      // still be known as one the audio thread may have been inside.
      if (std::find(retired.begin(), retired.end(), now) == retired.end()) retired.push_back(now);
      // This store must come before the reading of the cycle counter, in one sequentially
      // consistent order. Then either the audio thread sees the empty cell, or the mark shows its
      // cycle under way; with weaker ordering both could be missed.
      blocksNow[i].store(nullptr, std::memory_order_seq_cst);
      emptied = true;
    }
    enabled[i].store(0, std::memory_order_relaxed);
  }
  // A cycle already under way may have read the old cell and still be inside the block.
  if (emptied) retiredMark = AudioProcessor::audioCycleMark();
  // 4. Reset new blocks, compile all, publish the new ones last.
  for (int i = 0; i < cells; i++) {
    AudioBlock* block = blocksNew[i];
    if (block == nullptr) {
      enabled[i].store(0, std::memory_order_relaxed);
      continue;
    }
    // Changed cells were emptied above, so a null pointer here marks a block that is arriving,
    // including one that just moved from another cell.
    const bool isNew = blocksNow[i].load(std::memory_order_relaxed) == nullptr;
    if (isNew) {
      // One wait covers every retired block, since the mark was taken after the latest emptying.
      // If blocks X and Y swap cells, the first one to arrive waits and clears the list, and the
      // second goes straight on.
      if (std::find(retired.begin(), retired.end(), block) != retired.end()) {
        AudioProcessor::waitAudioCycleEnd(retiredMark);
        retired.clear();
      }
      block->resetStatus();
    }
    // A block that stayed in its cell is compiled while still published, so its compile() must
    // tolerate exec() running at the same time.
    block->compile();
    auto* folder = dynamic_cast<NodeBlock*>(block->getParent());
    // A parent that is not a NodeBlock counts as switched off. The flag matters to exec() in
    // parallel cells alone; in a serial cell the block gets its normal input either way.
    enabled[i].store(folder != nullptr && folder->isEnabled() ? 1 : 0, std::memory_order_relaxed);
    // Publishing comes last so that an audio thread which sees the pointer also sees the reset
    // state, the compiled values and the enable flag written before it.
    if (isNew) blocksNow[i].store(block, std::memory_order_seq_cst);
  }
  // 5. Link codes.
  for (int i = 0; i < cells; i++) {
    const int row = i % rows;
    const int col = i / rows;
    int code = 0;
    // The link stored at a column describes the joint in front of it. Column 0 has none in front
    // and the last column none behind, so those bits stay 0.
    if (col >= 1 && router->getLinkAt(row, col) == "p") code += 2;
    if (col < columns - 1 && router->getLinkAt(row, col + 1) == "p") code += 1;
    links[i].store(code, std::memory_order_release);
  }
  return false;
}

AudioBlock* AudioRouter::runningAt(int row, int col) const {
  // Reports what exec() runs, which can differ from the grid: a cell is null between its emptying
  // and its publishing, and a duplicate dropped by compile() does not show.
  if (!inRange(row, col)) return nullptr;
  return blocksNow[row + col * rows].load(std::memory_order_acquire);
}

// ---- Start-up ----

void AudioRouter::addBlock(AudioBlock* block) {
  if (block == nullptr || block->getParent() == nullptr) return;
  std::string path = block->getParent()->getPath();
  // The parent's path is the key, so each path holds one block; a second block under the same path
  // is refused and the first stays.
  if (registry.emplace(path, block).second) {
    qv_printf("I (%s): Insert block = %s %s\n", TAG, block->getName(), path.c_str());
  } else {
    qv_printf("ERROR (%s): Error inserting block = %s\n", TAG, block->getName());
  }
}

void AudioRouter::setBlockDefault(AudioBlock* block, int row, int col) {
  if (block == nullptr || block->getParent() == nullptr || !inRange(row, col)) return;
  std::string path = block->getParent()->getPath();
  // Comparing the pointer, not just the path, also refuses a block whose path was registered by
  // another one. Call addBlock first.
  if (registered(path) == block) {
    router->setBlockDefaultAt(path, row, col);
    qv_printf("I (%s): Insert default block (%d, %d) = %s\n", TAG, row, col, block->getName());
  } else {
    qv_printf("ERROR (%s): Default block is not registered = %s\n", TAG, path.c_str());
  }
}

void AudioRouter::addBlockFixed(AudioBlock* block, int row, int col) {
  // Registration has to come first, because setBlockDefault accepts registered blocks only.
  addBlock(block);
  if (block == nullptr || block->getParent() == nullptr || !inRange(row, col)) return;
  setBlockDefault(block, row, col);
  router->setBlockFixedAt(true, row, col);
  qv_printf("I (%s): Insert fixed block (%d, %d) = %s\n", TAG, row, col, block->getName());
}

// ---- Grid ----

NodeItem* AudioRouter::getBlockAt(int row, int col) {
  if (!inRange(row, col)) return nullptr;
  // Answers from the grid's strings, so an edit shows here before compile() has put it into sound.
  AudioBlock* block = registered(router->getBlockAt(row, col));
  if (block == nullptr || block->getParent() == nullptr || !block->getParent()->isType("block")) return nullptr;
  return block->getParent();
}

NodeItem* AudioRouter::getBlockAtPosition(const std::string& position) {
  if (position.empty()) return nullptr;
  for (int i = 0; i < cells; i++) {
    if (router->getPositionAt(i % rows, i / rows) == position) return getBlockAt(i % rows, i / rows);
  }
  return nullptr;
}

// Changes the grid and nothing that exec() reads; the sound follows at the next compile(). A null
// block empties the cell.
void AudioRouter::setBlockAt(NodeBlock* block, int row, int col) {
  if (!inRange(row, col)) return;
  if (block == nullptr) {
    router->setBlockAt("", row, col);
    return;
  }
  std::string path = block->getPath();
  AudioBlock* found = registered(path);
  if (found == nullptr || found->getParent() != block) {
    qv_printf("ERROR (%s): Block is not registered = %s\n", TAG, path.c_str());
    return;
  }
  // A block has to leave its old cell before it can enter another, which keeps it to one place.
  // Writing it again to the cell it already holds is accepted.
  if (router->containsBlock(path) && router->getBlockAt(row, col) != path) {
    qv_printf("ERROR (%s): Block is already assigned = %s\n", TAG, path.c_str());
    return;
  }
  router->setBlockAt(path, row, col);
}

std::vector<NodeItem*> AudioRouter::getAvailableBlocks() {
  std::set<std::string> placed;
  // Occupied means named in the grid, whether or not compile() has acted on it yet.
  for (int i = 0; i < cells; i++) {
    std::string path = router->getBlockAt(i % rows, i / rows);
    if (!path.empty()) placed.insert(path);
  }
  std::vector<NodeItem*> available;
  for (const auto& [path, block] : registry) {
    if (placed.count(path) != 0 || block == nullptr) continue;
    NodeItem* parent_ = block->getParent();
    if (parent_ != nullptr && parent_->isType("block")) available.push_back(parent_);
  }
  return available;
}

bool AudioRouter::isBlockInChain(NodeBlock* block) const {
  if (block == nullptr) return false;
  return router->containsBlock(block->getPath());
}

// The plain forwards from here on do no range check of their own; out-of-range cells are left to
// NodeRouter.
std::string AudioRouter::getPositionAt(int row, int col) const {
  return router->getPositionAt(row, col);
}
std::string AudioRouter::getLinkAt(int row, int col) const {
  return router->getLinkAt(row, col);
}
bool AudioRouter::setLinkAt(std::string link, int row, int col) {
  return router->setLinkAt(std::move(link), row, col);
}
bool AudioRouter::toggleLinkAt(int row, int col) {
  return router->toggleLinkAt(row, col);
}
void AudioRouter::setLinkFixedAt(bool fixed, int row, int col) {
  router->setLinkFixedAt(fixed, row, col);
}
bool AudioRouter::isLinkFixedAt(int row, int col) const {
  return router->isLinkFixedAt(row, col);
}
bool AudioRouter::isBlockFixedAt(int row, int col) {
  return router->isBlockFixedAt(row, col);
}
bool AudioRouter::swapBlocksAt(int row, int colA, int colB) {
  return router->swapBlocksAt(row, colA, colB);
}
// The path must not be empty, as it would match the first empty cell. The outputs are written only
// on success, and a caller that goes on to edit the cell must hold the tree lock so that the
// answer stays true.
bool AudioRouter::cellOf(const std::string& path, int* row, int* col) const {
  for (int c = 0; c < columns; c++) {
    for (int r = 0; r < rows; r++) {
      if (router->getBlockAt(r, c) != path) continue;
      *row = r;
      *col = c;
      return true;
    }
  }
  return false;
}

bool AudioRouter::chosenCell(NodeBlock* block, int row, int col, const char* change, int* r, int* c) const {
  // Succeeds wherever the block stands now, even if that is not the chosen cell; row and col serve
  // the message alone.
  if (cellOf(block->getPath(), r, c)) return true;
  qv_printf("ERROR (%s): %s of %s not done: chosen at %s, it left the chain meanwhile; nothing is changed\n", TAG,
            change, block->getPath().c_str(), router->getPositionAt(row, col).c_str());
  return false;
}

bool AudioRouter::removeChosenBlock(NodeBlock* block, int row, int col) {
  if (block == nullptr) return false;
  // The lock spans the lookup and the write, and the block is followed rather than the cell. If it
  // was chosen in column 2 and has since moved to column 3, it is removed from 3 and the new
  // occupant of 2 stays.
  TreeGuard guard;
  int r = 0;
  int c = 0;
  if (!chosenCell(block, row, col, "Remove", &r, &c)) return false;
  const std::string path = block->getPath();
  const std::string chosen = router->getPositionAt(row, col);
  // The test is on the cell where the block stands now, not on the one it was chosen in.
  if (router->isBlockFixedAt(r, c)) {
    qv_printf("ERROR (%s): Remove of %s not done: it stands in the fixed cell %s; nothing is changed\n", TAG,
              path.c_str(), router->getPositionAt(r, c).c_str());
    return false;
  }
  if (r != row || c != col) {
    qv_printf("I (%s): Remove of %s chosen at %s: it stands at %s now (moved meanwhile): removed there\n", TAG,
              path.c_str(), chosen.c_str(), router->getPositionAt(r, c).c_str());
  }
  return router->setBlockAt("", r, c);
}

std::string AudioRouter::getLinkOf(NodeBlock* block) const {
  if (block == nullptr) return "";
  // Finding the cell and reading its link under one lock keeps the answer from being another
  // block's link.
  TreeGuard guard;
  int r = 0;
  int c = 0;
  return cellOf(block->getPath(), &r, &c) ? router->getLinkAt(r, c) : "";
}

AudioRouter::LinkChange AudioRouter::toggleAt(int row, int col) {
  return router->toggleLinkAt(row, col) ? LinkChange::kChanged : LinkChange::kFixed;
}

AudioRouter::LinkChange AudioRouter::toggleChosenLink(NodeBlock* block, int row, int col) {
  if (block == nullptr) return LinkChange::kLeftChain;
  // The block's cell is found and its link changed under one lock: a grid write in between would put another
  // block's link under the change.
  TreeGuard guard;
  int r = 0;
  int c = 0;
  if (!chosenCell(block, row, col, "Link change", &r, &c)) return LinkChange::kLeftChain;
  const std::string path = block->getPath();
  const std::string chosen = router->getPositionAt(row, col);
  const std::string now = router->getPositionAt(r, c);
  if (c == 0) {
    qv_printf(
        "ERROR (%s): Link change of %s not done: chosen at %s, it stands at %s now, where no link is in front of it; "
        "nothing is changed\n",
        TAG, path.c_str(), chosen.c_str(), now.c_str());
    return LinkChange::kFirstCell;
  }
  if (r != row || c != col) {
    qv_printf("I (%s): Link change of %s chosen at %s: it stands at %s now (moved meanwhile): changed there\n", TAG,
              path.c_str(), chosen.c_str(), now.c_str());
  }
  return toggleAt(r, c);
}

// An empty cell offers no block to follow, so the check is that it is still empty; otherwise the
// toggle would hit the link of a block the person did not choose.
AudioRouter::LinkChange AudioRouter::toggleEmptyCellLink(int row, int col) {
  TreeGuard guard;
  const std::string there = router->getBlockAt(row, col);
  if (!there.empty()) {
    qv_printf(
        "ERROR (%s): Link change in front of %s not done: chosen while the cell was empty, %s was placed there "
        "meanwhile; nothing is changed\n",
        TAG, router->getPositionAt(row, col).c_str(), there.c_str());
    return LinkChange::kCellFilled;
  }
  return toggleAt(row, col);
}

// The cells are checked and swapped under one lock: a grid write in between would put the swaps on blocks the person
// never lifted or displaced.
AudioRouter::DragStep AudioRouter::dragChosenBlock(NodeBlock* lifted, int row, int origin, int* at,
                                                   std::string* displaced, int target) {
  if (lifted == nullptr) return DragStep::kLeftChain;
  TreeGuard guard;
  int r = 0;
  int c = 0;
  if (!chosenCell(lifted, row, origin, "Move", &r, &c)) return DragStep::kLeftChain;
  // A drag is a series of calls sharing *at, the lifted block's column now, and *displaced, the
  // path the last step put at the origin. The caller starts with *at equal to origin and hands
  // both back unchanged.
  const bool stays = r == row && c == *at;
  const std::string there = router->getBlockAt(row, origin);
  // Each step first undoes the previous one, so a drag disturbs two cells at most. Lift A from
  // column 0 of A B C D: target 2 gives C B A D; target 3 then restores A B C D and swaps to D B C
  // A; target 0 just restores. At the origin nothing is displaced yet, so its content needs no
  // check.
  if (stays && (*at == origin || there == *displaced)) {
    // The block displaced goes back to the origin, and the block lifted from there to the target.
    if (*at != origin && router->swapBlocksAt(row, *at, origin)) *at = origin;
    // A refused swap leaves *at where the block really stands, and the result is still kMoved, so
    // the caller must read *at to learn where it ended up.
    if (*at == origin && target != origin && router->swapBlocksAt(row, origin, target)) *at = target;
    *displaced = *at != origin ? router->getBlockAt(row, origin) : "";
    return DragStep::kMoved;
  }
  const std::string path = lifted->getPath();
  const std::string chosen = router->getPositionAt(row, origin);
  const std::string dragged = *at != origin ? " and dragged to " + router->getPositionAt(row, *at) : "";
  if (!stays) {
    qv_printf(
        "ERROR (%s): Move of %s not done: chosen at %s%s, it stands at %s now (moved meanwhile); nothing is "
        "changed\n",
        TAG, path.c_str(), chosen.c_str(), dragged.c_str(), router->getPositionAt(r, c).c_str());
    return DragStep::kChanged;
  }
  // Reached when the lifted block is in place but the origin no longer holds what the last step
  // put there; undoing the swap would then move a stranger.
  const std::string was =
      displaced->empty() ? "it left " + chosen + " empty" : "it displaced " + *displaced + " to " + chosen;
  const std::string now = there.empty() ? chosen + " is empty now" : chosen + " holds " + there + " now";
  qv_printf("ERROR (%s): Move of %s not done: chosen at %s%s; %s, but %s (changed meanwhile); nothing is changed\n",
            TAG, path.c_str(), chosen.c_str(), dragged.c_str(), was.c_str(), now.c_str());
  return DragStep::kChanged;
}

bool AudioRouter::placeInEmptyCell(NodeBlock* block, int row, int col) {
  if (block == nullptr || !inRange(row, col)) return false;
  TreeGuard guard;
  const std::string there = router->getBlockAt(row, col);
  if (!there.empty()) {
    qv_printf("ERROR (%s): %s not placed at %s: %s was placed there meanwhile; nothing is changed\n", TAG,
              block->getPath().c_str(), router->getPositionAt(row, col).c_str(), there.c_str());
    return false;
  }
  setBlockAt(block, row, col);
  // setBlockAt returns nothing and may refuse a block that is unregistered or already placed, so
  // success is read back from the grid.
  return router->getBlockAt(row, col) == block->getPath();
}

// Clearing and loading the default chain go through the grid alone; the published blocks play on
// until compile() reads it again.
void AudioRouter::clearChain() {
  router->clear();
}
void AudioRouter::loadDefaultChain() {
  router->reset();
}
