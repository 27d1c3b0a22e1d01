/*
 * Supplies the probe port, the password, the runtime folder and the configuration file for a core
 * start. Folder and file problems throw, since a start cannot go on without them, while a failed
 * port search falls back to a fixed port. writeCoreConfig() passes the folder check before it
 * writes, so no credentials go through a linked path.
 */
#include "runtime/core_launch.h"

#include "platform/file_links.h"
#include "platform/locked_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QTcpServer>

#include <stdexcept>

namespace tavrin {

int allocateLoopbackPort(const RuntimeLogLine& log) {
    QTcpServer listener;
    // Port 0 asks the system to choose a free port, which serverPort() then reports.
    if (listener.listen(QHostAddress::LocalHost, 0)) {
        const int port = listener.serverPort();
        listener.close();
        return port;
    }
    if (log)
        log(QStringLiteral("probe_port_alloc_error=") +
            QString::fromLatin1(
                QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(listener.serverError())));
    return kFallbackProbePort;
}

QString newProbePassword() {
    QString password;
    password.reserve(32);
    // Each byte is padded to two digits, 7 as 07 and 255 as ff, so 16 rounds always give 32
    // characters.
    for (int i = 0; i < 16; ++i)
        password +=
            QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(256), 2, 16, QLatin1Char('0'));
    return password;
}

void ensureRuntimeFolder(const QString& runtimeDir) {
    if (runtimeDir.isEmpty())
        throw std::runtime_error("no runtime folder");
    // Checked before mkpath(), which would otherwise create folders at the link's destination.
    if (!firstLinkOnPath(runtimeDir).isEmpty())
        throw std::runtime_error("runtime folder is reached through a link");
    if (!QDir().mkpath(runtimeDir))
        throw std::runtime_error("runtime folder cannot be created");
}

CoreConfigFile writeCoreConfig(const QString& runtimeDir, const Json& document) {
    ensureRuntimeFolder(runtimeDir);
    const QString path = QDir(runtimeDir).filePath(QLatin1StringView(kCoreConfigFileName));
    std::shared_ptr<LockedFile> hold = LockedFile::create(path, QByteArray::fromStdString(document.dump()));
    if (!hold)
        throw std::runtime_error("configuration cannot be written");
    return {path, std::move(hold)};
}

void removeCoreConfig(const QString& path) {
    if (!QFileInfo(path).isAbsolute())
        return;
    if (QFile::exists(path))
        QFile::remove(path);
}

} // namespace tavrin
