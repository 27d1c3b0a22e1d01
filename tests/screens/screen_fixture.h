#pragma once

// The real window of the application under Xvfb over a fake engine, preferences and logs in a
// temporary folder, with helpers that find items by objectName, drive them with real input events,
// save screenshots and audit the texts on screen.

#include "support/fake_engine.h"
#include "ui/language_provider.h"
#include "ui/shell/shell_application.h"
#include "ui/shell/tavrin_app.h"

#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace tavrin::testing {

class ScreenFixture {
public:
    struct Options {
        bool authenticated = false;
        bool locationChosen = false;
        bool cachedLogin = false;
        bool onlineLogin = false;
        bool loadWindow = true;
        // The real engine to serve in place of the fake one (which then stays idle); outlives the fixture.
        VpnProvider* vpn = nullptr;
        // The engine's face to serve in place of the fake one (before vpn); outlives the fixture.
        ShellEngine* shellEngine = nullptr;
        // The support button asks the real support service (the provider stand-in) in place of
        // supportUnread below.
        bool realSupport = false;
        QSize size{826, 532};
    };

    explicit ScreenFixture(Options options);
    ScreenFixture() : ScreenFixture(Options{}) {}
    ~ScreenFixture();

    FakeShellEngine engine;
    std::unique_ptr<LanguageProvider> language;
    std::unique_ptr<TavrinApp> app;
    std::unique_ptr<ShellView> view;
    int quitCalls = 0;
    // What the support button's check answers, unless the fixture asks the real service.
    bool supportUnread = false;

    // Makes and shows the window (the constructor does unless told not to).
    void open(QSize size = QSize(826, 532));

    QQuickWindow* window() const { return view ? view->window() : nullptr; }
    QString dataDir() const { return _dir.path(); }

    // The visible item with this objectName (the first in tree order), or null.
    QQuickItem* find(const QString& objectName) const;
    // Waits until such an item is visible.
    QQuickItem* waitFor(const QString& objectName, int timeoutMs = 5000) const;
    // Waits until the popup (a dialog or sheet) of this objectName has finished opening (open) or
    // closing (its exit transition done); false when it has not within timeoutMs.
    bool waitForPopup(const QString& objectName, bool open = true, int timeoutMs = 5000) const;
    // A left-button click at the item's centre (or at offset in the item).
    void click(QQuickItem* item) const;
    void click(const QString& objectName) const;
    QPointF centreOf(QQuickItem* item) const;
    // Scrolls the visible list of this name so that item lies margin below its top (as far as the
    // list goes); throws when either is not shown.
    void scrollTo(const QString& listName, QQuickItem* item, qreal margin) const;

    // The colour the window shows at this point of the scene.
    QColor pixelAt(QPoint at) const;
    // Whether the window shows the snack bar's own colour at this point: nothing lies over it there.
    bool snackBarOnTopAt(QPoint at) const;

    // The window as a PNG under the build tree's screenshots/<language>/<name>.png; the path.
    QString screenshot(const QString& name) const;
    // Every visible text that overflows its box or is cut without an ellipsis, and every laid-out
    // glyph that no font has, one line each; empty when all is well.
    QStringList auditTexts() const;

private:
    QTemporaryDir _dir;
    bool _pingsStubbed = false;
};

// An item's text, "<missing>" for no item: what a failed comparison prints.
inline QString textOf(QQuickItem* item) {
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

// The roots of what window shows: its content item, then the layers of its popups (dialogs).
QList<QQuickItem*> windowLayers(QQuickWindow* window);
// The visible item of window (its popups too) with this objectName, the first in tree order; or null.
QQuickItem* findVisibleItem(QQuickWindow* window, const QString& objectName);
// Waits until such an item is visible; null when none is within timeoutMs.
QQuickItem* waitForVisibleItem(QQuickWindow* window, const QString& objectName, int timeoutMs);

// Arrow keys sent to window for the key-scrollable view of this name (shown, holding the focus): each
// press of arrow down moves it one page until its end, where the press is not taken (so it goes on to
// the controls around it); then arrow up back to its start likewise. Empty when so; else the fault.
QString pageScrollingFault(QQuickWindow* window, const QString& viewName);

// Characters shown as nothing on purpose: the direction marks and isolates.
bool isInvisibleDirectionMark(QChar c);
// The characters of text that the font (after fallback) lays out as a missing glyph.
QString missingGlyphs(const QString& text, const QFont& font);

} // namespace tavrin::testing
