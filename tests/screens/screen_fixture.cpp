/*
 * Builds the application over a temporary data folder, shows its window and lets a test find
 * items, send input and inspect what is painted. The constructor first redirects process-wide
 * state (data folder, preferences, log), then wires language, engine and services into the app and
 * loads the window; the destructor takes this down from the window back to the folders. Item
 * lookups and the text audit both start from the same list of window layers, so dialogs are
 * covered like page content. The waits run the event loop, while lookups and audits report the
 * scene as it stands at that moment.
 */
#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"

#include "base/app_data.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"
#include "services/region_service.h"
#include "support/await_task.h"
#include "ui/screens/servers_view_model.h"

#include <QDir>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QQmlProperty>
#include <QTest>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavrin::testing {

namespace {

// Depth-first, parent before children; found is shared by the whole recursion and ends it once
// set. A hidden item rules out its subtree, but opacity is not looked at, so a fully transparent
// item can still be found.
void collect(QQuickItem* item, const QString& name, QQuickItem*& found) {
    if (found || !item || !item->isVisible())
        return;
    if (item->objectName() == name) {
        found = item;
        return;
    }
    for (QQuickItem* child : item->childItems())
        collect(child, name, found);
}

// The class behind Text is private to Qt Quick, hence the check by name. inherits() follows the
// base classes, so a QML component whose root is a Text counts too.
bool isText(QQuickItem* item) {
    const char* type = item->metaObject()->className();
    return item->inherits("QQuickText") || qstrcmp(type, "QQuickText") == 0;
}

// An unnamed text borrows the name of its nearest named ancestor: "Log in" inside login_button
// reads "Log in" (in login_button). With no named ancestor the brackets stay empty.
QString describe(QQuickItem* item) {
    QString name = item->objectName();
    for (QQuickItem* up = item->parentItem(); name.isEmpty() && up; up = up->parentItem())
        if (!up->objectName().isEmpty())
            name = QStringLiteral("in ") + up->objectName();
    return QStringLiteral("\"") + item->property("text").toString() + QStringLiteral("\" (") + name +
           QLatin1Char(')');
}

// The painted text's box in the item's coordinates.
QRectF textBox(QQuickItem* item) {
    // Left, top and justified text start at 0. The offset goes negative when the text is larger
    // than its item: 120 wide, centred in 100, gives x = -10, so it sticks out by 10 on both
    // sides. The effective alignment is read because mirroring for right-to-left layouts can swap
    // left and right.
    const qreal w = item->property("contentWidth").toReal();
    const qreal h = item->property("contentHeight").toReal();
    const int hAlign = item->property("effectiveHorizontalAlignment").toInt();
    const int vAlign = item->property("verticalAlignment").toInt();
    qreal x = 0;
    if (hAlign & Qt::AlignRight)
        x = item->width() - w;
    else if (hAlign & Qt::AlignHCenter)
        x = (item->width() - w) / 2;
    qreal y = 0;
    if (vAlign & Qt::AlignBottom)
        y = item->height() - h;
    else if (vAlign & Qt::AlignVCenter)
        y = (item->height() - h) / 2;
    return {x, y, w, h};
}

void auditText(QQuickItem* item, const QRectF& windowRect, QStringList& faults) {
    const QString text = item->property("text").toString();
    if (text.isEmpty())
        return;
    const bool elides = item->property("elide").toInt() != 0;
    const bool wraps = item->property("wrapMode").toInt() != 0;
    if (item->property("truncated").toBool() && !elides)
        faults << QStringLiteral("cut without an ellipsis: ") + describe(item);
    const QRectF box = textBox(item);
    // Text metrics and centring give fractional positions, so a box may stick out by one unit: in
    // a window 826 wide, a right edge at 826.8 passes and one at 827.5 is a fault.
    constexpr qreal slack = 1.0;
    if (!elides && (box.width() > item->width() + slack) && !wraps)
        faults << QStringLiteral("wider than its box: ") + describe(item);
    // Text in a clipping scroll view is scrolled out of sight, not cut: the view shows it on scrolling.
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        // This leaves the audit of the text altogether, so the window, clip and glyph checks below
        // apply only to text outside such a view. A Flickable that does not clip does not count.
        if (up->clip() && up->inherits("QQuickFlickable"))
            return;
    }
    const QRectF inScene = item->mapRectToScene(box);
    if (!windowRect.adjusted(-slack, -slack, slack, slack).contains(inScene))
        faults << QStringLiteral("outside the window: ") + describe(item);
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        if (!up->clip())
            continue;
        const QRectF clipRect = up->mapRectToScene(QRectF(0, 0, up->width(), up->height()));
        if (!clipRect.adjusted(-slack, -slack, slack, slack).contains(inScene))
            faults << QStringLiteral("clipped by ") +
                          (up->objectName().isEmpty() ? QString::fromLatin1(up->metaObject()->className())
                                                      : up->objectName()) +
                          QStringLiteral(": ") + describe(item);
        // Only the nearest clipping ancestor is compared, so a text gets at most one clip fault.
        break;
    }
    const QString missing = missingGlyphs(text, item->property("font").value<QFont>());
    if (!missing.isEmpty())
        faults << QStringLiteral("no glyph for \"") + missing + QStringLiteral("\": ") + describe(item);
}

