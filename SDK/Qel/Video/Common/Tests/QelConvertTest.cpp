// The conversion dispatcher: its windows, refusals and sharing; every format,
// angle, crop, scale and height sign against the same steps done by separate
// calls (rotation by libyuv); libyuv's own conversions, rotations and outputs
// on ffmpeg's test pictures.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <string>
#include <vector>

#include "QelImageTestSupport.h"
#include "QelResize.h"
#include "QelVideoTestFrames.h"
#include "QelVideoTestSupport.h"
#include "QelYuv420Convert.h"

namespace
{

using namespace qel_test;

// Tests the constructors that turn a caller's buffer, named by a four-character code, into a 4:2:0
// image with optional crop, rotation and scale. ffmpeg pictures or random bytes go through the
// dispatcher on one side and, on the other, through the format's own constructor at offsets worked
// out by hand, followed by separate rotation and resizing; the planes must match. In the sweep,
// kFmts lists the codes, InputFor and Prepare make the source and Reference makes the expected
// picture. Rotation comes before scaling, which decides how odd sizes round. Images are released
// by TakePicture or a destruct call, and several tests end by checking that no allocator block is
// left.
const std::vector<std::string> kLayouts = {"yuv420p", "nv12",  "nv21", "yuyv422", "uyvy422",
                                           "bgr24",   "rgb24", "bgra", "rgba",    "argb"};

// Reads exactly four characters, so text must have at least that many; the code "raw " needs its
// trailing space.
QelMediaFormat Format(const char* text)
{
    QelMediaFormat format;
    format.code = QEL_MEDIAFORMAT_FOURCC(text[0], text[1], text[2], text[3]);
    return format;
}

// Selects the branch of Reference. Packed formats have one plane and a constructor in the table,
// M420 is accepted only whole, Planar has three planes in one buffer, NV12 and NV21 have two and
// differ in the constructor used, and Image takes its planes from a constructed image instead of
// bytes.
enum class Kind
{
    Packed,
    M420,
    Planar,
    NV12,
    NV21,
    Image
};

// The arguments after the image are pixels, pitch in bytes, width, height and two allocators; a
// negative height marks a bottom-up buffer. Sharing a name with Kind::Packed is no clash, because
// Kind is a scoped enum.
typedef QelYuv420Image* (*Packed)(QelYuv420Image*, const uint8_t*, int32_t, int32_t, int32_t,
                                  QelAllocator*, QelAllocator*);

// One table row per code. Reference looks at evenX just for Kind::Packed; the planar and
// semi-planar branches round x down to even in any case, and M420 takes no window.
struct Fmt
{
    const char* code;
    Kind kind;
    int bytes;    // per pixel (packed)
    bool evenX;   // crop x rounded down to even
    Packed build; // packed constructor
};

// The same 23 codes, in the same order, that FormatList expects from the library. A new code needs
// a row here to enter the sweep, and a way for InputFor to make its bytes.
const Fmt kFmts[] = {
    {"*420", Kind::Image, 0, true, NULL},
    {"I420", Kind::Planar, 0, true, NULL},
    {"YU12", Kind::Planar, 0, true, NULL},
    {"M420", Kind::M420, 3, false, QelYuv420ImageConstructFromM420},
    {"YUYV", Kind::Packed, 2, true, QelYuv420ImageConstructFromYUYV},
    {"YUY2", Kind::Packed, 2, true, QelYuv420ImageConstructFromYUY2},
    {"2vuy", Kind::Packed, 2, true, QelYuv420ImageConstructFrom2VUY},
    {"yuvs", Kind::Packed, 2, true, QelYuv420ImageConstructFromYUVS},
    {"UYVY", Kind::Packed, 2, true, QelYuv420ImageConstructFromUYVY},
    {"HDYC", Kind::Packed, 2, true, QelYuv420ImageConstructFromHDYC},
    {"yuv2", Kind::Packed, 2, true, QelYuv420ImageConstructFromYUV2},
    {"yuvu", Kind::Packed, 2, true, QelYuv420ImageConstructFromYUVU},
    {"420f", Kind::NV12, 0, true, NULL},
    {"420v", Kind::NV12, 0, true, NULL},
    {"NV12", Kind::NV12, 0, true, NULL},
    {"NV21", Kind::NV21, 0, true, NULL},
    {"BYR1", Kind::Packed, 1, true, QelYuv420ImageConstructFromBYR1},
    {"BYR2", Kind::Packed, 4, false, QelYuv420ImageConstructFromBYR2},
    {"24BG", Kind::Packed, 3, false, QelYuv420ImageConstructFrom24BG},
    {"raw ", Kind::Packed, 3, false, QelYuv420ImageConstructFromRaw},
    {"BGRA", Kind::Packed, 4, false, QelYuv420ImageConstructFromBGRA},
    {"RGBA", Kind::Packed, 4, false, QelYuv420ImageConstructFromRGBA},
    {"ARGB", Kind::Packed, 4, false, QelYuv420ImageConstructFromARGB},
};

// The caller's buffer of one format, made from ffmpeg's layouts; M420, yuv2
// and the Bayer mosaic are built here.
Bytes InputFor(const std::string& code, const Frame& f)
{
    const size_t w = size_t(f.w), h = size_t(f.h);
    // at() throws for a layout that was not rendered, so frames must come from Render with
    // kLayouts, and tests check the layouts before they get here.
    const Bytes& i420 = f.layouts.at("yuv420p");
    // "*420" starts from the same bytes; Prepare then builds an image of them.
    if (code == "I420" || code == "YU12" || code == "*420")
        return i420;
    if (code == "M420")
    {
        Bytes out;
        // U follows the luma and V follows U: for 40 x 24 they start at 960 and 1200.
        const uint8_t* u = i420.data() + w * h;
        const uint8_t* v = u + (w / 2) * (h / 2);
        // Each pass writes two luma rows and then one row of U V pairs, 2 * w + w bytes. This is
        // why the direct M420 constructor is given a pitch of 3 * w.
        for (size_t g = 0; g < h / 2; ++g)
        {
            out.insert(out.end(), i420.begin() + 2 * g * w, i420.begin() + (2 * g + 2) * w);
            for (size_t k = 0; k < w / 2; ++k)
            {
                out.push_back(u[g * (w / 2) + k]);
                out.push_back(v[g * (w / 2) + k]);
            }
        }
        return out;
    }
    if (code == "yuv2" || code == "yuvu")
    {
        // Chroma sits at the odd bytes of yuyv422. Flipping the top bit moves its zero point, so
        // neutral 128 becomes 0, while luma at the even bytes stays as it is.
        Bytes out = f.layouts.at("yuyv422");
        for (size_t i = 1; i < out.size(); i += 2)
            out[i] ^= 0x80; // signed chroma
        return out;
    }
    if (code == "BYR1")
    {
        const Bytes& bgr = f.layouts.at("bgr24");
        // One byte per pixel instead of three: each sample keeps a single channel of its bgr24
        // pixel, where 0 is B, 1 is G and 2 is R.
        Bytes out(w * h);
        for (size_t r = 0; r < h; ++r)
            for (size_t c = 0; c < w; ++c)
            {
                // B G on even rows, G R on odd rows.
                const size_t channel =
                    (r & 1) == 0 ? ((c & 1) == 0 ? 0 : 1) : ((c & 1) == 0 ? 1 : 2);
                out[r * w + c] = bgr[(r * w + c) * 3 + channel];
            }
        return out;
    }
    // Several codes name the same byte order and share a layout. A code with no entry here and no
    // branch above makes at() throw.
    static const std::map<std::string, std::string> layout = {
        {"YUYV", "yuyv422"}, {"YUY2", "yuyv422"}, {"yuvs", "yuyv422"}, {"UYVY", "uyvy422"},
        {"HDYC", "uyvy422"}, {"2vuy", "uyvy422"}, {"420f", "nv12"},    {"420v", "nv12"},
        {"NV12", "nv12"},    {"NV21", "nv21"},    {"BYR2", "bgra"},    {"24BG", "bgr24"},
        {"raw ", "rgb24"},   {"BGRA", "bgra"},    {"RGBA", "rgba"},    {"ARGB", "argb"}};
    return f.layouts.at(layout.at(code));
}

// A negative x or y asks for centring on that axis alone, so one may be centred while the other is
// given.
struct Crop
{
    int32_t w, h, x, y;
};

// Source and Prepare supply the input of a request and Reference its expected result. The libyuv
// tests further down derive from this fixture as well.
class QelConvertTest : public QelImageTest
{
  protected:
    // The source of a format: the bytes, or for "*420" an image of them.
    struct Source
    {
        Bytes bytes;
        QelYuv420Image image;
        // Set after the image has been constructed, so the destructor does not touch an image that
        // was never built.
        bool hasImage = false;
        // For "*420" the dispatcher's buffer argument is a pointer to the image itself, not to
        // pixels.
        const void* Buffer() const { return hasImage ? (const void*)&image : bytes.data(); }
        ~Source()
        {
            if (hasImage)
                QelYuv420ImageDestruct(&image);
        }
    };
    void Prepare(Source& s, const Fmt& fmt, const Frame& f)
    {
        s.bytes = InputFor(fmt.code, f);
        if (fmt.kind == Kind::Image)
        {
            // The image is made from the same I420 bytes the planar codes use, so those codes and
            // "*420" describe the same picture.
            ASSERT_TRUE(
                QelYuv420ImageConstructFromI420(&s.image, s.bytes.data(), f.w, f.h, planar, a));
            s.hasImage = true;
        }
    }

