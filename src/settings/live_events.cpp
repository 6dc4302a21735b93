#include "settings/live_events.hpp"

#include "settings/settings.hpp"

namespace vt {

// Live events arrive with their scheduler; until then the section stays as read.
Result<void> normalizeLives(Settings&, bool) { return {}; }

}  // namespace vt
