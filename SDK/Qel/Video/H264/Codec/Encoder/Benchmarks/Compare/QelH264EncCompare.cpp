// The same in-memory frames through our encoder, libx264 and openh264:
// each stream written to a file, encode-only frames per second, the rate
// each delivered, and with a rate schedule the rate accuracy over sliding
// windows. Sources are made by ffmpeg (as the encoder's tests make them) and
// written as y4m next to the streams; scripts/h264-enc-compare.py decodes
// the streams and computes PSNR and BD-rate from them.
//
//   qel_h264_encoder_compare_bench [options]
//     --source testsrc2|smptebars|mandelbrot|camera|photo-pan|photo-zoom|
//              photo-fade|photo-grain|photo-detail|photo-shake|photo-rotate|
//              file:PATH
//              (default camera; file: any file ffmpeg reads)
//     --set zeroing=0|1,bg-search=0|1,range=N,qp=N,early-skip=0|1,early-exit=0|1,method=N,
//           tfilter=0|1,min-qp=N,dec-loop=N,dblk-offset=0|1,new-block=0|1
//                         ours: coefficient zeroing, background search,
//                         the search range, early skip, early exit and the
//                         search method (0 full, 1 diamond, 2 hierarchical)
//                         of every temporal layer, a fixed QP (minimum =
//                         maximum), the temporal filter, the minimum QP,
//                         the decoding-loop mode, the layer's deblocking
//                         offsets or its newly-exposed-background QP
//                         (both on by default), for investigation. The
//                         decoding-loop mode defaults to 1, as the
//                         application sets it: one layer then predicts intra
//                         macroblocks from inter neighbours. The
//                         configuration record's 0 constrains intra
//                         prediction in every picture, so that an intra
//                         macroblock of a P picture among inter ones
//                         predicts from nothing but 128.
//     --photos DIR        the photo-* sources' wallpapers (default
//                         /usr/share/wallpapers)
//     --size 1280x720  --fps 30  --frames 300
//     --kbps 1500 | --schedule 1500@0,600@300,2500@600   (kbps from frame)
//     --encoders ours,x264-ultrafast,x264-veryfast,openh264
//     --layers 1|2|3  --threads N  --out DIR
//     --windows SECONDS   rate windows of this length, 1 s stride, from the
//                         second second; each within 5 % of its target
//     --recon             ours: the top layer's reconstruction as y4m too,
//                         and the PSNR-Y of what a receiver shows (a
//                         skipped picture repeats the last coded one)
//                         beside that of the coded pictures alone
//     --repeat N          N rounds, the encoders interleaved in each; the
//                         median frames per second and their ratios
//     --max-qp N          ours: every layer's maximum QP (default 37, the
//                         configuration's), through the QP setter
//     --mode C,B,S        ours: the operating mode (complexity, bit rate,
//                         scalability, 0-2 each) set before the first
//                         frame, as the application's camera sets it; it
//                         decides the layers (1,1,1: 640x360 under the
//                         size asked for), --layers is then ignored
//     --x264-qp N         x264: a constant QP for every frame, the IDR
//                         included (no rate control), to set beside ours
//                         with --set qp=N
//     --x264-tools ours   x264 with our stream's tools only: CAVLC, the 4x4
//                         transform, no weighted prediction
//     --x264-fast-skip 0  x264 without its early P_Skip test (it skips a
//                         macroblock whose P_Skip residue quantises to
//                         nothing before any search)
//     --x264-vbv MS       x264: its buffer's length in milliseconds of the
//                         target rate (default 1000); our rate controller
//                         holds each picture far closer to its budget, so a
//                         short buffer sets x264 beside it on equal terms
//     --x264-log 1        x264: its closing statistics on stderr (macroblock
//                         types, coded-block shares, intra modes)
//     --tlayers N         ours: N temporal layers (1-4; default the
//                         configuration's)
//     --cpu               ours: processor time (on-CPU time of each of the
//                         process's threads, not wall time) per second of
//                         video, in total and per thread
//     --capturer          ours: what the application's camera capturer adds
//                         once PACE reports a minimum rate: graceful
//                         degradation on with thresholds derived from the QP
//                         range, the base layer's automatic QP range and its
//                         93 kbit/s ceiling, CPU profile 2 (unless --mode
//                         sets the profile), and 416 bits of packet headers
//                         per layer and frame counted by the rate control
//                         and in the delivered rate (the application's
//                         target is a network rate). The rate windows then
//                         show the frames skipped and layer 0's QP range;
//                         QEL_RATE_TRACE=1 in the environment prints every
//                         frame's QP, buffer, target and bits per layer and
//                         the degradation level.
// Without options: one run of every encoder on the camera source at
// 1500 kbit/s, 1280x720, 300 frames, one thread each.
#include <stdbool.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C"
{
#include <x264.h>
}

// openh264's enumerations share names with x264's: its API lives in a
// namespace of its own (its functions keep their C linkage).
namespace wels
{
#include <wels/codec_api.h>
}
using namespace wels;

#include "SDK/Qel/Video/H264/Codec/Encoder/Benchmarks/QelH264EncStreamRun.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncRc.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncoderTesting.h"

