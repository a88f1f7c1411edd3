#pragma once
// GStreamer's RTP elements as a second implementation to compare with:
// pipelines fed through appsrc and drained through appsink, in the process
// that calls them (the peer program of the tests and the benchmarks).
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gstrtp
{
using Packet = std::vector<uint8_t>;

// The caps of the media stream the pipelines carry.
extern const char kVideoCaps[];

// gst_init once per process.
void Init();

// A pipeline that ends in "appsink name=sink"; buffers get timestamps 1 ms
// apart.
class Pipeline
{
  public:
    virtual ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    bool Ok() const { return sink_ != nullptr; }
    // An element of the pipeline by name (owned by the pipeline).
    GstElement* Element(const char* name);
    // One packet within the timeout; false when none came.
    bool Pull(Packet* out, GstClockTime timeout);
    // Every packet until none has come for the quiet time.
    std::vector<Packet> PullUntilQuiet(GstClockTime quiet);
    // A retransmission request for (seq, ssrc) travelling upstream from the
    // sink, as a receiver's NACK handling would send it.
    void RequestRetransmission(uint32_t seq, uint32_t ssrc);

  protected:
    Pipeline() = default;
    // Parses "<description> ! appsink name=sink ..." and finds the sink.
    bool Launch(const std::string& description);
    GstBuffer* NextBuffer(const Packet& packet);

    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
    GstClockTime next_ = 0;
};

// "appsrc name=src ! <middle> ! appsink name=sink": the source's own
// streaming thread carries the packets.
class AppPipeline : public Pipeline
{
  public:
    AppPipeline(const std::string& caps, const std::string& middle);
    void Push(const Packet& packet);
    // Ends the stream and returns every packet that leaves before its end.
    std::vector<Packet> Finish();
    // A serialized event travelling downstream from the source, after the
    // buffers pushed so far.
    bool SendDownstream(GstEvent* event);

  private:
    GstElement* src_ = nullptr;
};

// "<middle> ! appsink name=sink" fed from a pad of ours: the whole chain
// runs inside Push, in the caller's thread (the first element of middle is
// named "first").
class PadPipeline : public Pipeline
{
  public:
    PadPipeline(const std::string& caps, const std::string& middle);
    ~PadPipeline() override;
    void Push(const Packet& packet);
    bool PushEvent(GstEvent* event);

  private:
    GstPad* src_ = nullptr;
};

// rtpbin's receive side with rtpulpfecdec and rtpbin's own storage: the
// packets (media and FEC of one SSRC) are pushed in order, and what leaves on
// the media payload type's pad is returned in order (rtpulpfecdec renumbers
// the media packets to close the gaps that FEC packets leave).
std::vector<Packet> DecodeUlpFecInRtpBin(const std::vector<Packet>& in, unsigned mediaPt,
                                         unsigned fecPt);

} // namespace gstrtp
