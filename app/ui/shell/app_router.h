#pragma once

// The navigator of the application window: a stack of named routes, the top one shown. Screens
// navigate only by pushing a route and dropping every route below it ("/login", "/home"), or by pushing
// a screen on top and popping it again (the support chat). QML's StackView follows the signals.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class AppRouter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application object")
    Q_PROPERTY(QStringList routes READ routes NOTIFY routesChanged)
    Q_PROPERTY(QString topName READ topName NOTIFY routesChanged)

public:
    static constexpr auto kEntry = "/";
    static constexpr auto kLogin = "/login";
    static constexpr auto kHome = "/home";
    static constexpr auto kSupportChat = "/support";
    static constexpr auto kPrivacy = "/privacy";
    static constexpr auto kDiagnostics = "diagnostics";
    static constexpr auto kDevices = "/devices";

    explicit AppRouter(QObject* parent = nullptr);

    QStringList routes() const { return _routes; }
    // The route on top; empty when there is none.
    QString topName() const { return _routes.isEmpty() ? QString() : _routes.last(); }

    // The page a route builds (a file of the QML module); empty for a name that is no route.
    Q_INVOKABLE static QUrl pageFor(const QString& name);

    // Starts the stack with the entry route.
    void start();
    // Pushes name and removes every route below it. An unknown name is ignored (and logged).
    Q_INVOKABLE void pushAndRemoveAll(const QString& name);
    Q_INVOKABLE void push(const QString& name);
    // Pops the top route unless it is the last one.
    Q_INVOKABLE void pop();

signals:
    void routesChanged();
    // For the view: the new top replaces every page; a page on top; the top page removed.
    void replacedAll(const QUrl& page);
    void pushed(const QUrl& page);
    void popped();

private:
    QStringList _routes;
};

} // namespace tavrin
