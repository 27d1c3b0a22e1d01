/*
 * Reads the stored flag without suspending; a missing or non-boolean value gives false.
 */
#include "services/push_service.h"

#include "services/preference_store.h"

namespace tavrin {

QCoro::Task<bool> PushService::isEnabled() {
    co_return PreferenceStore::instance().getBool(QLatin1String(kEnabledKey)).value_or(false);
}

} // namespace tavrin
