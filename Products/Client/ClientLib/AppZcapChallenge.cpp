// The bind-user challenge response: the challenge is hashed position by
// position, and the mixing string XORed with the hash bytes, printed as
// hexadecimal.
#include "AppZcapChallenge.h"

#include "AppLogicInternal.h"
#include "Products/Common/ZcapClient/ZcapChallenge.h"

#include <algorithm>
#include <string>
#include <vector>

bool fnXORAdjustStrSize(QelString* s, size_t length)
{
    const size_t have = QelStringGetLength(s);
    if (have > length)
        return QelStringResize(s, length, nullptr);
    // An empty string has nothing to repeat, so it succeeds only for length 0. Without this exit
    // the loop below would append nothing forever.
    if (have == 0 || have == length)
        return have == length;
    // Appends copies of the string's own beginning.
    const std::string head(QelStringGetCStr(s), have);
    // Appends from the separate copy, since growing the string may move its buffer. "abc" brought
    // to 8 becomes "abcabc" and then "abcabcab", the last piece being cut to 2 characters.
    while (QelStringGetLength(s) < length)
    {
        const size_t take = std::min(have, length - QelStringGetLength(s));
        if (!QelStringAppendCStrLen(s, head.data(), take))
            return false;
    }
    return true;
}

void stringHashVersionA(uint32_t* hash, const QelString* challenge)
{
    // Characters beyond the cap count neither in the sum nor in the chain, and their positions
    // keep the zeros of the caller.
    const size_t length = std::min(QelStringGetLength(challenge), kZcapChallengeSumCap);
    if (length == 0)
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(QelStringGetCStr(challenge));
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += bytes[i];
    // The first value is seeded from the sum of all counted bytes, so a change in a late character
    // can alter the beginning as well. For "abc" the sum is 97 + 98 + 99 = 294, which is 38 after
    // the mask.
    hash[0] = ((sum & 0xFF) * kZcapChallengeMultiplier) & 0xFF;
    // Each value feeds the next one, so the positions must be computed in ascending order.
    for (size_t i = 1; i < length; ++i)
        hash[i] = ((bytes[i] + hash[i - 1]) * kZcapChallengeMultiplier) & 0xFF;
}

void BuildZcapChallengeResponse(AppLogic_*, QelString* response, QelString* challenge,
                                QelString* mixingString)
{
    const char* fn = "BuildZcapChallengeResponse";
    if (QelStringGetLength(challenge) == 0 || QelStringGetLength(mixingString) == 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "fnXorChallengeResponse - one of the string lengths are 0");
        return;
    }
    const size_t mixing = QelStringGetLength(mixingString);
    // The mixing string alone sets n. The stored vectors below show both cases: 11 characters give
    // 22 digits, while 51 characters give 64 digits, so n is 32 there.
    const size_t n = mixing <= kZcapChallengeLengthThreshold ? mixing : kZcapChallengeLongLength;
    // Resizes the caller's own strings in place, and a failure on the second one leaves the first
    // already changed.
    if (!fnXORAdjustStrSize(challenge, n) || !fnXORAdjustStrSize(mixingString, n))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "fnXORAdjustStrSize() returned error!");
        return;
    }
    // Cleared only after both adjustments succeeded, so the error exits above leave the old
    // response standing.
    QelStringAssignCStr(response, "");
    std::vector<uint32_t> hash(n, 0);
    stringHashVersionA(hash.data(), challenge);
    const auto* mix = reinterpret_cast<const uint8_t*>(QelStringGetCStr(mixingString));
    // Two digits per byte, zero-padded, so that a value of 7 prints as "07" and the text is
    // exactly 2n long.
    for (size_t i = 0; i < n; ++i)
        QelStringAppendFormatted(response, "%02x",
                                 static_cast<unsigned>(mix[i] ^ (hash[i] & 0xFF)));
}

bool TestChallengeResponse(AppLogic_* logic, const char* challenge, const char* mixingString,
                           const char* expected)
{
    const char* fn = "TestChallengeResponse";
    // The logic may be null, or have no allocator yet; the malloc allocator then stands in.
    QelAllocator* allocator =
        logic && logic->allocator ? logic->allocator : QelMallocAllocatorGet();
    // Local copies, because building the response resizes its inputs. If it fails, r stays empty
    // and the comparison with a non-empty expected text reports the failure.
    QelString c, m, r;
    QelStringConstructCStr(&c, challenge, allocator);
    QelStringConstructCStr(&m, mixingString, allocator);
    QelStringConstructDefault(&r, allocator);
    BuildZcapChallengeResponse(logic, &r, &c, &m);
    const bool ok = QelStringEqualCStr(&r, expected);
    if (ok)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Challenge response test passed for %s", challenge);
    else
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "Challenge response test failed for %s: got %s, expected %s", challenge,
                      QelStringGetCStr(&r), expected);
    QelStringDestruct(&r);
    QelStringDestruct(&m);
    QelStringDestruct(&c);
    return ok;
}

bool TestChallengeResponses(AppLogic_* logic)
{
    struct Vector
    {
        const char* challenge;
        const char* mixingString;
        const char* expected;
    };
    static constexpr Vector kVectors[] = {
        {"Kq7vT2mXw9R", "secret-pass", "79982cc7d0dbd38a422219"},
        {"abc", "a-mixing-string-longer-than-forty-characters-in-all",
         "c0702d1647f78f7aad4c0b2c48b3a7d2d3710ffa65cdd2aac93c2e5259f19369"},
    };
    bool all = true;
    // The call stands to the left of &&, so the remaining vectors still run and are logged after a
    // mismatch.
    for (const Vector& v : kVectors)
        all = TestChallengeResponse(logic, v.challenge, v.mixingString, v.expected) && all;
    return all;
}
