// The display layer's back-end selection and the EDID reader.
#include "QelScreens.h"

#include <atomic>
#include <cstring>

namespace
{
std::atomic<const QelScreensOps*> g_ops{&kQelScreensLinuxOps};

constexpr uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t kEdidBlock = 128;
constexpr size_t kFirstDescriptor = 54;
constexpr size_t kDescriptorSize = 18;
constexpr uint8_t kProductNameTag = 0xFC;
} // namespace

void QelScreensInitialize(const QelScreensOps* ops)
{
    g_ops.store(ops ? ops : &kQelScreensLinuxOps);
}

const QelScreensOps* QelScreensGetOps()
{
    return g_ops.load();
}

bool QelScreensParseEdid(const uint8_t* data, size_t size, QelScreensEdid* out)
{
    if (!data || size < kEdidBlock || std::memcmp(data, kEdidHeader, sizeof kEdidHeader) != 0)
        return false;
    uint8_t sum = 0;
    for (size_t i = 0; i < kEdidBlock; ++i)
        sum = uint8_t(sum + data[i]);
    if (sum != 0)
        return false;
    QelScreensEdid edid{};
    edid.vendor = uint32_t(data[8]) << 8 | data[9];
    edid.product = uint32_t(data[10]) | uint32_t(data[11]) << 8;
    // Four 18-byte descriptors; a display descriptor starts with a zero
    // pixel clock and carries up to 13 bytes of text, ended by a line feed.
    for (size_t d = kFirstDescriptor; d + kDescriptorSize <= kFirstDescriptor + 4 * kDescriptorSize;
         d += kDescriptorSize)
    {
        const uint8_t* p = data + d;
        if (p[0] != 0 || p[1] != 0 || p[3] != kProductNameTag)
            continue;
        size_t n = 0;
        for (size_t i = 5; i < kDescriptorSize && p[i] != 0x0A; ++i)
            edid.name[n++] = (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '?';
        while (n > 0 && edid.name[n - 1] == ' ')
            --n;
        edid.name[n] = '\0';
        break;
    }
    *out = edid;
    return true;
}
