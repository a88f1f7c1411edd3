#pragma once
// Helpers shared by the image files of this folder.
#include <cstdint>

namespace qel_video
{

inline uint32_t Magnitude(int32_t value)
{
    return value < 0 ? uint32_t(-int64_t(value)) : uint32_t(value);
}

// The chroma rows of a picture of `height` luma rows: floor(|height| / 2),
// read in the luma's direction.
inline int32_t ChromaHeight(int32_t height)
{
    const int32_t rows = int32_t(Magnitude(height) / 2);
    return height < 0 ? -rows : rows;
}

} // namespace qel_video