namespace
{

struct Options
{
    std::string source = "camera";
    uint32_t width = 1280, height = 720, fps = 30, frames = 300;
    std::vector<std::pair<uint32_t, uint32_t>> schedule{{0, 1500}}; // (frame, kbps)
    std::vector<std::string> encoders{"ours", "x264-ultrafast", "x264-veryfast", "openh264"};
    uint32_t layers = 1, threads = 1;
    std::string out = ".";
    uint32_t windowSeconds = 0;
    uint32_t repeat = 1;
    bool recon = false;
    uint32_t maxQp = 0;  // 0: the configuration's
    uint32_t x264Qp = 0; // 0: rate control
    bool x264OurTools = false;
    bool x264FastSkip = true;
    uint32_t x264VbvMs = 1000;
    bool x264Log = false;
    uint32_t tLayers = 0; // 0: the configuration's
    bool modeGiven = false;
    QelOperatingMode mode{};
    bool cpu = false;
    bool capturer = false;
    std::string photos = "/usr/share/wallpapers";
    std::vector<std::string> settings;
};

std::vector<std::string> Split(const std::string& s, char c)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, c))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

bool Parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--recon" || a == "--cpu" || a == "--capturer")
        {
            (a == "--recon" ? o->recon : a == "--cpu" ? o->cpu : o->capturer) = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string v = argv[++i];
        if (a == "--source")
            o->source = v;
        else if (a == "--size")
        {
            if (sscanf(v.c_str(), "%ux%u", &o->width, &o->height) != 2)
                return false;
        }
        else if (a == "--fps")
            o->fps = uint32_t(std::stoul(v));
        else if (a == "--frames")
            o->frames = uint32_t(std::stoul(v));
        else if (a == "--kbps")
            o->schedule = {{0, uint32_t(std::stoul(v))}};
        else if (a == "--schedule")
        {
            o->schedule.clear();
            for (const std::string& step : Split(v, ','))
            {
                uint32_t kbps = 0, frame = 0;
                if (sscanf(step.c_str(), "%u@%u", &kbps, &frame) != 2)
                    return false;
                o->schedule.emplace_back(frame, kbps);
            }
        }
        else if (a == "--encoders")
            o->encoders = Split(v, ',');
        else if (a == "--layers")
            o->layers = uint32_t(std::stoul(v));
        else if (a == "--threads")
            o->threads = uint32_t(std::stoul(v));
        else if (a == "--out")
            o->out = v;
        else if (a == "--windows")
            o->windowSeconds = uint32_t(std::stoul(v));
        else if (a == "--repeat")
            o->repeat = uint32_t(std::stoul(v));
        else if (a == "--set")
            o->settings = Split(v, ',');
        else if (a == "--photos")
            o->photos = v;
        else if (a == "--max-qp")
            o->maxQp = uint32_t(std::stoul(v));
        else if (a == "--x264-qp")
            o->x264Qp = uint32_t(std::stoul(v));
        else if (a == "--x264-tools")
        {
            if (v != "ours")
                return false;
            o->x264OurTools = true;
        }
        else if (a == "--x264-fast-skip")
            o->x264FastSkip = v != "0";
        else if (a == "--x264-vbv")
            o->x264VbvMs = uint32_t(std::max(1, std::atoi(v.c_str())));
        else if (a == "--x264-log")
            o->x264Log = v != "0";
        else if (a == "--tlayers")
            o->tLayers = uint32_t(std::stoul(v));
        else if (a == "--mode")
        {
            QelOperatingMode& m = o->mode;
            if (sscanf(v.c_str(), "%u,%u,%u", &m.complexity, &m.bitrate, &m.scalability) != 3)
                return false;
            o->modeGiven = true;
        }
        else
            return false;
    }
    return o->width % 2 == 0 && o->height % 2 == 0 && o->fps != 0 && o->frames != 0 &&
           !o->schedule.empty() && o->schedule[0].first == 0 && o->layers >= 1 && o->layers <= 3 &&
           o->threads >= 1 && o->repeat >= 1 && o->tLayers <= 4;
}

std::vector<uint8_t> RunBytes(const std::string& command)
{
    std::vector<uint8_t> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.insert(out.end(), buf, buf + n);
    if (pclose(pipe) != 0)
        out.clear();
    return out;
}

// The crop offset (ffmpeg expression) that starts at the middle of `range`
// and moves by `step` per frame, turning back at either end: a long run
// keeps moving where a straight pan would stop at the edge.
std::string Bounce(const std::string& range, const std::string& step)
{
    const std::string d = "((" + range + ")/2)";
    return d + "+abs(mod(" + step + "+3*" + d + ",4*" + d + ")-2*" + d + ")-" + d;
}

