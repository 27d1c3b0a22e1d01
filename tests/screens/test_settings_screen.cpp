// The settings page's rows in the real window: each row's leading icon (the right one, loaded, on the
// leading side in both directions, in the error colour on the danger row only) and one divider between
// each two rows of a card, none after a card's last row.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"

#include <QColor>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// The page's cards, top to bottom, each with its rows and their icons.
struct RowIcon {
    const char* row;
    const char* icon;
};
const QList<QList<RowIcon>> kCards = {
    {{"settings_protocol", "route"}},
    {{"settings_location", "globe"}, {"settings_language", "language"}},
    {{"settings_mode_standard", "globe"},
     {"settings_mode_blocked_vpn", "lock_open"},
     {"settings_mode_ru_direct", "split"},
     {"settings_mode_kill_switch", "shield"},
     {"settings_adblock", "block"}},
    {{"settings_privacy", "document"},
     {"settings_diagnostics", "tool"},
     {"settings_version", "info"},
     {"settings_about", "info"},
     {"settings_logout", "logout"}},
};

// Every visible item below item (itself included) for which keep holds.
template <typename Keep> void collectAll(QQuickItem* item, const Keep& keep, QList<QQuickItem*>& out) {
    if (!item || !item->isVisible())
        return;
    if (keep(item))
        out.append(item);
    for (QQuickItem* child : item->childItems())
        collectAll(child, keep, out);
}

// The module's icons inside a row other than its chevron.
QList<QQuickItem*> leadingIcons(QQuickItem* row) {
    QList<QQuickItem*> icons;
    collectAll(
        row,
        [](QQuickItem* item) {
            return item->property("source").toString().startsWith(QStringLiteral("image://icon/")) &&
                   item->property("name").toString() != QStringLiteral("chevron_right");
        },
        icons);
    return icons;
}

QRectF sceneRect(QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

} // namespace

class SettingsScreenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> fixture;

    QQuickItem* openSettings(const QString& language) {
        fixture = std::make_unique<ScreenFixture>(
            ScreenFixture::Options{.authenticated = true, .loadWindow = false});
        if (!fixture->language->setLanguage(language))
            return nullptr;
        fixture->open();
        if (!fixture->waitFor(QStringLiteral("main_navigation_screen")))
            return nullptr;
        fixture->click(QStringLiteral("nav_rail_3"));
        QQuickItem* screen = fixture->waitFor(QStringLiteral("settings_screen"));
        // Laid out: the last row sits below the first.
        const bool laidOut = QTest::qWaitFor([this] {
            QQuickItem* first = fixture->find(QStringLiteral("settings_protocol"));
            QQuickItem* last = fixture->find(QStringLiteral("settings_logout"));
            return first && last && sceneRect(last).top() > sceneRect(first).bottom();
        });
        return laidOut ? screen : nullptr;
    }

private slots:
    void cleanup() { fixture.reset(); }

    void language_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("left to right") << "en";
        QTest::newRow("right to left") << "fa";
    }

    void rowIcons_data() { language_data(); }
    void rowIcons() {
        QFETCH(QString, language);
        const bool rtl = language == QStringLiteral("fa");
        QQuickItem* screen = openSettings(language);
        QVERIFY(screen);
        for (const auto& card : kCards)
            for (const RowIcon& expected : card) {
                const QString name = QString::fromLatin1(expected.row);
                QQuickItem* row = fixture->find(name);
                QVERIFY2(row, qPrintable(name));
                const QList<QQuickItem*> icons = leadingIcons(row);
                QVERIFY2(icons.size() == 1, qPrintable(name));
                QQuickItem* icon = icons.first();
                QCOMPARE(icon->property("name").toString(), QString::fromLatin1(expected.icon));
                // Loaded: the asset exists and the provider drew it.
                QTRY_COMPARE_WITH_TIMEOUT(icon->property("status").toInt(), 1 /* Image.Ready */, 3000);
                const bool danger = name == QStringLiteral("settings_logout");
                QCOMPARE(icon->property("color").value<QColor>(), QColor(danger ? 0xFF5B5B : 0xE9A62C));
                // The leading side: left of the row's middle, or right of it in a right-to-left language.
                const qreal middle = sceneRect(row).center().x();
                QVERIFY2((sceneRect(icon).center().x() > middle) == rtl, qPrintable(name));
            }
    }

    void dividers_data() { language_data(); }
    void dividers() {
        QFETCH(QString, language);
        QQuickItem* screen = openSettings(language);
        QVERIFY(screen);
        QList<QQuickItem*> dividers;
        collectAll(
            screen, [](QQuickItem* item) { return item->objectName() == QStringLiteral("settings_divider"); },
            dividers);
        // Each divider lies in the gap between two neighbouring rows of one card; every such gap has one.
        int gaps = 0;
        for (const auto& card : kCards)
            for (int i = 1; i < card.size(); ++i, ++gaps) {
                QQuickItem* upper = fixture->find(QString::fromLatin1(card[i - 1].row));
                QQuickItem* lower = fixture->find(QString::fromLatin1(card[i].row));
                QVERIFY2(upper && lower, card[i].row);
                const QRectF above = sceneRect(upper);
                const QRectF below = sceneRect(lower);
                int inGap = 0;
                for (QQuickItem* divider : dividers) {
                    const QRectF line = sceneRect(divider);
                    inGap += line.top() >= above.bottom() - 0.5 && line.bottom() <= below.top() + 0.5 &&
                             line.height() >= 1 && line.left() >= above.left() &&
                             line.right() <= above.right();
                }
                QVERIFY2(inGap == 1, card[i].row);
            }
        // So none follows a card's last row, or sits anywhere else.
        QCOMPARE(dividers.size(), gaps);
    }
};

TAVRIN_SCREEN_TEST_MAIN(SettingsScreenTest)
#include "test_settings_screen.moc"
