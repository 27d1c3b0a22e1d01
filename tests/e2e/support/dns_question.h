#pragma once

// DNS messages as a client at home sends them to the resolver address: one question, and its TCP form
// (the length first, RFC 1035 4.2.2).

#include <QByteArray>
#include <QtEndian>

namespace tavrin::testing {

// One question for name of type (1 A, 28 AAAA), class IN, recursion desired.
inline QByteArray dnsQuestion(quint16 id, const QByteArray& name, quint16 type) {
    QByteArray message(12, '\0');
    qToBigEndian<quint16>(id, message.data());
    message[2] = 0x01; // recursion desired
    message[5] = 0x01; // one question
    for (const QByteArray& label : name.split('.'))
        message += char(label.size()) + label;
    message += QByteArray("\0", 1);
    message += char(type >> 8);
    message += char(type & 0xff);
    message += QByteArray("\0\x01", 2); // class IN
    return message;
}

// message with its length in front, as it goes over TCP.
inline QByteArray dnsOverTcp(const QByteArray& message) {
    QByteArray frame(2, '\0');
    qToBigEndian<quint16>(quint16(message.size()), frame.data());
    return frame + message;
}

} // namespace tavrin::testing