    // The dispatcher's steps done by separate calls: the window located by
    // hand, the format's constructor, libyuv's rotation, the resizing
    // constructor. Empty when the dispatcher must refuse.
    bool Reference(const Fmt& fmt, const Source& s, int32_t W, int32_t H, bool bottomUp, Crop c,
                   uint32_t scale, uint32_t rotation, Picture* out)
    {
        const int32_t p = W; // pitch in pixels
        // Centring halves the spare pixels: a 22-wide crop of 40 starts at 9, which the formats
        // with shared chroma then round down to 8.
        int64_t cx = c.x < 0 ? (W - c.w) / 2 : c.x, cy = c.y < 0 ? (H - c.h) / 2 : c.y;
        // The crop's y counts from the top of the picture, but a bottom-up buffer stores the top
        // row last. A 16-row crop at y 6 of 24 rows therefore begins at stored row 24 - 16 - 6 =
        // 2.
        int64_t row = bottomUp ? H - c.h - cy : cy;
        // The start is the window's first row in memory in both cases; the negative height tells
        // the constructor to turn the rows over.
        const int32_t eh = bottomUp ? -c.h : c.h;
        const uint8_t* buf = s.bytes.data();
        QelYuv420Image conv;
        bool built = false;
        switch (fmt.kind)
        {
        case Kind::Packed:
            // In packed 4:2:2 two neighbouring pixels share a chroma pair, so a window at x 5 has
            // to begin at 4 or U and V would change places.
            if (fmt.evenX)
                cx &= ~1;
            // The mosaic repeats every two rows, and an odd first row would make the converter
            // take one colour for another. The column is already even through evenX.
            if (std::string(fmt.code) == "BYR1")
                row &= ~1;
            // Row and column are both counted in pixels until here, so each is multiplied by the
            // bytes per pixel, as is the pitch.
            built = fmt.build(&conv, buf + row * p * fmt.bytes + cx * fmt.bytes, p * fmt.bytes, c.w,
                              eh, planar, a);
            break;
        case Kind::M420:
            // The one place where Reference reports a refusal; the sweep then expects NULL from
            // the dispatcher.
            if (c.w != W || c.h != H)
                return false;
            built = fmt.build(&conv, buf, 3 * p, W, bottomUp ? -H : H, planar, a);
            break;
        case Kind::Planar:
        case Kind::Image:
        {
            // One chroma sample covers 2 x 2 pixels, so the window has to start on an even column
            // and an even row.
            cx &= ~1;
            row &= ~1;
            const uint8_t *y, *u, *v;
            int32_t py, pc;
            if (fmt.kind == Kind::Image)
            {
                // The image knows its own pitches, which may differ from the width of the picture;
                // one chroma pitch is used for both U and V.
                py = int32_t(QelYuv420ImageGetPitchY(&s.image));
                pc = int32_t(QelYuv420ImageGetPitchU(&s.image));
                y = QelYuv420ImageGetStartPixelY(&s.image);
                u = QelYuv420ImageGetStartPixelU(&s.image);
                v = QelYuv420ImageGetStartPixelV(&s.image);
            }
            else
            {
                // In a plain buffer the chroma pitch is half the luma pitch, and V begins after H
                // / 2 rows of U.
                py = p, pc = p / 2;
                y = buf, u = buf + p * H, v = u + (p / 2) * (H / 2);
            }
            // The same offset serves U and V, half of each luma coordinate: row 6 and column 4
            // with a chroma pitch of 20 give 3 * 20 + 2 = 62.
            const int64_t co = (row / 2) * pc + cx / 2;
            built = QelYuv420ImageConstructFromBuffers(&conv, y + row * py + cx, py, u + co, pc,
                                                       v + co, pc, c.w, eh, planar, a);
            break;
        }
        case Kind::NV12:
        case Kind::NV21:
            cx &= ~1;
            row &= ~1;
            // A chroma row is as long as a luma row because U and V alternate in it, so the even
            // cx is already the byte offset and only the row is halved. For 40 x 24 at row 6,
            // column 4 the chroma starts at 960 + 3 * 40 + 4 = 1084.
            built = (fmt.kind == Kind::NV12 ? QelYuv420ImageConstructFromNV12
                                            : QelYuv420ImageConstructFromNV21)(
                &conv, buf + row * p + cx, buf + int64_t(p) * H + (row / 2) * p + cx, p, c.w, eh,
                planar, a);
            break;
        }
        EXPECT_TRUE(built);
        if (rotation != 0)
        {
            // A quarter turn swaps width and height, so the target has to be constructed with the
            // sides exchanged.
            const bool quarter = rotation % 180 != 0;
            QelYuv420Image turned;
            EXPECT_TRUE(QelYuv420ImageConstruct(&turned, quarter ? c.h : c.w, quarter ? c.w : c.h,
                                                planar, a));
            // The width and height passed are those of the picture before the turn. The cast works
            // because libyuv's RotationMode values are the angles in degrees.
            libyuv::I420Rotate(
                QelYuv420ImageGetStartPixelY(&conv), int(QelYuv420ImageGetPitchY(&conv)),
                QelYuv420ImageGetStartPixelU(&conv), int(QelYuv420ImageGetPitchU(&conv)),
                QelYuv420ImageGetStartPixelV(&conv), int(QelYuv420ImageGetPitchV(&conv)),
                QelYuv420ImageGetStartPixelY(&turned), int(QelYuv420ImageGetPitchY(&turned)),
                QelYuv420ImageGetStartPixelU(&turned), int(QelYuv420ImageGetPitchU(&turned)),
                QelYuv420ImageGetStartPixelV(&turned), int(QelYuv420ImageGetPitchV(&turned)), c.w,
                c.h, libyuv::RotationMode(rotation));
            QelYuv420ImageDestruct(&conv);
            // A plain struct copy moves ownership without taking a reference: the old planes were
            // released just before, and turned must not be destructed after this.
            conv = turned;
        }
        if (scale != 100)
        {
            // The size is read from the image again because the rotation may have swapped the
            // sides. Scaling before turning could round the other side.
            const int32_t iw = int32_t(QelYuv420ImageGetWidth(&conv));
            const int32_t ih = int32_t(QelYuv420ImageGetHeight(&conv));
            QelYuv420Image scaled;
            // Sizes are cut, not rounded: 22 pixels at 75 % give 16 and at 25 % give 5.
            EXPECT_TRUE(QelYuv420ImageConstructFromBuffersAndResize(
                &scaled, iw * int32_t(scale) / 100, ih * int32_t(scale) / 100,
                QelYuv420ImageGetStartPixelY(&conv), int32_t(QelYuv420ImageGetPitchY(&conv)),
                QelYuv420ImageGetStartPixelU(&conv), int32_t(QelYuv420ImageGetPitchU(&conv)),
                QelYuv420ImageGetStartPixelV(&conv), 0, iw, ih, planar, a));
            QelYuv420ImageDestruct(&conv);
            conv = scaled;
        }
        *out = TakePicture(&conv);
        return true;
    }
};

// The function-local static renders the frames once, and every test that calls this shares them.
// The 30 x 18 frame has chroma planes of 15 x 9, odd in both directions.
const std::vector<Frame>& SweepFrames()
{
    static const std::vector<Frame> frames = {Render("testsrc2", 40, 24, kLayouts),
                                              Render("testsrc2", 30, 18, kLayouts)};
    return frames;
}

TEST_F(QelConvertTest, EveryFormatAngleCropScaleAndHeightSignEqualsSeparateSteps)
{
    for (const Frame& f : SweepFrames())
    {
        // Stops with a readable message when a layout is absent, before InputFor would throw on
        // it.
        ASSERT_EQ(kLayouts.size(), f.layouts.size()) << "ffmpeg could not render " << f.name;
        const int32_t W = f.w, H = f.h;
        // For 40 x 24 these are the whole picture, 22 x 12 centred at 9, 6, then 30 x 16 at 4, 6
        // and 28 x 14 at 5, 3. The odd origins show which formats round and which do not.
        const Crop crops[] = {
            {W, H, 0, 0},                           // whole
            {(W / 2 + 2) & ~1, H / 2 & ~1, -1, -1}, // centred
            {W - 10, H - 8, 4, 6},                  // explicit
            {W - 12, H - 10, 5, 3},                 // odd origin
        };
        for (const Fmt& fmt : kFmts)
        {
            // One source serves all the requests of a format and is released at the end of this
            // pass, so the live-block check after the loops covers it too.
            Source source;
            Prepare(source, fmt, f);
            const QelMediaFormat format = Format(fmt.code);
            for (bool bottomUp : {false, true})
                for (const Crop& c : crops)
                    for (uint32_t rotation : {0u, 90u, 180u, 270u})
                        for (uint32_t scale : {100u, 75u, 50u, 25u})
                        {
                            SCOPED_TRACE(testing::Message()
                                         << fmt.code << " " << W << "x" << H << " bottom-up "
                                         << bottomUp << " crop " << c.w << "x" << c.h << "@" << c.x
                                         << "," << c.y << " rot " << rotation << " scale "
                                         << scale);
                            Picture expected;
                            const bool valid = Reference(fmt, source, W, H, bottomUp, c, scale,
                                                         rotation, &expected);
                            QelYuv420Image image;
                            // The dispatcher takes the pitch in pixels, here equal to the width,
                            // while the format constructors in Reference take it in bytes.
                            QelYuv420Image* made = QelYuv420ImageConstructUsingMediaFormatEx(
                                &image, &format, source.Buffer(), W, W, bottomUp ? -H : H, c.w, c.h,
                                c.x, c.y, scale, rotation, planar, a);
                            // Checks both directions: a picture where Reference refuses is as
                            // wrong as a refusal where it built one. ASSERT ends the test at the
                            // first mismatch, since the loops make 5888 requests.
                            ASSERT_EQ(valid, made != NULL);
                            if (made)
                            {
                                ASSERT_TRUE(expected == TakePicture(&image));
                            }
                        }
        }
    }
    EXPECT_EQ(0u, allocator.LiveBlocks());
}

// Windows located in the caller's buffer, against the constructor called at
// the offsets worked out by hand.
TEST_F(QelConvertTest, WindowsInsideTheCallersBuffer)
{
    // Random bytes rather than a picture, so that a window off by one pixel or row cannot look the
    // same.
    const Bytes nv12 = RandomBytes(640 * 480 * 3 / 2, 11);
    const QelMediaFormat fNV12 = Format("NV12");
    for (int32_t sign : {1, -1})
    {
        SCOPED_TRACE(sign);
        // Centred 320 x 240 of 640 x 480: luma at row 120, column 160 both
        // ways up (bottom-up: 480 - 240 - 120), chroma at 640 x 480 +
        // 320 x 120 + 160.
        QelYuv420Image got, want;
        // Negative crop coordinates ask for the centring that the constructor call below spells
        // out as fixed offsets.
        ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatAndCrop(
            &got, &fNV12, nv12.data(), 640, 640, 480 * sign, 320, 240, -1, -1, planar, a));
        // The 320 x 120 in the chroma offset is 60 rows of 640 bytes, half of luma row 120; the
        // column stays 160 because U and V alternate.
        ASSERT_TRUE(QelYuv420ImageConstructFromNV12(&want, nv12.data() + 120 * 640 + 160,
                                                    nv12.data() + 640 * 480 + 320 * 120 + 160, 640,
                                                    320, 240 * sign, planar, a));
        EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));
    }
    // Crop x 161: packed 4:2:2 starts at 160, RGB at 161.
    const Bytes packed = RandomBytes(400 * 20 * 4, 12);
    struct Case
    {
        const char* code;
        Packed build;
        // x is the column where the window is expected to begin when 161 is asked for.
        int bytes, x;
    };
    for (const Case& c : {Case{"YUY2", QelYuv420ImageConstructFromYUY2, 2, 160},
                          Case{"RGBA", QelYuv420ImageConstructFromRGBA, 4, 161}})
    {
        SCOPED_TRACE(c.code);
        const QelMediaFormat format = Format(c.code);
        QelYuv420Image got, want;
        ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatAndCrop(
            &got, &format, packed.data(), 400, 400, 20, 100, 10, 161, 3, planar, a));
        // Row 3 and the expected column in bytes: for YUY2 that is 3 * 800 + 320 = 2720.
        ASSERT_TRUE(c.build(&want, packed.data() + 3 * 400 * c.bytes + c.x * c.bytes, 400 * c.bytes,
                            100, 10, planar, a));
        EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));
    }
    // "I420" 176 x 144 turned 90 degrees is 144 x 176.
    const Bytes i420 = RandomBytes(176 * 144 * 3 / 2, 13);
    const QelMediaFormat fI420 = Format("I420");
    QelYuv420Image turned;
    ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatEx(&turned, &fI420, i420.data(), 176, 176,
                                                          144, 176, 144, 0, 0, 100, 90, planar, a));
    EXPECT_EQ(144u, QelYuv420ImageGetWidth(&turned));
    EXPECT_EQ(176u, QelYuv420ImageGetHeight(&turned));
    QelYuv420ImageDestruct(&turned);
}

