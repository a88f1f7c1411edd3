#pragma once
// Shared by the public and the private in-event tables: the row shape, the
// one place that announces, size-checks and gates an in-event, and the
// helpers both tables' handlers use.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AppLogicInternal.h"
#include "AppPortalClient.h"

// The category of a row's announcing line.
enum AppInEventCategory : uint8_t
{
    APP_IN_EVENT_LOG_EVENTS = 0, // "AppEvents"
    APP_IN_EVENT_LOG_APP = 1,    // "App"
    APP_IN_EVENT_LOG_NONE = 2,   // no line at all
};

// What must hold before a row's handler runs; otherwise only the announcing
// line is written.
enum AppInEventGate : uint8_t
{
    APP_IN_EVENT_GATE_NONE = 0,
    APP_IN_EVENT_GATE_JOINED = 1,
    APP_IN_EVENT_GATE_MEDIA_JOINED = 2, // a media object and JOINED
    APP_IN_EVENT_GATE_PREVIEW = 3,      // a media object that is ready, and JOINED
    APP_IN_EVENT_GATE_SHARE = 4,        // a record, a media object and JOINED
    APP_IN_EVENT_GATE_RESIZE = 5,       // a media object, and JOINING, JOINED or LEAVING
    APP_IN_EVENT_GATE_ANSWERING = 6,
};

// The handler sees the queued payload (NULL without one) and its size, which
// the dispatch checked against the row's record size.
typedef void (*AppInEventHandler)(AppLogic* logic, const void* payload, uint32_t size);

struct AppInEventRow
{
    uint32_t code;
    const char* name; // behind the prefix in the announcing line
    AppInEventCategory category;
    int level; // of the announcing line
    AppInEventGate gate;
    uint32_t size;             // the record's size; 0 for a code without one
    AppInEventHandler handler; // NULL: the announcing line is all
};

// The rows of a code (NULL when none), and the tables (for the tests too).
const AppInEventRow* AppInEventFindRow(uint32_t code);
const AppInEventRow* AppPrivateInEventFindRow(uint32_t code);
const AppInEventRow* AppInEventGetRows(size_t* count);
const AppInEventRow* AppPrivateInEventGetRows(size_t* count);

// The row of a code in a table, NULL when none; a table's dispatch: the row
// run, or WARNING `unknown` for a code without one.
const AppInEventRow* AppInEventFindIn(const AppInEventRow* rows, size_t count, uint32_t code);
void AppInEventDispatch(AppLogic* logic, const AppInEventRow* rows, size_t count,
                        const char* prefix, const char* unknown, uint32_t code, const void* payload,
                        uint32_t size);

// Announces the in-event, drops a payload shorter than the row's record with
// a WARNING, checks the gate and runs the handler.
void AppInEventRun(AppLogic* logic, const AppInEventRow* row, const char* prefix,
                   const void* payload, uint32_t size);

// A zero-filled copy of the record: a payload longer than the record gives
// only the record's bytes.
template <typename T> T AppInEventRecord(const void* payload, uint32_t size)
{
    T record;
    std::memset(static_cast<void*>(&record), 0, sizeof(record));
    if (payload != nullptr)
        std::memcpy(static_cast<void*>(&record), payload, std::min<size_t>(size, sizeof(record)));
    return record;
}

// A text field of a record, which may fill its array without a NUL: copies
// at most the field's width (and what `out` holds) and terminates.
template <size_t N, size_t M> void AppInEventText(char (&out)[M], const char (&field)[N])
{
    const size_t length = std::min(strnlen(field, N), M - 1);
    std::memcpy(out, field, length);
    out[length] = '\0';
}

// The session's portal credentials: the guest session's in a guest login,
// else the configuration's.
struct AppInEventCredentials
{
    char portal[385];
    char user[190];
    char password[257];
};
void AppInEventSessionCredentials(AppLogic* logic, AppInEventCredentials* out);

// The preferred-layout switch of in-events 901 and 200100: a value other
// than 0 turns it on; the renderer follows the setting.
void AppInEventApplyPreferredLayout(AppLogic* logic, uint32_t preferred, const char* fn);
// The portal request a page's record (201000, 4000) describes: the record's
// bytes over a zeroed input, every text ended within its field.
void AppInEventPortalRequestInput(ZeltoClientSoapRequestInput_* in, const void* payload,
                                  uint32_t size);
// Lets go of the system font the page set (the logic's destruction too).
void AppInEventReleaseFont(AppLogic* logic);

// A handler's own log line, in the "App" category under its function name.
#define APP_IN_EVENT_LOG(level, function, ...) APP_LOGIC_LOG(level, function, __VA_ARGS__)
