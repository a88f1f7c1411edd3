#pragma once
// Test hooks of the logic's portal side (not part of its interface).
#include <cstdint>

struct AppLogic;

// Marks the user's feature list known and lists the feature as enabled or
// disabled in it, without an out-event or a configuration write.
void AppLogicSetPortalFeatureForTesting(AppLogic* logic, int32_t feature, bool enabled);
