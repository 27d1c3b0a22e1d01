#pragma once

// Text for the clipboard that Windows keeps out of its clipboard history and its cloud clipboard and
// that clipboard monitors skip. Windows reads that from registered clipboard formats placed beside the
// text ("ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory" and
// "CanUploadToCloudClipboard", each a DWORD 0). Qt on Windows turns a mime type of the form
// application/x-qt-windows-mime;value="<Format>" into the registered format of that name, so plain Qt
// mime data carries them; elsewhere they are extra types nobody reads.

#include <QString>

namespace tavrin {

// Puts text with those formats on the system clipboard; does nothing without one.
void copyPrivateText(const QString& text);

} // namespace tavrin
