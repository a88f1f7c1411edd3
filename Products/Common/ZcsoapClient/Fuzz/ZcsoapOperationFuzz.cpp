// libFuzzer entry point for the portal operations' answer paths: arbitrary
// text as the answer body of every operation, once with HTTP status 200 and
// once with 500. Counts stay within what the record holds and every text
// stays terminated within its field (built by scripts/fuzz.sh).
#include <cstring>
#include <memory>

#include "Products/Common/ZcsoapClient/AppZcsoapClient.h"
#include "Products/Common/ZcsoapClient/AppZcsoapClientTesting.h"

namespace
{

// Runs each portal operation on the fuzzer's bytes and checks the record it fills. One connection
// and one heap record serve a whole input; for each pairing of operation and status the record is
// initialized, filled, checked by Sound and released. A failed check traps, which libFuzzer
// reports as a crash together with the input. Terminated takes the field size from the array type,
// so its search for the zero byte stays inside the field.
template <size_t N> bool Terminated(const char (&text)[N])
{
    return std::memchr(text, 0, N) != nullptr;
}

bool Sound(const AppZcsoapRequest_& r)
{
    // The counts are checked first because entityCount bounds the loop below; a count above the
    // maximum would make the check itself read past the entities array.
    if (r.entityCount < 0 || r.entityCount > APP_ZCSOAP_MAX_ENTITIES || r.featureCount < 0 ||
        r.featureCount > APP_ZCSOAP_MAX_FEATURES || r.accessOptionCount < 0 ||
        r.accessOptionCount > APP_ZCSOAP_MAX_ACCESS_OPTIONS || r.recorderCount < 0 ||
        r.recorderCount > APP_ZCSOAP_MAX_RECORDERS || r.loginAttemptCount < 0 ||
        r.loginAttemptCount > APP_ZCSOAP_MAX_LOGIN_ATTEMPTS)
        return false;
    for (int i = 0; i < r.entityCount; ++i)
        if (!Terminated(r.entities[i].displayName) || !Terminated(r.entities[i].roomURL) ||
            !Terminated(r.entities[i].language))
            return false;
    return Terminated(r.pak) && Terminated(r.vmaddress) && Terminated(r.locTag) &&
           Terminated(r.un) && Terminated(r.portalVersion) && Terminated(r.loginBannerText) &&
           Terminated(r.status) && Terminated(r.scheduledPin) && Terminated(r.inviteContent) &&
           Terminated(r.inviteSubject) && Terminated(r.accountData.displayName) &&
           Terminated(r.portalPrefix) && Terminated(r.redirectUrl);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // libFuzzer calls this once before the first input, so a failed setup stops the run at once.
    if (!AppZcsoapClientInitialize())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AppZcsoap_ soap;
    AppZcsoapConstruct(&soap, QelMallocAllocatorGet(), "portal.invalid/services/",
                       "ZeltoPortalUserService", "user", "password", "", "", "", "", 1);
    auto request = std::make_unique<AppZcsoapRequest_>();
    for (size_t op = 0; op < AppZcsoapOperationCountForTesting(); ++op)
    {
        for (int status : {200, 500})
        {
            // Starting afresh keeps counts and texts of the previous run from being judged as
            // results of this one.
            AppZcsoapRequestInit(request.get());
            // Has to follow the initialization, which zeroes the record and would wipe the limit.
            request->limit = 50;
            AppZcsoapRunAnswerForTesting(op, &soap, request.get(), status,
                                         reinterpret_cast<const char*>(data), size);
            // The verdict is taken while the record is still intact, since the release destructs
            // its answer strings; the trap waits until after the release.
            const bool sound = Sound(*request);
            AppZcsoapRequestRelease(request.get());
            if (!sound)
                __builtin_trap();
        }
    }
    return 0;
}
