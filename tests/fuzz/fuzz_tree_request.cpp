// Fuzzes whole requests against a small parameter tree: framing, login, node paths and the node JSON lines of
// "write " (numbers, enums, texts, the password node), "browse " and "read ". The first byte chooses whether a
// password is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <string>

#include "ComInterface.h"
#include "NodeEnum.h"
#include "NodeFloat.h"
#include "NodeItem.h"
#include "Security.h"
#include "TreeAnchors.h"
#include "port_paths.h"

namespace {

struct Tree {
  Tree() {
    // A data folder of its own, and no launcher child when "supd " reaches the update.
    char folder[] = "/tmp/qv-fuzz-XXXXXX";
    if (mkdtemp(folder) != nullptr) port::set_data_dir(folder);
    setenv("APP_CALLED", "1", 1);
    tree_anchors::publish(&root, &app, &sys);
    Security::initializeWith([this] { return pwd.toString(); }, "02:51:56:00:00:01");
  }
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeItem app{&root, "app", "App", "", "vfolder"};
  NodeItem sys{&root, "sys", "System", "", "vfolder"};
  NodeItem name{&sys, "_name", "Name", "unit", "system"};
  NodePassword pwd{&sys, "pwd", "Password", "", "string"};
  NodeFloat gain{&app, "gain", "Gain", -60.0f, 12.0f, 0.0f, "dB", 0.5f, false, 1};
  NodeFloat steps{&app, "steps", "Steps", 0.0f, 8.0f, 2.0f, "", 0.5f, false, 0, true};
  NodeEnum mode{&app, "mode", "Mode", {"one", "two", "three"}, "two"};
  NodeItem label{&app, "label", "Label", "abc", "string"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  static ComInterface iface(&tree.root);
  if (size == 0) return 0;
  // Every input starts from the same values: what one input writes must not look like a leak in the next.
  tree.pwd.setValue((data[0] & 1) ? "secret" : "");
  tree.label.setValue("abc");
  std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string reply = iface.processRequest(request);
  if (reply.empty()) std::abort();
  // Nothing that reaches a node may leave it outside its range.
  float g = tree.gain.getValue();
  if (!(g >= -60.0f && g <= 12.0f)) std::abort();
  return 0;
}
