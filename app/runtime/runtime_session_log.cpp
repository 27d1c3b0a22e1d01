#include "runtime/runtime_session_log.h"

#include "base/json.h"
#include "base/log_masking.h"
#include "base/uri.h"
#include "runtime/core_launch.h"

#include <QDir>
#include <QRegularExpression>

#include <typeinfo>
#include <vector>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define TAVRIN_HAVE_CXXABI 1
#endif

namespace tavrin {
namespace {

const QString kMasked = QStringLiteral("[MASKED]");

const std::vector<masking::Rule>& sessionRules() {
    static const std::vector<masking::Rule> rules = [] {
        QStringList keys = masking::kSecretKeys;
        keys << QStringLiteral("session_token");
        std::vector<masking::Rule> r;
        // Matched in any letter case: an upper-case scheme is still a link with credentials.
        r.push_back(masking::shareLinks(masking::kLinkSchemes, QRegularExpression::CaseInsensitiveOption,
                                        [](const QRegularExpressionMatch& m) {
                                            return m.captured(1) + QStringLiteral("://") + kMasked;
                                        }));
        // A core's own error lines name the local proxy with its credentials, the node's user id and its
        // REALITY key without any key word before them.
        r.push_back(masking::urlUserInfo(kMasked));
        r.push_back(masking::uuids(kMasked));
        r.push_back(masking::realityPublicKeys(kMasked));
        // Before the key pairs: a quote between name and colon hides a quoted pair from that rule.
        r.push_back(masking::quotedSecrets(keys, kMasked, QLatin1Char('"')));
        r.push_back(masking::quotedSecrets(keys, kMasked, QLatin1Char('\'')));
        // Before the key pairs, so that "auth: Bearer x" loses the token too.
        r.push_back(masking::bearerTokens(kMasked));
        r.push_back(masking::basicCredentials(kMasked));
        r.push_back(masking::secretPairs(keys, kMasked));
        // What the diagnostic log masks as a blob: long hex runs, identifiers too malformed for the UUID
        // rule, a key whose percent-encoded "=" (%3D) joins its run.
        r.push_back(masking::longRuns(kMasked));
        static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
        r.push_back({breaks, [](const QRegularExpressionMatch&) { return QStringLiteral(" "); }});
        return r;
    }();
    return rules;
}

QString typeName(const std::type_info& type) {
    QString name = QString::fromLatin1(type.name());
#ifdef TAVRIN_HAVE_CXXABI
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled)
        name = QString::fromLatin1(demangled);
    std::free(demangled);
#endif
    // The class name alone: namespaces say nothing about what went wrong.
    const qsizetype templateStart = name.indexOf(u'<');
    const qsizetype qualifier =
        name.lastIndexOf(QStringLiteral("::"), templateStart < 0 ? -1 : templateStart);
    if (qualifier >= 0)
        name = name.mid(qualifier + 2);
    return name.left(80);
}

} // namespace

RuntimeSessionLog::RuntimeSessionLog(QString runtimeFolder, const Clock& clock)
    : _folder(std::move(runtimeFolder)), _clock(clock) {}

QString RuntimeSessionLog::filePath() const {
    return _folder + u'/' + QLatin1String(kFileName);
}

QString RuntimeSessionLog::stamp() const {
    return json::formatIsoTime(_clock.now().toLocalTime());
}

QString RuntimeSessionLog::sanitize(const QString& text) {
    return masking::maskLine(text, sessionRules(), QStringLiteral("[CUT]")).trimmed();
}

void RuntimeSessionLog::log(const QString& text) {
    const QString line = stamp() + u' ' + sanitize(text);
    _logLines.push_back(line);
    while (_logLines.size() > kRingLimit)
        _logLines.removeFirst();
    if (_diagFile) {
        // A failed append loses the line in the file only; the ring keeps it.
        _diagFile->write((line + u'\n').toUtf8());
        _diagFile->flush();
    }
}

void RuntimeSessionLog::logCoreLine(const QString& line) {
    // The real core colours its level and connection ids whatever its output is; a code inside a
    // token would hide it from the masks.
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]"));
    log(QStringLiteral("core=") + sanitize(QString(line).remove(colour)));
}

QCoro::Task<void> RuntimeSessionLog::ensureDiagFile() {
    if (_diagReady)
        co_return;
    _diagReady = true;
    // Never through a link on the folder's path: whoever made it chooses where the file goes.
    try {
        ensureRuntimeFolder(_folder);
    } catch (const std::runtime_error&) {
        co_return;
    }
    auto file = std::make_unique<QFile>(filePath());
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
        co_return;
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray header = (QStringLiteral("=== session ") + stamp() + QStringLiteral(" ===\n")).toUtf8();
    if (file->write(header) != header.size() || !file->flush())
        co_return;
    _diagFile = std::move(file);
}

void RuntimeSessionLog::reset() {
    _logLines.clear();
    _diagFile.reset();
    _diagReady = false;
    log(QStringLiteral("windows_vpn_reset=true"));
}

QString RuntimeSessionLog::safeError(const std::exception& error) {
    return typeName(typeid(error));
}

QString RuntimeSessionLog::safeError(std::exception_ptr error) {
    if (!error)
        return QStringLiteral("unknown");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return safeError(e);
    } catch (...) {
#ifdef TAVRIN_HAVE_CXXABI
        if (const std::type_info* type = abi::__cxa_current_exception_type())
            return typeName(*type);
#endif
        return QStringLiteral("unknown");
    }
}

std::optional<QString> RuntimeSessionLog::protocolFromLink(const QString& input) {
    const QString link = input.trimmed();
    if (link.startsWith(u"hysteria2://") || link.startsWith(u"hy2://"))
        return QStringLiteral("HY2");
    if (link.startsWith(u"anytls://"))
        return QStringLiteral("AnyTLS");
    if (link.startsWith(u"tuic://"))
        return QStringLiteral("TUIC");
    const std::optional<ShareUri> uri = ShareUri::parse(link);
    auto param = [&](const char* name) {
        return uri ? uri->parameter(QLatin1String(name)).value_or(QString()).toLower() : QString();
    };
    if (link.startsWith(u"vless://") && param("security") == u"reality")
        return QStringLiteral("VLESS Reality");
    const QString type = param("type");
    QString suffix;
    if (type == u"httpupgrade" || type == u"http_upgrade")
        suffix = QStringLiteral(" HTTPUpgrade");
    else if (type == u"ws" || type == u"websocket")
        suffix = QStringLiteral(" WS");
    else if (type == u"grpc")
        suffix = QStringLiteral(" gRPC");
    if (link.startsWith(u"vless://"))
        return QStringLiteral("VLESS") + suffix;
    if (link.startsWith(u"trojan://"))
        return QStringLiteral("Trojan") + suffix;
    return std::nullopt;
}

} // namespace tavrin
