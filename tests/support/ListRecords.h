// A list's records as the tests judge them: every slot's name and bytes, read under the tree's lock.
#pragma once

#include <map>
#include <string>

#include "zuro/NodeList.h"
#include "zuro/TreeLock.h"

namespace qvtest {

// Every record by its slot: its name shown, a colon and the element's bytes.
inline std::map<int, std::string> list_records(NodeList* list) {
  TreeGuard guard;
  std::map<int, std::string> out;
  for (int p = 0; p < list->getElementCount(); p++) {
    const uint8_t* data = list->dataAt(p);
    if (data == nullptr) continue;
    out[list->storageIndexAt(p)] =
        list->nameAt(p) + ":" + std::string(reinterpret_cast<const char*>(data), list->getElementSize());
  }
  return out;
}

}  // namespace qvtest
