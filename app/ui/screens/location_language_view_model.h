#pragma once

// The first-run screen's rules: the language chips, the location tiles, the selection and the one
// store of the chosen location through the region service, which also sets the region's routing mode.

#include "services/preference_store.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class LocationLanguageViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Each {code, flag, labelKey}, in chip order.
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)
    // The Russia row and the abroad rows, each {code, flag, nameKey}.
    Q_PROPERTY(QVariantMap domestic READ domestic CONSTANT)
    Q_PROPERTY(QVariantList abroad READ abroad CONSTANT)
    Q_PROPERTY(QString selectedCode READ selectedCode NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)

public:
    explicit LocationLanguageViewModel(QObject* parent = nullptr)
        : LocationLanguageViewModel(PreferenceStore::instance(), parent) {}
    explicit LocationLanguageViewModel(PreferenceStore& store, QObject* parent = nullptr);

    static QVariantList languages();
    static QVariantMap domestic();
    static QVariantList abroad();

    QString selectedCode() const { return _selected; }
    bool saving() const { return _saving; }
    bool canContinue() const { return !_selected.isEmpty() && !_saving; }

    // Any known tile, any number of times before continuing; an unknown code is ignored.
    Q_INVOKABLE void select(const QString& code);
    // Stores the selected location once and then emits done. A store that fails is logged and leaves
    // the selection, ready to continue again.
    Q_INVOKABLE void confirm();

signals:
    void changed();
    void done();

private:
    PreferenceStore* _store;
    QString _selected;
    bool _saving = false;
};

} // namespace tavrin
