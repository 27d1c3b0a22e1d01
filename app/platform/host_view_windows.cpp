// The view as the content window of the Windows host's top-level window, over the Qt-free layer: the
// host's window procedure offers this adapter every message first.

#include "platform/host_view.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include "platform/win32/win32_host_view.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPointer>
#include <QQuickWindow>

namespace tavrin {

namespace {

struct HostedView {
    QPointer<QQuickWindow> view;
};

int onHostMessage(void* context, void* window, unsigned message, uintptr_t wParam, intptr_t lParam,
                  intptr_t* result) {
    QQuickWindow* view = static_cast<HostedView*>(context)->view;
    if (!view)
        return 0;
    switch (win32::hostMessageKind(message)) {
    case win32::HostMessage::Close: {
        // The application's exit hook answers (the window's closing handler); an accepted close lets the
        // host destroy its window, which ends the loop.
        QCloseEvent close;
        QCoreApplication::sendEvent(view, &close);
        if (close.isAccepted())
            return 0;
        *result = 0;
        return 1;
    }
    case win32::HostMessage::ForView:
        // Font and setting changes reach only top-level windows; the toolkit handles them at its own.
        win32::forwardToView(reinterpret_cast<void*>(view->winId()), message, wParam, lParam);
        return 0;
    case win32::HostMessage::Other:
        break;
    }
    return 0;
}

} // namespace

void placeInHost(QQuickWindow& view, TavrinHost& host) {
    // The host's window wrapped for the toolkit; it goes with the view (the host destroys the window).
    QWindow* parent = QWindow::fromWinId(reinterpret_cast<WId>(host.window));
    view.setParent(parent);
    QObject::connect(&view, &QObject::destroyed, parent, [parent] { parent->deleteLater(); });
    const win32::ClientSize client = win32::clientSize(host.window);
    view.setGeometry(QRect(QPoint(0, 0), QSize(client.width, client.height) / view.devicePixelRatio()));
    auto* hosted = new HostedView{&view};
    QObject::connect(&view, &QObject::destroyed, [hosted, &host] {
        host.messageHook = nullptr;
        delete hosted;
    });
    host.messageHook = &onHostMessage;
    host.hookContext = hosted;
    afterFirstFrame(view, [&view, &host] {
        if (host.show)
            host.show(host.context, reinterpret_cast<void*>(view.winId()));
    });
}

} // namespace tavrin

#endif
