#pragma once
// Test hooks of the conference transports (not part of their interface).
#include <cstdint>

// From now on the participant's constructor is not called and answers with
// this error instead (0: called again).
void AppConferenceTransportsFailParticipantForTesting(int32_t error);
