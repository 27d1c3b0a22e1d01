#include "support/process_state.h"

#include <QDir>
#include <QFile>
#include <QString>

namespace tavrin::testing {

bool processAlive(qint64 pid) {
    if (pid <= 0)
        return false;
    // A zombie still answers kill(0); its state in /proc tells it apart.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const auto text = stat.readAll();
    const auto close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z';
}

QList<LiveProcess> liveProcesses() {
    QList<LiveProcess> processes;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold blanks, so the fields follow the last ')'.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(0) != "Z")
            processes.append({pid, fields.at(1).toLongLong(), fields.at(2).toLongLong()});
    }
    return processes;
}

} // namespace tavrin::testing
