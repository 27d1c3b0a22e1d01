#pragma once

// Links in the file system: symbolic links here, every reparse point (junction, symbolic link, mount
// point) on Windows. A folder reached through one can be another folder than the one named, chosen by
// whoever made the link.

#include <QString>
#include <QStringList>

#include <functional>

namespace tavrin {

// True when path itself is a link (not what it leads to).
bool isFileLink(const QString& path);

// The first folder of path's own that is a link, from the root down to path; empty when there is none.
// Folders not yet made are not links.
QString firstLinkOnPath(const QString& path);

// Removes path and everything below it, leaving out the entries named in keep directly inside it. The
// walk goes by handle, each folder opened below the one held, so that a folder swapped for a link
// while the walk runs is never entered: a link is removed itself. A path with a link on the way to it
// removes nothing. False when something could not be removed. afterLook (tests) runs after each entry
// was looked at and before it is opened or removed, with its path.
bool removeTreeWithoutLinks(const QString& path, const QStringList& keep = {},
                            const std::function<void(const QString& entry)>& afterLook = {});

} // namespace tavrin