// The source's frames as planar 4:2:0, made by ffmpeg as the encoder's
// stream tests make theirs. "camera": a still panned by a moving crop, with
// temporal noise and a light blur; the pan is the tests' own until it meets
// the still's edge, where it turns back.
//
// The photo-* sources move real photographs (the 2560x1600 wallpapers of
// Debian's plasma-workspace-wallpapers, under --photos) as a camera would:
// each graph is laid out for 1280x720 and scaled to the size asked for.
//   photo-pan     a forest panned slowly to the right and a little down
//   photo-zoom    boats at a lake, a slow zoom in to the middle
//   photo-fade    leaves panned, cross-faded to cups panned the other way
//   photo-grain   the leaves panned slowly under a camera sensor's grain
//                 (about 1.7 levels of luma, new in every picture, added at
//                 the size asked for, so that each sample has its own)
//   photo-detail  moss (fine detail everywhere) in a fast diagonal pan
//   photo-shake   the cups held by a shaking hand (sine offsets, no drift)
//   photo-rotate  a jetty's boards turning slowly about the picture's
//                 middle (0.086 degrees a picture, turning back at 26)
std::string PhotoGraph(const Options& o, std::string* inputs)
{
    const std::string rate = std::to_string(o.fps);
    const auto photo = [&](const std::string& name)
    {
        return " -loop 1 -framerate " + rate + " -i " + o.photos + "/" + name +
               "/contents/images/2560x1600.jpg";
    };
    // A camera's picture is softer than the photographs at full size: they
    // are seen at three quarters of it.
    static const std::string kCamera = "scale=1920:1200,";
    std::string graph;
    // Applied after the scale to the size asked for.
    std::string last;
    if (o.source == "photo-pan")
    {
        *inputs = photo("Path");
        graph = "[0:v]" + kCamera + "crop=w=1280:h=720:x='" + Bounce("iw-ow", "n*3") + "':y='" +
                Bounce("ih-oh", "n") + "'";
    }
    else if (o.source == "photo-zoom")
    {
        // zoompan rounds its window to whole pixels: working at twice the
        // size halves the steps the rounding makes.
        *inputs = photo("EveningGlow");
        graph = "[0:v]scale=5120:3200,zoompan=z='1.6+0.0025*on':d=1:x='iw/2-iw/zoom/2':"
                "y='ih/2-ih/zoom/2':s=2560x1440:fps=" +
                rate + ",scale=1280:720";
    }
    else if (o.source == "photo-fade")
    {
        *inputs = photo("FallenLeaf") + photo("ColorfulCups");
        graph = "[0:v]" + kCamera + "crop=w=1280:h=720:x='" + Bounce("iw-ow", "n*4") +
                "':y=300,trim=end_frame=" + std::to_string(o.frames) +
                ",setpts=N/FRAME_RATE/TB[a];[1:v]" + kCamera + "crop=w=1280:h=720:x='" +
                Bounce("iw-ow", "-n*4") + "':y='" + Bounce("ih-oh", "-n") +
                "',trim=end_frame=" + std::to_string(o.frames) +
                ",setpts=N/FRAME_RATE/TB[b];[a][b]xfade=transition=fade:duration=" +
                std::to_string(std::max(1u, o.frames / o.fps / 2)) +
                ":offset=" + std::to_string(o.frames / o.fps / 4.0);
    }
    else if (o.source == "photo-grain")
    {
        *inputs = photo("FallenLeaf");
        graph = "[0:v]" + kCamera + "crop=w=1280:h=720:x='" + Bounce("iw-ow", "n*2") + "':y=400";
        // Grain a camera gives rather than film's: strong grain (as ffmpeg
        // sets out, 14 is a deviation of 8 levels) costs more than any of
        // the rates measured, and every encoder's PSNR stays flat at the
        // grain's own.
        last = ",noise=c0s=3:c1s=2:c2s=2:allf=t";
    }
    else if (o.source == "photo-detail")
    {
        *inputs = photo("OneStandsOut");
        graph = "[0:v]" + kCamera + "crop=w=1280:h=720:x='" + Bounce("iw-ow", "n*12") + "':y='" +
                Bounce("ih-oh", "n*5") + "'";
    }
    else if (o.source == "photo-shake")
    {
        *inputs = photo("ColorfulCups");
        graph = "[0:v]" + kCamera +
                "crop=w=1280:h=720:x='320+40*sin(n/5)+15*sin(n/1.7)':y='240+25*sin(n/3.3)+"
                "10*cos(n/1.3)'";
    }
    else if (o.source == "photo-rotate")
    {
        // Turned at full size and then scaled (a 1600x900 window, a little
        // sharper than the others' three quarters): the rotation's
        // interpolation is not seen as a blur of its own. Within 0.45
        // radians either way the window's corners stay on the photograph.
        *inputs = photo("BytheWater");
        graph = "[0:v]rotate=a='" + Bounce("0.9", "n*0.0015") +
                "-0.45':ow=1600:oh=900:bilinear=1,scale=1280:720";
    }
    else
        return "";
    if (o.width != 1280 || o.height != 720)
        graph +=
            ",scale=" + std::to_string(o.width) + ":" + std::to_string(o.height) + ":flags=lanczos";
    return graph + last + ",format=yuv420p";
}

std::vector<uint8_t> Source(const Options& o)
{
    const std::string w = std::to_string(o.width), h = std::to_string(o.height);
    const std::string rate = std::to_string(o.fps);
    const std::string frames = " -frames:v " + std::to_string(o.frames);
    // Any file ffmpeg reads, scaled to the size asked for: sources made
    // apart from this program.
    if (o.source.rfind("file:", 0) == 0)
        return RunBytes("ffmpeg -v error -i \"" + o.source.substr(5) + "\"" + frames +
                        " -vf scale=" + w + ":" + h + " -pix_fmt yuv420p -f rawvideo -");
    if (o.source.rfind("photo-", 0) == 0)
    {
        std::string inputs;
        const std::string graph = PhotoGraph(o, &inputs);
        if (graph.empty())
            return {};
        return RunBytes("ffmpeg -v error" + inputs + " -filter_complex \"" + graph + "\"" + frames +
                        " -pix_fmt yuv420p -f rawvideo -");
    }
    const std::string input =
        o.source == "camera"
            ? "\"mandelbrot=size=" + std::to_string(2 * o.width) + "x" +
                  std::to_string(2 * o.height) + ":rate=" + rate +
                  ":maxiter=300,trim=end_frame=1,loop=loop=-1:size=1,crop=w=" + w + ":h=" + h +
                  ":x='" + Bounce("iw-ow", "n*3") + "':y='" + Bounce("ih-oh", "n*2") +
                  "',noise=alls=6:allf=t,gblur=sigma=0.6\""
            : o.source + "=size=" + w + "x" + h + ":rate=" + rate;
    return RunBytes("ffmpeg -v error -f lavfi -i " + input + frames +
                    " -pix_fmt yuv420p -f rawvideo -");
}

