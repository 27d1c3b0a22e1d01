#pragma once

// Where the tunnel core program is found: its file name on this system, and the bundled copy beside
// the host executable.

#include <QString>

namespace tavrin {

// "sing-box.exe" on Windows, "sing-box" elsewhere.
QString coreProgramFileName();
// The core beside the running executable, unless setBundledCoreDirectory named another folder.
QString bundledCoreProgram();
// Tests point the lookup at a folder of their own; an empty text restores the default.
void setBundledCoreDirectory(const QString& directory);

} // namespace tavrin