TEST_F(QelConvertTest, Refusals)
{
    const Bytes bytes = RandomBytes(64 * 48 * 4, 14);
    // One request that must be refused: size, crop size, crop position, scale and angle. The width
    // also serves as the pitch.
    struct Case
    {
        const char* what;
        const char* code;
        int32_t w, h, cw, ch, cx, cy;
        uint32_t scale, rotation;
    };
    // The windows past an edge miss by one: 33 + 32 = 65 of 64 columns and 25 + 24 = 49 of 48
    // rows. In the last two rows the scaled size becomes zero: 2 * 25 / 100 is 0, and 6 x 2 turned
    // to 2 x 6 loses its width the same way.
    const Case cases[] = {
        {"rotation 45", "BGRA", 64, 48, 64, 48, 0, 0, 100, 45},
        {"scale 60", "BGRA", 64, 48, 64, 48, 0, 0, 60, 0},
        {"ABGR is not listed", "ABGR", 64, 48, 64, 48, 0, 0, 100, 0},
        {"unknown code", "XXXX", 64, 48, 64, 48, 0, 0, 100, 0},
        {"negative crop", "BGRA", 64, 48, -2, 48, 0, 0, 100, 0},
        {"crop wider than the picture", "BGRA", 64, 48, 66, 48, -1, 0, 100, 0},
        {"window past the right edge", "BGRA", 64, 48, 32, 48, 33, 0, 100, 0},
        {"window past the bottom", "NV12", 64, 48, 64, 24, 0, 25, 100, 0},
        {"M420 cropped", "M420", 64, 32, 32, 32, 0, 0, 100, 0},
        {"M420 offset window", "M420", 64, 32, 64, 16, 0, 8, 100, 0},
        {"M420 centred window", "M420", 64, 32, 60, 32, -1, 0, 100, 0},
        // A step that leaves no pixels is not an empty success.
        {"2 x 2 at 25 %", "BGRA", 2, 2, 2, 2, 0, 0, 25, 0},
        {"6 x 2 at 25 %", "I420", 6, 2, 6, 2, 0, 0, 25, 90},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const QelMediaFormat format = Format(c.code);
        QelYuv420Image image;
        EXPECT_EQ(NULL, QelYuv420ImageConstructUsingMediaFormatEx(
                            &image, &format, bytes.data(), c.w, c.w, c.h, c.cw, c.ch, c.cx, c.cy,
                            c.scale, c.rotation, planar, a));
        // A refusal at a late step, such as a scale that leaves no pixels, must also release what
        // earlier steps made.
        EXPECT_EQ(0u, allocator.LiveBlocks());
    }
    // A whole bottom-up M420 reaches the kernel.
    Frame f = Render("testsrc2", 48, 32, kLayouts);
    ASSERT_FALSE(f.layouts.empty());
    const Bytes m420 = InputFor("M420", f);
    const QelMediaFormat fM420 = Format("M420");
    QelYuv420Image got, want;
    ASSERT_TRUE(
        QelYuv420ImageConstructUsingMediaFormat(&got, &fM420, m420.data(), 48, 48, -32, planar, a));
    // The direct constructor takes the bytes of a whole group of two luma rows and one chroma row,
    // 3 * 48 = 144, where the dispatcher was given 48 pixels.
    ASSERT_TRUE(QelYuv420ImageConstructFromM420(&want, m420.data(), 3 * 48, 48, -32, planar, a));
    EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));
}

