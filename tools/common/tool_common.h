#pragma once

// Small pieces the stand-in servers share: listening addresses from the command line and HTTP status texts.

#include <QByteArray>
#include <QHostAddress>
#include <QString>

namespace tavrin::tools {

// "ADDRESS:PORT" (the last colon splits); false for anything else.
bool parseAddress(const QString& text, QHostAddress* address, quint16* port);

// The reason phrase of an HTTP status, "Status" for one without a usual phrase.
QByteArray reasonPhrase(int status);

} // namespace tavrin::tools
