#include "EditionIdentity.h"

#include "Node.h"
#include "NodeItem.h"
#include "System.h"
#include "Update.h"

// Main thread, during the construction of the top object. Each node is looked up from the root and skipped
// when the system tree lacks it.
void write_edition_identity(bool pro) {
  Node* root = System::rootNode();
  if (root == nullptr) return;
  auto put = [root](const char* path, const std::string& text) {
    if (auto* item = dynamic_cast<NodeItem*>(root->pathToNode(path))) item->setValue(text);
  };
  put("root\\sys\\_name", pro ? "Quintarvello PRO" : "Quintarvello CORE");
  put("root\\sys\\_author", "MELDRIX Audio Systems");
  put("root\\sys\\_ver", Update::isRecovery() ? "Update Mode" : (pro ? "2.2.6" : "1.0.4"));
  put("root\\sys\\_logo", "");
}