// The source's name in file names: a file's base name without its
// extension.
std::string SourceName(const Options& o)
{
    if (o.source.rfind("file:", 0) != 0)
        return o.source;
    std::string name = o.source.substr(
        o.source.find_last_of('/') == std::string::npos ? 5 : o.source.find_last_of('/') + 1);
    return name.substr(0, name.find('.'));
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

// Frames of w x h in planar 4:2:0 as y4m.
std::vector<uint8_t> Y4m(const std::vector<uint8_t>& yuv, uint32_t w, uint32_t h, uint32_t fps)
{
    const std::string header = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F" +
                               std::to_string(fps) + ":1 Ip A1:1 C420jpeg\n";
    const size_t frameSize = size_t(w) * h * 3 / 2;
    std::vector<uint8_t> out(header.begin(), header.end());
    static const char kFrame[] = "FRAME\n";
    for (size_t at = 0; at + frameSize <= yuv.size(); at += frameSize)
    {
        out.insert(out.end(), kFrame, kFrame + 6);
        out.insert(out.end(), yuv.begin() + long(at), yuv.begin() + long(at + frameSize));
    }
    return out;
}

// One encoder under test: frames in, Annex B bytes out.
class Encoder
{
  public:
    virtual ~Encoder() = default;
    // Appends the frame's bytes to *stream; false on failure.
    virtual bool Encode(const uint8_t* frame, uint32_t index, std::vector<uint8_t>* stream) = 0;
    virtual void SetRate(uint32_t kbps) = 0;
    virtual std::vector<uint8_t> Recon() const { return {}; }
};

// ---- ours ---------------------------------------------------------------------------------------

class Ours : public Encoder
{
  public:
    Ours(const Options& o, std::vector<uint8_t>* headers)
        : o_(o), enc_(o.width, o.height, o.layers, o.threads, o.recon,
                      QelMallocAllocatorGetDefault(), o.tLayers, DecLoopMode(o.settings))
    {
        if (!enc_.Ok())
            return;
        if (o.modeGiven)
            ok_ = QelH264EncoderSetOperatingMode(enc_.Get(), &o.mode);
        if (o.capturer)
        {
            ok_ = ok_ && qel_enc_rate::ApplyCapturerSettings(enc_.Get(), !o.modeGiven);
            QelH264EncoderSetGetPacketOverheadCallback(enc_.Get(), qel_enc_rate::CountedOverhead);
        }
        enc_.Headers(headers);
        for (uint32_t s = 0; s < o.layers && o.maxQp != 0; ++s)
            ok_ = ok_ &&
                  QelH264EncoderSetQp(enc_.Get(), s, 0, 15, o.maxQp) == QEL_H264_STATUS_Success;
    }
    // The decoding-loop mode of the --set settings (the encoder is built
    // with it), else the application's.
    static uint32_t DecLoopMode(const std::vector<std::string>& settings)
    {
        uint32_t mode = 1;
        for (const std::string& kv : settings)
            if (kv.rfind("dec-loop=", 0) == 0)
                mode = uint32_t(std::stoul(kv.substr(9)));
        return mode;
    }

    // The --set settings, applied to every temporal layer of layer 0.
    void Apply(const std::vector<std::string>& settings)
    {
        QelH264Encoder* e = enc_.Get();
        for (const std::string& kv : settings)
        {
            const size_t eq = kv.find('=');
            const std::string key = kv.substr(0, eq);
            const uint32_t v =
                eq == std::string::npos ? 1 : uint32_t(std::stoul(kv.substr(eq + 1)));
            for (uint32_t t = 0; t < 4; ++t)
            {
                if (key == "zeroing")
                    QelH264EncoderMeCfgSetCoefficientZeroingOn(e, 0, t, v != 0);
                else if (key == "bg-search")
                    QelH264EncoderMeCfgSetIsSearchBackgroundOn(e, 0, t, v != 0);
                else if (key == "range")
                    QelH264EncoderMeCfgSetSearchRange(e, 0, t, v, v);
                else if (key == "early-skip")
                    QelH264EncoderMeCfgSetEarlySkipOn(e, 0, t, v != 0);
                else if (key == "early-exit")
                    QelH264EncoderMeCfgSetEarlyExitOn(e, 0, t, v != 0);
                else if (key == "method")
                    QelH264EncoderMeCfgSetMethod(e, 0, t, v);
            }
            if (key == "qp")
                QelH264EncoderSetQp(e, 0, 0, v, v);
            else if (key == "min-qp")
                QelH264EncoderSetQp(e, 0, 0, v, o_.maxQp != 0 ? o_.maxQp : 37);
            else if (key == "tfilter")
                QelH264EncoderTFilterSetOn(e, v != 0);
            else if (key == "dblk-offset" || key == "new-block")
                // Read from the layer records at every picture's setup.
                for (QelH264EncQLyrCfg& q : e->sLyrCfg[0].qLyrCfg)
                {
                    if (key == "dblk-offset")
                        QelH264EncQLyrCfgSetDblkOffsetEnabled(&q, v != 0);
                    else
                        q.newBlockQualityEnhancer.enable = v != 0;
                }
        }
    }

    bool Ok() const { return enc_.Ok() && ok_; }
    void SetRate(uint32_t kbps) override { enc_.SetRate(kbps); }
    void Fill(const uint8_t* frame) { enc_.Fill(frame); }

    bool Encode(const uint8_t*, uint32_t, std::vector<uint8_t>* stream) override
    {
        bool skipped = false;
        qel_enc_rate::overheadBits = 0;
        if (enc_.Encode(stream, &skipped) != QEL_H264_STATUS_Success)
            return false;
        skipped_ += skipped;
        lastSkipped_ = skipped;
        lastOverheadBytes_ = o_.capturer ? qel_enc_rate::overheadBits / 8 : 0;
        if (o_.recon && !skipped)
            enc_.AppendRecon(&recon_);
        return true;
    }

    std::vector<uint8_t> Recon() const override { return recon_; }
    uint32_t Skipped() const { return skipped_; }
    bool LastSkipped() const { return lastSkipped_; }
    void Trace(uint32_t f, uint64_t bytes)
    {
        const QelH264Encoder* e = enc_.Get();
        printf("TRACE %3u %s %6llu", f, lastSkipped_ ? "SKIP" : "code", (unsigned long long)bytes);
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        {
            const QelRC* rc = e->rc[k];
            printf(" | L%u t%u qp %2d raw %2d [%2d,%2d] vb %7d/%6d tg %6d bits %6d sad %5d rate %u",
                   k, unsigned(e->sqLyrData[k]->temporalId), rc->frameQp, rc->rawQp, rc->qpMin,
                   rc->qpMax, rc->vb, rc->vbLimit, rc->currentTargetB,
                   rc->prevBits[e->sqLyrData[k]->temporalId & 3], rc->avgSad,
                   unsigned(e->sqLyrData[k]->targetRate));
        }
        // The resolution advice (1 smaller, 2 larger) and its normalised QP average.
        printf(" | tl %u/%u c %d | advice %u avg %u\n", e->gd->curTL, e->gd->prevTL,
               e->gd->levelCounter, e->gd->resolutionChangeState, e->gd->qpAvg);
    }
    // The packet headers of the last frame counted as delivered (capturer).
    uint64_t LastOverheadBytes() const { return lastOverheadBytes_; }
    // Layer 0's frame QP and QP ceiling.
    int32_t Qp() { return enc_.Get()->rc[0]->frameQp; }
    int32_t QpMax() { return enc_.Get()->rc[0]->qpMax; }

  private:
    Options o_;
    qel_enc_rate::DefaultEncoder enc_;
    bool ok_ = true;
    uint32_t skipped_ = 0;
    bool lastSkipped_ = false;
    uint64_t lastOverheadBytes_ = 0;
    std::vector<uint8_t> recon_;
};

// ---- libx264 ------------------------------------------------------------------------------------

// Real-time settings: the preset with zero latency, no B frames, one
// thread, the target rate with a one-second VBV buffer, one IDR.
// x264's buffer in kbit: the target rate over the length asked for.
int VbvSize(const Options& o, uint32_t kbps)
{
    return int(std::max<uint64_t>(1, uint64_t(kbps) * o.x264VbvMs / 1000));
}

class X264 : public Encoder
{
  public:
    X264(const Options& o, const char* preset) : o_(o)
    {
        x264_param_t p;
        if (x264_param_default_preset(&p, preset, "zerolatency") < 0)
            return;
        p.i_threads = int(o.threads);
        p.i_width = int(o.width);
        p.i_height = int(o.height);
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = o.fps;
        p.i_fps_den = 1;
        p.i_bframe = 0;
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.b_annexb = 1;
        p.b_repeat_headers = 1;
        p.i_log_level = o.x264Log ? X264_LOG_INFO : X264_LOG_ERROR;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = int(o.schedule[0].second);
        p.rc.i_vbv_max_bitrate = int(o.schedule[0].second);
        p.rc.i_vbv_buffer_size = VbvSize(o, o.schedule[0].second);
        if (o.x264Qp != 0)
        {
            p.rc.i_rc_method = X264_RC_CQP;
            p.rc.i_qp_constant = int(o.x264Qp);
            p.rc.f_ip_factor = 1.0f;
            p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = 0;
        }
        if (o.x264OurTools)
        {
            p.b_cabac = 0;
            p.analyse.b_transform_8x8 = 0;
            p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
        }
        if (!o.x264FastSkip)
            p.analyse.b_fast_pskip = 0;
        param_ = p;
        h_ = x264_encoder_open(&param_);
    }
    ~X264() override
    {
        if (h_ != nullptr)
            x264_encoder_close(h_);
    }
    X264(const X264&) = delete;
    X264& operator=(const X264&) = delete;

    bool Ok() const { return h_ != nullptr; }

    void SetRate(uint32_t kbps) override
    {
        if (o_.x264Qp != 0)
            return;
        param_.rc.i_bitrate = param_.rc.i_vbv_max_bitrate = int(kbps);
        param_.rc.i_vbv_buffer_size = VbvSize(o_, kbps);
        x264_encoder_reconfig(h_, &param_);
    }

    bool Encode(const uint8_t* frame, uint32_t index, std::vector<uint8_t>* stream) override
    {
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        const uint32_t w = o_.width, h = o_.height;
        in.img.plane[0] = const_cast<uint8_t*>(frame);
        in.img.plane[1] = in.img.plane[0] + size_t(w) * h;
        in.img.plane[2] = in.img.plane[1] + size_t(w) * h / 4;
        in.img.i_stride[0] = int(w);
        in.img.i_stride[1] = in.img.i_stride[2] = int(w / 2);
        in.i_pts = index;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(h_, &nals, &count, &in, &out);
        if (bytes < 0)
            return false;
        if (bytes > 0)
            stream->insert(stream->end(), nals[0].p_payload, nals[0].p_payload + bytes);
        return true;
    }

  private:
    Options o_;
    x264_param_t param_{};
    x264_t* h_ = nullptr;
};

// ---- openh264 -----------------------------------------------------------------------------------

// Real-time camera use in bit-rate mode without frame skipping, one IDR;
// with layers the same dyadic sizes and 1:2:4 rate shares as ours, and with
// threads as many slices per layer.
class OpenH264 : public Encoder
{
  public:
    explicit OpenH264(const Options& o) : o_(o)
    {
        if (WelsCreateSVCEncoder(&enc_) != 0 || enc_ == nullptr)
            return;
        int quiet = WELS_LOG_QUIET;
        enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        enc_->GetDefaultParams(&p_);
        p_.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p_.iPicWidth = int(o.width);
        p_.iPicHeight = int(o.height);
        p_.fMaxFrameRate = float(o.fps);
        p_.iRCMode = RC_BITRATE_MODE;
        p_.bEnableFrameSkip = false;
        p_.uiIntraPeriod = 0;
        p_.iMultipleThreadIdc = uint16_t(o.threads);
        p_.iSpatialLayerNum = int(o.layers);
        p_.iTemporalLayerNum = 1;
        p_.iMaxBitrate = UNSPECIFIED_BIT_RATE;
        Rates(o.schedule[0].second);
        for (uint32_t k = 0; k < o.layers; ++k)
        {
            SSpatialLayerConfig& l = p_.sSpatialLayers[k];
            const uint32_t shift = o.layers - 1 - k;
            l.iVideoWidth = int(o.width >> shift);
            l.iVideoHeight = int(o.height >> shift);
            l.fFrameRate = float(o.fps);
            l.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
            l.sSliceArgument.uiSliceMode = o.threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
            l.sSliceArgument.uiSliceNum = o.threads;
        }
        ok_ = enc_->InitializeExt(&p_) == 0;
        int format = videoFormatI420;
        ok_ = ok_ && enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format) == 0;
    }
    ~OpenH264() override
    {
        if (enc_ == nullptr)
            return;
        if (ok_)
            enc_->Uninitialize();
        WelsDestroySVCEncoder(enc_);
    }
    OpenH264(const OpenH264&) = delete;
    OpenH264& operator=(const OpenH264&) = delete;

    bool Ok() const { return ok_; }

    void SetRate(uint32_t kbps) override
    {
        Rates(kbps);
        for (int k = 0; k < p_.iSpatialLayerNum; ++k)
        {
            SBitrateInfo info{};
            info.iLayer = LAYER_NUM(SPATIAL_LAYER_0 + k);
            info.iBitrate = p_.sSpatialLayers[k].iSpatialBitrate;
            enc_->SetOption(ENCODER_OPTION_BITRATE, &info);
        }
        SBitrateInfo all{};
        all.iLayer = SPATIAL_LAYER_ALL;
        all.iBitrate = p_.iTargetBitrate;
        enc_->SetOption(ENCODER_OPTION_BITRATE, &all);
    }

    bool Encode(const uint8_t* frame, uint32_t index, std::vector<uint8_t>* stream) override
    {
        SSourcePicture pic{};
        const uint32_t w = o_.width, h = o_.height;
        pic.iPicWidth = int(w);
        pic.iPicHeight = int(h);
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = int(w);
        pic.iStride[1] = pic.iStride[2] = int(w / 2);
        pic.pData[0] = const_cast<uint8_t*>(frame);
        pic.pData[1] = pic.pData[0] + size_t(w) * h;
        pic.pData[2] = pic.pData[1] + size_t(w) * h / 4;
        pic.uiTimeStamp = int64_t(index) * 1000 / o_.fps;
        SFrameBSInfo info{};
        if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess)
            return false;
        if (info.eFrameType == videoFrameTypeSkip)
            return true;
        for (int l = 0; l < info.iLayerNum; ++l)
        {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            size_t bytes = 0;
            for (int n = 0; n < layer.iNalCount; ++n)
                bytes += size_t(layer.pNalLengthInByte[n]);
            stream->insert(stream->end(), layer.pBsBuf, layer.pBsBuf + bytes);
        }
        return true;
    }

  private:
    void Rates(uint32_t kbps)
    {
        p_.iTargetBitrate = int(kbps * 1000);
        const uint32_t shares = (1u << o_.layers) - 1;
        for (uint32_t k = 0; k < o_.layers; ++k)
            p_.sSpatialLayers[k].iSpatialBitrate = int(uint64_t(kbps) * 1000 * (1u << k) / shares);
    }

    Options o_;
    ISVCEncoder* enc_ = nullptr;
    SEncParamExt p_{};
    bool ok_ = false;
};

