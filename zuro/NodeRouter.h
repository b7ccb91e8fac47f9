// The routing grid as a value: rows x columns cells naming effect block folders by node path (or "" for an empty
// cell), a serial ("s") or parallel ("p") joint in front of every column from column 1 on, a default and a fixed
// flag for every cell and joint. Its text form is the grid text: a JSON array of rows, each row the block of
// column 0 followed, for every further column, by the joint in front of it and its block.
//
// Storage: cell (r, c) is element r + c x rows (column-major); joint (r, c), 1 <= c < columns, is element
// r + (c - 1) x rows.
// Threads: changed by the threads of the pages, the remote protocol and preset recall; read by "compileLoop"
// after the change callback has started the recompile crossfade. Every operation takes the tree lock (TreeLock.h);
// the grid holds no lock of its own.
#pragma once

#include <string>
#include <vector>

#include "zuro/Node.h"

class NodeRouter : public Node {
 public:
  // The longest block text a cell takes from a grid text. Block texts are node paths of a few dozen characters
  // (on either edition); a longer cell only grows every preset towards its element size.
  static constexpr size_t kCellMax = 127;

  NodeRouter(Node* parent, const char* id, const char* displayName, int rows, int columns);

  int getRows() const { return rows; }
  int getColumns() const { return columns; }
  // Element numbers of a cell and of a joint; -1 outside the grid (joints start at column 1).
  int blockIndex(int row, int col) const;
  int linkIndex(int row, int col) const;

  std::string getBlockAt(int row, int col) const;
  bool setBlockAt(std::string name, int row, int col);
  void setBlockDefaultAt(std::string name, int row, int col);
  void setBlockFixedAt(bool fixed, int row, int col);
  bool isBlockFixedAt(int row, int col) const;
  bool containsBlock(std::string name) const;
  bool swapBlocksAt(int row, int colA, int colB);

  std::string getLinkAt(int row, int col) const;
  bool setLinkAt(std::string link, int row, int col);
  bool toggleLinkAt(int row, int col);
  void setLinkDefaultAt(std::string link, int row, int col);
  void setLinkFixedAt(bool fixed, int row, int col);
  bool isLinkFixedAt(int row, int col) const;

  // "row_col" in decimal, "" outside the grid.
  std::string getPositionAt(int row, int col) const;
  // Empties every non-fixed cell and sets every non-fixed joint to "s".
  void clear();
  // Parses a grid text and applies it to the non-fixed cells and joints; false (nothing changed) for a malformed
  // text and when the grid stays as it is. A cell text holding a control character or longer than kCellMax is
  // refused with a log line and that cell takes its default (a preset written before such texts were refused
  // still loads); blocks this edition lacks are taken, as presets of the other edition name them.
  bool setRouterValue(std::string text);
  bool setValue(std::string text) { return setRouterValue(std::move(text)); }
  std::string getValue() { return toString(); }
  std::string defaultToString() const;
  std::string fixedToString() const;

  // Not stored on its own: the grid is kept inside presets.
  void* getStorageData(int* len) override;
  void edit(bool up) override {}
  bool fromString(std::string text) override { return setRouterValue(std::move(text)); }
  std::string toString() override;
  const char* getType() override { return "router"; }
  std::string getDescription() override;
  std::string getValueJSON() override;
  void reset() override;

 private:
  // "s" or "p" for any text; *normalised is set when the text was neither exactly "s" nor exactly "p".
  static std::string normaliseLink(const std::string& link, bool* normalised);
  std::string gridText(const std::vector<std::string>& cellTexts, const std::vector<std::string>& jointTexts) const;
  bool standsElsewhere(const std::string& name, int index, bool withDefaults) const;  // tree lock held
  // Tree lock held: slot `at` of a grid (cells or joints) takes `value` as its default and as its value, with a
  // notification when the value changes.
  void setDefault(std::vector<std::string>& values, std::vector<std::string>& defaults, size_t at, std::string value);

  int rows;
  int columns;
  std::vector<std::string> cells;
  std::vector<std::string> defaultCells;
  std::vector<std::string> joints;
  std::vector<std::string> defaultJoints;
  std::vector<int> fixedCells;
  std::vector<int> fixedJoints;
};
