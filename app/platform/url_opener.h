#pragma once

// Opens a URL with the application the system has for its scheme (the default browser for web links).
// On Windows through the shell; elsewhere a stand-in that opens nothing, records what it was asked to
// open, and knows handlers only for the schemes it was given.

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

namespace tavrin {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Whether some application is registered for url's scheme.
    virtual bool canOpen(const QUrl& url) = 0;
    // Whether it was handed over to that application.
    virtual bool open(const QUrl& url) = 0;
};

// Records instead of opening. Handled schemes: http and https, plus those listed (comma-separated) in
// TAVRIN_URL_HANDLERS; every opened URL is also appended as a line to TAVRIN_URL_OPENER_LOG when set.
class RecordingUrlOpener final : public UrlOpener {
public:
    RecordingUrlOpener();
    explicit RecordingUrlOpener(QSet<QString> schemes);

    bool canOpen(const QUrl& url) override;
    bool open(const QUrl& url) override;

    void setSchemes(QSet<QString> schemes) { _schemes = std::move(schemes); }
    const QList<QUrl>& opened() const { return _opened; }

private:
    QSet<QString> _schemes;
    QList<QUrl> _opened;
};

// The process-wide opener; setUrlOpener replaces it (tests), nullptr restores the default. The caller
// keeps ownership.
UrlOpener& urlOpener();
void setUrlOpener(UrlOpener* opener);

} // namespace tavrin
