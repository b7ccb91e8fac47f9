// The folder node of one effect block (NodeBlock) and an RGB colour item edited by hue (NodeColor).
// Threads: as every node (Node.h); isEnabled/getStatusColor are read by "systemTasks" and "compileLoop".
#pragma once

#include "zuro/NodeItem.h"

class NodeBlock : public NodeItem {
 public:
  NodeBlock(Node* parent, const char* id, const char* displayName, int color, std::string img, std::string category,
            int priority);
  std::string getImage() const { return getStyleImg(); }
  int getPriority() const;
  void setPriority(int priority);
  // The first child is the block's "on_off" switch and it reads "ON".
  bool isEnabled() const;
  // The colour when enabled, each channel divided by 8 otherwise.
  int getStatusColor() const;

 private:
  int priority;
};

class NodeColor : public NodeItem {
 public:
  NodeColor(Node* parent, const char* id, const char* displayName, std::string value);
  int getR();
  int getG();
  int getB();
  // Hue in degrees 0..360; logs a format error and gives 0 for a value that is not three hex pairs.
  float getHue();
  // Sets the colour of that hue at full saturation and half lightness (lower-case digits).
  void hueToS100L50(float hue);
  void edit(bool up) override;

 private:
  bool channels(int* r, int* g, int* b);
};
