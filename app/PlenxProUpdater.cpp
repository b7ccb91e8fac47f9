#include "PlenxProUpdater.h"

#include "EditionIdentity.h"

PlenxProUpdater::PlenxProUpdater(Node*, Node*) : board(new PlenxProBsp()) { write_edition_identity(true); }
