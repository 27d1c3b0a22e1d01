#pragma once

// The folder an elevated application keeps its runtime files in, which no program of the user's can
// change: on Windows one per user below the program-data folder, with an access list for SYSTEM and the
// administrators only; in the stand-in one per user id below TAVRIN_PROGRAM_DATA (/var/lib when unset),
// owned by root with mode 0700. A folder the user's programs could write would let them plant what the
// elevated process reads, or swap it for a link so that the administrator's writes and deletions land
// elsewhere.

#include <QString>

namespace tavrin {

// The folder, made (or an existing one taken over) on the way. Only an elevated process can; empty when
// it cannot be made.
QString makeAdministratorsFolder();

// Its path only, made or not: where an unelevated run looks for what an elevated one left behind.
QString administratorsFolderPath();

// name directly below the administrators' folder (such as the temporary folder of the system programs),
// made in the same way; empty on failure.
QString makeAdministratorsSubfolder(const QString& folder, const QString& name);

// Lets this user's unelevated processes read and delete file, a file in the administrators' folder, and
// nothing else (neither write it nor add anything to the folder). False when that cannot be set.
bool shareWithUnelevatedUser(const QString& file);

// Whether the system itself reports this process as elevated (on Windows its token says so from the
// start); the stand-in has no such notion of its own and says false.
bool systemReportsElevation();

} // namespace tavrin
