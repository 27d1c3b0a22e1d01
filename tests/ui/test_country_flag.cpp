#include "ui/country_flag.h"

#include <QTest>

using namespace tavrin;

namespace {

// The flag emoji of a two-letter code: each letter as its regional indicator symbol.
QString flagOf(const char* code) {
    QString text;
    for (const char* c = code; *c; ++c) {
        const char32_t point = 0x1F1E6 + char32_t(*c - 'a');
        text += QString::fromUcs4(&point, 1);
    }
    return text;
}

struct Sample {
    double x; // fractions of the box
    double y;
    QRgb colour;
};

} // namespace

Q_DECLARE_METATYPE(CountryFlag::Kind)
Q_DECLARE_METATYPE(QList<Sample>)
Q_DECLARE_METATYPE(FlagPainter)

class CountryFlagTest : public QObject {
    Q_OBJECT

private slots:
    void codeFromEmoji_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("code");
        QTest::newRow("flag") << flagOf("fi") << "fi";
        QTest::newRow("around the pair")
            << QStringLiteral("[") + flagOf("u") + QStringLiteral(" x ") + flagOf("s") + QStringLiteral("]")
            << "us";
        QTest::newRow("plain letters") << "fi"
                                       << "";
        QTest::newRow("one indicator") << flagOf("f") << "";
        QTest::newRow("three indicators") << flagOf("fin") << "";
        QTest::newRow("two flags") << flagOf("fise") << "";
        QTest::newRow("empty") << ""
                               << "";
        // One below A and one above Z are no letters.
        QTest::newRow("outside the range")
            << QString::fromUcs4(U"\U0001F1E5\U0001F1E6\U0001F200\U0001F1FF") << "az";
    }
    void codeFromEmoji() {
        QFETCH(QString, text);
        QFETCH(QString, code);
        QCOMPARE(CountryFlag::codeFromEmoji(text), code);
    }

    void flagKinds_data() {
        QTest::addColumn<QString>("emoji");
        QTest::addColumn<double>("size");
        QTest::addColumn<CountryFlag::Kind>("kind");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QSizeF>("box");
        QTest::newRow("finland") << flagOf("fi") << 18.0 << CountryFlag::Kind::Painted << "fi"
                                 << QSizeF(24.3, 16.2);
        QTest::newRow("japan") << flagOf("jp") << 26.0 << CountryFlag::Kind::Painted << "jp"
                               << QSizeF(35.1, 23.4);
        QTest::newRow("flag within text") << QStringLiteral("Helsinki ") + flagOf("fi") << 20.0
                                          << CountryFlag::Kind::Painted << "fi" << QSizeF(27, 18);
        QTest::newRow("united states")
            << flagOf("us") << 20.0 << CountryFlag::Kind::Badge << "us" << QSizeF(27, 18);
        QTest::newRow("letters") << "fi" << 18.0 << CountryFlag::Kind::Text << "" << QSizeF();
        QTest::newRow("globe") << QString::fromUcs4(U"\U0001F310") << 18.0 << CountryFlag::Kind::Text << ""
                               << QSizeF();
        QTest::newRow("three indicators")
            << flagOf("fin") << 18.0 << CountryFlag::Kind::Text << "" << QSizeF();
    }
    void flagKinds() {
        QFETCH(QString, emoji);
        QFETCH(double, size);
        QFETCH(CountryFlag::Kind, kind);
        QFETCH(QString, code);
        QFETCH(QSizeF, box);
        const CountryFlag flag(emoji, size);
        QCOMPARE(flag.kind(), kind);
        QCOMPARE(flag.code(), code);
        QCOMPARE(flag.boxSize(), box);
        QCOMPARE(flag.painter().has_value(), kind == CountryFlag::Kind::Painted);
        QCOMPARE(flag.badge().has_value(), kind == CountryFlag::Kind::Badge);
        if (const auto badge = flag.badge()) {
            QCOMPARE(badge->label(), u"US");
            QCOMPARE(QSizeF(badge->width, badge->height), box);
        }
        QVERIFY(!flag.toImage().isNull());
    }

    // Pixels of each painted flag drawn in a 135 x 90 box, sampled away from the edges between colours.
    void paintedFlags_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QList<Sample>>("samples");
        const QRgb white = 0xFFFFFF, black = 0x000000;
        QTest::newRow("fi") << "fi"
                            << QList<Sample>{{0.1, 0.1, white},
                                             {0.32, 0.1, 0x002F6C},
                                             {0.9, 0.5, 0x002F6C},
                                             {0.9, 0.9, white}};
        QTest::newRow("se") << "se"
                            << QList<Sample>{
                                   {0.1, 0.1, 0x006AA7}, {0.32, 0.9, 0xFECC00}, {0.1, 0.5, 0xFECC00}};
        // The outline shows between the thin and the wide cross: within 0.14 h and 0.224 h of the centre.
        QTest::newRow("no") << "no"
                            << QList<Sample>{{0.05, 0.05, 0xBA0C2F},
                                             {0.9, 0.5, 0x00205B},
                                             {0.9, 0.68, white},
                                             {0.32 + 0.18 * 90 / 135, 0.05, white},
                                             {0.9, 0.85, 0xBA0C2F}};
        QTest::newRow("ch") << "ch"
                            << QList<Sample>{{0.05, 0.05, 0xDA291C},
                                             {0.5, 0.5, white},
                                             {0.5, 0.25, white},
                                             {0.5, 0.15, 0xDA291C},
                                             {0.32, 0.5, white}};
        QTest::newRow("nl") << "nl"
                            << QList<Sample>{{0.5, 0.1, 0xAE1C28}, {0.5, 0.5, white}, {0.5, 0.9, 0x21468B}};
        QTest::newRow("ru") << "ru"
                            << QList<Sample>{{0.5, 0.1, white}, {0.5, 0.5, 0x0039A6}, {0.5, 0.9, 0xD52B1E}};
        QTest::newRow("de") << "de"
                            << QList<Sample>{{0.5, 0.1, black}, {0.5, 0.5, 0xDD0000}, {0.5, 0.9, 0xFFCE00}};
        QTest::newRow("at") << "at"
                            << QList<Sample>{{0.5, 0.1, 0xED2939}, {0.5, 0.5, white}, {0.5, 0.9, 0xED2939}};
        QTest::newRow("ee") << "ee"
                            << QList<Sample>{{0.5, 0.1, 0x0072CE}, {0.5, 0.5, black}, {0.5, 0.9, white}};
        QTest::newRow("lv") << "lv"
                            << QList<Sample>{
                                   {0.5, 0.35, 0x9E3039}, {0.5, 0.45, white}, {0.5, 0.65, 0x9E3039}};
        QTest::newRow("pl") << "pl" << QList<Sample>{{0.5, 0.4, white}, {0.5, 0.6, 0xDC143C}};
        QTest::newRow("es") << "es"
                            << QList<Sample>{{0.5, 0.2, 0xAA151B},
                                             {0.5, 0.3, 0xF1BF00},
                                             {0.5, 0.7, 0xF1BF00},
                                             {0.5, 0.8, 0xAA151B}};
        QTest::newRow("ae") << "ae"
                            << QList<Sample>{{0.1, 0.1, 0xFF0000},
                                             {0.1, 0.9, 0xFF0000},
                                             {0.6, 0.15, 0x00732F},
                                             {0.6, 0.5, white},
                                             {0.6, 0.85, black}};
        QTest::newRow("fr") << "fr"
                            << QList<Sample>{{0.1, 0.5, 0x002395}, {0.5, 0.5, white}, {0.9, 0.5, 0xED2939}};
        QTest::newRow("it") << "it"
                            << QList<Sample>{{0.1, 0.5, 0x008C45}, {0.5, 0.5, white}, {0.9, 0.5, 0xCD212A}};
        // The disc has a radius of 0.3 h: 27 px.
        QTest::newRow("jp") << "jp"
                            << QList<Sample>{{0.5, 0.5, 0xBC002D},
                                             {0.5 + 25.0 / 135, 0.5, 0xBC002D},
                                             {0.5 + 30.0 / 135, 0.5, white},
                                             {0.05, 0.05, white}};
    }
    void paintedFlags() {
        QFETCH(QString, code);
        QFETCH(QList<Sample>, samples);
        const CountryFlag flag(flagOf(qPrintable(code)), 100);
        QCOMPARE(flag.kind(), CountryFlag::Kind::Painted);
        const QImage image = flag.toImage();
        QCOMPARE(image.size(), QSize(135, 90));
        for (const Sample& s : samples) {
            const QPoint at(int(s.x * 135), int(s.y * 90));
            const QRgb pixel = image.pixel(at);
            QVERIFY2(qAlpha(pixel) == 255 && (pixel & 0xFFFFFF) == s.colour,
                     qPrintable(QStringLiteral("%1 at %2,%3: %4 instead of %5")
                                    .arg(code)
                                    .arg(at.x())
                                    .arg(at.y())
                                    .arg(pixel, 8, 16, QChar(u'0'))
                                    .arg(s.colour, 6, 16, QChar(u'0'))));
        }
    }

    void weightedStripes() {
        const QSizeF box(135, 90);
        const auto latvia =
            std::get<StripesPainter>(*CountryFlag::painterFor(QStringLiteral("lv"))).stripes(box);
        QCOMPARE(latvia, (QList<QRectF>{{0, 0, 135, 36}, {0, 36, 135, 18}, {0, 54, 135, 36}}));
        const auto spain =
            std::get<StripesPainter>(*CountryFlag::painterFor(QStringLiteral("es"))).stripes(box);
        QCOMPARE(spain, (QList<QRectF>{{0, 0, 135, 22.5}, {0, 22.5, 135, 45}, {0, 67.5, 135, 22.5}}));
        const auto france =
            std::get<StripesPainter>(*CountryFlag::painterFor(QStringLiteral("fr"))).stripes(box);
        QCOMPARE(france, (QList<QRectF>{{0, 0, 45, 90}, {45, 0, 45, 90}, {90, 0, 45, 90}}));
    }

    void repaintOnlyWhenAParameterChanges_data() {
        QTest::addColumn<FlagPainter>("painter");
        QTest::addColumn<FlagPainter>("previous");
        QTest::addColumn<bool>("repaint");
        const StripesPainter nl{{0xAE1C28, 0xFFFFFF, 0x21468B}, false, {}};
        StripesPainter sideways = nl;
        sideways.vertical = true;
        StripesPainter weighted = nl;
        weighted.weights = {1, 2, 1};
        const NordicCrossPainter fi{0xFFFFFF, 0x002F6C, std::nullopt};
        NordicCrossPainter outlined = fi;
        outlined.outline = QColor(0xFFFFFF);
        QTest::newRow("same stripes") << FlagPainter(nl) << FlagPainter(nl) << false;
        QTest::newRow("stripes turned") << FlagPainter(sideways) << FlagPainter(nl) << true;
        QTest::newRow("stripes weighted") << FlagPainter(weighted) << FlagPainter(nl) << true;
        QTest::newRow("same cross") << FlagPainter(fi) << FlagPainter(fi) << false;
        QTest::newRow("cross outlined") << FlagPainter(outlined) << FlagPainter(fi) << true;
        QTest::newRow("swiss") << FlagPainter(SwissCrossPainter{}) << FlagPainter(SwissCrossPainter{})
                               << false;
        QTest::newRow("uae") << FlagPainter(UaePainter{}) << FlagPainter(UaePainter{}) << false;
        QTest::newRow("disc never asks") << FlagPainter(DiscPainter{0xFFFFFF, 0xBC002D})
                                         << FlagPainter(DiscPainter{0xFFFFFF, QColor(Qt::black)}) << false;
        QTest::newRow("another kind")
            << FlagPainter(SwissCrossPainter{}) << FlagPainter(UaePainter{}) << true;
    }
    void repaintOnlyWhenAParameterChanges() {
        QFETCH(FlagPainter, painter);
        QFETCH(FlagPainter, previous);
        QFETCH(bool, repaint);
        QCOMPARE(flagNeedsRepaint(painter, previous), repaint);
    }

    void badgeGeometry() {
        const FallbackBadge badge{QStringLiteral("us"), 135, 90};
        QCOMPARE(badge.cornerRadius(), 0.18 * 90);
        QCOMPARE(badge.fontSize(), 0.55 * 90);
        QCOMPARE(badge.horizontalPadding(), 0.14 * 90);
        // Fits: drawn at its own size, never enlarged even in a much wider box.
        QCOMPARE(badge.contentScale(), 1.0);
        QVERIFY(badge.contentSize().width() > 2 * badge.horizontalPadding());
        QCOMPARE((FallbackBadge{QStringLiteral("us"), 1000, 90}.contentScale()), 1.0);
        // Too wide for a narrow box: scaled down to fit it.
        const FallbackBadge narrow{QStringLiteral("ww"), 30, 90};
        QVERIFY(narrow.contentScale() < 1.0);
        QCOMPARE(narrow.contentSize().width() * narrow.contentScale(), 30.0);
    }

    void badgePixels() {
        const QImage image = CountryFlag(flagOf("us"), 100).toImage();
        QCOMPARE(image.size(), QSize(135, 90));
        // Outside the rounded corner nothing is drawn.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        // The translucent white chip inside the border, clear of the letters.
        const QRgb background = image.pixel(67, 5);
        QVERIFY2(qAbs(qAlpha(background) - 26) <= 2, qPrintable(QString::number(qAlpha(background))));
        QCOMPARE(qRed(background), qAlpha(background)); // white, premultiplied
        // The border is more opaque than the chip.
        QVERIFY(qAlpha(image.pixel(67, 0)) > qAlpha(background) + 20);
        // The letters are drawn near full opacity in the middle band.
        int strongest = 0;
        for (int x = 20; x < 115; ++x)
            strongest = qMax(strongest, qAlpha(image.pixel(x, 45)));
        QVERIFY2(strongest > 200, qPrintable(QString::number(strongest)));
    }
};

QTEST_MAIN(CountryFlagTest)
#include "test_country_flag.moc"