// ---- processor time per thread ------------------------------------------------------------------

// Every thread of the process by id: its name and its time on a processor
// so far (the scheduler's nanoseconds: user and system time together).
struct ThreadTime
{
    std::string name;
    uint64_t ns = 0;
};

std::map<long, ThreadTime> ThreadTimes()
{
    std::map<long, ThreadTime> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return out;
    while (const dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        ThreadTime t;
        if (FILE* f = fopen((task + "/comm").c_str(), "r"))
        {
            char name[64] = {};
            if (fgets(name, sizeof name, f) != nullptr)
                t.name = std::string(name, strcspn(name, "\n"));
            fclose(f);
        }
        if (FILE* f = fopen((task + "/schedstat").c_str(), "r"))
        {
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1)
                t.ns = ns;
            fclose(f);
        }
        out[atol(entry->d_name)] = t;
    }
    closedir(dir);
    return out;
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The processor time each thread spent between two readings, per second of
// video; `notEncoding` seconds of the calling thread (copying frames in)
// are left out.
void PrintCpu(const std::map<long, ThreadTime>& before, const std::map<long, ThreadTime>& after,
              double videoSeconds, double notEncoding)
{
    const long self = long(syscall(SYS_gettid));
    double total = 0;
    std::vector<std::pair<std::string, double>> rows;
    for (const auto& [tid, t] : after)
    {
        const auto b = before.find(tid);
        double s = double(t.ns - (b != before.end() ? b->second.ns : 0)) / 1e9;
        if (tid == self)
            s -= notEncoding;
        if (s <= 0)
            continue;
        total += s;
        rows.emplace_back(tid == self ? t.name + " (caller)" : t.name, s / videoSeconds);
    }
    printf("    processor time per second of video: %.3f cores in all\n", total / videoSeconds);
    for (const auto& [name, cores] : rows)
        printf("      %-24s %.3f\n", name.c_str(), cores);
}