TEST_F(QelConvertTest, FailedAllocationsLeaveNothing)
{
    const Bytes bgra = RandomBytes(64 * 48 * 4, 15);
    const QelMediaFormat format = Format("BGRA");
    for (uint32_t rotation : {0u, 90u})
        for (uint32_t scale : {100u, 50u})
        {
            SCOPED_TRACE(testing::Message() << rotation << " " << scale);
            QelYuv420Image image;
            // The function run for each failure must return false when it got NULL and must
            // release the image when it succeeds, or blocks would remain from its own success.
            ForEachAllocationFailure(
                allocator,
                [&]
                {
                    // The same allocator is passed for both allocator arguments, so failures can
                    // hit the plane buffers too. The 24 x 16 target fits inside the smaller scaled
                    // picture, 32 x 24 at 50 %.
                    if (!QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
                            &image, &format, bgra.data(), 64, 64, 48, 64, 48, 0, 0, scale, 24, 16,
                            rotation, a, a))
                        return false;
                    QelYuv420ImageDestruct(&image);
                    return true;
                });
        }
    // The resizer's own working memory: the 4:1 resizer's (after a rotation
    // and in bands) and the bilinear positions (an odd window).
    struct Case
    {
        int32_t w, h;
        uint32_t scale, rotation;
    };
    // 63 x 47 at 50 % would be 31.5 x 23.5, so it cannot take the exact 2:1 path, while 64 x 48 at
    // 25 % is exactly 16 x 12.
    for (const Case& c :
         {Case{64, 48, 25, 90}, Case{64, 48, 25, 0}, Case{63, 47, 50, 0}, Case{63, 47, 75, 270}})
    {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " " << c.scale << " " << c.rotation);
        QelYuv420Image image;
        ForEachAllocationFailure(allocator,
                                 [&]
                                 {
                                     if (!QelYuv420ImageConstructUsingMediaFormatEx(
                                             &image, &format, bgra.data(), 64, 64, 48, c.w, c.h, 0,
                                             0, c.scale, c.rotation, a, a))
                                         return false;
                                     QelYuv420ImageDestruct(&image);
                                     return true;
                                 });
    }
}

// A caller that hands its previous picture back gets the dispatcher's
// result, in the same planes whenever nobody else holds them.
TEST_F(QelConvertTest, HandedBackPicturesGiveTheSameResultsInTheSamePlanes)
{
    const Frame& f = SweepFrames()[0];
    // tw and th are a target size cut from the scaled picture; 0 keeps the scaled size.
    struct Case
    {
        const char* code;
        Crop c;
        uint32_t scale, rotation;
        int32_t tw, th;
        bool bottomUp;
        bool samePlanes; // false: "*420" shares the source's
    };
    const int32_t W = f.w, H = f.h;
    // With the 40 x 24 frame, W - 2 by H - 6 is 38 x 18 and halves exactly to 19 x 9, while W - 1
    // by H - 3 is 39 x 21 and does not.
    const Case cases[] = {
        {"BGRA", {W, H, 0, 0}, 50, 0, 0, 0, false, true},
        {"BGRA", {W, H, 0, 0}, 50, 0, 16, 8, true, true}, // target crop, bottom-up
        {"RGBA", {W - 2, H - 6, 1, 3}, 50, 0, 0, 0, false, true},
        {"RGBA", {W - 1, H - 3, 1, 3}, 50, 0, 0, 0, false, true}, // odd: bilinear
        {"YUY2", {W, H, 0, 0}, 100, 0, 0, 0, true, true},
        {"24BG", {W, H, 0, 0}, 100, 180, 0, 0, false, true},
        {"NV12", {W, H, 0, 0}, 75, 0, 0, 0, false, true},
        {"I420", {W / 2, H / 2, -1, -1}, 25, 90, 0, 0, false, true},
        {"BYR1", {W, H, 0, 0}, 50, 0, 0, 0, false, true},
        {"M420", {W, H, 0, 0}, 100, 0, 0, 0, false, true},
        {"*420", {W, H, 0, 0}, 100, 0, 0, 0, false, false},
    };
    for (const Case& t : cases)
    {
        SCOPED_TRACE(testing::Message() << t.code << " scale " << t.scale << " rot " << t.rotation
                                        << " crop " << t.c.w << "x" << t.c.h);
        // The table row is needed by Prepare, which decides from its kind whether the source is
        // bytes or an image.
        const Fmt* fmt = NULL;
        for (const Fmt& candidate : kFmts)
            if (std::string(candidate.code) == t.code)
                fmt = &candidate;
        ASSERT_NE(nullptr, fmt);
        Source source;
        Prepare(source, *fmt, f);
        const QelMediaFormat format = Format(t.code);
        const int32_t h = t.bottomUp ? -H : H;
        QelYuv420Image image;
        // Reconstruct expects a constructed image. An empty one makes the first round the case
        // with no previous planes to use.
        ASSERT_TRUE(QelYuv420ImageConstructDefault(&image, a));
        const void* previous = NULL;
        // The first round has to allocate, and the following two must find the planes of the round
        // before.
        for (int round = 0; round < 3; ++round)
        {
            QelYuv420Image want;
            ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
                &want, &format, source.Buffer(), W, W, h, t.c.w, t.c.h, t.c.x, t.c.y, t.scale, t.tw,
                t.th, t.rotation, planar, a));
            ASSERT_TRUE(QelYuv420ImageReconstructUsingMediaFormatCropResizeAndRotate(
                &image, &format, source.Buffer(), W, W, h, t.c.w, t.c.h, t.c.x, t.c.y, t.scale,
                t.tw, t.th, t.rotation, planar, a));
            // PictureOf leaves the image alive, because it is handed back in the next round;
            // TakePicture gives up the one-off want.
            EXPECT_TRUE(TakePicture(&want) == PictureOf(&image));
            if (round > 0 && t.samePlanes)
            {
                // Comparing the buffer address shows that the planes were written in place and not
                // replaced by equal ones.
                EXPECT_EQ(previous, image.y.impl->buffer);
            }
            previous = image.y.impl->buffer;
        }
        QelYuv420ImageDestruct(&image);
    }

    // A picture someone else still holds is left alone; a refused request
    // releases the handed-back picture.
    const Bytes bgra = RandomBytes(64 * 48 * 4, 21), other = RandomBytes(64 * 48 * 4, 22);
    const QelMediaFormat format = Format("BGRA");
    QelYuv420Image image, holder;
    ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatEx(&image, &format, bgra.data(), 64, 64, 48,
                                                          64, 48, 0, 0, 50, 0, planar, a));
    // The copy shares the planes, so image is no longer their sole holder and they must not be
    // overwritten.
    QelYuv420ImageConstructCopy(&holder, &image);
    // A byte copy taken before the next request, to prove afterwards that the holder's picture did
    // not change.
    const Picture held = PictureOf(&holder);
    ASSERT_TRUE(QelYuv420ImageReconstructUsingMediaFormatCropResizeAndRotate(
        &image, &format, other.data(), 64, 64, 48, 64, 48, 0, 0, 50, 0, 0, 0, planar, a));
    // The new picture is made from bytes of another seed, so writing into the shared planes would
    // show in the comparison below as well.
    EXPECT_NE(holder.y.impl, image.y.impl);
    EXPECT_TRUE(held == TakePicture(&holder));
    // Scale 60 is refused. The call releases image itself, so the live-block check follows without
    // a destruct, and a destruct here would be one too many.
    EXPECT_EQ(NULL,
              QelYuv420ImageReconstructUsingMediaFormatCropResizeAndRotate(
                  &image, &format, other.data(), 64, 64, 48, 64, 48, 0, 0, 60, 0, 0, 0, planar, a));
    EXPECT_EQ(0u, allocator.LiveBlocks());

    // Failed allocations release it too, whether its planes would have been
    // kept (same size) or replaced.
    for (uint32_t scale : {50u, 100u, 75u})
        for (int32_t size : {64, 200})
        {
            SCOPED_TRACE(testing::Message() << "scale " << scale << " previous " << size);
            // The first function makes the picture to hand back and the second sends the request.
            // After a failure the second returns without destructing, because the failed call has
            // already released the picture.
            ForEachAllocationFailure(
                allocator,
                [&]
                {
                    // Size 64 gives exactly the dimensions the request produces, 32 x 24 at 50 %,
                    // so the planes could be kept; 200 gives 100 x 24, which does not fit.
                    ASSERT_TRUE(QelYuv420ImageConstruct(&image, uint32_t(size) * scale / 100,
                                                        48 * scale / 100, planar, a));
                },
                [&]
                {
                    if (!QelYuv420ImageReconstructUsingMediaFormatCropResizeAndRotate(
                            &image, &format, bgra.data(), 64, 64, 48, 64, 48, 0, 0, scale, 0, 0, 0,
                            planar, a))
                        return false;
                    QelYuv420ImageDestruct(&image);
                    return true;
                });
        }
}

