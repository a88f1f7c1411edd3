#include "HostDispatch.h"

#include "HostInEvent.h"
#include "HostLog.h"
#include "HostProcess.h"
#include "HostRequest.h"

#include <cstring>
#include <memory>

namespace
{

const Json::Value* FindMember(const Json::Value& object, const char* name)
{
    return object.isObject() ? object.find(name, name + std::strlen(name)) : nullptr;
}

} // namespace

const HostJsonType* HostDispatchFind(std::string_view type)
{
    for (std::span<const HostJsonType> rows : {HostRequestRows(), HostInEventRows()})
        for (const HostJsonType& row : rows)
            if (row.type && type == row.type)
                return &row;
    return nullptr;
}

// ---- the dispatcher ------------------------------------------------------

void request_handler::handleRequest(Json::Value& request)
{
    // Line mode and the exiting host skip the direction check.
    if (g_Debug.load() == 0)
    {
        const Json::Value* direction = FindMember(request, "_direction");
        if (!direction || valToInt(*direction) != 1)
        {
            request["error"] = "No or invalid direction";
            HOST_LOG_ERROR("OutputThread: handleRequest() No or invalid direction");
            return;
        }
    }
    const Json::Value* typeMember = FindMember(request, "type");
    if (!typeMember || !typeMember->isString())
    {
        request["error"] = "Type is not a string";
        HOST_LOG_ERROR("OutputThread: handleRequest() Type is not a string");
        return;
    }
    const std::string type = typeMember->asString();
    request.removeMember("error");
    HOST_LOG_INFO("OutputThread: handleRequest() Processing Request: [%s]", type.c_str());

    const HostJsonType* row = HostDispatchFind(type);
    if (!row)
    {
        HOST_LOG_ERROR("OutputThread: handleRequest() Unknown request: [%s]", type.c_str());
        request["error"] = "unknown request";
        return;
    }
    // The answer is built apart and then replaces the page's members of the
    // same names whole: a member the page happened to send under an answer's
    // name (a number where the answer has an object) cannot break the answer.
    Json::Value answer(Json::objectValue);
    bool failed = false;
    try
    {
        if (row->kind == HOST_JSON_REQUEST)
            HostRequestHandle(*row, request, answer);
        else
            HostInEventHandle(*row, request, answer);
    }
    catch (...)
    {
        failed = true;
    }
    for (const std::string& member : answer.getMemberNames())
        request[member] = std::move(answer[member]);
    if (failed)
    {
        HOST_LOG_ERROR(
            "OutputThread: handleRequest() Unknown Exception while processing request: [%s]",
            type.c_str());
        request["error"] = "unknown error";
    }
}

// One message of the request worker: parse, dispatch, and always produce
// exactly one reply object.
Json::Value HostHandleMessageText(const std::string& text, request_handler& handler)
{
    HOST_LOG_DEBUG("OutputThread: Handling request: [%s]", text.c_str());
    Json::Value value;
    try
    {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        bool parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
        if (!value.isObject() && !value.isNull())
        {
            // An array, number or string (complete, or the start of a broken
            // text) cannot carry the answer's members: answer with a fresh object.
            value = Json::Value(Json::objectValue);
            parsed = false;
        }
        if (!parsed)
        {
            value["error"] = "Not a valid JSON object";
            HOST_LOG_ERROR("OutputThread: Not a valid JSON object: [%s]", text.c_str());
        }
        else
        {
            handler.handleRequest(value);
        }
    }
    catch (...)
    {
        if (!value.isObject())
            value = Json::Value(Json::objectValue);
        value["error"] = "Error while handling request";
        HOST_LOG_ERROR("OutputThread: Exception while handling request: [%s]", text.c_str());
    }
    return value;
}