// ---- the run ------------------------------------------------------------------------------------

struct Result
{
    double fps = 0;
    uint64_t bytes = 0;
    uint32_t skipped = 0;
    bool ok = false;
};

// PSNR-Y of what a receiver shows: every source picture against the last
// coded one (a skipped picture repeats it), beside the coded pictures alone.
// Skipping trades frames for quality, so only the first compares streams
// that skip differently. Both the mean of per-picture PSNR (capped at
// 100 dB) over the pictures counted.
void PrintShownPsnr(const std::vector<uint8_t>& yuv, const std::vector<uint8_t>& recon,
                    const std::vector<uint8_t>& skipped, uint32_t w, uint32_t h)
{
    const size_t frameSize = size_t(w) * h * 3 / 2, luma = size_t(w) * h;
    const auto psnr = [&](const uint8_t* a, const uint8_t* b)
    {
        uint64_t sse = 0;
        for (size_t i = 0; i < luma; ++i)
            sse += uint64_t((int(a[i]) - b[i]) * (int(a[i]) - b[i]));
        return sse == 0 ? 100.0 : 10 * std::log10(255.0 * 255.0 * double(luma) / double(sse));
    };
    double shown = 0, coded = 0;
    size_t k = 0, codedCount = 0;
    const uint8_t* last = nullptr;
    for (size_t f = 0; f < skipped.size() && (f + 1) * frameSize <= yuv.size(); ++f)
    {
        if (!skipped[f] && (k + 1) * frameSize <= recon.size())
        {
            last = recon.data() + k++ * frameSize;
            const double p = psnr(yuv.data() + f * frameSize, last);
            coded += p;
            ++codedCount;
            shown += p;
        }
        else if (last != nullptr)
            shown += psnr(yuv.data() + f * frameSize, last);
    }
    printf("    PSNR-Y shown (skipped pictures repeat the last): %.3f dB over %zu pictures; coded "
           "pictures alone: %.3f dB over %zu\n",
           shown / double(std::max<size_t>(skipped.size(), 1)), skipped.size(),
           coded / double(std::max<size_t>(codedCount, 1)), codedCount);
}