// Opacity applies to children as well, so a subtree under a fully transparent item shows nothing
// and is left out, as a hidden one is.
void auditTree(QQuickItem* item, const QRectF& windowRect, QStringList& faults) {
    if (!item || !item->isVisible() || item->opacity() <= 0.0)
        return;
    if (isText(item))
        auditText(item, windowRect, faults);
    for (QQuickItem* child : item->childItems())
        auditTree(child, windowRect, faults);
}

// Lays the text out as Qt would paint it, font fallback included, and looks for glyph index 0,
// which stands for a character the font lacks.
bool hasMissingGlyph(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    while (line.isValid()) {
        // Each line needs its width before the next is created. This one is so large that ordinary
        // text is not wrapped.
        line.setLineWidth(1e6);
        line = layout.createLine();
    }
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 glyph : run.glyphIndexes())
            if (glyph == 0)
                return true;
    }
    return false;
}

} // namespace

QString pageScrollingFault(QQuickWindow* window, const QString& viewName) {
    QQuickItem* view = waitForVisibleItem(window, viewName, 5000);
    if (!view)
        return QStringLiteral("no view ") + viewName;
    // isAncestorOf() is false for null and for the view itself, so the focus has to be on an item
    // inside the view.
    if (!QTest::qWaitFor([&] { return view->isAncestorOf(window->activeFocusItem()); }, 5000))
        return QStringLiteral("the view does not hold the focus");
    // One page is the visible height. With content 1200 high in a view of 500, end is 700: arrow
    // down goes 0, 500, 700, and arrow up goes 700, 200, 0.
    const qreal page = view->height();
    const qreal end = std::max(0.0, view->property("contentHeight").toReal() - page);
    if (end < 1)
        return QStringLiteral("the view does not scroll");
    // Whether the press was taken by the view or left to the controls around it.
    auto press = [&](Qt::Key key) {
        // sendEvent() delivers before it returns, so the event itself then tells whether the press
        // was accepted. The release follows so that the key is not left down.
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &up);
        return down.isAccepted();
    };
    for (const int direction : {1, -1}) {
        const Qt::Key key = direction > 0 ? Qt::Key_Down : Qt::Key_Up;
        const qreal target = direction > 0 ? end : 0;
        // The position is read straight after each press, with no wait, so the view has to move at
        // once. Half a unit of difference is allowed for rounding.
        for (int presses = 0; std::abs(view->property("contentY").toReal() - target) > 0.5; ++presses) {
            const qreal before = view->property("contentY").toReal();
            // The count is tested before another press is sent, so a view that never reaches the
            // target ends here after 101 presses rather than looping on.
            if (presses > 100 || !press(key))
                return QStringLiteral("a press inside the view was not taken");
            const qreal expected =
                direction > 0 ? std::min(before + page, end) : std::max(before - page, 0.0);
            const qreal now = view->property("contentY").toReal();
            if (std::abs(now - expected) > 0.5)
                return QStringLiteral("a press moved from %1 to %2, not one page to %3")
                    .arg(before)
                    .arg(now)
                    .arg(expected);
        }
        // Also reached without any press in the loop when the view already stands at this end.
        if (press(key))
            return QStringLiteral("a press at the end was taken");
    }
    return {};
}

// These are Unicode's bidirectional controls: the three marks, the embeddings and overrides, and
// the isolates. All lie below U+10000, so testing a single QChar is enough.
bool isInvisibleDirectionMark(QChar c) {
    const char16_t u = c.unicode();
    return u == 0x200E || u == 0x200F || u == 0x061C || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069);
}

// The whole text is laid out first, and only when that shows a missing glyph is each character
// tried alone to name the culprits.
QString missingGlyphs(const QString& text, const QFont& font) {
    QString visible;
    for (QChar c : text)
        if (!isInvisibleDirectionMark(c))
            visible += c;
    if (!hasMissingGlyph(visible, font))
        return {};
    QString missing;
    // Goes by code point, not QChar, so that a surrogate pair such as an emoji is tested and
    // reported as one character. Whitespace is skipped and a repeated character is listed once.
    for (uint point : visible.toUcs4()) {
        const QString one = QString::fromUcs4(reinterpret_cast<const char32_t*>(&point), 1);
        if (!one.trimmed().isEmpty() && hasMissingGlyph(one, font) && !missing.contains(one))
            missing += one;
    }
    return missing;
}

