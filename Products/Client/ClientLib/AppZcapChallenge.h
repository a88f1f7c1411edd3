#pragma once
// The response to a bind-user challenge: a keyed byte-wise mix of the
// challenge and a second (mixing) string, as lower-case hexadecimal text.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Utils/QelString.h"

struct AppLogic;
typedef AppLogic AppLogic_;

// Fills `response` (2n hexadecimal characters); both inputs are brought to
// the response length n. Either input empty: logs and leaves `response`.
void BuildZcapChallengeResponse(AppLogic_* logic, QelString* response, QelString* challenge,
                                QelString* mixingString);
// Makes `s` exactly `length` characters: a shorter one repeats its own
// beginning, a longer one loses its end. False when memory runs out.
bool fnXORAdjustStrSize(QelString* s, size_t length);
// Fills hash[0 .. length of challenge - 1] (within the character cap); the
// caller zeroes the array, which holds at least that many values.
void stringHashVersionA(uint32_t* hash, const QelString* challenge);
// The self test over two stored vectors; logs each outcome. True when both
// match.
bool TestChallengeResponses(AppLogic_* logic);
bool TestChallengeResponse(AppLogic_* logic, const char* challenge, const char* mixingString,
                           const char* expected);
