/*
 * Turns the emulated registry's theme value into the window property "darkTitleBar". The value is
 * read once when following starts and again on each activation; both paths go through the same
 * parser, which is built on every platform.
 */
#include "platform/title_bar_theme.h"

#include <QtGlobal>

#ifndef Q_OS_WIN
#include "platform/stand_in/windows_command_emulator.h"

#include <QEvent>
#include <QVariant>
#include <QWindow>
#endif

namespace tavrin {

#ifndef Q_OS_WIN
namespace {

void applyTitleBarTheme(QWindow& window) {
    const WindowsCommandEmulator machine(WindowsCommandEmulator::defaultStateFile());
    const std::optional<bool> dark = darkTitleBarFor(
        machine.registryValue(QString::fromLatin1(kThemeKey), QString::fromLatin1(kThemeValueName)));
    // Without a usable value the property stays as it was.
    if (dark)
        window.setProperty("darkTitleBar", *dark);
}

// Stands in for the colourisation-changed message: the setting is read again on each activation.
class ThemeFollower : public QObject {
public:
    using QObject::QObject;
    // Returning false lets the window handle the activation itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WindowActivate) {
            if (auto* window = qobject_cast<QWindow*>(watched))
                applyTitleBarTheme(*window);
        }
        return false;
    }
};

} // namespace

void followTitleBarTheme(QWindow& window) {
    applyTitleBarTheme(window);
    // The window is the filter's parent, so the filter is deleted with it.
    window.installEventFilter(new ThemeFollower(&window));
}
#endif

std::optional<bool> darkTitleBarFor(const std::optional<QString>& themeValue) {
    if (!themeValue)
        return std::nullopt;
    bool ok = false;
    const QString text = themeValue->trimmed();
    // "0x0" is parsed as hex "0" and gives dark, "1" as decimal gives light; a bare "0x" leaves no
    // digits, so the result is absent.
    const qulonglong number = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                                  ? text.mid(2).toULongLong(&ok, 16)
                                  : text.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return number == 0;
}

} // namespace tavrin
