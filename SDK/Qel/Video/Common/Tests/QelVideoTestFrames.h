#pragma once
// Reference pictures of the kernel tests: ffmpeg's test sources rendered at
// test time in the pixel formats a test reads, and random frames.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "QelVideoTestSupport.h"

namespace qel_test
{

using Bytes = std::vector<uint8_t>;

// One picture in several pixel formats (ffmpeg's names).
struct Frame
{
    std::string name;
    int w, h;
    std::map<std::string, Bytes> layouts;
};

// Bytes of one frame of an ffmpeg pixel format.
inline size_t FormatBytes(const std::string& format, int w, int h)
{
    const size_t pixels = size_t(w) * h, chroma = size_t((w + 1) / 2) * ((h + 1) / 2);
    if (format == "yuyv422" || format == "uyvy422")
        return 2 * size_t((w + 1) / 2) * 2 * h;
    if (format == "yuv422p")
        return pixels + 2 * size_t((w + 1) / 2) * h;
    if (format == "nv12" || format == "nv21" || format == "yuv420p")
        return pixels + 2 * chroma;
    if (format == "bgr24" || format == "rgb24")
        return 3 * pixels;
    if (format == "gray" || format == "bayer_bggr8")
        return pixels;
    return 4 * pixels; // bgra, rgba, argb, abgr
}

inline Bytes ReadFile(const std::string& path)
{
    Bytes bytes;
    if (FILE* file = fopen(path.c_str(), "rb"))
    {
        if (fseek(file, 0, SEEK_END) == 0)
        {
            const long size = ftell(file);
            bytes.resize(size > 0 ? size_t(size) : 0);
            rewind(file);
            if (fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
                bytes.clear();
        }
        fclose(file);
    }
    return bytes;
}

// Renders an ffmpeg source at w x h into every format (one frame each). The
// frames are kept in the build folder so that the other test processes read
// them instead of rendering again; each file appears by an atomic rename. An
// empty `layouts` map says ffmpeg could not render them.
inline Frame Render(const std::string& source, int w, int h,
                    const std::vector<std::string>& formats)
{
    Frame frame{source, w, h, {}};
    const std::string cache = std::string(QEL_TEST_BINARY_DIR) + "/frames";
    mkdir(cache.c_str(), 0755);
    const std::string stem =
        cache + "/" + source + "_" + std::to_string(w) + "x" + std::to_string(h) + "_";
    auto load = [&]
    {
        for (const std::string& format : formats)
        {
            Bytes bytes = ReadFile(stem + format + ".raw");
            if (bytes.size() != FormatBytes(format, w, h))
                return false;
            frame.layouts[format] = std::move(bytes);
        }
        return true;
    };
    if (load())
        return frame;
    frame.layouts.clear();
    std::string dir = cache + "/renderXXXXXX";
    if (!mkdtemp(dir.data()))
        return frame;
    std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i " + source +
                          "=size=" + std::to_string(w) + "x" + std::to_string(h);
    for (const std::string& format : formats)
        command +=
            " -frames:v 1 -pix_fmt " + format + " -f rawvideo " + dir + "/" + format + ".raw";
    const bool rendered = std::system(command.c_str()) == 0;
    for (const std::string& format : formats)
    {
        const std::string file = dir + "/" + format + ".raw";
        if (rendered)
            std::rename(file.c_str(), (stem + format + ".raw").c_str());
        std::remove(file.c_str());
    }
    rmdir(dir.c_str());
    if (!load())
        frame.layouts.clear();
    return frame;
}

inline Frame RandomFrame(int w, int h, uint32_t seed, const std::vector<std::string>& formats)
{
    Frame frame{"random", w, h, {}};
    for (const std::string& format : formats)
        frame.layouts[format] = RandomBytes(FormatBytes(format, w, h), seed++);
    return frame;
}

} // namespace qel_test