ScreenFixture::ScreenFixture(Options options) {
    // Comes first so that warnings printed while the window loads count as well.
    failOnQmlWarnings();
    if (!_dir.isValid())
        throw std::runtime_error("no temporary folder");
    // The folders are shared by the whole process, so they are redirected before the log starts
    // and the first preference is written.
    setAppDataDirectory(_dir.path());
    PreferenceStore::useDirectory(_dir.path());
    DiagnosticLog::resetForTests(systemClock());
    awaitTask(DiagnosticLog::init());
    // Written before the app is made, so that the choice is already stored when the app starts.
    if (options.locationChosen)
        PreferenceStore::instance().setString(QLatin1String(RegionService::kSelectedLocationKey),
                                              QStringLiteral("ru"));
    engine.authenticated = options.authenticated;
    engine.cachedLoginResult = options.cachedLogin;
    engine.onlineLoginResult = options.onlineLogin;
    language = std::make_unique<LanguageProvider>();
    language->load();
    TavrinApp::Services services;
    if (options.shellEngine)
        services.engine = options.shellEngine;
    else if (options.vpn)
        services.vpn = options.vpn;
    else
        services.engine = &engine;
    // Compares the pointer actually served, so the stub is left out when the test brought its own
    // engine. The backend is process-wide; the flag makes the destructor undo it only if this
    // fixture set it.
    if (services.engine == &engine) {
        // The fake engine's servers answer no direct ping, as they lie outside any test internet.
        ServersViewModel::Backend servers;
        servers.directPing = [](QString, int) -> QCoro::Task<std::optional<int>> { co_return std::nullopt; };
        ServersViewModel::setBackendForTests(servers);
        _pingsStubbed = true;
    }
    services.language = language.get();
    // A request to quit is counted instead of ending the test process.
    services.quit = [this] { ++quitCalls; };
    // The flag is read at each call, so a test can change supportUnread after the fixture is
    // built.
    if (!options.realSupport)
        services.supportHasUnread = [this]() -> QCoro::Task<bool> { co_return supportUnread; };
    app = std::make_unique<TavrinApp>(std::move(services));
    // Without a window, window() returns null and lookups find nothing until the test calls
    // open().
    if (!options.loadWindow)
        return;
    open(options.size);
}

void ScreenFixture::open(QSize size) {
    view = std::make_unique<ShellView>(*app);
    if (!view->load())
        throw std::runtime_error("the window could not be made");
    QQuickWindow* w = window();
    w->resize(size);
    w->show();
    // Clicks and window grabs need a window that is really on screen.
    if (!QTest::qWaitForWindowExposed(w))
        throw std::runtime_error("the window was not exposed");
}

// The view was made from the app, and the app holds pointers to engine and language, so they go in
// that order. Shared state is reset only once both are gone, and before the member _dir removes
// its folder.
ScreenFixture::~ScreenFixture() {
    view.reset();
    app.reset();
    if (_pingsStubbed)
        ServersViewModel::setBackendForTests(std::nullopt);
    DiagnosticLog::resetForTests(systemClock());
    PreferenceStore::useDirectory(QDir::tempPath());
    setAppDataDirectory(QString());
}

QList<QQuickItem*> windowLayers(QQuickWindow* window) {
    if (!window)
        return {};
    // The content item comes first, so a page item wins over a popup item of the same name.
    QList<QQuickItem*> layers{window->contentItem()};
    // Popups (dialogs) live in the overlay, a child of the content item's parent.
    if (QQuickItem* root = window->contentItem()->parentItem())
        for (QQuickItem* child : root->childItems())
            if (child != window->contentItem())
                layers << child;
    return layers;
}

QQuickItem* findVisibleItem(QQuickWindow* window, const QString& objectName) {
    QQuickItem* found = nullptr;
    for (QQuickItem* layer : windowLayers(window))
        if (!found)
            collect(layer, objectName, found);
    return found;
}

QQuickItem* waitForVisibleItem(QQuickWindow* window, const QString& objectName, int timeoutMs) {
    // The predicate stores its result, so found holds the last poll's answer: the item, or null
    // after a timeout.
    QQuickItem* found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = findVisibleItem(window, objectName)) != nullptr; },
                          timeoutMs);
    return found;
}

QQuickItem* ScreenFixture::find(const QString& objectName) const {
    return findVisibleItem(window(), objectName);
}