// Scaling a camera picture by an exact ratio a band of rows at a time gives
// the bytes of converting it whole and resizing that: wide pictures make
// short bands, and the last band is a short one.
TEST_F(QelConvertTest, BandedScalingEqualsConvertingThenResizing)
{
    struct Case
    {
        const char* code;
        int32_t w, h;
        int bytes;    // per pixel; 0: semi-planar
        Packed build; // packed constructor
    };
    // Apart from 1026 x 130 the sizes divide by 4 both ways, so 50, 25 and 75 % are exact. 1026 x
    // 130 at 25 % would be 256.5 x 32.5, which leaves it the exact 2:1 step.
    const Case cases[] = {
        {"BGRA", 8192, 44, 4, QelYuv420ImageConstructFromBGRA}, // the shortest bands
        {"BGRA", 2052, 100, 4, QelYuv420ImageConstructFromBGRA},
        {"24BG", 3000, 68, 3, QelYuv420ImageConstructFrom24BG},
        {"UYVY", 4100, 36, 2, QelYuv420ImageConstructFromUYVY},
        {"ARGB", 1026, 130, 4, QelYuv420ImageConstructFromARGB}, // 2:1 only
        {"NV12", 4096, 52, 0, NULL},
        {"NV21", 2052, 124, 0, NULL},
    };
    for (const Case& t : cases)
        for (bool bottomUp : {false, true})
            for (uint32_t scale : {50u, 25u, 75u})
            {
                SCOPED_TRACE(testing::Message() << t.code << " " << t.w << "x" << t.h
                                                << " bottom-up " << bottomUp << " scale " << scale);
                // Packed formats need w * h * bytes; the semi-planar ones need a full luma plane
                // and half as much again for chroma.
                const size_t size =
                    t.bytes ? size_t(t.w) * t.h * t.bytes : size_t(t.w) * t.h * 3 / 2;
                const Bytes bytes = RandomBytes(size, uint32_t(t.w + t.h));
                const int32_t h = bottomUp ? -t.h : t.h;
                QelYuv420Image whole, want, got;
                // bytes 0 marks the semi-planar codes, and their fourth character tells them
                // apart: '1' means NV21.
                if (t.bytes)
                    ASSERT_TRUE(t.build(&whole, bytes.data(), t.w * t.bytes, t.w, h, planar, a));
                else
                    ASSERT_TRUE((t.code[3] == '1' ? QelYuv420ImageConstructFromNV21
                                                  : QelYuv420ImageConstructFromNV12)(
                        &whole, bytes.data(), bytes.data() + size_t(t.w) * t.h, t.w, t.w, h, planar,
                        a));
                // This is the expected result: the whole picture converted first and then resized
                // in one go, with no bands involved.
                ASSERT_TRUE(QelYuv420ImageConstructFromBuffersAndResize(
                    &want, t.w * int32_t(scale) / 100, t.h * int32_t(scale) / 100,
                    QelYuv420ImageGetStartPixelY(&whole), int32_t(QelYuv420ImageGetPitchY(&whole)),
                    QelYuv420ImageGetStartPixelU(&whole), int32_t(QelYuv420ImageGetPitchU(&whole)),
                    QelYuv420ImageGetStartPixelV(&whole), 0, t.w, t.h, planar, a));
                // The resized picture has planes of its own, so the full-size one can go before
                // the dispatcher runs.
                QelYuv420ImageDestruct(&whole);
                const QelMediaFormat format = Format(t.code);
                ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatEx(
                    &got, &format, bytes.data(), t.w, t.w, h, t.w, t.h, 0, 0, scale, 0, planar, a));
                EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));
            }
    EXPECT_EQ(0u, allocator.LiveBlocks());
}

TEST_F(QelConvertTest, Whole420SharesItsPlanes)
{
    QelYuv420Image source, image;
    ASSERT_TRUE(QelYuv420ImageConstruct(&source, 32, 16, planar, a));
    const QelMediaFormat format = Format("*420");
    // The image is passed where pixels would go. Pitch 0 is accepted because the planes carry
    // their own pitches.
    ASSERT_TRUE(
        QelYuv420ImageConstructUsingMediaFormat(&image, &format, &source, 0, 32, 16, planar, a));
    EXPECT_EQ(source.y.impl, image.y.impl);
    EXPECT_EQ(source.v.impl, image.v.impl);
    // One reference from source and one from image, so no plane was copied.
    EXPECT_EQ(2, source.u.impl->refCount.load());
    QelYuv420ImageDestruct(&image);
    // A window is copied; a size beyond the picture is refused.
    ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatAndCrop(&image, &format, &source, 0, 32, 16,
                                                               16, 8, 2, 2, planar, a));
    // A window at 2, 2 of 16 x 8 pixels cannot simply share the planes, so it must come back in
    // new ones.
    EXPECT_NE(source.y.impl, image.y.impl);
    QelYuv420ImageDestruct(&image);
    // The 16 x 8 crop would fit in the 32 x 16 source; the stated width of 64 alone has to cause
    // the refusal.
    EXPECT_EQ(NULL, QelYuv420ImageConstructUsingMediaFormatAndCrop(&image, &format, &source, 0, 64,
                                                                   16, 16, 8, 2, 2, planar, a));
    QelYuv420ImageDestruct(&source);
}

// The planar formats with rows wider than the picture: chroma follows the
// padded luma rows.
TEST_F(QelConvertTest, PaddedPlanarRows)
{
    const int32_t w = 20, h = 10, p = 32;
    // Luma takes 32 * 10 bytes and each chroma plane 16 * 5, so 480 in total and V starts at 400.
    const Bytes bytes = RandomBytes(size_t(p) * h + 2 * size_t(p / 2) * (h / 2), 16);
    const QelMediaFormat format = Format("YU12");
    QelYuv420Image got, want;
    ASSERT_TRUE(
        QelYuv420ImageConstructUsingMediaFormat(&got, &format, bytes.data(), p, w, h, planar, a));
    const uint8_t* u = bytes.data() + p * h;
    // The chroma pitch follows the padded luma pitch, 32 / 2 = 16, and not the picture, which
    // would give 20 / 2 = 10.
    ASSERT_TRUE(QelYuv420ImageConstructFromBuffers(&want, bytes.data(), p, u, p / 2,
                                                   u + (p / 2) * (h / 2), p / 2, w, h, planar, a));
    EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));
}

