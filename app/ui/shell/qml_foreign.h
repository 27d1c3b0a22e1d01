#pragma once

// Types of other folders that QML reads through the application object, made known to the QML module
// (and to qmllint) without touching their own headers.

#include "ui/language_provider.h"

#include <QtQml/qqml.h>

namespace tavrin {

struct LanguageProviderForeign {
    Q_GADGET
    QML_FOREIGN(tavrin::LanguageProvider)
    QML_NAMED_ELEMENT(LanguageProvider)
    QML_UNCREATABLE("the application's language state")
};

} // namespace tavrin
