#pragma once

#include <QString>
#include <stdexcept>

namespace tavrin {

// Malformed input: the JSON reader, the base64 decoder and every model validation raise it.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString& message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    const QString& message() const { return _message; }
    QString toString() const { return QStringLiteral("FormatException: ") + _message; }

private:
    QString _message;
};

// A share link or endpoint whose protocol is none of the supported transports.
class UnsupportedTransportException : public std::runtime_error {
public:
    // protocol: the protocol text, or a null QString when there was none (written as "null").
    explicit UnsupportedTransportException(const QString& protocol)
        : std::runtime_error(buildMessage(protocol).toStdString()), _message(buildMessage(protocol)) {}
    const QString& message() const { return _message; }
    QString toString() const { return QStringLiteral("UnsupportedTransportException: ") + _message; }

private:
    static QString buildMessage(const QString& protocol) {
        return QStringLiteral("Unsupported VPN transport protocol: ") +
               (protocol.isNull() ? QStringLiteral("null") : protocol);
    }
    QString _message;
};

// A JSON value of another kind than the reader needs where no tolerant reading applies (an answer that
// is not an object, a message id that is not a number).
class TypeError : public std::runtime_error {
public:
    explicit TypeError(const QString& message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    const QString& message() const { return _message; }
    QString toString() const { return QStringLiteral("TypeError: ") + _message; }

private:
    QString _message;
};

// A value that a routine refuses by its own rules (a share link whose transport profile the tunnel
// core cannot be configured for).
class ArgumentError : public std::invalid_argument {
public:
    explicit ArgumentError(const QString& message)
        : std::invalid_argument(message.toStdString()), _message(message) {}
    const QString& message() const { return _message; }
    QString toString() const { return QStringLiteral("Invalid argument(s): ") + _message; }

private:
    QString _message;
};

} // namespace tavrin
