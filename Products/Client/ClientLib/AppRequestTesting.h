#pragma once
// Test hook of the request dispatch: an observer sees every request before
// the dispatcher and may answer it itself.
#include <cstdint>

// True when the observer answered (*result is then returned to the caller).
typedef bool (*AppRequestObserver)(int32_t request, void* data, uint32_t size, void* userData,
                                   int32_t* result);
// NULL removes it.
void AppRequestSetObserverForTesting(AppRequestObserver observer, void* userData);

// The dispatcher's side of the hook.
bool AppRequestObserve_(int32_t request, void* data, uint32_t size, int32_t* result);

// The rows of the dispatch tables as the tests walk them: rule 0 exact
// size, 1 at least the size, 2 no payload.
#include <vector>
struct AppRequestRowInfo
{
    int32_t code;
    const char* name;
    int rule;
    uint32_t size;
};
std::vector<AppRequestRowInfo> AppRequestGetRowsForTesting(bool privateRows);

// Called on a request's thread right after the request took its hold of
// the media objects (AppMediaGate.h), before it uses them; NULL removes it.
struct AppLogic;
typedef void (*AppMediaHoldHook)(AppLogic* logic, void* userData);
void AppRequestSetHoldHookForTesting(AppMediaHoldHook hook, void* userData);
