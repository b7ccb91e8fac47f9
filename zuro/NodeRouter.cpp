/*
 * Keeps a grid of block names with a joint in front of each column after the first, and converts
 * it to and from a JSON text. A single edit finds its slot through blockIndex or linkIndex and
 * does nothing outside the grid. A whole text runs through GridParser, a shape check and joint
 * normalising before the lock is taken; then working copies are filled, cleared of duplicates and
 * swapped in with one notification. The writers produce text that the parser reads back. Some
 * locked methods call others that lock again, so the tree lock has to be re-entrant.
 */
#include "zuro/NodeRouter.h"

#include <cctype>
#include <map>

#include "porting/port_log.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {
constexpr const char* TAG = "NodeRouter";

// Escapes only what GridParser::parseString can undo; other bytes, UTF-8 sequences included, go
// out as they are.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
        break;
    }
  }
  out += '"';
}

// Reads the grid grammar: an array of rows, each an array of strings. Whitespace may stand around every token.
class GridParser {
 public:
  // Keeps a reference, not a copy: the text has to outlive the parser.
  explicit GridParser(const std::string& text) : s(text) {}

  // Only whitespace may follow the closing bracket. "[]" gives no rows, but a comma demands
  // another row, so "[[],]" fails. Rows read before an error stay in *grid, which the caller must
  // then ignore.
  bool parse(std::vector<std::vector<std::string>>* grid) {
    skip();
    if (!take('[')) return false;
    skip();
    if (!take(']')) {
      for (;;) {
        std::vector<std::string> row;
        if (!parseRow(&row)) return false;
        grid->push_back(std::move(row));
        skip();
        if (take(',')) continue;
        if (take(']')) break;
        return false;
      }
    }
    skip();
    return at == s.size();
  }

 private:
  bool parseRow(std::vector<std::string>* row) {
    skip();
    if (!take('[')) return false;
    skip();
    if (take(']')) return true;
    for (;;) {
      std::string cell;
      skip();
      if (!parseString(&cell)) return false;
      row->push_back(std::move(cell));
      skip();
      if (take(',')) continue;
      if (take(']')) return true;
      return false;
    }
  }

  bool parseString(std::string* out) {
    if (!take('"')) return false;
    while (at < s.size()) {
      char c = s[at++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at >= s.size()) return false;
      char e = s[at++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        default:
          return false;
      }
    }
    return false;
  }

  void skip() {
    while (at < s.size() &&
           (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\v' || s[at] == '\f' || s[at] == '\r')) {
      at++;
    }
  }

  bool take(char c) {
    if (at < s.size() && s[at] == c) {
      at++;
      return true;
    }
    return false;
  }

  const std::string& s;
  size_t at = 0;
};

bool acceptable_block(const std::string& text) {
  return text.size() <= NodeRouter::kCellMax && !has_control_character(text);
}

// True when all rows share one odd length, the shape that n cells and n - 1 joints give: 3 columns
// make rows of 5. An empty grid never reaches front(), as the loop body does not run.
bool other_width(const std::vector<std::vector<std::string>>& grid) {
  for (const auto& row : grid) {
    if (row.size() % 2 == 0 || row.size() != grid.front().size()) return false;
  }
  return true;
}

// The fixed flag of grid slot i (a cell's or a joint's); a slot outside the grid (i < 0) is never fixed.
void set_fixed(std::vector<int>& flags, int i, bool fixed) {
  if (i >= 0) flags[static_cast<size_t>(i)] = fixed ? 1 : 0;
}

bool is_fixed(const std::vector<int>& flags, int i) {
  return i >= 0 && flags[static_cast<size_t>(i)] != 0;
}
}  // namespace

// Negative sizes become 0. With 2 rows and 3 columns there are 6 cells and 2 x (3 - 1) = 4 joints.
NodeRouter::NodeRouter(Node* parent, const char* id, const char* displayName, int rows_, int columns_)
    : Node(parent, id, displayName), rows(rows_ < 0 ? 0 : rows_), columns(columns_ < 0 ? 0 : columns_) {
  size_t cellCount = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  // Without the test, 0 columns would turn columns - 1 into a huge size_t.
  size_t jointCount = columns > 0 ? static_cast<size_t>(rows) * static_cast<size_t>(columns - 1) : 0;
  cells.assign(cellCount, "");
  defaultCells.assign(cellCount, "");
  fixedCells.assign(cellCount, 0);
  joints.assign(jointCount, "s");
  defaultJoints.assign(jointCount, "s");
  fixedJoints.assign(jointCount, 0);
}

