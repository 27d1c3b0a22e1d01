#pragma once

// The backend's status words ("connected", "disconnected", "error") for the engine. Delivery is
// asynchronous: listeners get each word in a later turn of the event loop, in the order sent.

#include <QObject>
#include <QString>

namespace tavrin {

class RuntimeStatusStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Queues word for every listener of statusWord.
    void send(const QString& word);

signals:
    void statusWord(const QString& word);
};

} // namespace tavrin
