/*
 * Tests the two tables for generic data: one maps an id to a callback and a user pointer, the
 * other just remembers ids of the remote side. The test callbacks write what they receive into a
 * Call record that was registered as their user pointer, so a test can see which registration ran
 * and with what. Insert, Replace and Erase answer a number, 0 for done and 1 for an id already
 * present on Insert, while invoking answers a bool.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "QelSignalingTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "QelGenericData.h"

namespace
{

// Holds the arguments of the latest call and the number of calls. The count matters because a
// false answer alone does not tell a refusing callback from an unknown id.
struct Call
{
    int count = 0;
    std::string id, data;
    uint32_t size = 0;
    void* userData = nullptr;
    void* context = nullptr;
};

bool Accepting(const char* id, const void* data, uint32_t size, void* userData, void* context)
{
    // The user pointer is used unchecked, so a registration with a null one, as some tests make,
    // must not be invoked.
    Call* call = static_cast<Call*>(userData);
    ++call->count;
    call->id = id;
    // The data is taken by its size, so it needs no terminator and may contain zero bytes.
    call->data.assign(static_cast<const char*>(data), size);
    call->size = size;
    call->userData = userData;
    call->context = context;
    return true;
}

// Records through Accepting, so the two callbacks differ in their answer alone.
bool Refusing(const char* id, const void* data, uint32_t size, void* userData, void* context)
{
    Accepting(id, data, size, userData, context);
    return false;
}

class GenericDataTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        ASSERT_TRUE(QelGenericDataMapConstruct(&map, alloc(), alloc()));
        ASSERT_TRUE(QelRemoteGenericDataMapConstruct(&remote, alloc(), alloc()));
    }
    void TearDown() override
    {
        // The maps give their memory back before the OS layer is shut down.
        QelRemoteGenericDataMapDestruct(&remote);
        QelGenericDataMapDestruct(&map);
        QelOsUninitialize();
    }
    QelAllocator* alloc() { return QelMallocAllocatorGet(); }

    // A multiset ignores the order in which the map lists its ids but keeps duplicates, so an id
    // listed twice would fail the comparison where a plain set would hide it.
    std::multiset<std::string> RegisteredIds()
    {
        QelVector_QelString ids;
        QelVector_QelStringConstructDefault(&ids, alloc());
        EXPECT_TRUE(QelGenericDataMapGetRegisteredIds(&map, &ids));
        std::multiset<std::string> out;
        for (const QelString* s = ids.begin; s != ids.end; ++s)
            out.insert(QelStringGetCStr(s));
        QelVector_QelStringDestruct(&ids);
        return out;
    }

    QelGenericDataMap map;
    QelRemoteGenericDataMap remote;
};

TEST_F(GenericDataTest, InsertKeepsTheFirstRegistrationReplaceSwapsIt)
{
    Call first, second;
    EXPECT_EQ(0, QelGenericDataMapInsert(&map, "Camera", Accepting, &first));
    // Answer 1 means that the id was taken and nothing changed: the invoke below still reaches the
    // first callback with the first user pointer.
    EXPECT_EQ(1, QelGenericDataMapInsert(&map, "Camera", Refusing, &second));
    int context = 0;
    EXPECT_TRUE(QelGenericDataMapInvokeCallback(&map, "Camera", "pan", 3, &context));
    EXPECT_EQ(1, first.count);
    EXPECT_EQ(0, second.count);
    EXPECT_EQ("Camera", first.id);
    EXPECT_EQ("pan", first.data);
    EXPECT_EQ(&first, first.userData);
    // The context comes from the invoke, while the user pointer comes from the registration.
    EXPECT_EQ(&context, first.context);

    // What the media session does when Insert answers 1.
    EXPECT_EQ(0, QelGenericDataMapReplace(&map, "Camera", Refusing, &second));
    // This false is the callback's own answer passed through, as the count of 1 below shows.
    EXPECT_FALSE(QelGenericDataMapInvokeCallback(&map, "Camera", "tilt", 4, nullptr));
    EXPECT_EQ(1, second.count);
    EXPECT_EQ("tilt", second.data);
    EXPECT_EQ((std::multiset<std::string>{"Camera"}), RegisteredIds());
}

TEST_F(GenericDataTest, InvokeAnswersForUnknownAndCallbackLessIds)
{
    EXPECT_TRUE(RegisteredIds().empty());
    EXPECT_FALSE(QelGenericDataMapInvokeCallback(&map, "Camera", "x", 1, nullptr));
    EXPECT_EQ(0, QelGenericDataMapInsert(&map, "Silent", nullptr, nullptr));
    // A known id without a callback counts as handled and answers true, unlike an unknown id. The
    // next line shows that ids are case-sensitive.
    EXPECT_TRUE(QelGenericDataMapInvokeCallback(&map, "Silent", "x", 1, nullptr));
    EXPECT_FALSE(QelGenericDataMapInvokeCallback(&map, "silent", "x", 1, nullptr));

    EXPECT_EQ(0, QelGenericDataMapInsert(&map, "Camera", Accepting, nullptr));
    EXPECT_EQ((std::multiset<std::string>{"Camera", "Silent"}), RegisteredIds());
    EXPECT_EQ(0, QelGenericDataMapErase(&map, "Silent"));
    EXPECT_EQ(0, QelGenericDataMapErase(&map, "Silent")); // already gone
    EXPECT_EQ((std::multiset<std::string>{"Camera"}), RegisteredIds());
}

TEST_F(GenericDataTest, RemoteIdsCompareByteExact)
{
    EXPECT_FALSE(QelRemoteGenericDataMapExists(&remote, "Camera"));
    EXPECT_EQ(0, QelRemoteGenericDataMapInsert(&remote, "Camera"));
    EXPECT_EQ(1, QelRemoteGenericDataMapInsert(&remote, "Camera"));
    EXPECT_TRUE(QelRemoteGenericDataMapExists(&remote, "Camera"));
    EXPECT_FALSE(QelRemoteGenericDataMapExists(&remote, "camera"));
    // Replacing an id that is present answers 0, where Insert answered 1, and leaves it present.
    EXPECT_EQ(0, QelRemoteGenericDataMapReplace(&remote, "Camera"));
    EXPECT_TRUE(QelRemoteGenericDataMapExists(&remote, "Camera"));
    EXPECT_EQ(0, QelRemoteGenericDataMapErase(&remote, "Camera"));
    EXPECT_FALSE(QelRemoteGenericDataMapExists(&remote, "Camera"));
}

TEST(GenericDataFailureTest, InsertsReportAllocationFailure)
{
    ExpectEveryAllocationFailureReported(
        [](QelAllocator* a)
        {
            // Both maps are built inside the lambda on the given allocator, so allocations made by
            // their constructors are covered as well.
            QelGenericDataMap map;
            QelRemoteGenericDataMap remote;
            if (!QelGenericDataMapConstruct(&map, a, a))
                return false;
            if (!QelRemoteGenericDataMapConstruct(&remote, a, a))
            {
                // The first map already exists when the second fails, so it must be released
                // before leaving.
                QelGenericDataMapDestruct(&map);
                return false;
            }
            bool ok = QelGenericDataMapInsert(&map, "Camera", Accepting, nullptr) == 0 &&
                      QelRemoteGenericDataMapInsert(&remote, "Camera") == 0;
            if (ok)
            {
                QelVector_QelString ids;
                QelVector_QelStringConstructDefault(&ids, a);
                // A failed listing still leaves a vector that has to be destructed, which is why
                // the result is kept in ok instead of returned at once.
                ok = QelGenericDataMapGetRegisteredIds(&map, &ids) &&
                     QelVector_QelStringSize(&ids) == 1;
                QelVector_QelStringDestruct(&ids);
            }
            QelRemoteGenericDataMapDestruct(&remote);
            QelGenericDataMapDestruct(&map);
            return ok;
        });
}

} // namespace
