// How requests and in-events from the page reach their mapping handlers, and
// how out-events outside the public range reach their mapper.
//
// A message is one JSON object. The request worker parses it, the
// dispatcher (request_handler::handleRequest) checks "_direction" and
// "type", removes an incoming "error" and calls the handler registered for
// the type. The reply is the same object after handling: the handler writes
// its result members or "error" into it, and the worker sends it with
// ZeltoAgent::getInstance().sendMessage(request, "OutputThread").
//
// A handler that meets a member it cannot read throws (the readers below do
// so, as does any std::exception); the dispatcher then writes
// "error": "unknown error" and keeps whatever the handler wrote before.
#ifndef HOST_DISPATCH_H
#define HOST_DISPATCH_H

#include "ZeltoAgent.h"

#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// ---- host-wide state -------------------------------------------------------

// 0 normal (framed), 1 line mode ("-debug"), -2 exiting (no message leaves).
extern std::atomic<int32_t> g_Debug;
// 1 while a conference is active (out-event 1200 seen, 1203 not yet).
extern std::atomic<int32_t> g_ConfStatus;

// Fills the host's log parameters (creating the log folder when needed).
struct ZeltoClientLogParams_;
void InitLogParams(ZeltoClientLogParams_* params);

// Runs fn(arg) on the main thread (the host's main loop) and returns when it
// has finished. Called from the request worker, e.g. for the approval prompt.
// Returns false when the main loop no longer runs (fn was not called).
bool HostPerformOnMainThread(void (*fn)(void* arg), void* arg);

// ---- the type table ------------------------------------------------------

enum HostRequestKind
{
    HOST_KIND_LOCAL,            // answered by the host itself
    HOST_KIND_START,            // starts the library
    HOST_KIND_STOP,             // stops the library
    HOST_KIND_REQUEST,          // ZeltoClientSendRequest(code)
    HOST_KIND_PRIVATE_REQUEST,  // ZeltoClientSendRequest(199999) with sub-code
    HOST_KIND_IN_EVENT,         // ZeltoClientSendEvent(code)
    HOST_KIND_PRIVATE_IN_EVENT, // ZeltoClientSendEvent(private code)
    HOST_KIND_ACCEPTED          // accepted, nothing done
};

struct HostRequestType
{
    const char* type; // the "type" text, matched exactly
    HostRequestKind kind;
    int32_t code;         // the client-API (or private sub-) code; 0 if none
    const char* codeName; // e.g. "ZELTO_CLIENT_REQUEST_GET_CALL_STATE"; "" if none
};

// The row of a type, or NULL for a type the host does not know.
const HostRequestType* HostFindRequestType(std::string_view type);
// All rows, in table order.
const HostRequestType* HostRequestTypes(size_t* count);

// ---- handler registration --------------------------------------------------

// Reads its members from `request` and writes its answer into it.
typedef void (*HostRequestHandler)(Json::Value& request);

// Registers the handler of a type (replacing an earlier one). Done before
// the request worker starts; registering is not thread safe against dispatch.
void HostDispatchRegister(const char* type, HostRequestHandler handler);
// The handler of a type or NULL. A type without a handler is answered
// "error": "unknown request".
HostRequestHandler HostDispatchLookup(std::string_view type);
// Removes every registered handler (tests).
void HostDispatchClear();

// Maps one out-event whose code is outside 99..99999 (the private
// out-events). The payload is the host's own copy, valid during the call and
// freed afterwards; `size` is the size the library gave. The mapper builds
// the JSON itself and sends it with
// ZeltoAgent::getInstance().sendMessage(root, "OnPrivateOutEvent").
typedef void (*HostPrivateOutEventMapper)(int32_t event, const void* payload, uint32_t size);
// NULL restores the default (log the code as unknown and send nothing).
void HostSetPrivateOutEventMapper(HostPrivateOutEventMapper mapper);

// ---- the dispatcher and its member readers --------------------------------

// Thrown by the readers when a member has a type they cannot read.
class HostMemberError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

class request_handler
{
  public:
    // Checks and dispatches one parsed object in place (the object must be an
    // object or null; the worker answers other roots itself).
    void handleRequest(Json::Value& request);

    // Integer reading: a JSON integer that fits 32 bits gives its value; a
    // string its leading decimal digits (0 when none); another number the value
    // plus 0.5 truncated (out of range: INT32_MIN); anything else INT32_MIN.
    static int32_t valToInt(const Json::Value& value);
    // The member's integer reading, `def` when absent.
    static int32_t readInt(const Json::Value& request, const char* name, int32_t def);
    // Text reading: the member must be a string (else HostMemberError); `def`
    // when absent. The text is cut to `width` bytes when width is not 0.
    static std::string readText(const Json::Value& request, const char* name, const char* def,
                                size_t width = 0);
    // Copies a text into a fixed-width, zero-filled field; a text that fills
    // the field has no NUL.
    static void copyText(char* field, size_t width, std::string_view text);
    // Enumeration reading: null -> "", numbers -> decimal text, booleans ->
    // "true"/"false", strings themselves; arrays/objects throw. `def` when absent.
    static std::string readEnumText(const Json::Value& request, const char* name, const char* def);
    // Boolean reading: null -> false, numbers -> non-zero, booleans
    // themselves; strings, arrays and objects throw. When absent the default
    // value is read the same way (so a default of "" makes the member required).
    static bool readBool(const Json::Value& request, const char* name, const Json::Value& def);
};

#endif
