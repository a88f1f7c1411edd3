// libFuzzer target (scripts/fuzz.sh): stored device texts and learned
// device sets from the user's preferences, which may be damaged or edited by
// hand. The first byte picks the device kind and the database; the rest is
// the stored text. Whatever reads is written again and must read back the
// same, and escaping any text must undo exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Products/Client/ClientLib/AppDeviceDatabase.h"
#include "Products/Client/ClientLib/AppDeviceDetail.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

// Aborts in every build type, unlike an assert that NDEBUG removes; libFuzzer reports the abort as
// a crash and keeps the input.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Order matters, and only names and ids are compared, not the properties.
bool SameDevices(const QelVector_DeviceDetail* a, const QelVector_DeviceDetail* b)
{
    if (QelVector_DeviceDetailSize(a) != QelVector_DeviceDetailSize(b))
        return false;
    for (size_t i = 0; i < QelVector_DeviceDetailSize(a); ++i)
    {
        const DeviceDetail* x = QelVector_DeviceDetailAtConst(a, i);
        const DeviceDetail* y = QelVector_DeviceDetailAtConst(b, i);
        if (!QelStringEqual(&x->name, &y->name) || !QelStringEqual(&x->id, &y->id))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    QelAllocator* allocator = QelMallocAllocatorGet();
    // Kind falls in 1 to 3 and type in 1 to 2. A first byte of 6 gives kind 1 + 6 % 3 = 1 and type
    // 1 + 1 % 2 = 2.
    const uint32_t kind = 1 + data[0] % 3;
    const uint32_t type = 1 + (data[0] >> 2) % 2;
    // May contain NUL characters, which is why the length goes along wherever the callee takes
    // one.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string escaped;
    DeviceSelectionEscapeText(text.data(), text.size(), &escaped);
    Check(DeviceSelectionUnescapeText(escaped.data(), escaped.size()) == text);

    DeviceDetail detail;
    DeviceDetailConstructDefault(&detail, allocator);
    // A refused text is a valid outcome. For an accepted one the parsed fields are compared, not
    // the texts, since the rewritten form may differ from the input.
    if (DeviceSelectionGetDeviceDetailFromText(text.c_str(), &detail, text.size()))
    {
        std::string again;
        Check(DeviceSelectionGetTextFromDeviceDetail(&detail, &again));
        DeviceDetail back;
        DeviceDetailConstructDefault(&back, allocator);
        Check(DeviceSelectionGetDeviceDetailFromText(again.c_str(), &back, again.size()));
        Check(QelStringEqual(&back.name, &detail.name) && QelStringEqual(&back.id, &detail.id) &&
              back.properties == detail.properties);
        DeviceDetailDestruct(&back);
    }
    // Runs on the record the parse above may already have filled, so reuse is exercised too. The
    // result is not checked.
    GetUserSelectedDeviceDetailFromText(kind, text.c_str(), &detail);
    DeviceDetailDestruct(&detail);

    DeviceSetMapList set;
    DeviceSetMapListConstructDefault(&set, allocator);
    bool oldFormat = false;
    if (DeviceSelectionReadDeviceSetMap(type, text.c_str(), text.size(), 0, &set, &oldFormat))
    {
        const size_t n = QelVector_DeviceDetailSize(&set.devices);
        // An accepted set must have indices inside its device list, so an accepted empty list
        // fails here. Video uses the camera index alone, audio the other two.
        Check(type == DEVICE_DB_TYPE_VIDEO ? set.camera < n
                                           : set.speaker < n && set.microphone < n);
        std::string stored;
        // Writing may be declined, and then there is nothing to read back.
        if (DeviceSelectionGetTextFromDeviceSetMap(type, &set, &stored))
        {
            DeviceSetMapList back;
            DeviceSetMapListConstructDefault(&back, allocator);
            Check(DeviceSelectionReadDeviceSetMap(type, stored.c_str(), stored.size(), 0, &back,
                                                  &oldFormat));
            // What was just written must not be taken for the old format. The flag is shared with
            // the first read, so the second read has to reset it if the input was in the old
            // format.
            Check(!oldFormat && SameDevices(&set.devices, &back.devices) &&
                  set.camera == back.camera && set.speaker == back.speaker &&
                  set.microphone == back.microphone);
            DeviceSetMapListDestruct(&back);
        }
    }
    DeviceSetMapListDestruct(&set);
    return 0;
}
