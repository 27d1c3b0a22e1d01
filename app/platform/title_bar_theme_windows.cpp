// The title bar on Windows, over the Qt-free layer: applied to the window's handle once, and again when
// the window is told that the colour settings changed.

#include "platform/title_bar_theme.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include "platform/win32/win32_title_bar.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWindow>

namespace tavrin {

namespace {

class ThemeMessageFilter : public QObject, public QAbstractNativeEventFilter {
public:
    ThemeMessageFilter(QWindow& window, void* handle) : QObject(&window), _handle(handle) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~ThemeMessageFilter() override {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType == "windows_generic_MSG" && win32::isThemeChange(message, _handle))
            win32::applyTitleBarTheme(_handle);
        return false;
    }

private:
    void* _handle;
};

} // namespace

void followTitleBarTheme(QWindow& window) {
    auto* const handle = reinterpret_cast<void*>(window.winId());
    win32::applyTitleBarTheme(handle);
    new ThemeMessageFilter(window, handle);
}

} // namespace tavrin

#endif
