/*
 * Reads a whole compiled-in Qt resource into memory and throws when it cannot be opened.
 */
#include "base/assets.h"

#include <QFile>

#include <stdexcept>

namespace tavrin {

QByteArray readAsset(const QString& name) {
    QFile file(QStringLiteral(":/assets/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing asset: " + name.toStdString());
    return file.readAll();
}

} // namespace tavrin
