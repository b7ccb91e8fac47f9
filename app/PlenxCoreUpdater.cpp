/*
 * Creates the CORE board, then writes the edition's identity texts.
 */
#include "app/PlenxCoreUpdater.h"

#include "app/EditionIdentity.h"

PlenxCoreUpdater::PlenxCoreUpdater(Node*, Node*) : board(new PlenxProCoreBsp()) {
  write_edition_identity(false);
}
