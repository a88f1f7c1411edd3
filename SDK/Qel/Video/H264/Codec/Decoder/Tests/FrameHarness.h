#pragma once
// The decoder as the decoder plug-in drives it: one NAL unit per Decode
// call (or, in Annex B mode, one access unit's bytes), a 90 kHz timestamp
// per access unit, drAu set (AVC), status 47 ignored, and GetYuv420Image
// once the unit completes the last layer; each image's cropped planes give
// one MD5, as `ffmpeg -f framemd5` prints them. Slices of one access unit
// can be fed from several threads.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "DecoderTestSupport.h"
#include "SDK/Qel/Security/QelMd5.h"

namespace dectest
{

inline std::string Md5Hex(const uint8_t digest[16])
{
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i)
    {
        s += hex[digest[i] >> 4];
        s += hex[digest[i] & 15];
    }
    return s;
}

inline std::string ImageMd5(const QelYuv420Image* image)
{
    QelMd5Ctx ctx;
    QelMd5CtxConstruct(&ctx);
    const uint64_t w = QelYuv420ImageGetWidth(image), h = QelYuv420ImageGetHeight(image);
    const uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(image),
                                QelYuv420ImageGetStartPixelU(image),
                                QelYuv420ImageGetStartPixelV(image)};
    const uint64_t pitches[3] = {QelYuv420ImageGetPitchY(image), QelYuv420ImageGetPitchU(image),
                                 QelYuv420ImageGetPitchV(image)};
    for (int p = 0; p < 3; ++p)
    {
        const uint64_t pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
        for (uint64_t y = 0; y < ph; ++y)
            QelMd5CtxUpdate(&ctx, planes[p] + y * pitches[p], pw);
    }
    uint8_t digest[16];
    QelMd5CtxFinal(&ctx, digest);
    QelMd5CtxDestruct(&ctx);
    return Md5Hex(digest);
}

// The MD5 column of `ffmpeg -threads 1 -f framemd5` for a stream.
inline std::vector<std::string> FfmpegMd5s(const std::string& path)
{
    std::vector<std::string> md5s;
    const std::string command = "ffmpeg -v error -threads 1 -i " + path +
                                " -fps_mode passthrough -pix_fmt yuv420p -f framemd5 - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return md5s;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr)
    {
        if (line[0] == '#')
            continue;
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        const size_t comma = s.rfind(", ");
        if (comma != std::string::npos)
            md5s.push_back(s.substr(comma + 2));
    }
    pclose(pipe);
    return md5s;
}

inline bool IsSlice(const Bytes& nal)
{
    const uint8_t type = nal.empty() ? 0 : nal[0] & 31;
    return type == 1 || type == 5;
}

// A slice whose first_mb_in_slice is 0 (ue(v) "1") starts an access unit.
inline bool StartsPicture(const Bytes& nal)
{
    return IsSlice(nal) && nal.size() > 1 && (nal[1] & 0x80) != 0;
}

// Access units: the units before a picture's first slice belong to it.
inline std::vector<std::vector<Bytes>> AccessUnits(const std::vector<Bytes>& nals)
{
    std::vector<std::vector<Bytes>> units(1);
    bool sliceSeen = false;
    for (const Bytes& nal : nals)
    {
        const bool slice = IsSlice(nal);
        if ((StartsPicture(nal) || (!slice && nal.size() > 0)) && sliceSeen)
        {
            units.emplace_back();
            sliceSeen = false;
        }
        units.back().push_back(nal);
        sliceSeen = sliceSeen || slice;
    }
    return units;
}

struct HarnessOptions
{
    uint32_t threads = 1; // maxThreads; above 1 the slices of a unit come from that many threads
    bool annexB = false;  // each access unit in one Decode call, with start codes
    QelAllocator* allocator = nullptr; // the decoder's (NULL: the process's malloc allocator)
};

struct HarnessResult
{
    std::vector<std::string> md5s;
    std::vector<size_t> unitOf;          // the access unit of each image
    std::vector<QelH264Status> statuses; // every nonzero status but 47
    uint64_t width = 0, height = 0;      // of every image (0 when they differ)
    bool sizesAgree = true;
};