// The Bayer mosaic is one byte per sample: a window of a mosaic that fills
// its buffer exactly is read inside it (ASan), at an even row and column.
TEST_F(QelConvertTest, BayerWindowsStayInsideTheMosaic)
{
    const int32_t w = 40, h = 24;
    // Exactly one byte per sample with nothing to spare, so a read past the last row leaves the
    // allocation and ASan reports it.
    const Bytes mosaic = RandomBytes(size_t(w) * h, 17);
    const QelMediaFormat format = Format("BYR1");
    for (int32_t sign : {1, -1})
    {
        QelYuv420Image got, want;
        // The window asked for starts at the odd position 19, 11 and is turned a quarter, so
        // locating, rounding and rotation are tested together.
        ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatEx(
            &got, &format, mosaic.data(), w, w, h * sign, 20, 12, 19, 11, 100, 90, planar, a));
        QelYuv420Image flat;
        // Top-down, row 11 rounds down to 10. Bottom-up, the first stored row is 24 - 12 - 11 = 1,
        // which rounds down to 0.
        const int32_t row = sign > 0 ? 10 : (h - 12 - 11) & ~1;
        // Column 18 is the requested 19 rounded down, so the first sample is again the mosaic's
        // first colour.
        ASSERT_TRUE(QelYuv420ImageConstructFromBYR1(&flat, mosaic.data() + row * w + 18, w, 20,
                                                    12 * sign, planar, a));
        // The size passed is that of the flat picture, 20 x 12; the result stands 12 wide and 20
        // high.
        ASSERT_TRUE(QelYuv420ImageConstructFromI420WithRotation(
            &want, QelYuv420ImageGetStartPixelY(&flat), int32_t(QelYuv420ImageGetPitchY(&flat)),
            QelYuv420ImageGetStartPixelU(&flat), int32_t(QelYuv420ImageGetPitchU(&flat)),
            QelYuv420ImageGetStartPixelV(&flat), 0, 20, 12, 90, planar, a));
        QelYuv420ImageDestruct(&flat);
        EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));
    }
}

TEST_F(QelConvertTest, FormatList)
{
    QelVector_QelMediaFormat formats;
    ASSERT_TRUE(QelVector_QelMediaFormatConstructDefault(&formats, a));
    const QelMediaFormat existing = Format("H264");
    // An entry put in beforehand shows that the call adds to the list and does not clear it.
    ASSERT_TRUE(QelVector_QelMediaFormatPushBack(&formats, &existing));
    ASSERT_TRUE(QelYuv420ImageGetMediaFormats(&formats));
    // The 23 supported codes and the H264 entry.
    ASSERT_EQ(24u, QelVector_QelMediaFormatSize(&formats));
    std::string order;
    for (size_t i = 0; i < 23; ++i)
    {
        // Four characters and the terminator.
        char text[5];
        order += QelMediaFormatToCStr(QelVector_QelMediaFormatAt(&formats, i), text);
        order += ",";
        // The list and the predicate must agree on every code, or a caller could pick a listed
        // format and be turned away.
        EXPECT_TRUE(QelYuv420ImageIsMediaFormatSupported(QelVector_QelMediaFormatAt(&formats, i)));
    }
    // The order is compared as one string; the loop adds a comma after each code, hence the one at
    // the end.
    EXPECT_EQ("*420,I420,YU12,M420,YUYV,YUY2,2vuy,yuvs,UYVY,HDYC,yuv2,yuvu,420f,420v,NV12,NV21,"
              "BYR1,BYR2,24BG,raw ,BGRA,RGBA,ARGB,",
              order);
    // H264 was pushed first but must end up last: the supported formats go in front of what the
    // list already held.
    EXPECT_EQ(existing.code, QelVector_QelMediaFormatAt(&formats, 23)->code);
    const QelMediaFormat abgr = Format("ABGR");
    // ABGR has a direct constructor, tested further down, but the dispatcher does not offer it.
    EXPECT_FALSE(QelYuv420ImageIsMediaFormatSupported(&abgr));
    QelVector_QelMediaFormatDestruct(&formats);
}

TEST_F(QelConvertTest, VideoFramesAndTheTargetChooser)
{
    const int32_t W = 1280, H = 720;
    const Bytes i420 = RandomBytes(size_t(W) * H * 3 / 2, 18);
    const QelMediaFormat format = Format("I420");
    QelVideoFrame frame;
    ASSERT_TRUE(QelVideoFrameConstructFromStaticBuffer(&frame, i420.data(), i420.size(), &format, W,
                                                       H, 1, 1, 0, 0, a));
    // The angle stays on the frame for the rest of the test and is added to whatever angle a call
    // asks for.
    ASSERT_TRUE(QelVideoFrameSetRotation(&frame, 90));
    // The frame's own rotation.
    QelYuv420Image got, want;
    ASSERT_TRUE(QelYuv420ImageConstructFromVideoFrame(&got, &frame, a));
    ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatEx(&want, &format, i420.data(), W, W, H, W,
                                                          H, 0, 0, 100, 90, planar, a));
    EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));
    // Ex adds its rotation; a scale step with no target keeps the scaled
    // picture (no empty success).
    ASSERT_TRUE(
        QelYuv420ImageConstructFromVideoFrameEx(&got, &frame, 640, 360, -1, -1, 50, 270, a));
    // The frame's 90 and the requested 270 make a full turn, so the 640 x 360 crop is halved and
    // stays upright.
    EXPECT_EQ(320u, QelYuv420ImageGetWidth(&got));
    EXPECT_EQ(180u, QelYuv420ImageGetHeight(&got));
    ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatEx(&want, &format, i420.data(), W, W, H, 640,
                                                          360, -1, -1, 50, 0, planar, a));
    EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));

    // tw, th and rotation are the request; cropW, cropH and scale are the window and step the
    // chooser is expected to pick. Refused rows have scale 0.
    struct Case
    {
        int32_t tw, th;
        uint32_t rotation;
        bool ok;
        int32_t cropW, cropH;
        uint32_t scale;
    };
    // The smallest step whose window fits the frame is expected. 300 x 200 at 25 % would need 1200
    // x 800, taller than 720, so 50 % of 600 x 400 is used. 704 x 396 needs 1408 columns at 50 %,
    // so 75 % is used, and 944 x 528 scales to 708 x 396 before the cut to 704. The refused
    // targets have an odd side or exceed 1280 x 720.
    const Case cases[] = {
        {320, 180, 270, true, 1280, 720, 25}, {640, 360, 270, true, 1280, 720, 50},
        {960, 540, 270, true, 1280, 720, 75}, {1280, 720, 270, true, 1280, 720, 100},
        {0, 0, 270, true, 1280, 720, 100},    {300, 200, 270, true, 600, 400, 50},
        {704, 396, 270, true, 944, 528, 75},  {321, 240, 0, false, 0, 0, 0},
        {320, 241, 0, false, 0, 0, 0},        {1282, 720, 0, false, 0, 0, 0},
        {640, 722, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.tw << "x" << c.th << " +" << c.rotation);
        QelYuv420Image* made = QelYuv420ImageConstructFromVideoFrameWithScaleAndRotate(
            &got, &frame, c.tw, c.th, c.rotation, a);
        ASSERT_EQ(c.ok, made != NULL);
        // A refused row has no picture to measure, and no expected window either.
        if (!made || c.scale == 0)
        {
            if (made)
            {
                QelYuv420ImageDestruct(&got);
            }
            continue;
        }
        // The total rotation is 0 (270 + the frame's 90): target as given.
        const int32_t tw = c.tw ? c.tw : W, th = c.th ? c.th : H;
        EXPECT_EQ(uint64_t(tw), QelYuv420ImageGetWidth(&got));
        EXPECT_EQ(uint64_t(th), QelYuv420ImageGetHeight(&got));
        // The expected window is centred by explicit coordinates: 944 x 528 in 1280 x 720 starts
        // at 168, 96.
        ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
            &want, &format, i420.data(), W, W, H, c.cropW, c.cropH, (W - c.cropW) / 2,
            (H - c.cropH) / 2, c.scale, tw, th, 0, planar, a));
        EXPECT_TRUE(TakePicture(&want) == TakePicture(&got));
    }
    // Turned a quarter, the picture is the target on its side.
    ASSERT_TRUE(
        QelYuv420ImageConstructFromVideoFrameWithScaleAndRotate(&got, &frame, 640, 360, 0, a));
    // The request adds no angle, so the frame's own 90 remains and the 640 x 360 target comes out
    // 360 x 640.
    EXPECT_EQ(360u, QelYuv420ImageGetWidth(&got));
    EXPECT_EQ(640u, QelYuv420ImageGetHeight(&got));
    QelYuv420ImageDestruct(&got);
    QelVideoFrameDestruct(&frame);
}

