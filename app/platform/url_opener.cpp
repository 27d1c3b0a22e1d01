#include "platform/url_opener.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <shellapi.h>
#include <windows.h>
#endif

namespace tavrin {

namespace {

UrlOpener* g_override = nullptr;

#ifdef Q_OS_WIN
class ShellUrlOpener final : public UrlOpener {
public:
    // A scheme has a handler when its class key says it is a URL protocol.
    bool canOpen(const QUrl& url) override {
        const std::wstring scheme = url.scheme().toStdWString();
        HKEY key = nullptr;
        if (scheme.empty() ||
            RegOpenKeyExW(HKEY_CLASSES_ROOT, scheme.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        const bool isProtocol =
            RegQueryValueExW(key, L"URL Protocol", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        RegCloseKey(key);
        return isProtocol;
    }
    bool open(const QUrl& url) override {
        const std::wstring text = QString::fromUtf8(url.toEncoded()).toStdWString();
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        return result > 32;
    }
};
#endif

QSet<QString> configuredSchemes() {
    QSet<QString> schemes{QStringLiteral("http"), QStringLiteral("https")};
    for (const QString& scheme :
         qEnvironmentVariable("TAVRIN_URL_HANDLERS").split(QLatin1Char(','), Qt::SkipEmptyParts))
        schemes.insert(scheme.trimmed().toLower());
    return schemes;
}

} // namespace

RecordingUrlOpener::RecordingUrlOpener() : _schemes(configuredSchemes()) {}
RecordingUrlOpener::RecordingUrlOpener(QSet<QString> schemes) : _schemes(std::move(schemes)) {}

bool RecordingUrlOpener::canOpen(const QUrl& url) {
    return _schemes.contains(url.scheme().toLower());
}

bool RecordingUrlOpener::open(const QUrl& url) {
    if (!canOpen(url))
        return false;
    _opened.append(url);
    if (const QString log = qEnvironmentVariable("TAVRIN_URL_OPENER_LOG"); !log.isEmpty()) {
        QFile file(log);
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
