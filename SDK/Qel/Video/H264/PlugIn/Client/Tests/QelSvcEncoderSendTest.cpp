// The encoder plug-in's send path over the scripted encoder: the units inside
// each payload and their order, in-order delivery from up to four slice
// threads in every completion order, tail-slice aggregation, single-NAL mode,
// the sending metadata tables, the RTP timestamp steps and the repairs after
// encoder errors.
#include <algorithm>
#include <numeric>

#include "SvcEncoderTestSupport.h"
#include "SvcDecoderTestHost.h"
#include "QelSvcEncoderInternal.h"
#include "SDK/Qel/Os/QelOsTesting.h"

using namespace svcenctest;

namespace
{
class SvcEncoderSendTest : public EncoderFixture
{
  protected:
    // Every unit of every payload since the last call, in order.
    std::vector<std::vector<uint8_t>> UnitTypes()
    {
        std::vector<std::vector<uint8_t>> out;
        for (const SentPacket& p : Host::Get().Packets())
        {
            std::vector<uint8_t> types;
            for (const Bytes& u : Units(p.payload))
                types.push_back(NalType(u));
            out.push_back(types);
        }
        return out;
    }
    std::vector<SliceTag> Tags()
    {
        std::vector<SliceTag> tags;
        for (const SentPacket& p : Host::Get().Packets())
            for (const Bytes& u : Units(p.payload))
            {
                SliceTag tag;
                if (ReadSliceTag(u, &tag))
                    tags.push_back(tag);
            }
        return tags;
    }
    void Script(const FrameScript& frame)
    {
        std::lock_guard<std::mutex> lock(ScriptedEncoder::Get().mutex);
        ScriptedEncoder::Get().frames.push_back(frame);
    }
};

using Types = std::vector<uint8_t>;

TEST_F(SvcEncoderSendTest, FirstIntraPacketCarriesLeadingUnitsInOrder)
{
    Create("H264-SVC");
    EncodeOne();
    // PACSI, both layers' parameter sets (an SPS and two PPS each),
    // scalability SEI, codec-version SEI, prefix, slice; then the upper layer
    // with its own PACSI.
    const std::vector<Types> expected = {{24, 30, 7, 8, 8, 15, 8, 8, 6, 6, 14, 5}, {24, 30, 20}};
    const std::vector<SentPacket> packets = Host::Get().Packets();
    ASSERT_EQ(expected.size(), packets.size());
    std::vector<Types> got;
    for (const SentPacket& p : packets)
    {
        Types t = {NalType(p.payload)};
        for (const Bytes& u : Units(p.payload))
            t.push_back(NalType(u));
        got.push_back(t);
    }
    EXPECT_EQ(expected, got);
    EXPECT_TRUE(packets[0].meta.intraStart);
    EXPECT_EQ(0, packets[0].meta.dropCategory);
    EXPECT_EQ(1u, packets[0].meta.timestampIncrement);
    EXPECT_FALSE(packets[0].meta.marker);
    EXPECT_TRUE(packets[1].meta.marker);
    EXPECT_EQ(0u, packets[1].meta.timestampIncrement);
    EXPECT_TRUE(packets[0].meta.cache && packets[1].meta.cache);
    // The PACSI of each packet describes its first unit: S and E set (one
    // slice per layer), A and C for the intra frame, DID of the layer.
    const Bytes pacsi1 = Units(packets[1].payload)[0];
    EXPECT_EQ(1, pacsi1[2] >> 4 & 7); // dependency_id
    EXPECT_EQ(0xD7, pacsi1[4]);       // X Y T A P C S E = 1 1 0 1 0 1 1 1
    EXPECT_EQ(1u, ScriptedEncoder::Get().encodes);
    EXPECT_EQ((std::vector<uint32_t>{3, 3, 3}), ScriptedEncoder::Get().requests);
}

TEST_F(SvcEncoderSendTest, AvcModeSendsSingleUnitsWithoutSvcAdditions)
{
    Create("H264");
    EncodeOne();
    EncodeOne();
    const std::vector<SentPacket> packets = Host::Get().Packets();
    ASSERT_EQ(4u, packets.size());
    const Types types = {NalType(packets[0].payload), NalType(packets[1].payload),
                         NalType(packets[2].payload), NalType(packets[3].payload)};
    EXPECT_EQ((Types{7, 8, 5, 1}), types);
    for (size_t i = 0; i < packets.size(); i++)
        EXPECT_FALSE(packets[i].meta.cache) << i;
    // Parameter sets and the IDR slice count as intra, the first also clears.
    EXPECT_TRUE(packets[0].meta.isIntra && packets[1].meta.isIntra && packets[2].meta.isIntra);
    EXPECT_TRUE(packets[0].meta.intraStart);
    EXPECT_FALSE(packets[1].meta.intraStart || packets[2].meta.intraStart);
    EXPECT_TRUE(packets[2].meta.marker);
    EXPECT_FALSE(packets[0].meta.marker || packets[1].meta.marker);
    EXPECT_FALSE(packets[3].meta.isIntra);
    EXPECT_EQ(0u, instance->base.plugIn->getCacheSize(&instance->base));
}

TEST_F(SvcEncoderSendTest, EncodingNameChoosesModeAndRetransmission)
{
    struct Row
    {
        const char* name;
        int32_t mode;
        bool rtx;
        uint32_t cache;
    };
    const Row rows[] = {{"H264", 2, false, 0}, {"h264", 2, true, 0}, {"H264-SVC", 0, true, 1024}};
    for (const Row& row : rows)
    {
        Create(row.name);
        QelMedia media;
        QelMediaConstruct(&media, 96, row.name, QelMallocAllocatorGet());
        EXPECT_EQ(row.mode, instance->encodingMode.load()) << row.name;
        EXPECT_EQ(row.rtx, instance->base.plugIn->doesRtx(&media)) << row.name;
        EXPECT_EQ(row.cache, instance->base.plugIn->getCacheSize(&instance->base)) << row.name;
        EXPECT_EQ(row.mode == 2 ? 1u : 2u, QelH264SvcEncoderPlugInGetNumSLyrs(instance));
        QelMediaDestruct(&media);
        Destroy();
    }
}

// Slices of a layer without arbitrary slice order leave in thread order,
// whatever order four slice threads finish them in.
TEST_F(SvcEncoderSendTest, FourSliceThreadsDeliverInOrderForEveryCompletionOrder)
{
    Create("H264-SVC", 4);
    QelH264SvcEncoderPlugInSetTailSliceAggregation(instance, false);
    // The encoder gives each thread a band of at least one macroblock row of
    // the base layer: 128 lines leave four threads their bands.
    constexpr uint32_t kSize = 128;
    EncodeOne(kSize, kSize); // the intra frame
    ASSERT_EQ(4u, instance->encoder.numThreads);
    // One slice per thread in every completion order, then two slices per
    // thread in an even sample of their 2520 interleavings.
    std::vector<std::vector<uint32_t>> orders;
    std::vector<uint32_t> order = {0, 1, 2, 3};
    do
        orders.push_back(order);
    while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(24u, orders.size());
    order = {0, 0, 1, 1, 2, 2, 3, 3};
    for (uint32_t n = 0; std::next_permutation(order.begin(), order.end()); n++)
        if (n % 120 == 7)
            orders.push_back(order);
    const uint32_t frames = static_cast<uint32_t>(orders.size());
    for (const std::vector<uint32_t>& o : orders)
    {
        FrameScript frame;
        LayerScript layer0;
        layer0.order = o;
        LayerScript layer1;
        layer1.order = {3, 2, 1, 0};
        frame.layers = {layer0, layer1};
        Script(frame);
    }
    for (uint32_t f = 0; f < frames; f++)
    {
        Host::Get().Reset();
        EncodeOne(kSize, kSize);
        const std::vector<SliceTag> tags = Tags();
        const uint32_t perThread = static_cast<uint32_t>(orders[f].size() / 4);
        ASSERT_EQ(4 * perThread + 4, tags.size()) << f;
        for (uint32_t i = 0; i < 4 * perThread; i++)
        {
            EXPECT_EQ(0u, tags[i].layer);
            EXPECT_EQ(i / perThread, tags[i].thread) << "frame " << f << " slice " << i;
            EXPECT_EQ(i % perThread, tags[i].index);
        }
        // The upper layer keeps its completion order (arbitrary slice order).
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_EQ(3 - i, tags[4 * perThread + i].thread);
        EXPECT_TRUE(Host::Get().Packets().back().meta.marker);
        if (HasFailure())
            break;
    }
}

TEST_F(SvcEncoderSendTest, TailSlicesAggregateWhileTheyFit)
{
    struct Row
    {
        uint32_t size;
        size_t payloads;
    };
    for (const Row row : {Row{300, 1}, Row{800, 2}})
    {
        Create("H264-SVC", 2);
        EncodeOne(); // intra
        Host::Get().Reset();
        FrameScript frame;
        LayerScript layer;
        layer.order = {1, 0};
        layer.sizes = {row.size, row.size};
        frame.layers = {layer, layer};
        Script(frame);
        EncodeOne();
        const std::vector<std::vector<uint8_t>> types = UnitTypes();
        ASSERT_EQ(2 * row.payloads, types.size()) << row.size;
        if (row.payloads == 1)
        {
            EXPECT_EQ((Types{30, 14, 1, 14, 1}), types[0]);
            EXPECT_EQ((Types{30, 20, 20}), types[1]);
        }
        else
            EXPECT_EQ((std::vector<Types>{{30, 14, 1}, {30, 14, 1}, {30, 20}, {30, 20}}), types);
        // The base layer in thread order, the upper one as completed.
        const std::vector<SliceTag> tags = Tags();
        ASSERT_EQ(4u, tags.size());
        EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 0}),
                  (std::vector<uint32_t>{tags[0].thread, tags[1].thread, tags[2].thread,
                                         tags[3].thread}));
        Destroy();
    }
}
// A layer the encoder conceals (a skipped frame, or an upper layer it drops)
// comes from slice thread 0 alone, as one slice. The frame still ends there:
// the tail slices held for aggregation go out, the marker is set, and the
// frames after it are delivered in order again (before, the held tail stayed
// behind and the encode aborted on it, and the in-order delivery waited for
// the other threads for ever).
TEST_F(SvcEncoderSendTest, ALayerFromThreadZeroAloneEndsItsPart)
{
    for (const bool aggregation : {true, false})
    {
        SCOPED_TRACE(aggregation ? "aggregation" : "no aggregation");
        Create("H264-SVC", 4);
        QelH264SvcEncoderPlugInSetTailSliceAggregation(instance, aggregation);
        constexpr uint32_t kSize = 128;
        EncodeOne(kSize, kSize); // intra
        ASSERT_EQ(4u, instance->encoder.numThreads);
        LayerScript all;
        all.order = {2, 0, 3, 1};
        LayerScript concealed;
        concealed.order = {0};
        FrameScript upperConcealed;
        upperConcealed.layers = {all, concealed};
        FrameScript skipped;
        skipped.layers = {concealed, concealed};
        skipped.skipped = true;
        FrameScript normal;
        normal.layers = {all, all};
        for (const FrameScript& frame : {upperConcealed, skipped, normal})
            Script(frame);
        const std::vector<size_t> slices = {5, 2, 8};
        for (size_t f = 0; f < slices.size(); f++)
        {
            Host::Get().Reset();
            EncodeOne(kSize, kSize);
            const std::vector<SliceTag> tags = Tags();
            ASSERT_EQ(slices[f], tags.size()) << "frame " << f;
            // The base layer in thread order.
            const size_t base = f == 1 ? 1 : 4;
            for (size_t i = 0; i < base; i++)
                EXPECT_EQ(i, tags[i].thread) << "frame " << f;
            ASSERT_FALSE(Host::Get().Packets().empty());
            EXPECT_TRUE(Host::Get().Packets().back().meta.marker) << "frame " << f;
        }
        Destroy();
    }
}
} // namespace
