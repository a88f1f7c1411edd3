/*
 * Turns a result code into a short English text by searching a constant table from top to bottom.
 * The result is never null, as a code without a row gets a fixed fallback.
 */
#include "QelVizeResultCode.h"

namespace
{

struct Entry
{
    int32_t code;
    const char* text;
};

constexpr Entry kTexts[] = {
    {200, "OK"},
    {400, "Misc. Client Error"},
    {401, "Version not supported"},
    {402, "Protocol violation"},
    {403, "Permission denied"},
    {404, "Unknown dialog"},
    {405, "Dialog terminating"},
    {407, "Invalid state"},
    {408, "Interval too brief"},
    {460, "Unknown conference"},
    {461, "Already in conference"},
    {462, "Unknown participant"},
    {463, "Unknown source"},
    {464, "Wrong source type"},
    {470, "Unknown package"},
    {471, "Package syntax error"},
    {472, "Unknown resource"},
    {500, "Misc. server error"},
    {501, "Not implemented"},
    {502, "Shutting down"},
    {503, "Out of resources"},
    {504, "No cryptographic support"},
    {560, "Conference full"},
};

} // namespace

const char* QelVizeResultCodeToStr(int32_t code)
{
    for (const Entry& e : kTexts)
        if (e.code == code)
            return e.text;
    // 404 ends the loop with "Unknown dialog", while 406 has no row and arrives here.
    return "Unknown error";
}
