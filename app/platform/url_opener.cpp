/*
 * Picks the process-wide URL opener: the override if one is set, otherwise a static default built
 * on first use. The recording opener checks the scheme, remembers the URL, then logs it.
 */
#include "platform/url_opener.h"

#include <QFile>

#ifdef Q_OS_WIN
#include "platform/win32/win32_url_opener.h"
#endif

namespace tavrin {

namespace {

// Not owned: the object must outlive its use here, or be reset with nullptr first.
UrlOpener* g_override = nullptr;

#ifdef Q_OS_WIN
class ShellUrlOpener final : public UrlOpener {
public:
    bool canOpen(const QUrl& url) override { return win32::schemeHasHandler(url.scheme().toStdWString()); }
    bool open(const QUrl& url) override {
        return win32::openUrl(QString::fromUtf8(url.toEncoded()).toStdWString());
    }
};
#endif

QSet<QString> configuredSchemes() {
    QSet<QString> schemes{QStringLiteral("http"), QStringLiteral("https")};
    // Read only when a default recording opener is constructed; " Mailto ,,tg" adds "mailto" and
    // "tg".
    for (const QString& scheme :
         qEnvironmentVariable("TAVRIN_URL_HANDLERS").split(QLatin1Char(','), Qt::SkipEmptyParts))
        schemes.insert(scheme.trimmed().toLower());
    return schemes;
}

} // namespace

RecordingUrlOpener::RecordingUrlOpener() : _schemes(configuredSchemes()) {}
RecordingUrlOpener::RecordingUrlOpener(QSet<QString> schemes) : _schemes(std::move(schemes)) {}

bool RecordingUrlOpener::canOpen(const QUrl& url) {
    // The lookup is in lower case, so schemes passed in by a caller must be lower case to match.
    return _schemes.contains(url.scheme().toLower());
}

bool RecordingUrlOpener::open(const QUrl& url) {
    if (!canOpen(url))
        return false;
    _opened.append(url);
    if (const QString log = qEnvironmentVariable("TAVRIN_URL_OPENER_LOG"); !log.isEmpty()) {
        QFile file(log);
        // A log that cannot be opened is skipped, and the URL still counts as opened.
        if (file.open(QIODevice::Append | QIODevice::Text))
            file.write(url.toEncoded() + '\n');
    }
    return true;
}

UrlOpener& urlOpener() {
    if (g_override)
        return *g_override;
#ifdef Q_OS_WIN
    static ShellUrlOpener opener;
#else
    static RecordingUrlOpener opener;
#endif
    return opener;
}

void setUrlOpener(UrlOpener* opener) {
    g_override = opener;
}

} // namespace tavrin
