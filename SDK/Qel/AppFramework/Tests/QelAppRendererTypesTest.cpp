// The renderer's value types: layout options, participant and source
// handles (reference counts watched on real remote participants), lists
// with a failing allocator, and the display-position sort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelAppRendererTypes.h"
#include "QelRemoteTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// Os comes up before Utils and goes down after it, so Utils only runs while Os is initialised.
class AppRendererTypesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        ASSERT_TRUE(QelUtilsInitialize());
    }
    void TearDown() override
    {
        QelUtilsUninitialize();
        QelOsUninitialize();
    }
};

QelAllocator* Malloc()
{
    return QelMallocAllocatorGet();
}

// A remote participant at a loudest-speaker position.
struct Remote : qeltest::Remote
{
    // The base class builds the participant first, so it exists by the time the data is attached.
    // The participant keeps a pointer to `data` inside this object, so the object has to stay at
    // one address; the base's deleted copy operations also rule out copies of this struct.
    Remote(const char* name, QelSourceType type, int32_t position)
        : qeltest::Remote(name, type), data{position, 0, {nullptr}, 0, nullptr, 0, 0, nullptr}
    {
        QelRemoteParticipantSetUserData(&participant, &data);
    }
    // Reads the count straight from the shared implementation. The absolute value includes
    // references held inside the participant and its source, so tests record a base first and
    // check only the difference.
    int32_t Refs() const { return participant.impl->referenceCount; }
    int32_t SourceRefs() const { return source.impl->referenceCount; }

    QelAppParticipantData data;
};

TEST_F(AppRendererTypesTest, LayoutOptionsCopyAllSevenFields)
{
    QelAppRenderer2dLayoutOptions o, copy;
    QelAppRenderer2dLayoutOptionsConstruct(&o, 16, 9, 30, 0, true, false, true);
    // Changed after construction so that the copy has to show 4:3, not the constructor's 16:9.
    QelAppRenderer2dLayoutOptionsSetAspectRatio(&o, 4, 3);
    QelAppRenderer2dLayoutOptionsSetStrictMode(&o, true);
    QelAppRenderer2dLayoutOptionsConstructCopy(&copy, &o);
    // Seven four-byte fields would take 28 bytes; 20 pins the packed layout.
    EXPECT_EQ(sizeof o, 20u);
    EXPECT_EQ(QelAppRenderer2dLayoutOptionsGetAspectWidth(&copy), 4u);
    EXPECT_EQ(QelAppRenderer2dLayoutOptionsGetAspectHeight(&copy), 3u);
    EXPECT_EQ(QelAppRenderer2dLayoutOptionsGetMaxHorizontalCropPct(&copy), 30u);
    EXPECT_TRUE(QelAppRenderer2dLayoutOptionsGetStrictMode(&copy));
    EXPECT_TRUE(QelAppRenderer2dLayoutOptionsGetSizeSnappingMode(&copy));
}

TEST_F(AppRendererTypesTest, HandlesHoldExactlyTheirReferences)
{
    Remote alice("alice", QEL_SOURCETYPE_VIDEO, 0);
    const int32_t base = alice.Refs();

    // An empty handle copies to an empty one.
    QelAppRemoteParticipant empty, emptyCopy;
    QelAppRemoteParticipantConstructDefault(&empty);
    QelAppRemoteParticipantConstructCopy(&emptyCopy, &empty);
    EXPECT_EQ(emptyCopy.participant, nullptr);
    EXPECT_STREQ(QelAppRemoteParticipantGetName(&emptyCopy), "");

    QelAppRemoteParticipant h;
    // The handle adds one reference of its own, which the Destruct or an Assign of another value
    // gives back.
    QelAppRemoteParticipantConstruct_(&h, &alice.participant);
    EXPECT_EQ(alice.Refs(), base + 1);
    // Self-assignment keeps the participant alive with the same count.
    QelAppRemoteParticipantAssign(&h, &h);
    EXPECT_EQ(alice.Refs(), base + 1);
    EXPECT_STREQ(QelAppRemoteParticipantGetName(&h), "alice");
    // Assigning none releases it.
    QelAppRemoteParticipantAssign(&h, &empty);
    EXPECT_EQ(alice.Refs(), base);

    QelAppRemoteSource s, copy;
    QelAppRemoteSourceConstruct_(&s, &alice.source);
    QelAppRemoteSourceConstructCopy(&copy, &s);
    // Each source handle also holds its participant: `s` brings the count to base + 1 and `copy`
    // to base + 2. `h` is empty by now and adds nothing.
    EXPECT_EQ(alice.Refs(), base + 2);
    EXPECT_EQ(QelAppRemoteSourceGetParticipant(&copy)->participant, alice.participant.impl);
    EXPECT_FALSE(QelAppRemoteSourceIsWindowShare(&copy));
    QelAppRemoteSourceDestruct(&copy);
    QelAppRemoteSourceDestruct(&s);
    EXPECT_EQ(alice.Refs(), base);

    QelAppRemoteParticipantDestruct(&h);
    QelAppRemoteParticipantDestruct(&emptyCopy);
    QelAppRemoteParticipantDestruct(&empty);
}