class Harness
{
  public:
    explicit Harness(const HarnessOptions& options) : m_options(options)
    {
        QelH264DecCfg cfg;
        QelH264DecCfgConstruct(&cfg);
        cfg.maxThreads = options.threads;
        cfg.maxSLyrs = 1;
        cfg.annexB = options.annexB ? 1 : 0;
        m_made = QelH264DecoderConstruct(&m_dec, &cfg,
                                         options.allocator != nullptr
                                             ? options.allocator
                                             : QelMallocAllocatorGetDefault()) != nullptr;
        QelYuv420ImageConstructDefault(&m_image, QelMallocAllocatorGetDefault());
    }
    ~Harness()
    {
        QelYuv420ImageDestruct(&m_image);
        if (m_made)
            QelH264DecoderDestruct(&m_dec);
    }
    bool Made() const { return m_made; }
    QelH264Decoder* Decoder() { return &m_dec; }

    HarnessResult Run(const std::vector<Bytes>& nals) { return RunUnits(AccessUnits(nals)); }

    HarnessResult RunUnits(const std::vector<std::vector<Bytes>>& units)
    {
        HarnessResult result;
        uint32_t timestamp = 0;
        for (size_t u = 0; u < units.size(); ++u)
        {
            const std::vector<Bytes>& unit = units[u];
            timestamp += 9000;
            bool complete = false;
            if (m_options.annexB)
            {
                Bytes all;
                for (const Bytes& nal : unit)
                {
                    all.insert(all.end(), {0, 0, 0, 1});
                    all.insert(all.end(), nal.begin(), nal.end());
                }
                complete = Feed(all, timestamp, result);
            }
            else if (m_options.threads > 1)
                complete = FeedThreaded(unit, timestamp, result);
            else
                for (const Bytes& nal : unit)
                    complete = Feed(nal, timestamp, result) || complete;
            if (complete)
                Output(result, u);
        }
        return result;
    }

  private:
    bool Feed(const Bytes& data, uint32_t timestamp, HarnessResult& result)
    {
        QelDataBuffer b;
        QelDataBufferConstruct(&b, data.size() + 1, QelMallocAllocatorGetDefault());
        if (!data.empty())
            memcpy(b.data, data.data(), data.size());
        b.length = data.size();
        uint32_t outLayer = 0;
        QelH264Status status;
        while ((status = QelH264DecoderDecode(&m_dec, &b, true, timestamp, &outLayer)) ==
               QEL_H264_STATUS_DecoderThreadsBusy)
            std::this_thread::yield();
        QelDataBufferDestruct(&b);
        if (status != QEL_H264_STATUS_Success && status != QEL_H264_STATUS_UnsupportedSei)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            result.statuses.push_back(status);
        }
        return outLayer == 1;
    }

    // Parameter sets and SEI first, then the slices from `threads` threads.
    bool FeedThreaded(const std::vector<Bytes>& unit, uint32_t timestamp, HarnessResult& result)
    {
        std::vector<const Bytes*> slices;
        bool complete = false;
        for (const Bytes& nal : unit)
            if (IsSlice(nal))
                slices.push_back(&nal);
            else
                complete = Feed(nal, timestamp, result) || complete;
        std::atomic<size_t> next{0};
        std::atomic<bool> done{complete};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < m_options.threads; ++t)
            threads.emplace_back(
                [&]
                {
                    for (size_t i; (i = next++) < slices.size();)
                        if (Feed(*slices[i], timestamp, result))
                            done = true;
                });
        for (std::thread& t : threads)
            t.join();
        return done;
    }

    void Output(HarnessResult& result, size_t unit)
    {
        QelH264DecodedImageInfo info;
        QelH264DecodedImageInfoConstructDefault(&info);
        bool more = false;
        const QelH264Status status =
            QelH264DecoderGetYuv420Image(&m_dec, 0, &m_image, &info, &more);
        if (status != QEL_H264_STATUS_Success)
        {
            result.statuses.push_back(status);
            return;
        }
        const uint64_t w = QelYuv420ImageGetWidth(&m_image), h = QelYuv420ImageGetHeight(&m_image);
        if (result.md5s.empty())
            result.width = w, result.height = h;
        else if (w != result.width || h != result.height)
            result.sizesAgree = false;
        result.md5s.push_back(ImageMd5(&m_image));
        result.unitOf.push_back(unit);
    }

    HarnessOptions m_options;
    QelH264Decoder m_dec{};
    bool m_made = false;
    QelYuv420Image m_image{};
    std::mutex m_mutex;
};

} // namespace dectest
