#pragma once

// A list model of rows (a map of named values each) that keeps its rows across updates: a row whose key
// stays at its place is changed in place, role by role, so the view keeps its delegate (a press under
// way, the keyboard focus); only a list of other keys is rebuilt.

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class KeyedRowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by a view model")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    // roles: the names of the values of every row, in role order; key: the one that identifies a row.
    KeyedRowModel(QList<QByteArray> roles, QString key, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<QVariantMap>& rows() const { return _rows; }
    void update(const QList<QVariantMap>& rows);

signals:
    void countChanged();

private:
    QList<QByteArray> _roles;
    QStringList _roleKeys; // the roles as the rows' keys
    QString _key;
    QList<QVariantMap> _rows;
};

} // namespace tavrin
