#include "platform/private_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <memory>

namespace tavrin {

void copyPrivateText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    // For the last two, 0 is what says "not into history" and "not to the cloud"; the first counts by
    // being there.
    const QByteArray dwordZero(4, '\0');
    for (const char* format : {"ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
                               "CanUploadToCloudClipboard"})
        data->setData(QStringLiteral("application/x-qt-windows-mime;value=\"%1\"").arg(QLatin1String(format)),
                      dwordZero);
    clipboard->setMimeData(data.release()); // the clipboard owns it
}

} // namespace tavrin
