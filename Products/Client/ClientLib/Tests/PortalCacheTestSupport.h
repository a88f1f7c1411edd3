#pragma once
// Reading the directory caches' answers (private out-event 201000) as a
// test's out-event recorder saw them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "AppPortalCache.h"
#include "ClientTestSupport.h"

namespace portal_cache_test
{

// The 32-bit word at `index` of an answer, 0 beyond its end.
inline uint32_t Word(const client_test::OutEvent& e, int index)
{
    uint32_t w = 0;
    if (e.bytes.size() >= (index + 1) * sizeof w)
        std::memcpy(&w, e.bytes.data() + index * sizeof w, sizeof w);
    return w;
}

inline PortalDataCacheActivityAnswer_ Activity(const client_test::OutEvent& e)
{
    PortalDataCacheActivityAnswer_ a{};
    std::memcpy(&a, e.bytes.data(), std::min(sizeof a, e.bytes.size()));
    return a;
}

// The answers of one type (and request id when given), waiting up to
// `timeoutMs` for `n` of them.
inline std::vector<client_test::OutEvent> CacheAnswers(client_test::OutEventRecorder& events,
                                                       uint32_t type, size_t n,
                                                       std::optional<uint32_t> requestId,
                                                       int timeoutMs)
{
    std::vector<client_test::OutEvent> out;
    for (int waited = 0; waited <= timeoutMs; waited += 5)
    {
        out.clear();
        for (const client_test::OutEvent& e :
             events.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_PORTAL_DATA_CACHE))
            if (Word(e, 0) == type && (!requestId || Word(e, 1) == *requestId))
                out.push_back(e);
        if (out.size() >= n)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
}

} // namespace portal_cache_test