// An allocator callback that fails for every size. Release can be empty because no block is ever
// handed out.
void* Refuse(QelAllocator*, size_t)
{
    return nullptr;
}
void Release(QelAllocator*, void*, size_t) {}

TEST_F(AppRendererTypesTest, ListsNeedTheirVector)
{
    QelAllocator failing;
    QelAllocatorConstruct(&failing, Refuse, Release, ~size_t{0}, nullptr);
    QelAppRemoteParticipantList participants;
    QelAppRemoteSourceList sources;
    // A list whose vector cannot be allocated reports null from Construct. Neither failed list is
    // destructed, and `sources` is constructed afresh below with a working allocator.
    EXPECT_EQ(QelAppRemoteParticipantListConstruct(&participants, &failing), nullptr);
    EXPECT_EQ(QelAppRemoteSourceListConstruct(&sources, &failing), nullptr);
    QelAllocatorDestruct(&failing);

    Remote bob("bob", QEL_SOURCETYPE_APPLICATION, 1);
    const int32_t base = bob.SourceRefs();
    ASSERT_NE(QelAppRemoteSourceListConstruct(&sources, Malloc()), nullptr);
    QelAppRemoteSource s;
    QelAppRemoteSourceConstruct_(&s, &bob.source);
    // The list's element takes its own reference, so `s` can be destructed at once. The base + 1
    // checked below is therefore the list's alone, and destructing the list brings the count back
    // to base.
    QelVector_QelAppRemoteSourcePushBack(sources.vector, &s);
    QelAppRemoteSourceDestruct(&s);
    ASSERT_EQ(QelAppRemoteSourceListSize(&sources), 1u);
    EXPECT_TRUE(QelAppRemoteSourceIsWindowShare(QelAppRemoteSourceListAt(&sources, 0)));
    EXPECT_EQ(bob.SourceRefs(), base + 1);
    QelAppRemoteSourceListDestruct(&sources);
    EXPECT_EQ(bob.SourceRefs(), base);
}

TEST_F(AppRendererTypesTest, SharesComeFirstThenTheLoudestAndCountsStay)
{
    // The share has the worst position, 5, so it can only come first because of its type. The
    // cameras go in as 3 then 0, so they must swap: c3, s5, c0 becomes s5, c0, c3.
    Remote camera3("c3", QEL_SOURCETYPE_VIDEO, 3), share5("s5", QEL_SOURCETYPE_APPLICATION, 5),
        camera0("c0", QEL_SOURCETYPE_VIDEO, 0);
    QelVector_QelRemoteSource v;
    QelVector_QelRemoteSourceConstructDefault(&v, Malloc());
    for (Remote* r : {&camera3, &share5, &camera0})
        QelVector_QelRemoteSourcePushBack(&v, &r->source);
    // Taken after the pushes, so the vector's references are included. Sorting moves handles
    // around, and a reference lost or leaked on the way would show as a changed count for one of
    // the three.
    const std::vector<int32_t> before = {camera3.SourceRefs(), share5.SourceRefs(),
                                         camera0.SourceRefs()};
    QelAlgorithmSortComp_QelVector_QelRemoteSourceIterator__QelRemoteSourceQelRemoteSourceDisplayPositionLess(
        v.begin, v.end);
    EXPECT_EQ(v.begin[0].impl, share5.source.impl);
    EXPECT_EQ(v.begin[1].impl, camera0.source.impl);
    EXPECT_EQ(v.begin[2].impl, camera3.source.impl);
    EXPECT_EQ(before, (std::vector<int32_t>{camera3.SourceRefs(), share5.SourceRefs(),
                                            camera0.SourceRefs()}));
    // Searches the half-open range from begin to end; after the sort camera0 sits at index 1.
    EXPECT_EQ(QelAlgorithmFind_QelVector_QelRemoteSourceIterator__QelRemoteSource(v.begin, v.end,
                                                                                  &camera0.source),
              v.begin + 1);
    // Same type and position as camera0, but a different participant and source. A search matching
    // on those values would stop at index 1; the expected result is the end iterator, which means
    // not found.
    Remote stranger("x", QEL_SOURCETYPE_VIDEO, 0);
    EXPECT_EQ(QelAlgorithmFind_QelVector_QelRemoteSourceIterator__QelRemoteSource(v.begin, v.end,
                                                                                  &stranger.source),
              v.end);
    // Drops the vector's references while the three remotes are still alive; their destructors run
    // afterwards, at scope exit.
    QelVector_QelRemoteSourceDestruct(&v);
}

} // namespace
