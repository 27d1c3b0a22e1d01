#pragma once

// The folder an elevated application keeps its runtime files in, in plain Win32: one per user below the
// program-data folder, which only SYSTEM and the administrators can change. A folder the user's own
// programs can write would let them plant what the elevated process reads (the core's cached rule sets)
// or swap a folder for a junction so that the administrator's deletions land elsewhere.

#ifdef _WIN32

#include <string>

namespace tavrin::win32 {

// The SDDL every level gets: owned by the administrators, full control for SYSTEM and the administrators
// only, nothing inherited from above.
inline constexpr wchar_t kAdministratorsFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// <program data>\Tavrin VPN\<this process's user SID>, each level made, or an existing one taken over,
// with that list through a handle that refuses a reparse point. Only an elevated process can make it.
// Empty on failure, with the system's error code in error.
std::wstring administratorsFolder(unsigned long& error);

// Its path only, nothing made: where an unelevated process finds what an elevated one left. Empty when
// the program-data folder or this process's user cannot be read.
std::wstring administratorsFolderPath();

// folder\name made or taken over in the same way; empty on failure.
std::wstring administratorsSubfolder(const std::wstring& folder, const std::wstring& name,
                                     unsigned long& error);

// The list a file in that folder gets when this user's unelevated processes may read and delete it and
// nothing else: full control for SYSTEM and the administrators, read and delete for the user (whose SID
// string is sid), nothing inherited. Deleting a file needs no right on its folder, and without the right
// to add a file there the user can neither put another in its place nor write through a link.
std::wstring userReadAndDeleteSddl(const std::wstring& sid);

// Gives file that list, through a handle that refuses a reparse point. False on failure, with the
// system's error code in error.
bool allowUserReadAndDelete(const std::wstring& file, unsigned long& error);

// This process's user as a SID string; empty when its token cannot be read.
std::wstring currentUserSid();

} // namespace tavrin::win32

#endif
