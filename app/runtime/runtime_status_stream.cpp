/*
 * Posts each word as a queued call that emits the signal later.
 */
#include "runtime/runtime_status_stream.h"

namespace tavrin {

void RuntimeStatusStream::send(const QString& word) {
    QMetaObject::invokeMethod(
        this, [this, word] { emit statusWord(word); }, Qt::QueuedConnection);
}

} // namespace tavrin
