#include "runtime/core_launch.h"

#include "base/private_file.h"

#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QTcpServer>

#include <stdexcept>

namespace tavrin {

int allocateLoopbackPort(const RuntimeLogLine& log) {
    QTcpServer listener;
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
    for (int i = 0; i < 16; ++i)
        password +=
            QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(256), 2, 16, QLatin1Char('0'));
    return password;
}

QString writeCoreConfig(const QString& runtimeDir, const Json& document) {
    const QString path = QDir(runtimeDir).filePath(QLatin1StringView(kCoreConfigFileName));
    const QByteArray text = QByteArray::fromStdString(document.dump());
    QString error;
    if (!writePrivateFile(path, text, &error))
        throw std::runtime_error("configuration cannot be written");
    return path;
}

void removeCoreConfig(const QString& path) {
    if (!path.isEmpty() && QFile::exists(path))
        QFile::remove(path);
}

} // namespace tavrin
