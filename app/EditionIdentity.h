// The identity texts of the unit in the system folder: product name, author, version ("Update Mode" in recovery
// mode) and logo address. Written once per process by the edition or the update page while it is built.
//
// Threads: the main thread, during construction of the top object.
#pragma once

// Writes root\sys\_name, _author, _ver and _logo for the PRO (pro) or the CORE edition; a node that does not exist
// is skipped.
void write_edition_identity(bool pro);
