// How requests and in-events from the page reach their mapping.
//
// A message is one JSON object. The request worker parses it, the
// dispatcher (request_handler::handleRequest) checks "_direction" and
// "type", removes an incoming "error" and hands the object to the mapping of
// the type's row (the request rows and the in-event rows). The reply is the
// same object after handling: the mapping writes its result members or
// "error" into it, and the worker sends it with
// ZeltoAgent::getInstance().sendMessage(request, "OutputThread").
//
// A mapping that meets a member it cannot read throws (the member readers do
// so, as does any std::exception); the dispatcher then writes
// "error": "unknown error" and keeps whatever the mapping wrote before.
#ifndef HOST_DISPATCH_H
#define HOST_DISPATCH_H

#include "HostJson.h"

#include <json/json.h>

#include <string>
#include <string_view>

// The row of a page type (a request or an in-event), or NULL for a type the
// host does not know. Exact, case-sensitive comparisons.
const HostJsonType* HostDispatchFind(std::string_view type);

class request_handler : public HostJsonReader
{
  public:
    // Checks and dispatches one parsed object in place (the object must be an
    // object or null; the worker answers other roots itself).
    void handleRequest(Json::Value& request);
};

// One message of the request worker: parse, dispatch, build the reply.
Json::Value HostHandleMessageText(const std::string& text, request_handler& handler);

#endif
