/*
 * Keeps the stack of route names and tells the view which page change to make. Pushing and
 * replacing look the page up first, so an unknown name leaves the stack untouched. The names are
 * updated before any signal goes out, and the view's signal comes last, so its handler already
 * reads the new stack.
 */
#include "ui/shell/app_router.h"

#include "ui/shell/guarded.h"

#include <QDebug>

namespace tavrin {

namespace {

constexpr auto kModulePath = "qrc:/qt/qml/Tavrin/Ui/screens/";

struct RoutePage {
    const char* name;
    const char* file;
};

// A route constant without a row here counts as unknown and cannot be shown.
constexpr RoutePage kPages[] = {
    {AppRouter::kEntry, "AppEntry.qml"},
    {AppRouter::kLogin, "LoginScreen.qml"},
    {AppRouter::kHome, "MainNavigationScreen.qml"},
    {AppRouter::kSupportChat, "SupportChatScreen.qml"},
    {AppRouter::kPrivacy, "PrivacyScreen.qml"},
    {AppRouter::kDiagnostics, "DiagnosticsScreen.qml"},
    {AppRouter::kDevices, "MyDevicesScreen.qml"},
};

} // namespace

AppRouter::AppRouter(QObject* parent) : QObject(parent) {}

QUrl AppRouter::pageFor(const QString& name) {
    for (const RoutePage& page : kPages) {
        // The match is exact, slash included: "diagnostics" finds its page, "/diagnostics" does
        // not.
        if (name == QLatin1String(page.name))
            return QUrl(QLatin1String(kModulePath) + QLatin1String(page.file));
    }
    return {};
}

void AppRouter::start() {
    pushAndRemoveAll(QLatin1String(kEntry));
}

void AppRouter::pushAndRemoveAll(const QString& name) {
    guarded("router replace", [&] {
        const QUrl page = pageFor(name);
        if (page.isEmpty()) {
            qWarning().noquote() << "router: no route" << name;
            return;
        }
        _routes = QStringList{name};
        emit routesChanged();
        emit replacedAll(page);
    });
}

void AppRouter::push(const QString& name) {
    guarded("router push", [&] {
        const QUrl page = pageFor(name);
        if (page.isEmpty()) {
            qWarning().noquote() << "router: no route" << name;
            return;
        }
        _routes.append(name);
        emit routesChanged();
        emit pushed(page);
    });
}

void AppRouter::pop() {
    guarded("router pop", [&] {
        // With one route left, popping would leave the window without a page.
        if (_routes.size() < 2)
            return;
        _routes.removeLast();
        emit routesChanged();
        emit popped();
    });
}

} // namespace tavrin