// ---------------------------------------------------------------- libyuv as the reference
class QelConvertLibyuvTest : public QelConvertTest
{
  protected:
    // gtest makes a new fixture object for each test, so the frame is rendered anew for each; the
    // tests check that its layouts are there before using them.
    Frame f = Render("testsrc2", 320, 240, kLayouts);

    // Planes without row padding, the form libyuv writes into here; the strides passed are
    // therefore the width and half of it.
    struct Planes
    {
        Bytes y, u, v;
    };
    // Chroma sides are halved with the fraction dropped, so the sizes passed should be even, as
    // 320 x 240 is in either orientation.
    static Planes Make(int w, int h)
    {
        return {Bytes(size_t(w) * h), Bytes(size_t(w / 2) * (h / 2)),
                Bytes(size_t(w / 2) * (h / 2))};
    }
    // Copies the planes, so one expected result can be compared with several images.
    static Picture ToPicture(Planes& p, int w, int h)
    {
        return {uint64_t(w), uint64_t(h), p.y, p.u, p.v};
    }
};

TEST_F(QelConvertLibyuvTest, RotatedCameraFormats)
{
    ASSERT_FALSE(f.layouts.empty());
    const int w = f.w, h = f.h;
    const Bytes& nv12 = f.layouts.at("nv12");
    const Bytes& yuy2 = f.layouts.at("yuyv422");
    const QelMediaFormat fNV12 = Format("NV12"), fYUY2 = Format("YUY2");
    for (uint32_t rotation : {0u, 90u, 180u, 270u})
    {
        SCOPED_TRACE(rotation);
        // At 90 and 270 the output is 240 x 320, and every output stride below has to follow ow
        // and not w.
        const int ow = rotation % 180 ? h : w, oh = rotation % 180 ? w : h;
        Planes want = Make(ow, oh);
        libyuv::NV12ToI420Rotate(nv12.data(), w, nv12.data() + w * h, w, want.y.data(), ow,
                                 want.u.data(), ow / 2, want.v.data(), ow / 2, w, h,
                                 libyuv::RotationMode(rotation));
        QelYuv420Image got;
        ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatEx(&got, &fNV12, nv12.data(), w, w, h, w,
                                                              h, 0, 0, 100, rotation, planar, a));
        EXPECT_TRUE(ToPicture(want, ow, oh) == TakePicture(&got));

        // For YUY2 the expected picture takes two libyuv calls: an upright conversion into flat
        // and then the rotation.
        Planes flat = Make(w, h);
        libyuv::YUY2ToI420(yuy2.data(), 2 * w, flat.y.data(), w, flat.u.data(), w / 2,
                           flat.v.data(), w / 2, w, h);
        // want still holds the NV12 result; it has the same size, so this call replaces it
        // entirely.
        libyuv::I420Rotate(flat.y.data(), w, flat.u.data(), w / 2, flat.v.data(), w / 2,
                           want.y.data(), ow, want.u.data(), ow / 2, want.v.data(), ow / 2, w, h,
                           libyuv::RotationMode(rotation));
        ASSERT_TRUE(QelYuv420ImageConstructUsingMediaFormatEx(&got, &fYUY2, yuy2.data(), w, w, h, w,
                                                              h, 0, 0, 100, rotation, planar, a));
        EXPECT_TRUE(ToPicture(want, ow, oh) == TakePicture(&got));
    }
}

TEST_F(QelConvertLibyuvTest, Outputs)
{
    ASSERT_FALSE(f.layouts.empty());
    const int w = f.w, h = f.h;
    QelYuv420Image image;
    ASSERT_TRUE(
        QelYuv420ImageConstructFromI420(&image, f.layouts.at("yuv420p").data(), w, h, planar, a));
    const uint8_t *y = QelYuv420ImageGetStartPixelY(&image),
                  *u = QelYuv420ImageGetStartPixelU(&image),
                  *v = QelYuv420ImageGetStartPixelV(&image);
    const int py = int(QelYuv420ImageGetPitchY(&image)), pc = int(QelYuv420ImageGetPitchU(&image));
    // Three source planes with their strides, the destination with its stride, then width and
    // height; one pointer type lets the table below hold any of these libyuv functions.
    typedef int (*Libyuv)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*,
                          int, int, int);
    // Returns the destination on success and NULL when the pitch is too small for a row.
    typedef uint8_t* (*Ours)(const QelYuv420Image*, uint8_t*, uint32_t, int32_t);
    struct Case
    {
        const char* layout;
        Ours ours;
        Libyuv reference;
        // tolerance is the largest difference allowed in any byte. The RGB conversions round and
        // may differ by 3, but the 4:2:2 outputs merely rearrange samples and must be identical.
        int bytes, tolerance;
    };
    // libyuv names 32-bit layouts by the word, little-endian: its "ARGB" is
    // B G R A in memory.
    const Case cases[] = {
        {"BGRA", QelYuv420ImageToBGRA, libyuv::I420ToARGB, 4, 3},
        {"BGRA601", QelYuv420ImageToBGRAUsingBT601, libyuv::I420ToARGB, 4, 3},
        {"RGBA", QelYuv420ImageToRGBA, libyuv::I420ToABGR, 4, 3},
        {"ARGB", QelYuv420ImageToARGB, libyuv::I420ToBGRA, 4, 3},
        {"ABGR", QelYuv420ImageToABGR, libyuv::I420ToRGBA, 4, 3},
        {"yuvs", QelYuv420ImageToYUVS, libyuv::I420ToYUY2, 2, 0},
        {"2vuy", QelYuv420ImageTo2VUY, libyuv::I420ToUYVY, 2, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.layout);
        // Rows are 8 bytes longer than the pixels. Both buffers start as 0xEE and are compared in
        // full, so writing into the padding shows up as a difference too.
        const uint32_t pitch = uint32_t(c.bytes * w + 8);
        Bytes got(size_t(pitch) * h, 0xEE), want(size_t(pitch) * h, 0xEE);
        ASSERT_EQ(got.data(), c.ours(&image, got.data(), pitch, 0));
        c.reference(y, py, u, pc, v, pc, want.data(), int(pitch), w, h);
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
        EXPECT_LE(worst, c.tolerance);
        // Too narrow a pitch writes nothing.
        Bytes untouched(size_t(pitch) * h, 0xEE);
        // One byte less than a row needs: 1279 for 320 pixels of 4 bytes. The buffer must still
        // hold its fill afterwards.
        EXPECT_EQ(NULL, c.ours(&image, untouched.data(), uint32_t(c.bytes * w - 1), 0));
        EXPECT_EQ(Bytes(untouched.size(), 0xEE), untouched);
    }
    // BT.709 and a caller's matrix (both checked against swscale with the
    // kernels): the image forms give the plain kernels' bytes.
    Bytes got(size_t(4 * w) * h), want(size_t(4 * w) * h);
    ASSERT_TRUE(QelYuv420ImageToBGRAUsingBT709(&image, got.data(), uint32_t(4 * w), 0));
    QelI420ToBGRAUsingBT709_C_(y, py, u, pc, v, pc, want.data(), uint32_t(4 * w), w, h, 0);
    EXPECT_EQ(want, got);
    // Rows for R, G and B, each with the weights of Y, U and V in 256ths: 298 / 256 is about
    // 1.164, the usual luma gain for video range.
    const QelYuvToRgbMatrix bt601 = {298, 0, 409, 298, -100, -208, 298, 516, 0};
    ASSERT_TRUE(QelYuv420ImageToBGRAGeneral(&image, got.data(), uint32_t(4 * w), &bt601, 0));
    QelI420ToBGRAGeneral_C_(y, py, u, pc, v, pc, want.data(), uint32_t(4 * w), w, h, &bt601, 0);
    EXPECT_EQ(want, got);
    // A pitch one pixel short must be refused here as well.
    EXPECT_EQ(NULL,
              QelYuv420ImageToBGRAGeneral(&image, got.data(), uint32_t(4 * w - 4), &bt601, 0));
    QelYuv420ImageDestruct(&image);
}

