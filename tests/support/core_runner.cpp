/*
 * Starts a core as a child process and decides when it is usable. start() adjusts the document's
 * log level where needed and hands the text to startText(), which writes it to the scratch
 * directory, launches the program and polls ready() until that succeeds, the process exits or the
 * time is up. The child's output gathers in _out, and both the readiness check and port() read it
 * back through lines(), so the printed text steers the runner as well as explaining failures.
 */
#include "support/core_runner.h"

#include "support/real_core.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <set>
#include <string>
#include <utility>

namespace tavrin::testing {

CoreRunner::CoreRunner(QString program) : _program(std::move(program)) {
    _process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&_process, &QProcess::readyRead, [this] { _out += _process.readAll(); });
}

// _out is declared after _process and so is destroyed before it; ending the core here lets the
// readyRead handler finish while _out still exists.
CoreRunner::~CoreRunner() {
    if (running()) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

quint16 CoreRunner::freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QString CoreRunner::program() {
    return qEnvironmentVariable("TAVRIN_CORE_PROGRAM");
}

bool CoreRunner::start(const nlohmann::ordered_json& document, int limitMs) {
    _document = document;
    // The real core serves its inbounds before its start has finished, and a SIGTERM until then ends it
    // with exit 1 ("start service: context canceled"). Its "sing-box started" line tells when a stop is
    // a clean one; it is printed at level info, so a quieter document is run at that level.
    nlohmann::ordered_json run = document;
    // With the log disabled the started line would never be printed, and waiting for it would use
    // up the whole limit.
    _awaitStarted = realCorePrograms().contains(_program) && run.is_object() &&
                    !(run.contains("log") && run["log"].value("disabled", false));
    if (_awaitStarted) {
        static const std::set<std::string> quieter = {"warn", "error", "fatal", "panic"};
        if (run.contains("log") && quieter.contains(run["log"].value("level", "")))
            run["log"]["level"] = "info";
    }
    return startText(QByteArray::fromStdString(run.dump()), limitMs);
}

bool CoreRunner::startText(const QByteArray& text, int limitMs) {
    QFile file(QDir(workDir()).filePath(QStringLiteral("config.json")));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    // After start() this keeps the caller's document. Text that does not parse becomes a discarded
    // value, which is no object, so ready() treats it like a document without inbounds.
    if (_document.is_null())
        _document =
            nlohmann::ordered_json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    _process.setWorkingDirectory(workDir());
    _process.setProcessEnvironment(_env);
    _process.start(_program, {QStringLiteral("run"), QStringLiteral("-c"), file.fileName()});
    if (!_process.waitForStarted(5000))
        return false;
    // The wait also ends when the core exits, so running() is asked once more to turn that case
    // into a failure.
    bool up = QTest::qWaitFor([&] { return !running() || ready(_document); }, limitMs) && running();
    if (!up && running())
        _note = QStringLiteral("(the core did not get ready in time)");
    else if (!up)
        _note = QStringLiteral("(the core exited with %1)").arg(_process.exitCode());
    return up;
}

bool CoreRunner::ready(const nlohmann::ordered_json& document) {
    if (_awaitStarted && !output().contains(QLatin1String("sing-box started")))
        return false;
    if (!document.is_object() || !document.contains("inbounds"))
        return true;
    for (const auto& in : document["inbounds"]) {
        if (in.value("type", "") == "tun") {
            if (!QFile::exists(QDir(workDir()).filePath(QStringLiteral("tun-adapter.json"))))
                return false;
            continue;
        }
        const quint16 port = this->port(QString::fromStdString(in.value("tag", "")));
        if (port == 0)
            return false;
        QTcpSocket probe;
        probe.connectToHost(QString::fromStdString(in.value("listen", "127.0.0.1")), port);
        if (!probe.waitForConnected(200))
            return false;
        probe.abort();
    }
    return true;
}

// A non-zero listen_port in the document wins. Otherwise the number after the last colon of the
// printed line is used, since the part with the tag has a colon of its own; the sample line below
// gives 41234.
quint16 CoreRunner::port(const QString& tag) {
    if (_document.is_object() && _document.contains("inbounds")) {
        for (const auto& in : _document["inbounds"]) {
            if (QString::fromStdString(in.value("tag", "")) == tag && in.value("listen_port", 0) != 0)
                return quint16(in.value("listen_port", 0));
        }
    }
    // "INFO inbound/mixed[tag]: listening on 127.0.0.1:41234"
    const QString mark = QStringLiteral("inbound/mixed[%1]: listening on ").arg(tag);
    for (const QString& line : lines()) {
        const qsizetype at = line.indexOf(mark);
        if (at >= 0)
            return quint16(line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).toUShort());
    }
    return 0;
}

// A crash or a death by signal also gives -1, so that value alone does not say that the core still
// runs.
int CoreRunner::waitForExit(int limitMs) {
    if (running() && !_process.waitForFinished(limitMs))
        return -1;
    _out += _process.readAll();
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
}

int CoreRunner::terminate(int limitMs) {
    if (running())
        _process.terminate();
    return waitForExit(limitMs);
}

void CoreRunner::kill() {
    _process.kill();
    _process.waitForFinished(5000);
}

QStringList CoreRunner::lines() {
    // Whatever is still in the pipe, without waiting for an event loop turn.
    while (running() && _process.waitForReadyRead(50))
        _out += _process.readAll();
    _out += _process.readAll();
    // The whole buffer is split anew each time, so a line caught half written is completed in a
    // later call.
    QStringList out = QString::fromUtf8(_out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return out;
}

} // namespace tavrin::testing