// With 2 rows, cell (1, 2) is element 1 + 2 x 2 = 5.
int NodeRouter::blockIndex(int row, int col) const {
  if (row < 0 || row >= rows || col < 0 || col >= columns) return -1;
  return row + col * rows;
}

// With 2 rows, joint (1, 2) is element 1 + (2 - 1) x 2 = 3. Column 0 has no joint and gives -1.
int NodeRouter::linkIndex(int row, int col) const {
  if (row < 0 || row >= rows || col < 1 || col >= columns) return -1;
  return row + (col - 1) * rows;
}

std::string NodeRouter::getBlockAt(int row, int col) const {
  TreeGuard guard;
  int i = blockIndex(row, col);
  return i < 0 ? std::string() : cells[static_cast<size_t>(i)];
}

// Slot `index` is skipped, so a cell never clashes with its own name. Callers leave out the empty
// name, since many cells may be empty.
bool NodeRouter::standsElsewhere(const std::string& name, int index, bool withDefaults) const {
  for (size_t i = 0; i < cells.size(); i++) {
    if (static_cast<int>(i) == index) continue;
    if (cells[i] == name) return true;
    if (withDefaults && defaultCells[i] == name) return true;
  }
  return false;
}

// True only if the cell changed: a fixed cell, an unchanged name or a name already in another cell
// gives false without a notification. Other cells' defaults are not compared here.
bool NodeRouter::setBlockAt(std::string name, int row, int col) {
  TreeGuard guard;
  int i = blockIndex(row, col);
  if (i < 0) return false;
  size_t at = static_cast<size_t>(i);
  if (fixedCells[at] != 0 || cells[at] == name) return false;
  if (!name.empty() && standsElsewhere(name, i, false)) return false;
  cells[at] = std::move(name);
  notifyUpdate();
  return true;
}

// The name may be neither the value nor the default of another cell: two equal defaults would let
// reset() put one block in two cells.
void NodeRouter::setBlockDefaultAt(std::string name, int row, int col) {
  TreeGuard guard;
  int i = blockIndex(row, col);
  if (i < 0) return;
  if (!name.empty() && standsElsewhere(name, i, true)) {
    qv_printf("ERROR (%s): Duplicate default block %s\n", TAG, name.c_str());
    return;
  }
  setDefault(cells, defaultCells, static_cast<size_t>(i), std::move(name));
}

// Does not look at the fixed flags, so a fixed slot can still be given its content this way.
void NodeRouter::setDefault(std::vector<std::string>& values, std::vector<std::string>& defaults, size_t at,
                            std::string value) {
  defaults[at] = value;
  if (values[at] != value) {
    values[at] = std::move(value);
    notifyUpdate();
  }
}

void NodeRouter::setBlockFixedAt(bool fixed, int row, int col) {
  TreeGuard guard;
  set_fixed(fixedCells, blockIndex(row, col), fixed);
}

bool NodeRouter::isBlockFixedAt(int row, int col) const {
  TreeGuard guard;
  return is_fixed(fixedCells, blockIndex(row, col));
}

bool NodeRouter::containsBlock(std::string name) const {
  if (name.empty()) return false;
  TreeGuard guard;
  for (const std::string& cell : cells) {
    if (cell == name) return true;
  }
  return false;
}

// The block at colA trades places with whatever colB holds, even nothing, but an empty colA is
// refused. With "x" in column 0 and column 1 empty, (0, 1) swaps and (1, 0) does not. Joints stay
// put, and no duplicate can arise.
bool NodeRouter::swapBlocksAt(int row, int colA, int colB) {
  TreeGuard guard;
  int a = blockIndex(row, colA);
  int b = blockIndex(row, colB);
  if (a < 0 || b < 0 || a == b) return false;
  size_t ia = static_cast<size_t>(a);
  size_t ib = static_cast<size_t>(b);
  if (fixedCells[ia] != 0 || fixedCells[ib] != 0 || cells[ia].empty()) return false;
  std::swap(cells[ia], cells[ib]);
  notifyUpdate();
  return true;
}

std::string NodeRouter::getLinkAt(int row, int col) const {
  TreeGuard guard;
  int i = linkIndex(row, col);
  return i < 0 ? std::string() : joints[static_cast<size_t>(i)];
}

// "P" becomes "p"; "x" and "" become "s". All three set *normalised.
std::string NodeRouter::normaliseLink(const std::string& link, bool* normalised) {
  *normalised = !(link == "s" || link == "p");
  std::string lower = link;
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "p" ? "p" : "s";
}

