#pragma once

// Runs the stand-in tunnel core (TAVRIN_CORE_PROGRAM) on a document in a scratch working directory, for
// tests that need the real program: it waits until the document's inbounds are ready, keeps every line
// the core prints, and ends it with SIGTERM or SIGKILL.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

namespace tavrin::testing {

class CoreRunner {
public:
    // Runs program (a real core's build, say), else the stand-in.
    explicit CoreRunner(QString program = CoreRunner::program());
    ~CoreRunner();

    static QString program();
    // A loopback TCP port that was free a moment ago. Another process may take it before the core
    // does: a document that only needs some port gives its inbound listen_port 0 and reads port().
    static quint16 freePort();
    QString workDir() const { return _dir.path(); }
    void setEnv(const QString& name, const QString& value) { _env.insert(name, value); }
    void unsetEnv(const QString& name) { _env.remove(name); }

    // Writes the document as config.json and starts the core. True once every mixed inbound accepts
    // connections and a tun inbound's marker is there (and a real core has said its start finished); false
    // when the core exited first or the limit passed (output() tells why). A document without inbounds is
    // ready at once: wait for its exit.
    bool start(const nlohmann::ordered_json& document, int limitMs = 15000);
    bool startText(const QByteArray& text, int limitMs = 15000);

    // Waits for the core to end by itself; its exit code, or -1 when it still runs.
    int waitForExit(int limitMs = 10000);
    int terminate(int limitMs = 10000); // SIGTERM, then the exit code
    void kill();                        // SIGKILL, nothing cleaned up
    bool running() const { return _process.state() != QProcess::NotRunning; }

    // The port the mixed inbound tagged tag listens on: the document's, or for listen_port 0 the one the
    // core printed; 0 while it is not known.
    quint16 port(const QString& tag);

    // Everything printed so far, standard output and standard error as one list of lines.
    QStringList lines();
    // The lines, and why start() failed when it did.
    QString output() { return (lines() + QStringList{_note}).join(QLatin1Char('\n')); }
    bool hasLine(const QString& fragment) { return output().contains(fragment); }

private:
    bool ready(const nlohmann::ordered_json& document);

    QString _program;
    QTemporaryDir _dir;
    QProcess _process;
    QProcessEnvironment _env = QProcessEnvironment::systemEnvironment();
    QByteArray _out;
    QString _note;
    nlohmann::ordered_json _document;
    bool _awaitStarted = false;
};

} // namespace tavrin::testing
