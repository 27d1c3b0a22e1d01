#include "platform/administrators_folder.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#ifdef Q_OS_WIN
#include "platform/win32/win32_admin_folder.h"
#include "platform/win32/win32_system_environment.h"
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavrin {

#ifdef Q_OS_WIN

QString makeAdministratorsFolder() {
    unsigned long error = 0;
    return QDir::fromNativeSeparators(QString::fromStdWString(win32::administratorsFolder(error)));
}

QString administratorsFolderPath() {
    return QDir::fromNativeSeparators(QString::fromStdWString(win32::administratorsFolderPath()));
}

QString makeAdministratorsSubfolder(const QString& folder, const QString& name) {
    unsigned long error = 0;
    return QDir::fromNativeSeparators(QString::fromStdWString(win32::administratorsSubfolder(
        QDir::toNativeSeparators(folder).toStdWString(), name.toStdWString(), error)));
}

bool shareWithUnelevatedUser(const QString& file) {
    unsigned long error = 0;
    return win32::allowUserReadAndDelete(QDir::toNativeSeparators(file).toStdWString(), error);
}

bool systemReportsElevation() {
    return win32::processElevated();
}

#else

namespace {

QString programData() {
    const QString configured = qEnvironmentVariable("TAVRIN_PROGRAM_DATA");
    return configured.isEmpty() ? QStringLiteral("/var/lib") : QDir::cleanPath(configured);
}

// name below the folder held as fd, made when missing, as root's with mode 0700; never through a link.
// The folder's descriptor, or -1.
int protectedFolderAt(int parent, const QByteArray& name) {
    if (::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // An existing one may be anyone's: taken over, its maker keeps no right on it.
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Each of names made below base in turn; the last one's path, or empty.
QString protectedFolders(const QString& base, const QStringList& names) {
    int held = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QString path = base;
    for (const QString& name : names) {
        const int next = held < 0 ? -1 : protectedFolderAt(held, QFile::encodeName(name));
        if (held >= 0)
            ::close(held);
        held = next;
        path += u'/' + name;
    }
    if (held < 0)
        return {};
    ::close(held);
    return path;
}

} // namespace

QString administratorsFolderPath() {
    return programData() + QStringLiteral("/Tavrin VPN/") + QString::number(::getuid());
}

QString makeAdministratorsFolder() {
    if (!QDir().mkpath(programData()))
        return {};
    return protectedFolders(programData(), {QStringLiteral("Tavrin VPN"), QString::number(::getuid())});
}

QString makeAdministratorsSubfolder(const QString& folder, const QString& name) {
    return protectedFolders(folder, {name});
}

bool shareWithUnelevatedUser(const QString&) {
    return true; // one user here: root, whose files they are
}

bool systemReportsElevation() {
    return false;
}

#endif

} // namespace tavrin
