#include "PlenxCoreUpdater.h"

#include "EditionIdentity.h"

PlenxCoreUpdater::PlenxCoreUpdater(Node*, Node*) : board(new PlenxProCoreBsp()) { write_edition_identity(false); }