// The constructors the dispatcher does not reach, against libyuv.
TEST_F(QelConvertLibyuvTest, DirectAndMirroringConstructors)
{
    ASSERT_FALSE(f.layouts.empty());
    const int w = f.w, h = f.h;
    const Bytes& nv12 = f.layouts.at("nv12");
    const Bytes& i420 = f.layouts.at("yuv420p");
    // Returns the largest difference between two pictures. Different sizes give at least 256, more
    // than two bytes can differ by, so no tolerance lets them pass; the loop stays within the
    // shorter plane.
    auto within = [](const Picture& a, const Picture& b)
    {
        int worst = a.w == b.w && a.h == b.h ? 0 : 256;
        for (auto [x, y] : {std::pair{&a.y, &b.y}, {&a.u, &b.u}, {&a.v, &b.v}})
            for (size_t i = 0; i < std::min(x->size(), y->size()); ++i)
                worst = std::max(worst, std::abs(int((*x)[i]) - int((*y)[i])));
        return worst;
    };
    QelYuv420Image got;
    // Mirrored: libyuv's I420Mirror of the plain conversion.
    Planes flat = Make(w, h), want = Make(w, h);
    // flat is the upright conversion. It is the input of the I420 mirror test and the expected
    // picture for "420v" and "420f", so it must stay unchanged until then.
    libyuv::NV12ToI420(nv12.data(), w, nv12.data() + w * h, w, flat.y.data(), w, flat.u.data(),
                       w / 2, flat.v.data(), w / 2, w, h);
    libyuv::I420Mirror(flat.y.data(), w, flat.u.data(), w / 2, flat.v.data(), w / 2, want.y.data(),
                       w, want.u.data(), w / 2, want.v.data(), w / 2, w, h);
    ASSERT_TRUE(QelYuv420ImageConstructFromNV12WithMirror(&got, nv12.data(), nv12.data() + w * h, w,
                                                          w, h, planar, a));
    EXPECT_TRUE(ToPicture(want, w, h) == TakePicture(&got));
    // Mirroring the already converted planes must end in the same picture as mirroring during the
    // NV12 conversion.
    ASSERT_TRUE(QelYuv420ImageConstructFromI420WithMirror(
        &got, flat.y.data(), w, flat.u.data(), w / 2, flat.v.data(), w / 2, w, h, planar, a));
    EXPECT_TRUE(ToPicture(want, w, h) == TakePicture(&got));
    // NV21 mirrored: V first in each pair.
    Bytes nv21 = nv12;
    // Starts after the luma plane and exchanges the bytes of each chroma pair, so the expected
    // mirrored picture stays the one from NV12.
    for (size_t i = size_t(w) * h; i + 1 < nv21.size(); i += 2)
        std::swap(nv21[i], nv21[i + 1]);
    ASSERT_TRUE(QelYuv420ImageConstructFromNV21WithMirror(&got, nv21.data(), nv21.data() + w * h, w,
                                                          w, h, planar, a));
    EXPECT_TRUE(ToPicture(want, w, h) == TakePicture(&got));
    // "420v" and "420f" are NV12; "YU12" is I420.
    for (auto build : {QelYuv420ImageConstructFrom420v, QelYuv420ImageConstructFrom420f})
    {
        ASSERT_TRUE(build(&got, nv12.data(), nv12.data() + w * h, w, w, h, planar, a));
        EXPECT_TRUE(ToPicture(flat, w, h) == TakePicture(&got));
    }
    ASSERT_TRUE(QelYuv420ImageConstructFromYU12(&got, i420.data(), w, h, planar, a));
    // Cuts the contiguous buffer at 76800 and 96000 for 320 x 240; each chroma plane is a quarter
    // of the luma.
    Planes source = {Bytes(i420.begin(), i420.begin() + w * h),
                     Bytes(i420.begin() + w * h, i420.begin() + w * h * 5 / 4),
                     Bytes(i420.begin() + w * h * 5 / 4, i420.end())};
    EXPECT_TRUE(ToPicture(source, w, h) == TakePicture(&got));
    // 4:2:2, contiguous and in separate planes: within 1 of libyuv.
    Bytes i422(size_t(w) * h * 2);
    // 4:2:2 keeps full-height chroma, so each chroma plane is half the luma: U starts at 76800 and
    // V at 115200 of 153600 bytes.
    libyuv::I420ToI422(source.y.data(), w, source.u.data(), w / 2, source.v.data(), w / 2,
                       i422.data(), w, i422.data() + w * h, w / 2, i422.data() + w * h * 3 / 2,
                       w / 2, w, h);
    // libyuv also folds the rows back to 4:2:0, which gives the expected picture for both calls
    // below.
    libyuv::I422ToI420(i422.data(), w, i422.data() + w * h, w / 2, i422.data() + w * h * 3 / 2,
                       w / 2, want.y.data(), w, want.u.data(), w / 2, want.v.data(), w / 2, w, h);
    ASSERT_TRUE(QelYuv420ImageConstructFromI422(&got, i422.data(), w, h, planar, a));
    EXPECT_LE(within(ToPicture(want, w, h), TakePicture(&got)), 1);
    // The same planes passed as separate pointers, with one pitch for both U and V, must give the
    // same picture within the same limit.
    ASSERT_TRUE(QelYuv420ImageConstructFromI422Buffers(&got, i422.data(), w, i422.data() + w * h,
                                                       i422.data() + w * h * 3 / 2, w / 2, w, h,
                                                       planar, a));
    EXPECT_LE(within(ToPicture(want, w, h), TakePicture(&got)), 1);
    // The 32-bit layouts by name: libyuv's "RGBA" is A B G R in memory.
    Bytes swapped = f.layouts.at("argb");
    for (size_t i = 0; i + 3 < swapped.size(); i += 4)
        std::swap(swapped[i + 1], swapped[i + 3]); // A R G B -> A B G R
    libyuv::RGBAToI420(swapped.data(), 4 * w, want.y.data(), w, want.u.data(), w / 2, want.v.data(),
                       w / 2, w, h);
    ASSERT_TRUE(QelYuv420ImageConstructFromABGR(&got, swapped.data(), 4 * w, w, h, planar, a));
    EXPECT_LE(within(ToPicture(want, w, h), TakePicture(&got)), 1);
    const Bytes& bgra = f.layouts.at("bgra");
    // bgra goes with libyuv's "ARGB" because libyuv names the 32-bit word and not the order in
    // memory.
    libyuv::ARGBToI420(bgra.data(), 4 * w, want.y.data(), w, want.u.data(), w / 2, want.v.data(),
                       w / 2, w, h);
    ASSERT_TRUE(
        QelYuv420ImageConstructFromBGRAUsingBT601(&got, bgra.data(), 4 * w, w, h, planar, a));
    EXPECT_LE(within(ToPicture(want, w, h), TakePicture(&got)), 1);
    // BT.709 (checked against swscale with the kernels): the plain kernel's bytes.
    QelBGRAToI420UsingBT709_C_(want.y.data(), w, want.u.data(), w / 2, want.v.data(), w / 2,
                               bgra.data(), 4 * w, w, h);
    // Here the expected bytes come from the plain kernel and not from libyuv, so equality is
    // exact.
    ASSERT_TRUE(
        QelYuv420ImageConstructFromBGRAUsingBT709(&got, bgra.data(), 4 * w, w, h, planar, a));
    EXPECT_TRUE(ToPicture(want, w, h) == TakePicture(&got));
}

} // namespace
