/*
 * Runs an API listener, an optional manifest listener and a control listener, and lets a test
 * script what the first two answer. Each request to those two is recorded first, then matched
 * against the rules in order; without a match, or with a pass rule, the provider state answers it.
 * Control requests go to a separate handler that edits the same rules, record and state, and are
 * not recorded themselves. start must succeed before any of this is reachable.
 */
#include "stub_server.h"

#include <QDateTime>
#include <QTimer>

namespace tavrin::stub {

namespace {

std::string st(const QString& s) {
    return s.toStdString();
}

// Header names are lower-cased so tests can look them up in one spelling; when a name repeats, the
// last value stays.
Json requestJson(const Request& request, std::int64_t seq) {
    Json headers = Json::object();
    for (const auto& [key, value] : request.headers)
        headers[key.toLower().toStdString()] = value.toStdString();
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is
    // stored as null below; the raw text is kept under "body" either way.
    Json parsed = Json::parse(request.body.toStdString(), nullptr, false);
    return Json{{"seq", seq},
                {"time", st(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))},
                {"host", st(request.host)},
                {"method", request.method.toStdString()},
                {"path", st(request.path)},
                {"raw_path", st(request.rawPath)},
                {"query", st(request.rawQuery)},
                {"headers", headers},
                {"body", request.body.toStdString()},
                {"json", parsed.is_discarded() ? Json() : parsed},
                {"peer", st(request.peer)}};
}

} // namespace

StubServer::StubServer(QObject* parent) : QObject(parent) {}

// Opens the log before any listener, so an unwritable path fails before a port is taken. A port of
// 0 from listenOn counts as failure, and the first failure ends the start with its text in error.
bool StubServer::start(const StubOptions& options, QString* error) {
    if (!options.logFile.isEmpty()) {
        _log = std::make_unique<QFile>(options.logFile);
        if (!_log->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            *error = QStringLiteral("cannot open %1: %2").arg(options.logFile, _log->errorString());
            return false;
        }
    }
    // Both fronts share this handler; serve tells them apart by request.host.
    auto serveFn = [this](const Request& r, const Exchange& e) { serve(r, e); };
    _api = new HttpFront(QStringLiteral("api"), serveFn, this);
    _apiPort = _api->listenOn(options.apiAddress, options.apiPort, options.apiTls, error);
    if (_apiPort == 0)
        return false;
    if (options.manifestEnabled) {
        _manifest = new HttpFront(QStringLiteral("manifest"), serveFn, this);
        _manifestPort =
            _manifest->listenOn(options.manifestAddress, options.manifestPort, options.manifestTls, error);
        if (_manifestPort == 0)
            return false;
    }
    _control = new HttpFront(
        QStringLiteral("control"), [this](const Request& r, const Exchange& e) { control(r, e); }, this);
    // The control listener is given no TLS configuration, so it speaks plain HTTP whatever the
    // other two use.
    _controlPort = _control->listenOn(options.controlAddress, options.controlPort, std::nullopt, error);
    return _controlPort != 0;
}

bool StubServer::Rule::matches(const Request& request) const {
    if (host != QLatin1String("*") && host != request.host)
        return false;
    if (method != "*" && method != request.method)
        return false;
    if (path.endsWith(QLatin1Char('*')))
        return request.path.startsWith(path.chopped(1));
    return path == request.path;
}

void StubServer::record(const Request& request) {
    // Numbers keep rising when the record is cleared or the state reset, so a "since" value a test
    // holds never points at a reused number.
    Json entry = requestJson(request, _nextSeq++);
    if (_log) {
        _log->write(QByteArray::fromStdString(entry.dump()) + '\n');
        // Flushed per line so a test can read the log while the server is still running.
        _log->flush();
    }
    _requests.push_back(std::move(entry));
}

