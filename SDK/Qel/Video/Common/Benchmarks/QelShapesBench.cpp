// Ours against libyuv at 1920x1080, 1366x768, 641x361 and 1280x720: the
// mirrors, the quarter turns, the 24-bit conversions and the fast resizers.
// The resizers need exact ratios: they run at the size cut down to multiples
// of 8 (1360x768, 640x360). The dispatcher rows convert and scale whole
// camera frames, a new picture per frame as callers get it and with the
// previous one handed back, against libyuv's two steps into buffers made once.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QelOptFnsInternal.h"
#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelShapesBench.h"
#include "QelYuv420Convert.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Kernel = std::function<void()>;

// A fixed seed makes mt19937 yield the same sequence on each run, so timings of two runs compare
// work on identical pixels. Each byte is the low 8 bits of one 32-bit draw.
Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// One source picture of a shape in every layout the rows read, and room for
// any output.
struct Shape
{
    // w and h must stay declared before the vectors: members are initialised in declaration order,
    // and the buffer sizes below are computed from these two.
    int w, h;
    Bytes i420, rgb24, nv12, bgra, out, tmp;
    // Each buffer has a few rows more than the picture itself. At 641x361 the I420 source gets
    // 231401 * 3 / 2 = 347101 bytes plus 4 * 641, which makes 349665.
    Shape(int width, int height)
        : w(width), h(height), i420(Random(size_t(w) * h * 3 / 2 + 4 * w, uint32_t(w))),
          rgb24(Random(size_t(w) * h * 3, uint32_t(h))),
          nv12(Random(size_t(w) * (h + 1) / 2 * 3 + 2 * w, uint32_t(w + h))),
          bgra(Random(size_t(w) * h * 4, uint32_t(w * h))), out(size_t(w) * h * 2 + 4 * w),
          tmp(size_t(w) * h * 2 + 4 * w)
    {
    }
    // Chroma sides round down, so 641x361 has chroma planes of 320x180. The planes of i420 lie
    // back to back: u() starts w * h bytes in, and v() another cw() * ch() bytes later.
    int cw() const { return w / 2; }
    int ch() const { return h / 2; }
    const uint8_t* y() const { return i420.data(); }
    const uint8_t* u() const { return y() + size_t(w) * h; }
    const uint8_t* v() const { return u() + size_t(cw()) * ch(); }
};

// One comparison: two kernels that do the same job on the same source. what and size are joined
// again into the benchmark names, both when registering and when printing.
struct Row
{
    std::string what, size;
    Kernel ours, peer;
};

// The list is built on first use and shared: AddRows fills it, RegisterShapeBenchmarks turns it
// into benchmarks and PrintShapeSummary walks it again in the same order.
std::vector<Row>& Rows()
{
    static std::vector<Row> rows;
    return rows;
}

// Anything but 90 maps to 270, which is enough because AddRows passes just these two angles.
libyuv::RotationMode Mode(uint32_t angle)
{
    return angle == 90 ? libyuv::kRotate90 : libyuv::kRotate270;
}

