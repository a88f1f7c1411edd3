#pragma once
// The BMP reader's check, shared by the libFuzzer target and the replay test:
// any bytes, handed over as a file, give NULL or a picture whose size the
// header states, and never a read outside the data (the sanitizers watch).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "QelYuv420Convert.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace bmpfuzz
{

// The bytes as a file of their own (in memory); -1 when that fails.
inline int MemoryFile(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("bmp", 0);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
        {
            close(fd);
            return -1;
        }
        done += size_t(n);
    }
    return fd;
}

inline bool CheckBmp(const uint8_t* data, size_t size)
{
    const int fd = MemoryFile(data, size);
    if (fd < 0)
        return true; // nothing to check
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    QelAllocator* allocator = QelMallocAllocatorGet();
    QelYuv420Image image;
    bool ok = true;
    if (QelYuv420ImageConstructFromFile(&image, path.c_str(), QelPlanarAllocatorGetDefault(),
                                        allocator))
    {
        // A picture only comes from a header with a sane size.
        int32_t width = 0, height = 0;
        if (size >= 26)
        {
            memcpy(&width, data + 18, 4);
            memcpy(&height, data + 22, 4);
        }
        const int64_t rows = height < 0 ? -int64_t(height) : height;
        ok = uint64_t(width) == QelYuv420ImageGetWidth(&image) &&
             uint64_t(rows) == QelYuv420ImageGetHeight(&image) && width > 0 && width <= 16384 &&
             rows > 0 && rows <= 16384;
        QelYuv420ImageDestruct(&image);
    }
    close(fd);
    return ok;
}

} // namespace bmpfuzz