// Picks at most one rule, then answers at once or after the rule's delay. The request is recorded
// before that, so stalled and dropped requests show up in the record too.
void StubServer::serve(const Request& request, const Exchange& exchange) {
    record(request);
    std::optional<Rule> rule;
    // The first match in the order of adding wins, and later rules that would match get no hit.
    for (auto it = _rules.begin(); it != _rules.end(); ++it) {
        if (!it->matches(request))
            continue;
        ++it->hits;
        // Copied because the rule may be erased just below. With times 2, the first hit leaves the
        // rule in place and the second removes it but is still served by it; with times 0 it
        // stays. The loop ends right after, as erase invalidates the iterator.
        rule = *it;
        if (it->times > 0 && it->hits >= it->times)
            _rules.erase(it);
        break;
    }
    const Rule::Action action = rule ? rule->action : Rule::Action::Pass;
    // A stall returns ahead of the timer, so its delay has no effect.
    if (action == Rule::Action::Stall)
        return; // the connection stays open and silent until the client gives up
    // Everything is captured by value because a delayed run happens after serve has returned and
    // its reference parameters may be gone.
    auto finish = [this, request, exchange, action, response = rule ? rule->response : Response(),
                   intervalMs = rule ? rule->intervalMs : 0] {
        if (action == Rule::Action::Drop)
            exchange.drop();
        else if (action == Rule::Action::Drip)
            exchange.drip(response, intervalMs, this);
        else if (action == Rule::Action::Respond)
            exchange.reply(response);
        else {
            // The state handlers may throw, for instance on JSON of an unexpected type. The
            // exception becomes an answer here, since it must not travel into Qt's event loop when
            // the timer runs this.
            try {
                exchange.reply(request.host == QLatin1String("manifest") ? _state.handleManifestHost(request)
                                                                         : _state.handleApi(request));
            } catch (const std::exception& e) {
                exchange.reply(failureResponse(e));
            }
        }
    };
    // Passing this as context cancels the pending answer if the server is destroyed first.
    if (rule && rule->delayMs > 0)
        QTimer::singleShot(rule->delayMs, this, finish);
    else
        finish();
}

std::optional<StubServer::Rule> StubServer::parseRule(const Json& spec, QString* error) {
    if (!spec.is_object() || !spec.contains("path") || !spec["path"].is_string()) {
        *error = QStringLiteral("a rule needs a \"path\"");
        return std::nullopt;
    }
    Rule rule;
    rule.path = QString::fromStdString(spec["path"].get<std::string>());
    rule.host = QString::fromStdString(spec.value("host", std::string("*")));
    // Upper-cased because matches compares bytes exactly; "get" in a spec thus matches a GET
    // request.
    rule.method = QByteArray::fromStdString(spec.value("method", std::string("*"))).toUpper();
    rule.delayMs = spec.value("delay_ms", 0);
    rule.times = spec.value("times", 0);
    rule.intervalMs = spec.value("interval_ms", 500);
    // Without an action, the spec's content decides: {"path": "/x", "status": 503} responds with
    // 503, while {"path": "/x", "delay_ms": 200} passes and only delays the real answer.
    const bool answers = spec.contains("status") || spec.contains("json") || spec.contains("body");
    const std::string action = spec.value("action", std::string(answers ? "respond" : "pass"));
    if (action == "respond")
        rule.action = Rule::Action::Respond;
    else if (action == "stall")
        rule.action = Rule::Action::Stall;
    else if (action == "drop")
        rule.action = Rule::Action::Drop;
    else if (action == "drip")
        rule.action = Rule::Action::Drip;
    else if (action == "pass")
        rule.action = Rule::Action::Pass;
    else {
        *error = QStringLiteral("unknown action %1").arg(QString::fromStdString(action));
        return std::nullopt;
    }
    rule.response.status = spec.value("status", 200);
    // When both are given, "json" wins over "body".
    if (spec.contains("json"))
        rule.response.body = QByteArray::fromStdString(spec["json"].dump());
    else if (spec.contains("body") && spec["body"].is_string())
        rule.response.body = QByteArray::fromStdString(spec["body"].get<std::string>());
    // An explicit type comes first; a JSON answer keeps the default of Response, and anything
    // else, an empty body included, becomes plain text.
    if (spec.contains("content_type") && spec["content_type"].is_string())
        rule.response.contentType = QByteArray::fromStdString(spec["content_type"].get<std::string>());
    else if (!spec.contains("json"))
        rule.response.contentType = "text/plain";
    if (auto headers = spec.find("headers"); headers != spec.end() && headers->is_object()) {
        for (const auto& [key, value] : headers->items()) {
            // Header values that are not strings are skipped without an error.
            if (value.is_string())
                rule.response.headers.append(
                    {QByteArray::fromStdString(key), QByteArray::fromStdString(value.get<std::string>())});
        }
    }
    return rule;
}

