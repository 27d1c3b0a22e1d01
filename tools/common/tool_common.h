#pragma once

// Small pieces the stand-in servers share: listening addresses from the command line and HTTP status texts.

#include <QByteArray>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace tavrin::tools {

// "ADDRESS:PORT" (the last colon splits); false for anything else.
bool parseAddress(const QString& text, QHostAddress* address, quint16* port);

// The TLS server side of leaf (NAME.crt with its chain and the EC key NAME.key in pki), asking no
// client certificate; absent with the reason in error when the files cannot be read.
std::optional<QSslConfiguration> loadServerTls(const QString& pki, const QString& leaf, QString* error);

// The reason phrase of an HTTP status, "Status" for one without a usual phrase.
QByteArray reasonPhrase(int status);

} // namespace tavrin::tools
