#pragma once

// Collects the console lines (qDebug, qWarning, ...) written while an instance lives, for tests of
// diagnostic lines that go nowhere else; they still reach the handler it replaced. Create it once the
// test runner has installed its own handler (in initTestCase, not as a member).

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tavrin::testing {

class ConsoleLines {
public:
    ConsoleLines() { previous() = qInstallMessageHandler(&ConsoleLines::collect); }
    ~ConsoleLines() { qInstallMessageHandler(previous()); }
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

    static QStringList& lines() {
        static QStringList all;
        return all;
    }
    static QStringList containing(const QString& text) { return lines().filter(text); }
    static void clear() { lines().clear(); }

private:
    static QtMessageHandler& previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void collect(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        lines() << text;
        if (previous())
            previous()(type, context, text);
    }
};

} // namespace tavrin::testing
