/*
 * Serves a flat list of value maps to QML and chooses between a full reset and per-row change
 * signals on each update. Role numbers start at `Qt::UserRole + 1` and follow the order of the
 * role list; data, roleNames and update all depend on that same offset.
 */
#include "ui/screens/keyed_row_model.h"

#include <algorithm>

namespace tavrin {

KeyedRowModel::KeyedRowModel(QList<QByteArray> roles, QString key, QObject* parent)
    : QAbstractListModel(parent), _roles(std::move(roles)), _key(std::move(key)) {
    for (const QByteArray& role : _roles)
        _roleKeys << QString::fromLatin1(role);
}

int KeyedRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

// Undoes the role offset: `Qt::UserRole + 1` is slot 0. Built-in roles such as `Qt::DisplayRole`
// give a negative slot and an empty value.
QVariant KeyedRowModel::data(const QModelIndex& index, int role) const {
    const int slot = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() >= _rows.size() || slot < 0 || slot >= _roles.size())
        return {};
    return _rows.at(index.row()).value(_roleKeys.at(slot));
}

QHash<int, QByteArray> KeyedRowModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (qsizetype i = 0; i < _roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + int(i), _roles.at(i));
    return names;
}

// Keys are compared position by position, so swapping two rows resets the model just as adding one
// does.
void KeyedRowModel::update(const QList<QVariantMap>& rows) {
    const bool sameKeys =
        rows.size() == _rows.size() &&
        std::equal(rows.cbegin(), rows.cend(), _rows.cbegin(),
                   [&](const auto& a, const auto& b) { return a.value(_key) == b.value(_key); });
    if (!sameKeys) {
        const qsizetype before = _rows.size();
        beginResetModel();
        _rows = rows;
        endResetModel();
        if (_rows.size() != before)
            emit countChanged();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QList<int> changed;
        // Only declared roles are compared; a row that differs in some other value keeps its
        // stored map.
        for (qsizetype r = 0; r < _roleKeys.size(); ++r) {
            const QString& name = _roleKeys.at(r);
            if (rows[i].value(name) != _rows[i].value(name))
                changed << Qt::UserRole + 1 + int(r);
        }
        if (changed.isEmpty())
            continue;
        // Stored before the signal, because views read data again while handling it.
        _rows[i] = rows[i];
        emit dataChanged(index(int(i)), index(int(i)), changed);
    }
}

} // namespace tavrin
