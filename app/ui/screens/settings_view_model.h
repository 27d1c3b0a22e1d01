#pragma once

// The settings screen's rules: the stored connection choices (protocol, location, routing mode, ad
// blocking), what each change writes, the re-apply to a live tunnel with its one notice, the about
// dialog's texts and links, and sign-out.

#include "services/preference_store.h"
#include "ui/screens/screen_view_model.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class SettingsViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    // Each {value, label}; label is a translation key for "auto" only (labelIsKey).
    Q_PROPERTY(QVariantList protocolOptions READ protocolOptions CONSTANT)
    // The choices' labels as shown, in the current language.
    Q_PROPERTY(QStringList protocolLabels READ protocolLabels NOTIFY changed)
    // Every location row {code, flag, nameKey}, Russia first.
    Q_PROPERTY(QVariantList locations READ locations CONSTANT)
    // Each {code, labelKey}.
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)
    // Each routing mode's switch row {mode, name, icon, title, hint, selected}, in mode order: mode is
    // what setModeSwitch takes, name the stored word, title and hint in the current language.
    Q_PROPERTY(QVariantList modeOptions READ modeOptions NOTIFY changed)
    Q_PROPERTY(QString selectedProtocol READ selectedProtocol NOTIFY changed)
    Q_PROPERTY(int protocolIndex READ protocolIndex NOTIFY changed)
    Q_PROPERTY(QString locationCode READ locationCode NOTIFY changed)
    Q_PROPERTY(QString locationNameKey READ locationNameKey NOTIFY changed)
    Q_PROPERTY(bool adBlock READ adBlock NOTIFY changed)
    Q_PROPERTY(QString version READ version CONSTANT)
    // The about dialog's site and channel values, isolated left to right.
    Q_PROPERTY(QString siteText READ siteText CONSTANT)
    Q_PROPERTY(QString channelText READ channelText CONSTANT)

public:
    static constexpr int kNoMode = -1;

    explicit SettingsViewModel(QObject* parent = nullptr)
        : SettingsViewModel(PreferenceStore::instance(), parent) {}
    explicit SettingsViewModel(PreferenceStore& store, QObject* parent = nullptr);

    static QVariantList protocolOptions();
    QStringList protocolLabels() const;
    static QVariantList locations();
    static QVariantList languages();
    static QString version();
    static QString siteText();
    static QString channelText();

    QVariantList modeOptions() const;
    // -1 for no mode, else the RoutingMode index (standard 0 ... killSwitch 3).
    int routingMode() const { return _routingMode; }
    QString selectedProtocol() const { return _protocol; }
    int protocolIndex() const;
    QString locationCode() const { return _location; }
    QString locationNameKey() const;
    bool adBlock() const { return _adBlock; }

    // Reads every stored choice again.
    Q_INVOKABLE void load();
    // A routing-mode switch turned on (that mode) or off (no mode).
    Q_INVOKABLE void setModeSwitch(int mode, bool on);
    Q_INVOKABLE void saveProtocol(const QString& value);
    Q_INVOKABLE void setAdBlock(bool enabled);
    Q_INVOKABLE void selectLocation(const QString& code);
    Q_INVOKABLE void openSite();
    Q_INVOKABLE void openChannel();
    Q_INVOKABLE void logout();

private:
    // Runs a store; a failure is logged, the stored values are shown again and false returned.
    template <typename Store> bool store(const char* what, Store&& write);
    void applyToLiveTunnel();

    PreferenceStore* _store;
    int _routingMode = 3;
    QString _protocol = QStringLiteral("auto");
    QString _location = QStringLiteral("ru");
    bool _adBlock = false;
};

} // namespace tavrin
