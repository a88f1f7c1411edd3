// libFuzzer target: (code, size, bytes) through the request dispatch and the
// private sub-requests of a logic record with its configuration on
// preferences kept in memory. The caller's record is exactly the size given,
// so a read or write beyond it shows.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/Preferences/QelPreferencesTesting.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppRequest.h"
#include "Products/Client/ClientLib/AppRequestTesting.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

void OutEvent(int32_t, const void*, uint32_t, void*) {}

AppLogic g_logic;
AppConfiguration g_configuration;
std::vector<AppRequestRowInfo> g_rows;
std::vector<AppRequestRowInfo> g_privateRows;
bool g_ready = false;

bool SetUp()
{
    if (!QelOsInitialize())
        return false;
    QelPreferencesInitialize(&kQelPreferencesVirtualOps);
    if (AppConfigurationConstruct(&g_configuration, "", QelMallocAllocatorGet()) == nullptr)
        return false;
    if (AppLogicConstructRecordForTesting(&g_logic, OutEvent, nullptr, QelMallocAllocatorGet()) ==
        nullptr)
        return false;
    g_logic.configuration = &g_configuration;
    g_rows = AppRequestGetRowsForTesting(false);
    // The sub-requests whose records carry the caller's own pointers take
    // them as given: only well-formed callers pass those.
    for (const AppRequestRowInfo& row : AppRequestGetRowsForTesting(true))
        if (row.code != ZELTO_CLIENT_PRIVATE_REQUEST_GET_PLUGINS)
            g_privateRows.push_back(row);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_ready)
        g_ready = SetUp();
    if (!g_ready || size < 4)
        return 0;
    const bool privateEntry = data[0] & 1;
    const bool rawCode = data[0] & 2;
    const uint16_t pick = static_cast<uint16_t>(data[1] | data[2] << 8);
    const int delta = static_cast<int8_t>(data[3]) % 3; // -2..2 around the record's size
    data += 4;
    size -= 4;
    const auto& rows = privateEntry ? g_privateRows : g_rows;
    const AppRequestRowInfo& row = rows[pick % rows.size()];
    int32_t code = rawCode ? static_cast<int32_t>(100000 + pick * 7) : row.code;
    if (!privateEntry && code == ZELTO_CLIENT_REQUEST_PRIVATE)
        return 0; // its record holds a pointer: the private entry covers it
    int64_t length = static_cast<int64_t>(row.size) + delta;
    if (rawCode || row.rule == 2)
        length = static_cast<int64_t>(size);
    if (length < 0)
        length = 0;
    std::vector<uint8_t> record(static_cast<size_t>(length));
    if (!record.empty())
        std::memcpy(record.data(), data, std::min<size_t>(record.size(), size));
    void* payload = record.empty() ? nullptr : record.data();
    if (!privateEntry)
    {
        AppLogicOnGuiRequest(code, payload, static_cast<uint32_t>(record.size()), &g_logic);
        return 0;
    }
    ZeltoClientRequestPrivate_ request;
    std::memset(&request, 0, sizeof request);
    request.requestType = static_cast<uint32_t>(rawCode ? 300000 + pick : row.code);
    if (request.requestType == ZELTO_CLIENT_PRIVATE_REQUEST_GET_PLUGINS)
        return 0;
    request.data = payload;
    request.dataSize = record.size();
    OnGuiPrivateRequest(&g_logic, &request);
    return 0;
}
