#pragma once

// Small pieces the stand-in servers share: the start of a program (its error line, SIGTERM, the TLS
// listener's options), listening addresses from the command line and HTTP status texts.

#include <QByteArray>
#include <QCommandLineOption>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QString>

#include <optional>

class QCommandLineParser;

namespace tavrin::tools {

// Writes "PROGRAM: message" on standard error (PROGRAM: the application's name, its file name unless
// set) and gives the exit code of a start that failed, 2.
int failStart(const QString& message);

// SIGTERM ends the application's event loop, so that the program ends as it returns from exec().
void quitOnSigterm();

// A TLS stand-in server's --pki DIR (default $TAVRIN_TEST_PKI), --listen ADDR:PORT and --leaf NAME.
class TlsListenerOptions {
public:
    // Adds the three options to parser, with the listener's help text and defaults.
    TlsListenerOptions(QCommandLineParser& parser, const QString& listenHelp, const QString& listen,
                       const QString& leaf);

    // Once parser has processed the command line: the leaf's TLS server side and the listening address;
    // false with the reason in error when the files cannot be read or --listen is not ADDR:PORT.
    bool read(const QCommandLineParser& parser, QSslConfiguration* tls, QHostAddress* address, quint16* port,
              QString* error) const;

    QString listenText(const QCommandLineParser& parser) const;

private:
    QCommandLineOption _pki, _listen, _leaf;
};

// "ADDRESS:PORT" (the last colon splits); false for anything else.
bool parseAddress(const QString& text, QHostAddress* address, quint16* port);

// The TLS server side of leaf (NAME.crt with its chain and the EC key NAME.key in pki), asking no
// client certificate; absent with the reason in error when the files cannot be read.
std::optional<QSslConfiguration> loadServerTls(const QString& pki, const QString& leaf, QString* error);

// The reason phrase of an HTTP status, "Status" for one without a usual phrase.
QByteArray reasonPhrase(int status);

} // namespace tavrin::tools
