/*
 * Exercises media formats, and the lists of formats, extension headers and feedback messages used
 * with them, through their C functions. The fixture's builders turn small literal tables into
 * vectors, and its Describe overloads turn a vector back into short strings, so that one
 * comparison covers content and order. A typical case builds its inputs, lets a function edit them
 * in place or fill an output, and compares the strings. The vectors and values are plain structs
 * without destructors, so a test has to destruct what it built or received from a builder. The OS
 * layer is initialized before a test body runs and uninitialized after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelSignalingTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "QelMedia.h"

namespace
{

// One row of a media table. A negative associated value means that Make doesn't call the setter,
// which leaves the association flag clear.
struct Format
{
    uint32_t payloadType;
    const char* name;
    uint32_t clockRate;
    int associated; // -1: none
};

class MediaTest : public ::testing::Test
{
  protected:
    // A fatal failure here makes gtest skip the test body, though TearDown still runs.
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }
    QelAllocator* alloc() { return QelMallocAllocatorGet(); }

    // Ownership of the returned vector passes to the caller, because no destructor runs on v when
    // the function returns. The caller ends it with QelVector_QelMediaDestruct.
    QelVector_QelMedia Make(std::vector<Format> formats)
    {
        QelVector_QelMedia v;
        QelVector_QelMediaConstructDefault(&v, alloc());
        for (const Format& f : formats)
        {
            QelMedia m;
            EXPECT_TRUE(QelMediaConstruct(&m, f.payloadType, f.name, alloc()));
            QelMediaSetClockRate(&m, f.clockRate);
            // The test is for >= 0 and not > 0 because 0 is a payload type too and would count as
            // an association.
            if (f.associated >= 0)
                QelMediaSetAssociatedPayloadType(&m, static_cast<uint32_t>(f.associated));
            EXPECT_TRUE(QelVector_QelMediaPushBack(&v, &m));
            // The local is destructed right after the push, so the entry in the vector must not
            // depend on it.
            QelMediaDestruct(&m);
        }
        return v;
    }
    // Gives one string per entry as payload type, slash, name, for example "96/H264", in vector
    // order.
    static std::vector<std::string> Describe(const QelVector_QelMedia* v)
    {
        std::vector<std::string> out;
        for (const QelMedia* m = v->begin; m != v->end; ++m)
            out.push_back(std::to_string(m->payloadType) + "/" + QelMediaGetCodecMimeTypeCStr(m));
        return out;
    }

    // Builds headers from (uri, id, direction) tuples. As with Make, the caller destructs the
    // result.
    QelVector_QelExtensionHeader Headers(std::vector<std::tuple<const char*, int32_t, int32_t>> in)
    {
        QelVector_QelExtensionHeader v;
        QelVector_QelExtensionHeaderConstructDefault(&v, alloc());
        for (auto& [uri, id, direction] : in)
        {
            QelExtensionHeader h;
            EXPECT_TRUE(QelExtensionHeaderConstruct(&h, uri, id, alloc()));
            QelExtensionHeaderSetDirection(&h, direction);
            EXPECT_TRUE(QelVector_QelExtensionHeaderPushBack(&v, &h));
            QelExtensionHeaderDestruct(&h);
        }
        return v;
    }
    // Writes uri#id@direction with the direction as its raw number, so "u1#5@3" is URI u1 with id
    // 5 and direction 3.
    static std::vector<std::string> Describe(const QelVector_QelExtensionHeader* v)
    {
        std::vector<std::string> out;
        for (const QelExtensionHeader* h = v->begin; h != v->end; ++h)
            out.push_back(std::string(QelExtensionHeaderGetUriCStr(h)) + "#" +
                          std::to_string(h->id) + "@" + std::to_string(h->direction));
        return out;
    }

    // Messages named as given; each carries one parameter "p" = its name.
    QelVector_QelFeedbackMessage Messages(std::vector<const char*> names)
    {
        QelVector_QelFeedbackMessage v;
        QelVector_QelFeedbackMessageConstructDefault(&v, alloc());
        for (const char* name : names)
        {
            QelFeedbackMessage m;
            EXPECT_TRUE(QelFeedbackMessageConstruct(&m, name, alloc()));
            QelProperty p;
            EXPECT_TRUE(QelPropertyConstructCStr(&p, "p", name, alloc()));
            // The parameter goes into the message before the message is pushed, so that the entry
            // in the vector carries it.
            EXPECT_TRUE(QelVector_QelPropertyPushBack(&m.params, &p));
            QelPropertyDestruct(&p);
            EXPECT_TRUE(QelVector_QelFeedbackMessagePushBack(&v, &m));
            QelFeedbackMessageDestruct(&m);
        }
        return v;
    }
    // Reads the first parameter without looking at the size, so it needs messages that have at
    // least one, as those built by Messages do.
    static std::vector<std::string> Describe(const QelVector_QelFeedbackMessage* v)
    {
        std::vector<std::string> out;
        for (const QelFeedbackMessage* m = v->begin; m != v->end; ++m)
            out.push_back(std::string(QelFeedbackMessageGetName(m)) + "(" +
                          QelPropertyGetValueCStr(QelFeedbackMessageGetParams(m)->begin) + ")");
        return out;
    }
};

TEST_F(MediaTest, NewMediaDefaultsAndBindings)
{
    QelMedia m;
    ASSERT_TRUE(QelMediaConstruct(&m, 111, "opus", alloc()));
    EXPECT_EQ(0u, QelMediaGetClockRate(&m));
    EXPECT_EQ(1u, QelMediaGetNumberOfChannels(&m));
    EXPECT_EQ(0u, QelMediaGetAssociatedPayloadType(&m));
    // The getter returns 0 both for no association and for an association with payload type 0. The
    // flag is what tells them apart.
    EXPECT_FALSE(QelMediaHasAssociatedPayloadType(&m));
    EXPECT_EQ(nullptr, QelMediaGetBindings(&m));
    for (uint32_t v : {0u, 1u, 96u})
        EXPECT_FALSE(QelMediaFindBinding(&m, v));

    ASSERT_TRUE(QelMediaAddBinding(&m, 96));
    // Adding the same binding twice is accepted and stored twice, hence the size of 2 below.
    ASSERT_TRUE(QelMediaAddBinding(&m, 96));
    ASSERT_NE(nullptr, QelMediaGetBindings(&m));
    EXPECT_EQ(2u, QelVector_QelUintSize(QelMediaGetBindings(&m)));
    EXPECT_TRUE(QelMediaFindBinding(&m, 96));
    // Clearing brings back the null of a new media, not an empty vector.
    QelMediaClearBinding(&m);
    EXPECT_EQ(nullptr, QelMediaGetBindings(&m));
    EXPECT_FALSE(QelMediaFindBinding(&m, 96));

    QelMedia rtx;
    // The arguments are the media's own payload type 97, the clock rate 90000 and the payload type
    // 96 that it retransmits. This constructor also sets the association flag.
    ASSERT_TRUE(QelMediaConstructRtx(&rtx, 97, 90000, 96, alloc()));
    EXPECT_TRUE(QelMediaIsRtx(&rtx));
    EXPECT_TRUE(QelMediaHasAssociatedPayloadType(&rtx));
    EXPECT_EQ(96u, QelMediaGetAssociatedPayloadType(&rtx));
    QelMedia fec;
    ASSERT_TRUE(QelMediaConstructUlpFec(&fec, 127, 90000, alloc()));
    EXPECT_TRUE(QelMediaIsUlpFec(&fec));
    EXPECT_EQ(90000u, QelMediaGetClockRate(&fec));
    QelMediaDestruct(&fec);
    QelMediaDestruct(&rtx);
    QelMediaDestruct(&m);
}

TEST_F(MediaTest, EqualityOrderAndHashIgnoreThePayloadType)
{
    struct Case
    {
        Format a, b;
        uint32_t channelsA, channelsB;
        bool equal;
    };
    // The first row differs in payload type alone and is equal. The others share the payload type
    // and differ in one thing: the case of the name, the clock rate or the channel count.
    const Case cases[] = {
        {{96, "H264", 90000, -1}, {97, "H264", 90000, -1}, 1, 1, true},
        {{96, "H264", 90000, -1}, {96, "h264", 90000, -1}, 1, 1, false},
        {{96, "H264", 90000, -1}, {96, "H264", 48000, -1}, 1, 1, false},
        {{0, "opus", 48000, -1}, {0, "opus", 48000, -1}, 2, 1, false},
    };
    for (const Case& c : cases)
    {
        QelVector_QelMedia v = Make({c.a, c.b});
        // Format has no channel field, so the counts are set on the finished entries.
        QelMediaSetNumberOfChannels(&v.begin[0], c.channelsA);
        QelMediaSetNumberOfChannels(&v.begin[1], c.channelsB);
        EXPECT_EQ(c.equal, QelMediaEqual(&v.begin[0], &v.begin[1]))
            << c.a.name << " vs " << c.b.name;
        // Hashes are compared for equal pairs only, since two different formats may share a hash
        // value.
        if (c.equal)
        {
            EXPECT_EQ(QelMediaHash(&v.begin[0]), QelMediaHash(&v.begin[1]));
        }
        QelVector_QelMediaDestruct(&v);
    }

    // H264-SVC has the longer name but the clock rate 1. If clock rates were compared before
    // names, the first expectation would turn around.
    QelVector_QelMedia order =
        Make({{0, "H264", 90000, -1}, {0, "H264-SVC", 1, -1}, {0, "H264", 8000, -1}});
    EXPECT_TRUE(QelMediaLess(&order.begin[0], &order.begin[1])); // shorter name first
    EXPECT_TRUE(QelMediaLess(&order.begin[2], &order.begin[0])); // then by clock rate
    // An entry must not be less than itself, as sorting and ordered containers require.
    EXPECT_FALSE(QelMediaLess(&order.begin[0], &order.begin[0]));
    QelVector_QelMediaDestruct(&order);
}

TEST_F(MediaTest, FindAndPruneRetransmissionAndFec)
{
    QelVector_QelMedia v = Make({
        {96, "H264", 90000, -1},
        {97, "rtx", 90000, -1}, // associated field 96 set below, but without the flag
        {98, "RTX", 90000, 96},
        {99, "rtx", 90000, 96},
        {100, "ULPFEC", 90000, -1},
        {101, "ulpfec", 90000, -1},
        {102, "PCMU", 8000, -1},
    });
    // Writes the field directly and not through the setter, so entry 97 names 96 while its flag
    // stays clear.
    v.begin[1].associatedPayloadType = 96;

    QelMedia out;
    ASSERT_TRUE(QelMediaConstruct(&out, 0, "", alloc()));
    // Three entries point at 96. 97 is passed over for its clear flag and 98 for its upper-case
    // name, which leaves 99.
    ASSERT_TRUE(QelMediaVectorFindRtx(&v, 96, &out));
    EXPECT_EQ(99u, QelMediaGetPayloadType(&out));
    EXPECT_FALSE(QelMediaVectorFindRtx(&v, 102, &out));
    EXPECT_EQ(99u, QelMediaGetPayloadType(&out)); // untouched when nothing is found
    ASSERT_TRUE(QelMediaVectorFindUlpFec(&v, &out));
    EXPECT_EQ(101u, QelMediaGetPayloadType(&out)); // exact name only
    // With a null output the call just answers whether there is a match.
    EXPECT_TRUE(QelMediaVectorFindUlpFec(&v, nullptr));
    QelMediaDestruct(&out);

    QelVector_QelMedia pruned;
    // Pruning edits the vector in place, so the first prune works on a copy and the second still
    // starts from all seven entries.
    ASSERT_TRUE(QelVector_QelMediaConstructCopy(&pruned, &v));
    // Pruning is broader than finding: it drops 97 without the flag and 98 in upper case along
    // with 99.
    QelMediaVectorPruneRtx(&pruned);
    EXPECT_EQ((std::vector<std::string>{"96/H264", "100/ULPFEC", "101/ulpfec", "102/PCMU"}),
              Describe(&pruned));
    // Removes the FEC entries as well, again in either case, so 100 goes together with 101 and
    // just the two real codecs stay.
    QelMediaVectorPruneNonCodecs(&v);
    EXPECT_EQ((std::vector<std::string>{"96/H264", "102/PCMU"}), Describe(&v));
    EXPECT_FALSE(QelMediaVectorFindUlpFec(&v, nullptr));
    QelVector_QelMediaDestruct(&pruned);
    QelVector_QelMediaDestruct(&v);
}

TEST_F(MediaTest, DiffSplitsByFormatEquality)
{
    // B is the same format in both lists under different payload types.
    QelVector_QelMedia a = Make({{96, "A", 90000, -1}, {97, "B", 90000, -1}});
    QelVector_QelMedia b = Make({{100, "B", 90000, -1}, {101, "C", 90000, -1}});
    // inBoth starts with an entry to show that results are appended and earlier content is left
    // alone.
    QelVector_QelMedia onlyInA = Make({}), onlyInB = Make({}), inBoth = Make({{1, "kept", 0, -1}});
    // Mind the order of the outputs: the entries found only in b come first, then those only in a,
    // then the common ones.
    ASSERT_TRUE(QelMediaVectorDiff(&a, &b, &onlyInB, &onlyInA, &inBoth));
    EXPECT_EQ((std::vector<std::string>{"96/A"}), Describe(&onlyInA));
    // A common format is taken from the first list, so B appears with payload type 97 and not with
    // 100.
    EXPECT_EQ((std::vector<std::string>{"1/kept", "97/B"}), Describe(&inBoth));
    EXPECT_EQ((std::vector<std::string>{"101/C"}), Describe(&onlyInB));

    // Every output is optional.
    QelVector_QelMedia only = Make({});
    ASSERT_TRUE(QelMediaVectorDiff(&a, &b, &only, nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"101/C"}), Describe(&only));

    for (QelVector_QelMedia* v : {&a, &b, &onlyInA, &onlyInB, &inBoth, &only})
        QelVector_QelMediaDestruct(v);
}

TEST_F(MediaTest, ExtensionHeaderMergeKeepsSupportedAndMirrorsDirections)
{
    enum
    {
        SR = QEL_EXTENSION_HEADER_DIRECTION_SENDRECV,
        IN = QEL_EXTENSION_HEADER_DIRECTION_INACTIVE,
        RO = QEL_EXTENSION_HEADER_DIRECTION_RECVONLY,
        SO = QEL_EXTENSION_HEADER_DIRECTION_SENDONLY,
    };
    struct Case
    {
        std::vector<std::tuple<const char*, int32_t, int32_t>> list, reference;
        std::vector<std::string> expected;
    };
    // In the first row U1 matches u1 without regard to case, the list's own id 5 and spelling
    // stay, and u2 is dropped for want of a match. The second row lists the reference in reverse
    // to show that the list's order wins. The third drops two neighbouring entries, which a
    // removal loop that steps too far would miss. The last shows that an empty reference empties
    // the list.
    const Case cases[] = {
        {{{"u1", 5, RO}, {"u2", 6, SR}}, {{"U1", 9, SR}}, {"u1#5@3"}},
        {{{"a", 1, SO}, {"b", 2, IN}, {"c", 3, SR}, {"d", 4, RO}},
         {{"d", 0, SR}, {"C", 0, SR}, {"B", 0, SR}, {"A", 0, SR}},
         {"a#1@2", "b#2@1", "c#3@0", "d#4@3"}},
        {{{"x", 1, SR}, {"x", 2, SR}, {"y", 3, SR}}, {{"y", 0, SR}}, {"y#3@0"}},
        {{{"u1", 5, RO}}, {}, {}},
    };
    for (const Case& c : cases)
    {
        QelVector_QelExtensionHeader list = Headers(c.list), reference = Headers(c.reference);
        // Edits list in place, which is why the vectors are built anew for each case.
        QelExtensionHeaderCompareAndMerge_(&list, &reference);
        EXPECT_EQ(c.expected, Describe(&list));
        QelVector_QelExtensionHeaderDestruct(&list);
        QelVector_QelExtensionHeaderDestruct(&reference);
    }
}

TEST_F(MediaTest, FeedbackMergeKeepsTheListsOwnParameters)
{
    // The parameter repeats the name as spelled here, so it reveals which side a surviving message
    // came from: "nack(nack)" is the list's, while "nack(NACK)" would be the reference's.
    QelVector_QelFeedbackMessage list = Messages({"nack", "ccm fir", "app"});
    QelVector_QelFeedbackMessage reference = Messages({"NACK", "app"});
    QelFeedbackMessageCompareAndMerge_(&list, &reference);
    EXPECT_EQ((std::vector<std::string>{"nack(nack)", "app(app)"}), Describe(&list));

    QelVector_QelFeedbackMessage none = Messages({});
    // An empty reference leaves no message. The emptied list is used again below as one of two
    // empty lists.
    QelFeedbackMessageCompareAndMerge_(&list, &none);
    EXPECT_TRUE(QelVector_QelFeedbackMessageEmpty(&list));

    // Lists of messages or headers are equal only when both are empty.
    QelVector_QelFeedbackMessage same = Messages({"app"}), same2 = Messages({"app"});
    EXPECT_TRUE(QelVector_QelFeedbackMessageEqual(&list, &none));
    EXPECT_FALSE(QelVector_QelFeedbackMessageEqual(&same, &same2));
    QelVector_QelExtensionHeader h1 = Headers({{"u", 1, 0}}), h2 = Headers({{"u", 1, 0}});
    EXPECT_FALSE(QelVector_QelExtensionHeaderEqual(&h1, &h2));

    for (QelVector_QelFeedbackMessage* v : {&list, &reference, &none, &same, &same2})
        QelVector_QelFeedbackMessageDestruct(v);
    QelVector_QelExtensionHeaderDestruct(&h1);
    QelVector_QelExtensionHeaderDestruct(&h2);
}

TEST_F(MediaTest, CopiesReportEveryAllocationFailure)
{
    // The callback runs the whole sequence on the allocator it is given and returns true only if
    // every step succeeded.
    ExpectEveryAllocationFailureReported(
        [](QelAllocator* a)
        {
            QelMedia m;
            if (!QelMediaConstruct(&m, 96, "H264", a))
                return false;
            QelFeedbackMessage f;
            QelProperty p;
            // The && order matters: p is constructed only if the binding was added, and it is
            // destructed only inside the block that ok guards.
            bool ok = QelMediaAddBinding(&m, 97) && QelPropertyConstructCStr(&p, "k", "v", a);
            if (ok)
            {
                ok = QelMediaAddProperty(&m, &p) && QelFeedbackMessageConstruct(&f, "nack", a);
                if (ok)
                {
                    // The property is put into f first, so that copying m later has to copy a
                    // vector nested inside another vector.
                    ok = QelVector_QelPropertyPushBack(&f.params, &p) &&
                         QelVector_QelFeedbackMessagePushBack(&m.feedbackMessages, &f);
                    QelFeedbackMessageDestruct(&f);
                }
                QelPropertyDestruct(&p);
            }
            QelMedia copy;
            // A failed copy is not destructed here, so the constructor itself has to release what
            // it had already allocated.
            ok = ok && QelMediaConstructCopy(&copy, &m);
            if (ok)
            {
                EXPECT_EQ(1u, QelVector_QelFeedbackMessageSize(&copy.feedbackMessages));
                QelMediaDestruct(&copy);
            }
            QelMediaDestruct(&m);
            return ok;
        });
}

TEST_F(MediaTest, MinimalCopyDropsTheVectors)
{
    QelMedia m;
    ASSERT_TRUE(QelMediaConstructRtx(&m, 97, 90000, 96, alloc()));
    QelMediaSetNumberOfChannels(&m, 2);
    // The source gets a binding and a property, so that their absence from the minimal copy means
    // something.
    ASSERT_TRUE(QelMediaAddBinding(&m, 5));
    QelProperty p;
    ASSERT_TRUE(QelPropertyConstructCStr(&p, "apt", "96", alloc()));
    ASSERT_TRUE(QelMediaAddProperty(&m, &p));
    QelPropertyDestruct(&p);

    QelMedia minimal;
    // The name and the plain numbers are carried over, including the association and its flag,
    // while bindings and properties start out empty.
    ASSERT_TRUE(QelMediaConstructMinimalCopy(&minimal, &m));
    EXPECT_STREQ("rtx", QelMediaGetCodecMimeTypeCStr(&minimal));
    EXPECT_EQ(97u, QelMediaGetPayloadType(&minimal));
    EXPECT_EQ(90000u, QelMediaGetClockRate(&minimal));
    EXPECT_EQ(2u, QelMediaGetNumberOfChannels(&minimal));
    EXPECT_TRUE(QelMediaHasAssociatedPayloadType(&minimal));
    EXPECT_EQ(96u, QelMediaGetAssociatedPayloadType(&minimal));
    EXPECT_EQ(nullptr, QelMediaGetBindings(&minimal));
    EXPECT_TRUE(QelVector_QelPropertyEmpty(&minimal.properties));
    QelMediaDestruct(&minimal);
    QelMediaDestruct(&m);
}

} // namespace