// A rewritten text counts as an update even when the joint keeps its value: "S" on an "s" joint
// notifies and returns true, plain "s" returns false.
bool NodeRouter::setLinkAt(std::string link, int row, int col) {
  TreeGuard guard;
  int i = linkIndex(row, col);
  if (i < 0) return false;
  size_t at = static_cast<size_t>(i);
  if (fixedJoints[at] != 0) return false;
  bool normalised = false;
  std::string value = normaliseLink(link, &normalised);
  bool changed = joints[at] != value;
  if (changed) joints[at] = value;
  if (!changed && !normalised) return false;
  notifyUpdate();
  return true;
}

// Holding the lock across both calls makes read and write one step. Outside the grid getLinkAt
// gives "" and setLinkAt then returns false.
bool NodeRouter::toggleLinkAt(int row, int col) {
  TreeGuard guard;
  return setLinkAt(getLinkAt(row, col) == "s" ? "p" : "s", row, col);
}

// Unlike setLinkAt it does not normalise: "P" is ignored.
void NodeRouter::setLinkDefaultAt(std::string link, int row, int col) {
  TreeGuard guard;
  int i = linkIndex(row, col);
  if (i < 0 || (link != "s" && link != "p")) return;
  setDefault(joints, defaultJoints, static_cast<size_t>(i), std::move(link));
}

void NodeRouter::setLinkFixedAt(bool fixed, int row, int col) {
  TreeGuard guard;
  set_fixed(fixedJoints, linkIndex(row, col), fixed);
}

bool NodeRouter::isLinkFixedAt(int row, int col) const {
  TreeGuard guard;
  return is_fixed(fixedJoints, linkIndex(row, col));
}

std::string NodeRouter::getPositionAt(int row, int col) const {
  if (blockIndex(row, col) < 0) return "";
  return std::to_string(row) + "_" + std::to_string(col);
}

void NodeRouter::clear() {
  TreeGuard guard;
  bool changed = false;
  for (size_t i = 0; i < cells.size(); i++) {
    if (fixedCells[i] == 0 && !cells[i].empty()) {
      cells[i].clear();
      changed = true;
    }
  }
  for (size_t i = 0; i < joints.size(); i++) {
    if (fixedJoints[i] == 0 && joints[i] != "s") {
      joints[i] = "s";
      changed = true;
    }
  }
  if (changed) notifyUpdate();
}

// Fixed slots keep their current value even where it differs from the default. However many slots
// change, there is one notification, after the last.
void NodeRouter::reset() {
  TreeGuard guard;
  bool changed = false;
  for (size_t i = 0; i < cells.size(); i++) {
    if (fixedCells[i] == 0 && cells[i] != defaultCells[i]) {
      cells[i] = defaultCells[i];
      changed = true;
    }
  }
  for (size_t i = 0; i < joints.size(); i++) {
    if (fixedJoints[i] == 0 && joints[i] != defaultJoints[i]) {
      joints[i] = defaultJoints[i];
      changed = true;
    }
  }
  if (changed) notifyUpdate();
}

