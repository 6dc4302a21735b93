#include "settings/reminders.hpp"

#include "settings/settings.hpp"

namespace vt {

// Reminders arrive with the lunar calendar; until then the section stays as read.
Result<void> normalizeReminders(Settings&, bool) { return {}; }

}  // namespace vt