Result Run(const Options& o, const std::string& name, const std::vector<uint8_t>& yuv)
{
    Result r;
    std::vector<uint8_t> stream;
    std::unique_ptr<Encoder> encoder;
    Ours* ours = nullptr;
    if (name == "ours")
    {
        auto e = std::make_unique<Ours>(o, &stream);
        if (!e->Ok())
            return r;
        ours = e.get();
        encoder = std::move(e);
        encoder->SetRate(o.schedule[0].second);
        ours->Apply(o.settings);
    }
    else if (name == "x264-ultrafast" || name == "x264-veryfast")
    {
        auto e = std::make_unique<X264>(o, name == "x264-ultrafast" ? "ultrafast" : "veryfast");
        if (!e->Ok())
            return r;
        encoder = std::move(e);
    }
    else if (name == "openh264")
    {
        auto e = std::make_unique<OpenH264>(o);
        if (!e->Ok())
            return r;
        encoder = std::move(e);
    }
    else
        return r;

    const size_t frameSize = size_t(o.width) * o.height * 3 / 2;
    const uint32_t frames = uint32_t(yuv.size() / frameSize);
    std::vector<uint64_t> frameBytes;
    std::vector<uint8_t> frameSkipped;
    std::vector<int32_t> frameQp, frameQpMax;
    uint64_t overhead = 0; // packet headers counted as delivered
    const std::vector<uint32_t> targets = qel_enc_rate::Targets(o.schedule, frames);
    double seconds = 0, filling = 0;
    const bool cpu = o.cpu && ours != nullptr;
    const std::map<long, ThreadTime> cpuBefore = cpu ? ThreadTimes() : std::map<long, ThreadTime>{};
    for (uint32_t f = 0; f < frames; ++f)
    {
        const uint8_t* frame = yuv.data() + f * frameSize;
        if (f != 0 && targets[f] != targets[f - 1])
            encoder->SetRate(targets[f]);
        // Our encoder takes its own picture record: the copy is not timed,
        // the peers read the frame in place.
        if (ours != nullptr)
        {
            const double fillStart = cpu ? ThreadCpuSeconds() : 0;
            ours->Fill(frame);
            filling += cpu ? ThreadCpuSeconds() - fillStart : 0;
        }
        const size_t before = stream.size();
        const auto start = std::chrono::steady_clock::now();
        if (!encoder->Encode(frame, f, &stream))
            return r;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t headers = ours != nullptr ? ours->LastOverheadBytes() : 0;
        overhead += headers;
        frameBytes.push_back(stream.size() - before + headers);
        if (ours != nullptr && getenv("QEL_RATE_TRACE") != nullptr)
            ours->Trace(f, frameBytes.back());
        if (ours != nullptr)
        {
            frameSkipped.push_back(ours->LastSkipped());
            frameQp.push_back(ours->Qp());
            frameQpMax.push_back(ours->QpMax());
        }
    }
    const std::map<long, ThreadTime> cpuAfter = cpu ? ThreadTimes() : std::map<long, ThreadTime>{};
    // The headers before the first frame count with it.
    frameBytes[0] = stream.size() + overhead;
    for (uint32_t f = 1; f < frames; ++f)
        frameBytes[0] -= frameBytes[f];
    r.ok = true;
    r.fps = frames / seconds;
    r.bytes = stream.size() + overhead;
    r.skipped = ours != nullptr ? ours->Skipped() : 0;
    const std::string base =
        o.out + "/" + SourceName(o) + "-" + name + "-" + std::to_string(o.schedule[0].second) +
        (o.schedule.size() > 1 ? "-steps" : "") + "-l" + std::to_string(o.layers);
    if (!WriteFile(base + ".264", stream) ||
        (ours != nullptr && o.recon &&
         !WriteFile(base + ".recon.y4m", Y4m(ours->Recon(), o.width, o.height, o.fps))))
    {
        fprintf(stderr, "cannot write %s\n", base.c_str());
        r.ok = false;
    }
    printf("%-10s %-15s layers %u threads %u target %5u kbps: %7.1f fps, %8.1f kbps, %u "
           "skipped -> %s.264\n",
           o.source.c_str(), name.c_str(), o.layers, o.threads, o.schedule[0].second, r.fps,
           double(r.bytes) * 8 * o.fps / frames / 1000, r.skipped, base.c_str());
    if (cpu)
        PrintCpu(cpuBefore, cpuAfter, double(frames) / o.fps, filling);
    if (ours != nullptr && o.recon)
        PrintShownPsnr(yuv, ours->Recon(), frameSkipped, o.width, o.height);
    if (o.windowSeconds != 0)
    {
        uint32_t bad = 0;
        double worst = 0;
        for (const qel_enc_rate::Window& w : qel_enc_rate::Windows(
                 frameBytes, targets, o.fps, o.windowSeconds * o.fps, o.fps, o.fps))
        {
            const double d = w.Deviation();
            bad += std::fabs(d) > 0.05;
            worst = std::fabs(d) > std::fabs(worst) ? d : worst;
            printf("    window from %5.1f s: target %7.1f kbps, delivered %7.1f kbps (%+5.1f %%)%s",
                   double(w.firstFrame) / o.fps, w.targetKbps, w.actualKbps, 100 * d,
                   std::fabs(d) > 0.05 ? "  OUT" : "");
            if (ours != nullptr)
            {
                const uint32_t end = w.firstFrame + o.windowSeconds * o.fps;
                uint32_t skipped = 0;
                int32_t low = 99, high = 0, ceiling = 0;
                for (uint32_t f = w.firstFrame; f < end && f < frameQp.size(); ++f)
                {
                    skipped += frameSkipped[f];
                    if (!frameSkipped[f])
                        low = std::min(low, frameQp[f]), high = std::max(high, frameQp[f]);
                    ceiling = std::max(ceiling, frameQpMax[f]);
                }
                printf(", %u skipped, L0 QP %d-%d (max %d)", skipped, low, high, ceiling);
            }
            printf("\n");
        }
        printf("    rate windows: %u outside +-5 %%, worst %+5.1f %%\n", bad, 100 * worst);
    }
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!Parse(argc, argv, &o))
    {
        fprintf(stderr, "usage: see the head of QelH264EncCompare.cpp\n");
        return 2;
    }
    if (!QelH264EncoderInitialize())
    {
        fprintf(stderr, "encoder module initialisation failed\n");
        return 1;
    }
    // Equal input, equal streams: runs and rounds can be compared byte for
    // byte.
    QelH264EncoderSeedIdrPicIdForTesting(1);
    // The encoder leaves non-reference pictures unfiltered: the
    // reconstruction written out is what a decoder shows only with every
    // picture filtered as its slices say.
    if (o.recon)
        QelH264EncoderSetDeblockAllPicturesForTesting(true);
    const std::vector<uint8_t> yuv = Source(o);
    const size_t frameSize = size_t(o.width) * o.height * 3 / 2;
    if (yuv.size() < frameSize)
    {
        fprintf(stderr, "ffmpeg made no frames of %s\n", o.source.c_str());
        return 1;
    }
    // The source is written first: a folder that cannot be written stops
    // the run before any encoding, instead of streams that silently go
    // nowhere.
    const std::string sourcePath = o.out + "/" + SourceName(o) + ".y4m";
    if (!WriteFile(sourcePath, Y4m(yuv, o.width, o.height, o.fps)))
    {
        fprintf(stderr, "cannot write %s (does --out name a folder?)\n", sourcePath.c_str());
        return 1;
    }
    int status = 0;
    // Rounds of every encoder in turn: a change in the machine's load falls
    // on all of them alike.
    std::vector<std::vector<double>> fps(o.encoders.size());
    for (uint32_t round = 0; round < o.repeat; ++round)
        for (size_t i = 0; i < o.encoders.size(); ++i)
        {
            const Result r = Run(o, o.encoders[i], yuv);
            if (!r.ok)
            {
                fprintf(stderr, "%s failed\n", o.encoders[i].c_str());
                status = 1;
                continue;
            }
            fps[i].push_back(r.fps);
        }
    std::vector<double> medians(o.encoders.size(), 0);
    double oursFps = 0;
    for (size_t i = 0; i < o.encoders.size(); ++i)
        if (!fps[i].empty())
        {
            std::sort(fps[i].begin(), fps[i].end());
            medians[i] = fps[i][fps[i].size() / 2];
            oursFps = o.encoders[i] == "ours" ? medians[i] : oursFps;
        }
    for (size_t i = 0; i < o.encoders.size(); ++i)
    {
        if (fps[i].empty())
            continue;
        const std::string& name = o.encoders[i];
        printf("%-10s %-15s layers %u threads %u: median %7.1f fps over %zu runs", o.source.c_str(),
               name.c_str(), o.layers, o.threads, medians[i], fps[i].size());
        if (name != "ours" && oursFps != 0)
            printf(", ours / %s: %.2f x", name.c_str(), oursFps / medians[i]);
        printf("\n");
    }
    QelH264EncoderUninitialize();
    return status;
}
