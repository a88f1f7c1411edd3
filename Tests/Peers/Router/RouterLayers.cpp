// A receiver's cut of a scalable H.264 stream: the spatial layers that fit
// its window, with the layers left out named where the stream describes its
// layers.
#include "RouterLayersInternal.h"
#include "RouterVideoInternal.h"

#include <algorithm>
#include <utility>

#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelBitstream.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

namespace
{

constexpr uint8_t kSei = 6;
constexpr uint8_t kPrefix = 14;
constexpr uint8_t kSliceExtension = 20;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kPacsi = 30;
constexpr uint32_t kScalabilityMessage = 24;
constexpr uint32_t kLayersNotPresentMessage = 28;

// The dependency id of a NAL unit: what its SVC header says for the unit
// types that carry one, the base layer for the others (parameter sets, SEI,
// AVC slices).
uint8_t DidOf(const uint8_t* nal, size_t n)
{
    const uint8_t type = nal[0] & 0x1F;
    if ((type == kPrefix || type == kSliceExtension || type == kPacsi) && n >= 4)
        return (nal[2] >> 4) & 7;
    return 0;
}

// The RBSP of a NAL unit past its one-byte header: emulation prevention
// bytes (00 00 03) taken out.
std::vector<uint8_t> Unescape(const uint8_t* nal, size_t n)
{
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (size_t i = 1; i < n; ++i)
    {
        if (zeros >= 2 && nal[i] == 3)
        {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    return rbsp;
}

// The NAL unit of a header byte and an RBSP, emulation prevention put back.
std::vector<uint8_t> Escape(uint8_t header, const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> nal{header};
    int zeros = 0;
    for (uint8_t b : rbsp)
    {
        if (zeros >= 2 && b <= 3)
        {
            nal.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        nal.push_back(b);
    }
    return nal;
}

QelDataBuffer* Wrap(QelDataBuffer* buffer, const std::vector<uint8_t>& bytes)
{
    if (QelDataBufferConstruct(buffer, bytes.size(), QelMallocAllocatorGetDefault()) == nullptr)
        return nullptr;
    QelDataBufferWriteBytes(buffer, bytes.data(), bytes.size());
    QelDataBufferSetBitPosition(buffer, 0);
    return buffer;
}

// The layers a scalability message describes: per layer record its id and
// dependency id, and per dependency id the largest frame it announces.
struct Layers
{
    std::vector<std::pair<uint16_t, uint8_t>> records; // layer id, dependency id
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // by dependency id
};

// The scalability message of an SEI RBSP, if it holds one.
bool ReadLayers(const std::vector<uint8_t>& rbsp, Layers* layers)
{
    QelDataBuffer buffer;
    if (Wrap(&buffer, rbsp) == nullptr)
        return false;
    uint32_t count = 0;
    uint32_t types[101] = {};
    bool found = false;
    if (QelH264SeiGetNumType(&buffer, &count, types) == QEL_H264_STATUS_Success)
        for (uint32_t i = 0; i < count && i < 100 && !found; ++i)
        {
            if (types[i] == kLayersNotPresentMessage)
                break; // already cut by someone else: left as it is
            if (types[i] != kScalabilityMessage)
                continue;
            QelH264SvcScalabilityInfoSei sei;
            if (QelH264SvcScalabilityInfoSeiConstruct(&sei, 1, QelMallocAllocatorGetDefault()) ==
                nullptr)
                break;
            if (QelH264SeiGetRbsp(&buffer, i, kScalabilityMessage, &sei) == QEL_H264_STATUS_Success)
            {
                found = true;
                for (uint32_t k = 0; k < QelH264SvcScalabilityInfoSeiGetNumLyrs(&sei); ++k)
                {
                    const QelH264SvcScalabilityInfoSeiLyrCfg* c =
                        QelH264SvcScalabilityInfoSeiGetLyrCfgConst(&sei, k);
                    if (c == nullptr)
                        continue;
                    layers->records.emplace_back(c->layer_id, c->dependency_id);
                    if (layers->sizes.size() <= c->dependency_id)
                        layers->sizes.resize(c->dependency_id + 1u);
                    auto& size = layers->sizes[c->dependency_id];
                    if (c->frm_size_info_present_flag)
                        size = {std::max(size.first, (c->frm_width_in_mbs_minus1 + 1u) * 16),
                                std::max(size.second, (c->frm_height_in_mbs_minus1 + 1u) * 16)};
                }
            }
            QelH264SvcScalabilityInfoSeiDestruct(&sei);
        }
    QelDataBufferDestruct(&buffer);
    return found && !layers->sizes.empty();
}

// The SEI NAL unit with a layers-not-present message naming every layer
// above maxDid appended after its messages; empty when it cannot be made.
std::vector<uint8_t> WithLayersNotPresent(const uint8_t* nal, std::vector<uint8_t> rbsp,
                                          const Layers& layers, uint8_t maxDid)
{
    // The messages end with the RBSP stop bit, alone in the last byte.
    while (!rbsp.empty() && rbsp.back() == 0)
        rbsp.pop_back();
    if (rbsp.empty() || rbsp.back() != 0x80)
        return {};
    rbsp.pop_back();
    QelH264SvcScalabilityInfoLyrsNotPresentSei absent{};
    for (const auto& [id, did] : layers.records)
        if (did > maxDid && absent.num_layers < QEL_H264_SVC_MAX_LAYERS - 1)
            absent.layer_id[absent.num_layers++] = id;
    uint8_t message[2 + 4 * QEL_H264_SVC_MAX_LAYERS] = {};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, message, sizeof message);
    QelPutBits(&bs, kLayersNotPresentMessage, 8);
    if (QelH264SvcScalabilityInfoLyrsNotPresentSeiSetRbsp(&bs, &absent) == 0 ||
        QelBitstreamHasOverrun(&bs) || bs.position % 8 != 0)
        return {};
    rbsp.insert(rbsp.end(), message, message + bs.position / 8);
    rbsp.push_back(0x80);
    return Escape(nal[0], rbsp);
}

void Append(std::vector<uint8_t>* stap, const uint8_t* nal, size_t n)
{
    stap->push_back(static_cast<uint8_t>(n >> 8));
    stap->push_back(static_cast<uint8_t>(n));
    stap->insert(stap->end(), nal, nal + n);
}

// A STAP-A payload without the NAL units above the cut; an intra picture's
// scalability message sets the cut first. Empty when nothing is left;
// *changed tells whether it differs from the one given.
std::vector<uint8_t> CutStapA(RouterLayerCut* cut, const uint8_t* p, size_t n, bool* changed)
{
    std::vector<uint8_t> kept{p[0]};
    bool any = false;
    *changed = false;
    for (size_t at = 1; at + 2 <= n;)
    {
        const size_t size = size_t(p[at]) << 8 | p[at + 1];
        const uint8_t* nal = p + at + 2;
        at += 2 + size;
        if (size == 0 || at > n)
            return {}; // malformed: what a router cannot read it does not pass
        if ((nal[0] & 0x1F) == kSei)
        {
            const std::vector<uint8_t> rbsp = Unescape(nal, size);
            Layers layers;
            if (ReadLayers(rbsp, &layers))
            {
                const uint8_t top = static_cast<uint8_t>(layers.sizes.size() - 1);
                cut->sizes = layers.sizes;
                cut->wantIntra = false;
                cut->maxDid = RouterLayerChoose(layers.sizes, cut->windowWidth, cut->windowHeight);
                if (cut->maxDid >= top)
                    cut->maxDid = 7;
                else
                {
                    const std::vector<uint8_t> sei =
                        WithLayersNotPresent(nal, rbsp, layers, cut->maxDid);
                    if (sei.empty())
                        cut->maxDid = 7; // sent whole rather than unannounced
                    else
                    {
                        Append(&kept, sei.data(), sei.size());
                        any = *changed = true;
                        continue;
                    }
                }
            }
        }
        if (DidOf(nal, size) > cut->maxDid)
        {
            *changed = true;
            continue;
        }
        Append(&kept, nal, size);
        any = true;
    }
    return any ? kept : std::vector<uint8_t>{};
}

// Whether the receiver gets an RTP payload; *stap is set when a STAP-A has
// to go out changed.
bool Keep(RouterLayerCut* cut, const uint8_t* p, size_t n, std::vector<uint8_t>* stap)
{
    if (n == 0)
        return false;
    const uint8_t type = p[0] & 0x1F;
    if (type == kStapA)
    {
        bool changed = false;
        std::vector<uint8_t> kept = CutStapA(cut, p, n, &changed);
        if (changed)
            *stap = std::move(kept);
        return !kept.empty() || (changed && !stap->empty());
    }
    if (type == kFuA)
    {
        // The SVC header travels in the first fragment only, past the FU
        // header (the NAL unit's first byte is not repeated).
        if (n >= 2 && (p[1] & 0x80) != 0)
        {
            const uint8_t nalType = p[1] & 0x1F;
            cut->fragmentDid =
                (nalType == kPrefix || nalType == kSliceExtension) && n >= 4 ? (p[3] >> 4) & 7 : 0;
        }
        return cut->fragmentDid <= cut->maxDid;
    }
    return DidOf(p, n) <= cut->maxDid;
}

} // namespace

bool RouterLayerSizes(const uint8_t* packet, size_t length,
                      std::vector<std::pair<uint32_t, uint32_t>>* sizes)
{
    size_t at = 0, end = 0;
    if (!RouterRtpPayload(packet, length, &at, &end) || (packet[at] & 0x1F) != kStapA)
        return false;
    for (size_t i = at + 1; i + 2 <= end;)
    {
        const size_t size = size_t(packet[i]) << 8 | packet[i + 1];
        const uint8_t* nal = packet + i + 2;
        i += 2 + size;
        if (size == 0 || i > end)
            return false;
        Layers layers;
        if ((nal[0] & 0x1F) == kSei && ReadLayers(Unescape(nal, size), &layers))
        {
            *sizes = layers.sizes;
            return true;
        }
    }
    return false;
}

uint8_t RouterLayerChoose(const std::vector<std::pair<uint32_t, uint32_t>>& sizes, uint32_t width,
                          uint32_t height)
{
    if (sizes.empty() || (width == 0 && height == 0))
        return 7;
    uint8_t chosen = 0;
    for (size_t did = 1; did < sizes.size(); ++did)
        if (sizes[did].first != 0 && sizes[did].first <= width && sizes[did].second <= height)
            chosen = static_cast<uint8_t>(did);
    return chosen;
}

void RouterLayerCutSetWindow(RouterLayerCut* cut, uint32_t width, uint32_t height)
{
    cut->windowWidth = width;
    cut->windowHeight = height;
    if (cut->sizes.empty())
    {
        cut->wantIntra = true;
        return;
    }
    const size_t top = cut->sizes.size() - 1;
    const uint8_t next = RouterLayerChoose(cut->sizes, width, height);
    if ((next >= top ? 7 : next) != (cut->maxDid >= top ? 7 : cut->maxDid))
        cut->wantIntra = true;
}

bool RouterLayerCutPacket(RouterLayerCut* cut, const uint8_t* packet, size_t length,
                          std::vector<uint8_t>* out)
{
    size_t at = 0, end = 0;
    if (!RouterRtpPayload(packet, length, &at, &end))
        return false;
    std::vector<uint8_t> stap;
    if (!Keep(cut, packet + at, end - at, &stap))
        return false;
    if (stap.empty())
        out->assign(packet, packet + length);
    else
    {
        // The changed STAP-A, without padding.
        out->assign(packet, packet + at);
        (*out)[0] &= static_cast<uint8_t>(~0x20);
        out->insert(out->end(), stap.begin(), stap.end());
    }
    return true;
}
