#pragma once

// The diagnostics screen's rules: the two recording switches of the diagnostic log, the log as last
// read, and the report sent to support (state snapshot, key events, as much of the log as fits the
// upload budget) with its fallback path and the snack bar that tells how it went.

#include "base/clock.h"
#include "services/plain_http.h"
#include "ui/screens/screen_view_model.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace tavrin {

class DiagnosticsViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString logText READ logText NOTIFY changed)
    Q_PROPERTY(bool loading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool sending READ isSending NOTIFY changed)
    Q_PROPERTY(bool recordingOn READ isRecordingOn NOTIFY changed)
    Q_PROPERTY(bool coreOn READ isCoreOn NOTIFY changed)
    // The core switch's subtitle in the current language.
    Q_PROPERTY(QString coreSubtitle READ coreSubtitle NOTIFY changed)
    // The log panel's text: the log, or the empty-log hint.
    Q_PROPERTY(QString panelText READ panelText NOTIFY changed)

public:
    static constexpr qint64 kReportBudget = 1'500'000;
    static constexpr Millis kUploadLimit{30000};
    static constexpr auto kUploadContentType = "text/plain; charset=utf-8";

    // What the screen reaches outside the engine; empty fields take the real ones.
    struct Backend {
        // One POST under the API origin (path appended); an unfinished answer or status 0 is no
        // connection.
        std::function<QCoro::Task<PlainAnswer>(QString path, QByteArray body)> post;
        std::function<QCoro::Task<QString>()> deviceId;
    };
    // The backend of screens made from now on, over the real services where a field is empty.
    static void setBackendForTests(std::optional<Backend> backend);

    // Reading starts at once (the screen has just opened).
    explicit DiagnosticsViewModel(QObject* parent = nullptr);
    ~DiagnosticsViewModel() override;

    QString logText() const { return _logText; }
    bool isLoading() const { return _loading; }
    bool isSending() const { return _sending; }
    bool isRecordingOn() const { return _recordingOn; }
    bool isCoreOn() const { return _coreOn; }
    QString coreSubtitle() const;
    QString panelText() const;

    // Reads the switches and the log again.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void setRecording(bool on);
    Q_INVOKABLE void setCoreCapture(bool on);
    Q_INVOKABLE void clearLog();
    // Ignored while a send runs.
    Q_INVOKABLE void send();

    QCoro::Task<void> refreshNow();
    QCoro::Task<void> clearNow();
    QCoro::Task<void> sendNow();

    // The report: state snapshot, key events, then the log's tail within the budget left by the head.
    static QString composeReport(const QString& events, const QString& log, const QString& summary,
                                 bool recordingOn, bool coreOn);
    // The core subtitle's "{left}" text: whole hours from one hour on, else whole minutes.
    static QString remainingText(Millis remaining, const std::function<QString(const QString&)>& t);
    static QByteArray primaryBody(const QString& deviceId, const QString& report);
    static QByteArray fallbackBody(const QString& deviceId, const QString& report);

private:
    // The engine's state summary; a failure (exception) or no engine stands for an unavailable state.
    QString stateSummary() const;
    void readSwitches();

    QString _logText;
    bool _loading = true;
    bool _sending = false;
    bool _recordingOn = false;
    bool _coreOn = false;
    std::optional<Millis> _coreRemaining;
    Backend _backend;
};

} // namespace tavrin
