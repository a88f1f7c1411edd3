#pragma once
// The design values of the bind-user challenge check. The endpoint's
// response builder and the manager that checks the response must use the
// same ones.
#include <cstddef>
#include <cstdint>

// A mixing string up to this length gives a response of its own length...
constexpr size_t kZcapChallengeLengthThreshold = 40;
// ...a longer one a response of this fixed length.
constexpr size_t kZcapChallengeLongLength = 32;
// At most this many challenge characters enter the hash.
constexpr size_t kZcapChallengeSumCap = 64;
// Each hash byte is the running value times this, low byte kept.
constexpr uint32_t kZcapChallengeMultiplier = 31;
// Used when a bind-user request carries no challenge.
constexpr const char* kZcapDefaultChallenge = "Kq7vT2mXw9R";
static_assert(sizeof("Kq7vT2mXw9R") == 12, "the default challenge has 11 characters");