// The kernels run long after this function returns, so they capture by value. Some hold only raw
// pointers into the shape's buffers and no reference to the shape; the list in Shapes() keeps
// those buffers alive for them.
void AddRows(const std::shared_ptr<Shape>& s)
{
    const std::string size = std::to_string(s->w) + "x" + std::to_string(s->h);
    auto add = [&](const std::string& what, Kernel ours, Kernel peer) {
        Rows().push_back({what, size, std::move(ours), std::move(peer)});
    };
    const int w = s->w, h = s->h, cw = s->cw(), ch = s->ch();
    uint8_t* oy = s->out.data();
    // The chroma outputs get room for sides rounded up: at 641x361 that is 321 * 181 = 58101 bytes
    // per plane, against 320 * 180 = 57600 rounded down. All rows of a shape overwrite the same
    // output, which nothing here reads back.
    uint8_t* ou = oy + size_t(w) * h;
    uint8_t* ov = ou + size_t(cw + 1) * (ch + 1);

    add(
        "I420 mirror",
        [=] { QelI420Mirror(s->y(), w, s->u(), cw, s->v(), cw, oy, w, ou, cw, ov, cw, w, h); },
        [=]
        { libyuv::I420Mirror(s->y(), w, s->u(), cw, s->v(), cw, oy, w, ou, cw, ov, cw, w, h); });
    // The pointer is loaded inside the kernel, so the row times whichever form is installed when
    // the benchmark runs, not the one present at registration.
    add(
        "luma mirror", [=] { qel_video::mirrorRowsFn.load()(s->y(), w, oy, w, w, h); },
        [=] { libyuv::MirrorPlane(s->y(), w, oy, w, w, h); });
    for (uint32_t angle : {90u, 270u})
        add(
            "I420 rotate " + std::to_string(angle),
            [=] {
                // A quarter turn swaps the sides, so the output pitches are h and ch: 1920x1080
                // becomes rows of 1080 bytes.
                QelI420Rotation(s->y(), w, s->u(), cw, s->v(), cw, oy, h, ou, ch, ov, ch, w, h,
                                angle);
            },
            [=]
            {
                libyuv::I420Rotate(s->y(), w, s->u(), cw, s->v(), cw, oy, h, ou, ch, ov, ch, w, h,
                                   Mode(angle));
            });
    add(
        "RGB24 to I420",
        [=] { Qel24BGToI420_AUTO_(oy, w, ou, cw, ov, cw, s->rgb24.data(), 3 * w, w, h); },
        [=] { libyuv::RGB24ToI420(s->rgb24.data(), 3 * w, oy, w, ou, cw, ov, cw, w, h); });
    add(
        "RAW to I420",
        [=] { QelRawToI420_AUTO_(oy, w, ou, cw, ov, cw, s->rgb24.data(), 3 * w, w, h); },
        [=] { libyuv::RAWToI420(s->rgb24.data(), 3 * w, oy, w, ou, cw, ov, cw, w, h); });

    // The dispatcher: NV12 at 75 % (bilinear, or the 4:3 resizer where the
    // ratio is exact) and BGRA at 50 % (the 2:1 resizer), a new picture per
    // frame and with the previous picture handed back.
    for (auto [code, scale] : {std::pair{"NV12", 75u}, {"BGRA", 50u}})
    {
        const bool nv12 = code[0] == 'N';
        // The product is formed in 64 bits and the division rounds down: 75 % of 1366x768 is
        // 1024x576, and 75 % of 641x361 is 480x270.
        const int dw = int(uint64_t(w) * scale / 100), dh = int(uint64_t(h) * scale / 100);
        QelMediaFormat format;
        format.code = QEL_MEDIAFORMAT_FOURCC(code[0], code[1], code[2], code[3]);
        const uint8_t* source = nv12 ? s->nv12.data() : s->bgra.data();
        const std::string what =
            std::string("image ") + code + " at " + std::to_string(scale) + " %";
        // The peer first converts the whole picture to I420 in tmp and then scales tmp into out.
        // The same kernel serves both dispatcher rows of a format, so their ratios share one
        // yardstick.
        Kernel peer = [=]
        {
            uint8_t* ty = s->tmp.data();
            uint8_t* tu = ty + size_t(w) * h;
            uint8_t* tv = tu + size_t(cw + 1) * (ch + 1);
            if (nv12)
                libyuv::NV12ToI420(s->nv12.data(), w, s->nv12.data() + size_t(w) * h, w, ty, w, tu,
                                   cw, tv, cw, w, h);
            else
                libyuv::ARGBToI420(s->bgra.data(), 4 * w, ty, w, tu, cw, tv, cw, w, h);
            libyuv::I420Scale(ty, w, tu, cw, tv, cw, w, h, oy, dw, ou, dw / 2, ov, dw / 2, dw, dh,
                              nv12 ? libyuv::kFilterBilinear : libyuv::kFilterBox);
        };
        add(
            what,
            [=]
            {
                // Construction and destruction both fall inside the timed call, so the cost of a
                // new picture per frame is counted. Only a successfully constructed image is
                // destructed.
                QelYuv420Image image;
                if (QelYuv420ImageConstructUsingMediaFormatEx(
                        &image, &format, source, w, w, h, w, h, 0, 0, scale, 0,
                        QelPlanarAllocatorGetDefault(), QelMallocAllocatorGet()))
                    QelYuv420ImageDestruct(&image);
            },
            peer);
        // The caller's picture lives as long as the row.
        std::shared_ptr<QelYuv420Image> kept(new QelYuv420Image,
                                             [](QelYuv420Image* image)
                                             {
                                                 QelYuv420ImageDestruct(image);
                                                 delete image;
                                             });
        // The default construction gives the first reconstruct call, and the deleter if the row
        // never runs, an initialised picture to work on.
        QelYuv420ImageConstructDefault(kept.get(), QelMallocAllocatorGet());
        add(
            what + " handed back",
            [=]
            {
                // After a failure the picture is put back to its default state, so the next pass
                // and the deleter again find an initialised one.
                if (!QelYuv420ImageReconstructUsingMediaFormatCropResizeAndRotate(
                        kept.get(), &format, source, w, w, h, w, h, 0, 0, scale, 0, 0, 0,
                        QelPlanarAllocatorGetDefault(), QelMallocAllocatorGet()))
                    QelYuv420ImageConstructDefault(kept.get(), QelMallocAllocatorGet());
            },
            peer);
    }

    // The resizers: exact ratios of sizes that are multiples of 8.
    const int ew = w & ~7, eh = h & ~7;
    struct Ratio
    {
        const char* what;
        int num, den;
        libyuv::FilterMode mode;
    };
    for (const Ratio& r : {Ratio{"resize 2:1", 1, 2, libyuv::kFilterBox},
                           Ratio{"resize 4:1", 1, 4, libyuv::kFilterBox},
                           Ratio{"resize 4:3", 3, 4, libyuv::kFilterBilinear}})
    {
        // The division binds tighter than the mask, which makes the result even so that dw / 2 is
        // exact. With sides that are multiples of 8 it is even already: 1360 * 3 / 4 = 1020.
        const int dw = ew * r.num / r.den & ~1, dh = eh * r.num / r.den & ~1;
        add(
            r.what,
            [=]
            {
                QelI420Resize(s->y(), w, s->u(), cw, s->v(), cw, ew, eh, oy, dw, ou, dw / 2, ov,
                              dw / 2, dw, dh, QelMallocAllocatorGet());
            },
            [=]
            {
                libyuv::I420Scale(s->y(), w, s->u(), cw, s->v(), cw, ew, eh, oy, dw, ou, dw / 2, ov,
                                  dw / 2, dw, dh, r.mode);
            });
    }
}