// Handles one control request; each branch replies once and returns, so the 404 at the end is
// reached only when nothing matched.
void StubServer::control(const Request& request, const Exchange& exchange) {
    const QString& path = request.path;
    const QByteArray& method = request.method;
    // A malformed body does not throw here; it gives a discarded value that fails the is_object
    // checks below.
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    auto ok = [&](Json answer = Json{{"ok", true}}) { exchange.reply(jsonResponse(200, answer)); };
    auto bad = [&](const QString& why) { exchange.reply(jsonResponse(400, Json{{"error", st(why)}})); };

    if (path == QLatin1String("/control/health"))
        return ok(Json{{"ok", true}, {"api_port", _apiPort}, {"manifest_port", _manifestPort}});
    if (path == QLatin1String("/control/requests")) {
        if (method == "DELETE") {
            _requests.clear();
            return ok();
        }
        // A missing or non-numeric "since" reads as 0, and numbering starts at 1, so the whole
        // record is returned. With since=3 the list starts at entry 4.
        const std::int64_t since = request.query.queryItemValue(QStringLiteral("since")).toLongLong();
        Json list = Json::array();
        for (const auto& entry : _requests) {
            if (entry["seq"].get<std::int64_t>() > since)
                list.push_back(entry);
        }
        return ok(Json{{"requests", list}});
    }
    if (path == QLatin1String("/control/rules")) {
        if (method == "DELETE") {
            _rules.clear();
            return ok();
        }
        if (method != "POST")
            return bad(QStringLiteral("GET is not offered; POST rules or DELETE them"));
        // Accepts either {"rules": [...]} or one bare rule, which is wrapped so both take the same
        // path.
        const Json specs = body.is_object() && body.contains("rules") ? body["rules"] : Json::array({body});
        // All specs are parsed before any is installed, so one bad rule leaves the active list
        // unchanged.
        std::vector<Rule> parsed;
        for (const auto& spec : specs) {
            QString error;
            auto rule = parseRule(spec, &error);
            if (!rule)
                return bad(error);
            parsed.push_back(*rule);
        }
        // New rules go behind the existing ones, so an older rule matching the same request still
        // takes precedence.
        _rules.insert(_rules.end(), parsed.begin(), parsed.end());
        return ok(Json{{"ok", true}, {"rules", _rules.size()}});
    }
    if (path == QLatin1String("/control/state")) {
        if (method == "POST") {
            if (!body.is_object())
                return bad(QStringLiteral("state must be a JSON object"));
            // All or nothing: a malformed part leaves the state as it was.
            ProviderState next = _state;
            next.seed(body);
            _state = std::move(next);
        }
        // A POST gets the state after seeding; any other method just reads it.
        return ok(_state.toJson());
    }
    if (path == QLatin1String("/control/reset") && method == "POST") {
        // Clears state, rules and record together; the log file and the request numbering carry
        // on.
        _state.reset();
        _rules.clear();
        _requests.clear();
        return ok();
    }
    if (path == QLatin1String("/control/revoke") && method == "POST")
        return ok(Json{{"ok", true}, {"revoked", _state.revoke(body)}});
    if (path == QLatin1String("/control/support/reply") && method == "POST") {
        if (!body.is_object() || !body.contains("device_id") || !body.contains("body"))
            return bad(QStringLiteral("needs device_id and body"));
        const auto id = _state.addSupportReply(QString::fromStdString(body["device_id"].get<std::string>()),
                                               QString::fromStdString(body["body"].get<std::string>()));
        return ok(Json{{"ok", true}, {"id", id}});
    }
    if (path == QLatin1String("/control/link") && method == "POST") {
        // The null default lets one test reject both a missing and a non-integer id. The is_object
        // check must come first, because value throws on anything but an object.
        if (!body.is_object() || !body.contains("device_id") ||
            !body.value("telegram_id", Json()).is_number_integer())
            return bad(QStringLiteral("needs device_id and an integer telegram_id"));
        _state.link(QString::fromStdString(body["device_id"].get<std::string>()),
                    body["telegram_id"].get<std::int64_t>());
        return ok();
    }
    // Also the answer when a POST-only path, such as /control/reset, is called with another
    // method.
    exchange.reply(jsonResponse(404, Json{{"error", "unknown control path"}}));
}

} // namespace tavrin::stub
