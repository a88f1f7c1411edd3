// Pictures from 24-bit uncompressed BMP files. The header's sizes are
// checked against the file before any pixel is read: a short or hostile
// file must never lead the converter past the data.
#include <cstdio>
#include <cstring>

#include "QelVideoCommonInternal.h"
#include "QelYuv420Convert.h"

namespace
{

constexpr size_t kHeaderBytes = 54;
constexpr int64_t kMaxSide = 16384;

uint32_t U32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t U16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

QelYuv420Image* Read(QelYuv420Image* image, FILE* file, QelAllocator* planarAllocator,
                     QelAllocator* allocator)
{
    uint8_t header[kHeaderBytes];
    if (fread(header, 1, sizeof header, file) != sizeof header)
        return NULL;
    if (header[0] != 'B' || header[1] != 'M' || U16(header + 28) != 24 || U32(header + 30) != 0)
        return NULL;
    if (fseek(file, 0, SEEK_END) != 0)
        return NULL;
    const long fileBytes = ftell(file);
    if (fileBytes < 0)
        return NULL;
    const uint64_t offset = U32(header + 10);
    uint64_t length = U32(header + 34);
    if (length == 0)
    {
        const uint64_t declared = U32(header + 2);
        if (declared < offset)
            return NULL;
        length = declared - offset;
    }
    if (offset > uint64_t(fileBytes) || length > uint64_t(fileBytes) - offset)
        return NULL;
    const int64_t width = int32_t(U32(header + 18));
    const int64_t height = int32_t(U32(header + 22));
    const int64_t rows = height < 0 ? -height : height;
    if (width <= 0 || height == 0 || width > kMaxSide || rows > kMaxSide)
        return NULL;
    const uint64_t pitch = uint64_t(3 * width + 3) & ~uint64_t(3);
    if (length < pitch * uint64_t(rows) || length > QelAllocatorGetMaxSize(allocator))
        return NULL;
    uint8_t* data = static_cast<uint8_t*>(QelAllocatorAllocate(allocator, size_t(length)));
    if (data == NULL)
        return NULL;
    QelYuv420Image* result = NULL;
    if (fseek(file, long(offset), SEEK_SET) == 0 && fread(data, 1, length, file) == length)
    {
        // Rows are stored bottom row first unless the height is negative; the
        // converter is handed them in picture order, so no flip is needed and
        // chroma pairs the picture's own rows whatever the height's parity.
        result = QelYuv420ImageConstructFrom24BG(image, data, int32_t(pitch), int32_t(width),
                                                 int32_t(-height), planarAllocator, allocator);
    }
    QelAllocatorDeallocate(allocator, data, size_t(length));
    return result;
}

} // namespace

QelYuv420Image* QelYuv420ImageConstructFromFile(QelYuv420Image* image, const char* path,
                                                QelAllocator* planarAllocator,
                                                QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(image != NULL, "image != NULL");
    QEL_VIDEO_ASSERT(path != NULL, "path != NULL");
    FILE* file = fopen(path, "rb");
    if (file == NULL)
        return NULL;
    QelYuv420Image* result = Read(image, file, planarAllocator, allocator);
    fclose(file);
    return result;
}