// Owns the source pictures until the program ends, which the raw pointers inside the kernels rely
// on.
std::vector<std::shared_ptr<Shape>>& Shapes()
{
    static std::vector<std::shared_ptr<Shape>> shapes;
    return shapes;
}

} // namespace

void RegisterShapeBenchmarks()
{
    for (auto [w, h] : {std::pair{1920, 1080}, {1366, 768}, {641, 361}, {1280, 720}})
    {
        Shapes().push_back(std::make_shared<Shape>(w, h));
        AddRows(Shapes().back());
    }
    auto add = [](const std::string& name, Kernel kernel)
    {
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& state)
                                     {
                                         // One iteration is one kernel call, so the reported time
                                         // is that of one whole picture.
                                         for (auto _ : state)
                                             kernel();
                                     })
            ->Unit(benchmark::kMillisecond);
    };
    // The suffixes and the joined name must match the lookup in PrintShapeSummary letter for
    // letter, or the summary shows zeros.
    for (const Row& row : Rows())
    {
        add("shape " + row.what + " " + row.size + "/ours", row.ours);
        add("shape " + row.what + " " + row.size + "/libyuv", row.peer);
    }
}

void PrintShapeSummary(const std::map<std::string, double>& medians)
{
    printf("\n%-30s %-10s %9s %9s %7s\n", "against libyuv (ms)", "size", "ours", "libyuv", "ratio");
    for (const Row& row : Rows())
    {
        auto get = [&](const char* variant)
        {
            // A benchmark without a median, such as one that was filtered out, counts as 0.0 and
            // does not stop the table.
            auto it = medians.find("shape " + row.what + " " + row.size + "/" + variant);
            return it == medians.end() ? 0.0 : it->second;
        };
        // A ratio below 1 means ours is faster: 2 ms against 4 ms prints 0.50. A missing peer
        // prints 0.00 instead of dividing by zero.
        const double ours = get("ours"), peer = get("libyuv");
        // Four decimals: the small shapes take a few microseconds.
        printf("%-30s %-10s %9.4f %9.4f %7.2f\n", row.what.c_str(), row.size.c_str(), ours, peer,
               peer > 0 ? ours / peer : 0.0);
    }
}