bool NodeRouter::setRouterValue(std::string text) {
  std::vector<std::vector<std::string>> grid;
  // Cells and joints are shown in the tree's JSON: bytes that are not UTF-8 would make it unreadable.
  if (!valid_utf8(text) || !GridParser(text).parse(&grid) || static_cast<int>(grid.size()) != rows) {
    qv_printf("ERROR (%s): Invalid router value\n", TAG);
    return false;
  }
  // 3 columns need 3 cells and 2 joints, so 5 strings a row; a grid without columns expects empty
  // rows.
  size_t rowLength = columns > 0 ? static_cast<size_t>(2 * columns - 1) : 0;
  for (size_t r = 0; r < grid.size(); r++) {
    if (grid[r].size() != rowLength) {
      // Rows all of one odd length are a whole grid of another width: a preset of the other edition, which the
      // unit keeps out without anything being wrong. Other lengths are a malformed text.
      const char* level = other_width(grid) ? "W" : "ERROR";
      qv_printf("%s (%s): Invalid row %d size = %d\n", level, TAG, static_cast<int>(r),
                static_cast<int>(grid[r].size()));
      return false;
    }
  }
  bool normalisedAny = false;
  for (auto& row : grid) {
    // Odd positions are joints: in ["a","s","b"] index 1 stands in front of column 1.
    for (size_t k = 1; k < row.size(); k += 2) {
      bool normalised = false;
      row[k] = normaliseLink(row[k], &normalised);
      normalisedAny = normalisedAny || normalised;
    }
  }

  TreeGuard guard;
  // Starting from the current state lets fixed slots keep their content, and leaves something to
  // compare with at the end.
  std::vector<std::string> newCells = cells;
  std::vector<std::string> newJoints = joints;
  for (int r = 0; r < rows; r++) {
    const auto& row = grid[static_cast<size_t>(r)];
    for (int c = 0; c < columns; c++) {
      size_t cell = static_cast<size_t>(blockIndex(r, c));
      const std::string& block = row[static_cast<size_t>(2 * c)];
      if (fixedCells[cell] == 0 && acceptable_block(block)) {
        newCells[cell] = block;
      } else if (fixedCells[cell] == 0) {
        // A control character would go unescaped into every JSON form of the tree, and an over-long text only
        // fills presets: refused as a stored value that fails to load is, so that presets holding one still load.
        qv_printf("ERROR (%s): Invalid block at %s, left at its default\n", TAG, getPositionAt(r, c).c_str());
        newCells[cell] = defaultCells[cell];
      }
      if (c >= 1) {
        size_t joint = static_cast<size_t>(linkIndex(r, c));
        if (fixedJoints[joint] == 0) newJoints[joint] = row[static_cast<size_t>(2 * c - 1)];
      }
    }
  }
  // Duplicates: the later occurrence wins unless the earlier cell is fixed.
  std::map<std::string, size_t> keptAt;
  // Earlier and later go by element number, so column by column, not by order in the text. With 2
  // rows, "x" at (1, 0) is element 1 and at (0, 1) element 2: the second keeps it, though the text
  // names it first.
  for (size_t i = 0; i < newCells.size(); i++) {
    const std::string name = newCells[i];
    if (name.empty()) continue;
    auto found = keptAt.find(name);
    if (found == keptAt.end()) {
      keptAt.emplace(name, i);
      continue;
    }
    size_t earlier = found->second;
    if (fixedCells[earlier] == 0) {
      newCells[earlier].clear();
      // A third occurrence must be judged against the slot that survived, not the one just
      // emptied.
      found->second = i;
    } else if (fixedCells[i] == 0) {
      newCells[i].clear();
    } else {
      // Neither fixed cell may be changed, so both keep the name.
      qv_printf("ERROR (%s): Duplicate fixed block %s\n", TAG, name.c_str());
    }
  }
  if (newCells != cells || newJoints != joints) {
    cells = std::move(newCells);
    joints = std::move(newJoints);
    notifyUpdate();
    return true;
  }
  // The grid is the same, but some joint text was rewritten, possibly one for a fixed joint; that
  // counts as an update, as in setLinkAt.
  if (!normalisedAny) return false;
  notifyUpdate();
  return true;
}

// Walks row by row although storage runs by column. One row with blocks "a" and "b" gives
// [["a","s","b"]]. Callers hold the tree lock.
std::string NodeRouter::gridText(const std::vector<std::string>& cellTexts,
                                 const std::vector<std::string>& jointTexts) const {
  std::string out = "[";
  for (int r = 0; r < rows; r++) {
    if (r > 0) out += ',';
    out += '[';
    for (int c = 0; c < columns; c++) {
      if (c > 0) {
        out += ',';
        append_quoted(out, jointTexts[static_cast<size_t>(linkIndex(r, c))]);
        out += ',';
      }
      append_quoted(out, cellTexts[static_cast<size_t>(blockIndex(r, c))]);
    }
    out += ']';
  }
  return out + "]";
}

std::string NodeRouter::toString() {
  TreeGuard guard;
  return gridText(cells, joints);
}

std::string NodeRouter::defaultToString() const {
  TreeGuard guard;
  return gridText(defaultCells, defaultJoints);
}

// Same layout with bare booleans: [[true,false,true]] is two fixed blocks with a free joint
// between them.
std::string NodeRouter::fixedToString() const {
  TreeGuard guard;
  std::string out = "[";
  for (int r = 0; r < rows; r++) {
    if (r > 0) out += ',';
    out += '[';
    for (int c = 0; c < columns; c++) {
      if (c > 0) {
        out += fixedJoints[static_cast<size_t>(linkIndex(r, c))] != 0 ? ",true," : ",false,";
      }
      out += fixedCells[static_cast<size_t>(blockIndex(r, c))] != 0 ? "true" : "false";
    }
    out += ']';
  }
  return out + "]";
}

void* NodeRouter::getStorageData(int* len) {
  if (len != nullptr) *len = 0;
  return nullptr;
}

// A fragment that starts with a comma, to follow other members of a JSON object. The outer lock
// makes defaults and flags come from one state.
std::string NodeRouter::getDescription() {
  TreeGuard guard;
  return ",\"def\":" + defaultToString() + ",\"fixed\":" + fixedToString();
}

std::string NodeRouter::getValueJSON() {
  TreeGuard guard;
  return "\"value\":" + toString();
}
