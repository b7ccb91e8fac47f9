// The identity texts of the unit under root\sys.
#pragma once
// Writes "_name", "_author", "_ver" and "_logo" of the PRO (true) or CORE (false) edition; in recovery mode "_ver" reads "Update Mode".
void write_edition_identity(bool pro);
