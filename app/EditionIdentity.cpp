/*
 * Looks up four nodes by path under the system's root and writes a text into each, so the tree has
 * to be built before the call.
 */
#include "app/EditionIdentity.h"

#include <string>

#include "app/Update/Update.h"
#include "zuro/NodeItem.h"
#include "zuro/System.h"

namespace {

void set_item(Node* root, const char* path, const std::string& value) {
  // The cast turns a null lookup result and a node of another type alike into null, and both are
  // skipped silently.
  auto* item = dynamic_cast<NodeItem*>(root->pathToNode(path));
  if (item != nullptr) item->setValue(value);
}

}  // namespace

void write_edition_identity(bool pro) {
  Node* root = System::rootNode();
  if (root == nullptr) return;
  std::string version = Update::isRecovery() ? "Update Mode" : (pro ? "2.2.6" : "1.0.4");
  set_item(root, "root\\sys\\_name", pro ? "Quintarvello PRO" : "Quintarvello CORE");
  set_item(root, "root\\sys\\_author", "MELDRIX Audio Systems");
  set_item(root, "root\\sys\\_ver", version);
  // No logo image is published for the unit: the address stays empty.
  set_item(root, "root\\sys\\_logo", "");
}
