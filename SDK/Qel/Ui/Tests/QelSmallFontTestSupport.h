#pragma once
// A small font file written by hand, for tests that need a second font
// beside the built-in one.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace qelui
{

// A font file of four glyphs: 'A' (advance 0.52), 'B' (advance 0.50), a
// space without outline (0.25), which is also the default glyph, and 'C'
// (0.40), whose outline the file cuts short.
inline std::string WriteSmallFont()
{
    std::string f;
    auto u16 = [&](int v)
    {
        f.push_back(static_cast<char>(v & 0xff));
        f.push_back(static_cast<char>((v >> 8) & 0xff));
    };
    auto u32 = [&](uint32_t v)
    {
        u16(static_cast<int>(v & 0xffff));
        u16(static_cast<int>(v >> 16));
    };
    const uint32_t glyphs = 16 + 512 * 4 + 128 * 4;
    const uint32_t a = glyphs, b = a + 12 + 6, space = b + 12 + 6, cut = space + 12;
    f += "ZEF!";
    u32(1);
    u16(-845);  // descent
    u16(3449);  // ascent
    u32(space); // default glyph
    u32(16 + 512 * 4);
    for (int p = 1; p < 512; ++p)
        u32(0);
    for (uint32_t c = 0; c < 128; ++c)
        u32(c == 'A' ? a : c == 'B' ? b : c == ' ' ? space : c == 'C' ? cut : 0);
    for (int v : {0, 0, 2048, 2867, 2130})
        u16(v);
    u16(1);
    f += std::string("\x00\x00\xff\x00\x80\xff", 6);
    for (int v : {205, -410, 1843, 2949, 2048})
        u16(v);
    u16(1);
    f += std::string("\x00\x00\xff\x00\x80\xff", 6);
    for (int v : {0, 0, 0, 0, 1024})
        u16(v);
    u16(0);
    for (int v : {0, 0, 1638, 2867, 1638})
        u16(v);
    u16(2); // two triangles announced, the file ends
    const std::string path =
        std::string(QEL_TEST_BINARY_DIR) + "/" + std::to_string(getpid()) + "-small.zef";
    std::ofstream(path, std::ios::binary) << f;
    return path;
}

} // namespace qelui
