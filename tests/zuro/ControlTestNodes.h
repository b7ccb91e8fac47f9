// Control mappings and sources for the tests of the control layer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zuro/Control.h"
#include "zuro/NodeControl.h"

// A mapping that keeps every message it receives.
class RecordingControl : public NodeControl {
 public:
  struct Message {
    const char* source;
    std::vector<uint8_t> bytes;
  };
  explicit RecordingControl(const char* source, Node* parent = nullptr, const char* id = "rec")
      : NodeControl(parent, id, "Recorder", nullptr, source, "cc") {}
  void fromSource(const char* sourceName, uint8_t* bytes, int length) override {
    received.push_back({sourceName, std::vector<uint8_t>(bytes, bytes + length)});
  }
  std::vector<std::vector<uint8_t>> messages() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : received) out.push_back(m.bytes);
    return out;
  }
  void* getStorageData(int* len) override {
    if (len != nullptr) *len = 0;
    return nullptr;
  }
  bool fromString(std::string) override { return false; }
  std::string toString() override { return ""; }
  std::string getValueJSON() override { return "\"value\":\"\""; }
  void reset() override {}

  std::vector<Message> received;
};

// Forgets the registered sources before and after each test (the registry is process-wide).
struct ControlRegistryReset {
  ControlRegistryReset() { Control::resetForTest(); }
  ~ControlRegistryReset() { Control::resetForTest(); }
};
