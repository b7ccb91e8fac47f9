/*
 * Creates the PRO board first, then writes the edition's identity.
 */
#include "app/PlenxProUpdater.h"

#include "app/EditionIdentity.h"

PlenxProUpdater::PlenxProUpdater(Node*, Node*) : board(new PlenxProBsp()) {
  write_edition_identity(true);
}
