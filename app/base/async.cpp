/*
 * Turns an exception that escaped a detached operation into text and hands it, with the
 * operation's label, to one process-wide handler. The handler is atomic, so it can be swapped
 * while another thread reports.
 */
#include "base/async.h"

#include "base/errors.h"

#include <QDebug>

#include <atomic>

namespace tavrin {

namespace {
void consoleHandler(const QString& label, const QString& failure) {
    qWarning().noquote() << "detached operation failed:" << label << failure;
}
std::atomic<DetachedFailureHandler> g_handler{&consoleHandler};
} // namespace

void setDetachedFailureHandler(DetachedFailureHandler handler) {
    // Null selects the console handler, so the pointer loaded for a report is callable.
    g_handler = handler ? handler : &consoleHandler;
}

QString describeException(std::exception_ptr error) {
    if (!error)
        return QStringLiteral("no failure");
    try {
        // Rethrowing reveals the type. FormatError and UnsupportedTransportException derive from
        // std::exception, so they must be caught first to keep the prefix that toString adds.
        std::rethrow_exception(error);
    } catch (const FormatError& e) {
        return e.toString();
    } catch (const UnsupportedTransportException& e) {
        return e.toString();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

void reportDetachedFailure(const QString& label, std::exception_ptr error) {
    g_handler.load()(label, describeException(error));
}

} // namespace tavrin
