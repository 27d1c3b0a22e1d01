// The title bar on Windows, over the Qt-free layer: applied to the window's handle once, and again when
// the window is told that the colour settings changed.

#include "platform/title_bar_theme.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include "platform/win32/win32_title_bar.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWindow>

#include <windows.h>

namespace tavrin {

namespace {

class ThemeMessageFilter : public QObject, public QAbstractNativeEventFilter {
public:
    ThemeMessageFilter(QWindow& window, HWND handle) : QObject(&window), _handle(handle) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~ThemeMessageFilter() override {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType == "windows_generic_MSG") {
            const auto* msg = static_cast<const MSG*>(message);
            if (msg->hwnd == _handle && msg->message == win32::themeChangedMessage())
                win32::applyTitleBarTheme(_handle);
        }
        return false;
    }

private:
    HWND _handle;
};

} // namespace

void followTitleBarTheme(QWindow& window) {
    const auto handle = reinterpret_cast<HWND>(window.winId());
    win32::applyTitleBarTheme(handle);
    new ThemeMessageFilter(window, handle);
}

} // namespace tavrin

#endif
