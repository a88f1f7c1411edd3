// GStreamer as the other side of the FEC and retransmission tests: runs one
// of its RTP elements over a file of packets and writes what leaves it.
//
//   qel_gst_rtp_peer ulpfecenc PT PERCENT IN OUT
//       rtpulpfecenc (FEC payload type PT); every packet that leaves
//   qel_gst_rtp_peer ulpfecdec MEDIA_PT FEC_PT IN OUT
//       rtpbin with rtpulpfecdec and its storage; the media packets that leave
//   qel_gst_rtp_peer rtxsend MEDIA_PT RTX_PT SSRC RTX_SSRC IN OUT SEQ...
//       rtprtxsend: the media packets pass, then each SEQ is requested; the
//       retransmission packets that leave
//   qel_gst_rtp_peer rtxreceive MEDIA_PT RTX_PT SSRC RTX_SSRC IN OUT
//       rtprtxreceive: each retransmission packet of the input is preceded by
//       the request for its original sequence number; every packet that leaves
//
// A file holds whole RTP packets, each after its 16-bit big-endian length.
// Exit status 0 on success, 2 for bad arguments, 3 when the pipeline fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QelGstRtpPipeline.h"
#include "../QelPacketFile.h"

namespace
{

using gstrtp::Packet;

unsigned Number(const char* text)
{
    return unsigned(strtoul(text, nullptr, 0));
}

unsigned PayloadType(const Packet& p)
{
    return p.size() >= 12 ? p[1] & 0x7fu : 128u;
}

std::string Maps(unsigned mediaPt, unsigned rtxPt, unsigned ssrc, unsigned rtxSsrc)
{
    return " payload-type-map=\"application/x-rtp-pt-map," + std::to_string(mediaPt) + "=(uint)" +
           std::to_string(rtxPt) + "\" ssrc-map=\"application/x-rtp-ssrc-map," +
           std::to_string(ssrc) + "=(uint)" + std::to_string(rtxSsrc) + "\"";
}

std::string MediaCaps(unsigned pt)
{
    return std::string(gstrtp::kVideoCaps) + ",payload=" + std::to_string(pt);
}

int Run(int argc, char** argv, std::vector<Packet>* out, std::string* outPath)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "ulpfecenc" && argc == 6)
    {
        *outPath = argv[5];
        gstrtp::AppPipeline pipeline(MediaCaps(96), "rtpulpfecenc pt=" + std::string(argv[2]) +
                                                        " percentage=" + argv[3]);
        if (!pipeline.Ok())
            return 3;
        for (const Packet& p : packetfile::Read(argv[4]))
            pipeline.Push(p);
        *out = pipeline.Finish();
        return 0;
    }
    if (mode == "ulpfecdec" && argc == 6)
    {
        *outPath = argv[5];
        *out = gstrtp::DecodeUlpFecInRtpBin(packetfile::Read(argv[4]), Number(argv[2]),
                                            Number(argv[3]));
        return 0;
    }
    if ((mode == "rtxsend" || mode == "rtxreceive") && argc >= 8)
    {
        const unsigned mediaPt = Number(argv[2]), rtxPt = Number(argv[3]), ssrc = Number(argv[4]);
        *outPath = argv[7];
        gstrtp::AppPipeline pipeline(MediaCaps(mediaPt),
                                     "rtp" + mode + Maps(mediaPt, rtxPt, ssrc, Number(argv[5])));
        if (!pipeline.Ok())
            return 3;
        const std::vector<Packet> in = packetfile::Read(argv[6]);
        if (mode == "rtxsend")
        {
            // The sender answers only for packets it has already passed on.
            for (const Packet& p : in)
                pipeline.Push(p);
            Packet passed;
            for (size_t i = 0; i < in.size(); ++i)
                if (!pipeline.Pull(&passed, 2 * GST_SECOND))
                    return 3;
            for (int i = 8; i < argc; ++i)
                pipeline.RequestRetransmission(Number(argv[i]), ssrc);
            for (const Packet& p : pipeline.Finish())
                if (PayloadType(p) == rtxPt)
                    out->push_back(p);
            return 0;
        }
        for (const Packet& p : in)
        {
            if (PayloadType(p) == rtxPt && p.size() >= 14)
                pipeline.RequestRetransmission(unsigned(p[12]) << 8 | p[13], ssrc);
            pipeline.Push(p);
        }
        *out = pipeline.Finish();
        return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<Packet> out;
    std::string outPath;
    const int status = Run(argc, argv, &out, &outPath);
    if (status == 2)
        fprintf(stderr, "usage: see the head of QelGstRtpPeer.cpp\n");
    if (status != 0)
        return status;
    return packetfile::Write(outPath, out) ? 0 : 3;
}