QQuickItem* ScreenFixture::waitFor(const QString& objectName, int timeoutMs) const {
    return waitForVisibleItem(window(), objectName, timeoutMs);
}

bool ScreenFixture::waitForPopup(const QString& objectName, bool open, int timeoutMs) const {
    return QTest::qWaitFor(
        [&] {
            // A popup is a QObject but not an item, so it is sought among the window's object
            // children. "opened" turns true only after the enter transition, and "visible" stays
            // true until the exit transition ends. Waiting for a close also needs an existing
            // popup: one already destroyed does not match.
            for (QObject* popup : window()->findChildren<QObject*>(objectName)) {
                if (!popup->inherits("QQuickPopup"))
                    continue;
                if (open ? popup->property("opened").toBool() : !popup->property("visible").toBool())
                    return true;
            }
            return false;
        },
        timeoutMs);
}

QPointF ScreenFixture::centreOf(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}

// The click goes to a point in the window, so whatever lies on top there receives it, even if that
// is not this item.
void ScreenFixture::click(QQuickItem* item) const {
    if (!item)
        throw std::runtime_error("no item to click");
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centreOf(item).toPoint());
}

void ScreenFixture::click(const QString& objectName) const {
    // Waits for visibility, not for a transition to end; for a sheet that is still sliding in,
    // call waitForPopup first.
    QQuickItem* item = waitFor(objectName);
    if (!item)
        throw std::runtime_error("no visible item " + objectName.toStdString());
    click(item);
}

void ScreenFixture::scrollTo(const QString& listName, QQuickItem* item, qreal margin) const {
    QQuickItem* list = find(listName);
    if (!list || !item)
        throw std::runtime_error("no visible list " + listName.toStdString() + " or item in it");
    // The list's layout may still move (a pending polish, rows that change height as they are drawn):
    // scroll again from where the item stands until it stays in view.
    const auto inView = [&] {
        // The item has to fit in view completely, so one taller than the list ends in the
        // exception below.
        const qreal top = item->mapToItem(list, QPointF(0, 0)).y();
        return top >= 0 && top + item->height() <= list->height();
    };
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A ListView's content need not start at 0, so both limits are counted from originY.
        const qreal originY = list->property("originY").toReal();
        const qreal maxY = originY + list->property("contentHeight").toReal() - list->height();
        const qreal y =
            item->mapToItem(list->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
        // With originY 0, content 900 and a list 400 high, maxY is 500: an item at 300 with margin
        // 20 scrolls to 280, while one at 700 stops at 500 and shows 200 below the top. The inner
        // max keeps the limits in order when the content is shorter than the list, as std::clamp
        // requires.
        list->setProperty("contentY", std::clamp(y - margin, originY, std::max(originY, maxY)));
        QTest::qWait(50);
        if (inView())
            return;
    }
    throw std::runtime_error("cannot scroll " + listName.toStdString() + " to the item");
}

QColor ScreenFixture::pixelAt(QPoint at) const {
    QTest::qWait(50);
    const QImage image = window()->grabWindow();
    // The grabbed image is in device pixels: at ratio 2, scene point (100, 50) is pixel (200,
    // 100).
    const qreal ratio = image.devicePixelRatio();
    return image.pixelColor(int(at.x() * ratio), int(at.y() * ratio));
}

// Allows 2 steps of 255 per channel for rounding. The point has to be clear of the bar's own text,
// whose colour would not match.
bool ScreenFixture::snackBarOnTopAt(QPoint at) const {
    const QColor shown = pixelAt(at);
    const QColor bar = app->snackBar()->background();
    return std::abs(shown.red() - bar.red()) <= 2 && std::abs(shown.green() - bar.green()) <= 2 &&
           std::abs(shown.blue() - bar.blue()) <= 2;
}

QString ScreenFixture::screenshot(const QString& name) const {
    const QString root = qEnvironmentVariable("TAVRIN_SCREENSHOT_DIR",
                                              QDir::current().filePath(QStringLiteral("screenshots")));
    // One folder per language, so runs in different languages do not overwrite each other's
    // images.
    const QString folder = QDir(root).filePath(language->language());
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    QTest::qWait(50);
    const QImage image = window()->grabWindow();
    if (image.isNull() || !image.save(path))
        throw std::runtime_error("cannot save " + path.toStdString());
    return path;
}

// Takes the scene as it is, without waiting, so let transitions finish first: a sheet still
// sliding in may be reported as outside the window.
QStringList ScreenFixture::auditTexts() const {
    QStringList faults;
    QQuickWindow* w = window();
    const QRectF windowRect(0, 0, w->width(), w->height());
    for (QQuickItem* layer : windowLayers(w))
        auditTree(layer, windowRect, faults);
    return faults;
}

} // namespace tavrin::testing
