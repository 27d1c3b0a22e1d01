#pragma once

// The application's assets, compiled into the library as Qt resources under ":/assets/".

#include <QByteArray>
#include <QString>

namespace tavrin {

// The bytes of the asset at name (a path below the assets root); raises std::runtime_error when the
// application carries no such asset.
QByteArray readAsset(const QString& name);

} // namespace tavrin
