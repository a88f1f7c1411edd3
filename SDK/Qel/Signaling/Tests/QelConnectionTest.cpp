/*
 * Tests the connection record of the signalling layer together with what hangs from it:
 * components, their candidate addresses, SRTP master keys and the encryption and authentication
 * descriptions. The fixture starts the OS layer and builds one test transport, and its helpers
 * turn short text or counts into constructed records on an allocator the test picks. The records
 * are plain structs with explicit construct and destruct calls, so the tests pair these by hand
 * and often destruct a source early to show that a copy stands on its own. Counting allocators and
 * a failing allocator check where memory goes and that failures are reported.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "QelSignalingTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "QelConnection.h"

namespace
{

// The zero as second byte of both arrays would end the data early if it were handled as a C
// string, so the full-size memcmp checks below also prove that the stored lengths are used.
const uint8_t kSalt[] = {0x01, 0x00, 0x02, 0x03};
const uint8_t kKey[] = {0xAA, 0x00, 0xBB, 0xCC, 0xDD, 0xEE};

// The transport and its plug-in table are members, so pointers to them stay valid for the whole
// test body. The helpers return records by value without destructing them: the caller owns the
// result and must destruct it.
class ConnectionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        plugIn.name = "UDP";
        QelTransportConstructBase(&udp, &plugIn);
    }
    void TearDown() override { QelOsUninitialize(); }
    QelAllocator* alloc() { return QelMallocAllocatorGet(); }

    // An address on the test transport, from its text.
    QelTransportAddress Address(const char* text, uint32_t priority = 0)
    {
        QelTransportAddress a;
        // EXPECT is used because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one. A text that does not parse therefore fails the
        // test but still lets it run on.
        EXPECT_TRUE(QelTransportAddressConstructFromString(&a, &udp, text, strlen(text)));
        // A priority of 0 means "leave what the constructor set", so this helper cannot be used to
        // set 0 explicitly.
        if (priority)
            QelTransportAddressSetPriority(&a, priority);
        return a;
    }
    QelComponent Component(int32_t type, std::initializer_list<const char*> addresses,
                           QelAllocator* allocator)
    {
        QelComponent c;
        EXPECT_TRUE(QelComponentConstruct(&c, type, nullptr, allocator));
        for (const char* text : addresses)
        {
            QelTransportAddress a = Address(text);
            EXPECT_TRUE(QelComponentAddAddress(&c, &a));
            // The local address goes right after the add, so the component must hold its own copy
            // of it.
            QelTransportAddressDestruct(&a);
        }
        return c;
    }
    // The keys are all built from the same salt and key bytes, so a count of 2 gives a list of two
    // equal entries. The SRTP copy test expects a size of 2 from it, which means duplicates are
    // kept.
    QelSrtp Keys(QelAllocator* allocator, int count)
    {
        QelSrtp srtp;
        QelSrtpConstruct(&srtp, allocator);
        for (int i = 0; i < count; ++i)
        {
            QelMasterKey key;
            EXPECT_TRUE(
                QelMasterKeyConstruct(&key, kSalt, sizeof kSalt, kKey, sizeof kKey, allocator));
            EXPECT_TRUE(QelSrtpInsertMasterKey(&srtp, &key));
            QelMasterKeyDestruct(&key);
        }
        return srtp;
    }

    QelTransportPlugIn plugIn{};
    QelTransport udp;
};

TEST_F(ConnectionTest, NewConnectionAnswersNullUntilSet)
{
    QelConnection c;
    ASSERT_TRUE(QelConnectionConstruct(&c, 3, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, alloc()));
    EXPECT_EQ(nullptr, QelConnectionGetUsername(&c));
    EXPECT_EQ(nullptr, QelConnectionGetPassword(&c));
    EXPECT_EQ(nullptr, QelConnectionGetMedia(&c));
    EXPECT_EQ(nullptr, QelConnectionGetFeedbackMessages(&c));
    EXPECT_EQ(nullptr, QelConnectionGetExtensionHeaders(&c));
    EXPECT_EQ(nullptr, QelConnectionGetSrtp(&c));
    EXPECT_FALSE(QelConnectionGetLite(&c));
    // The switch for extension headers starts on, although the header list itself is still NULL.
    EXPECT_TRUE(QelConnectionIsUsingExtensionHeaders(&c));
    EXPECT_FALSE(QelConnectionGetUseOldAbaFeedback(&c));
    EXPECT_STREQ("audio", QelConnectionGetSourceTypeCStr(&c));

    QelVector_QelMedia empty;
    QelVector_QelMediaConstructDefault(&empty, alloc());
    // Setting an empty list is not the same as never setting one: before this call the getter
    // answered NULL, afterwards it answers a vector that is empty.
    ASSERT_TRUE(QelConnectionSetMedia(&c, &empty));
    ASSERT_NE(nullptr, QelConnectionGetMedia(&c));
    EXPECT_TRUE(QelVector_QelMediaEmpty(QelConnectionGetMedia(&c)));
    ASSERT_TRUE(QelConnectionSetUsername(&c, ""));
    EXPECT_STREQ("", QelConnectionGetUsername(&c));
    QelConnectionDestruct(&c);
}

TEST_F(ConnectionTest, ComponentByTypeIsTheFirstOfThatType)
{
    QelConnection c;
    QelConnectionConstruct(&c, 1, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVP, alloc());
    // The loop index is stored as the encryption key length to mark each component, since the last
    // two share a type. The lengths become 0, 1 and 2, so a lookup of type 1 that stops at the
    // first match must show length 1; taking the last match would show 2.
    int32_t types[] = {0, 1, 1};
    for (size_t i = 0; i < 3; ++i)
    {
        QelComponent comp = Component(types[i], {}, alloc());
        QelComponentSetEncryptionCStr(&comp, "AES", "CM", static_cast<int32_t>(i));
        ASSERT_TRUE(QelConnectionAddComponent(&c, &comp));
        QelComponentDestruct(&comp);
    }
    const QelComponent* rtcp = QelConnectionGetComponentByType(&c, QEL_COMPONENT_RTCP);
    ASSERT_NE(nullptr, rtcp);
    // Comparing with the element's address shows that the lookup points into the connection's own
    // vector and not at a copy, so the pointer must not be used once the components are cleared.
    EXPECT_EQ(c.components.begin + 1, rtcp);
    EXPECT_EQ(1, QelComponentGetEncryptionKeyLength(rtcp));
    EXPECT_EQ(nullptr, QelConnectionGetComponentByType(&c, 2));
    QelConnectionClearComponents(&c);
    EXPECT_EQ(nullptr, QelConnectionGetComponentByType(&c, QEL_COMPONENT_RTP));
    QelConnectionDestruct(&c);
}

TEST_F(ConnectionTest, SrtpCopiesAreIndependent)
{
    QelTestAllocator test;
    QelConnection source, copy, plain;
    QelConnectionConstruct(&source, 1, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVPF, test.Get());
    QelSrtp keys = Keys(test.Get(), 2);
    ASSERT_TRUE(QelConnectionSetSrtp(&source, &keys));
    // The connection has to own its keys from here on, because the set they were taken from is
    // gone before the copy is made.
    QelSrtpDestruct(&keys);

    ASSERT_TRUE(QelConnectionConstructCopy(&copy, &source));
    // Two different SRTP objects are required: a shared pointer would dangle, or be freed twice,
    // once the source is destructed.
    ASSERT_NE(QelConnectionGetSrtp(&source), QelConnectionGetSrtp(&copy));
    QelConnectionDestruct(&source); // the copy's keys must survive (ASan)
    ASSERT_NE(nullptr, QelConnectionGetSrtp(&copy));
    ASSERT_EQ(2u, QelSrtpGetMasterKeyListSize(QelConnectionGetSrtp(&copy)));
    // Index 1 is the last of the two keys, so this also shows that the copy went past the first
    // entry.
    const QelMasterKey* key = QelSrtpGetMasterKeyAtIndex(QelConnectionGetSrtp(&copy), 1);
    ASSERT_EQ(sizeof kKey, QelMasterKeyGetKeyLength(key));
    EXPECT_EQ(0, memcmp(kKey, QelMasterKeyGetKey(key), sizeof kKey));
    EXPECT_EQ(0, memcmp(kSalt, QelMasterKeyGetSalt(key), sizeof kSalt));

    // Assigning a connection without SRTP frees the target's keys.
    QelConnectionConstruct(&plain, 2, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVPF, alloc());
    // The source and the first key set are already destructed, and plain lives on the other
    // allocator, so the blocks still counted here belong to the copy. Losing its keys in the
    // assignment must bring the number down.
    size_t before = test.LiveBlocks();
    ASSERT_TRUE(QelConnectionAssign(&copy, &plain));
    EXPECT_EQ(nullptr, QelConnectionGetSrtp(&copy));
    EXPECT_LT(test.LiveBlocks(), before);
    // And assigning one with SRTP creates them again.
    QelSrtp more = Keys(alloc(), 1);
    ASSERT_TRUE(QelConnectionSetSrtp(&plain, &more));
    ASSERT_TRUE(QelConnectionAssign(&copy, &plain));
    ASSERT_NE(nullptr, QelConnectionGetSrtp(&copy));
    EXPECT_EQ(1u, QelSrtpGetMasterKeyListSize(QelConnectionGetSrtp(&copy)));
    QelSrtpDestruct(&more);
    QelConnectionDestruct(&plain);
    QelConnectionDestruct(&copy);
}

TEST_F(ConnectionTest, ComponentDescriptionsFollowTheirSetters)
{
    QelComponent c = Component(QEL_COMPONENT_RTP, {}, alloc());
    EXPECT_EQ(nullptr, QelComponentGetEncryptionMethodCStr(&c));
    EXPECT_EQ(0, QelComponentGetEncryptionKeyLength(&c));
    EXPECT_EQ(nullptr, QelComponentGetAuthenticationModeCStr(&c));

    ASSERT_TRUE(QelComponentSetEncryptionCStr(&c, "AES", nullptr, 128));
    // The pointer is kept to show that a later set changes this description in place. A caller
    // holding it therefore sees the new values.
    const QelEncryptDescription* first = QelComponentGetEncryptDescription(&c);
    EXPECT_STREQ("AES", QelComponentGetEncryptionMethodCStr(&c));
    EXPECT_EQ(nullptr, QelComponentGetEncryptionModeCStr(&c));
    ASSERT_TRUE(QelComponentSetEncryptionCStr(&c, "AES", "CM", 256));
    EXPECT_EQ(first, QelComponentGetEncryptDescription(&c)); // the same description
    EXPECT_STREQ("CM", QelComponentGetEncryptionModeCStr(&c));
    EXPECT_EQ(256, QelComponentGetEncryptionKeyLength(&c));
    // The method is the text "NULL", not a null pointer; the argument that is really null is the
    // mode.
    ASSERT_TRUE(QelComponentSetEncryptionCStr(&c, "NULL", nullptr, 0));
    EXPECT_STREQ("CM", QelComponentGetEncryptionModeCStr(&c)); // a NULL mode keeps the old one

    ASSERT_TRUE(QelComponentSetAuthenticationCStr(&c, "HMAC", nullptr, 160, 80));
    // Authentication differs from encryption here: a NULL mode in the first set reads back as an
    // empty string, while the encryption mode above read back as NULL.
    EXPECT_STREQ("", QelComponentGetAuthenticationModeCStr(&c));
    EXPECT_EQ(80, QelComponentGetAuthenticationTagLength(&c));
    ASSERT_TRUE(QelComponentSetAuthenticationCStr(&c, "HMAC", "SHA-1", 160, 32));
    EXPECT_STREQ("SHA-1", QelComponentGetAuthenticationModeCStr(&c));
    EXPECT_EQ(32, QelComponentGetAuthenticationTagLength(&c));
    QelComponentDestruct(&c);
}

// Assign takes the source's allocator: descriptions the target allocated
// before must still go back to the allocator they came from, and the
// target's descriptions go when the source has none.
TEST_F(ConnectionTest, ComponentAssignFreesDescriptionsWhereTheyCameFrom)
{
    // Target and source sit on different allocators, the case in which Assign changes the target's
    // allocator while it still owns blocks from the old one.
    QelTestAllocator first, second;
    QelComponent target = Component(QEL_COMPONENT_RTP, {"10.0.0.1:5000"}, first.Get());
    ASSERT_TRUE(QelComponentSetEncryptionCStr(&target, "AES", "CM", 128));
    ASSERT_TRUE(QelComponentSetAuthenticationCStr(&target, "HMAC", "SHA-1", 160, 80));
    // This source lacks an encryption description and addresses, and its tag length is 32 where
    // the target has 80. The checks after the assignment can thus tell replaced values from
    // leftovers.
    QelComponent withAuthOnly = Component(QEL_COMPONENT_RTCP, {}, second.Get());
    ASSERT_TRUE(QelComponentSetAuthenticationCStr(&withAuthOnly, "HMAC", "SHA-1", 160, 32));

    ASSERT_TRUE(QelComponentAssign(&target, &withAuthOnly));
    EXPECT_EQ(nullptr, QelComponentGetEncryptDescription(&target));
    EXPECT_EQ(32, QelComponentGetAuthenticationTagLength(&target));
    EXPECT_EQ(nullptr, QelComponentGetFirstAddress(&target));
    EXPECT_EQ(QEL_COMPONENT_RTCP, QelComponentGetType(&target));
    // Setting encryption again after it was dropped makes a new description, now under the
    // allocator taken over from the source.
    ASSERT_TRUE(QelComponentSetEncryptionCStr(&target, "AES", "CM", 128));

    QelComponent copy;
    ASSERT_TRUE(QelComponentConstructCopy(&copy, &target));
    // The target goes before the copy is read, so the mode text must be the copy's own.
    QelComponentDestruct(&target);
    EXPECT_STREQ("CM", QelComponentGetEncryptionModeCStr(&copy));
    QelComponentDestruct(&copy);
    QelComponentDestruct(&withAuthOnly);
}

TEST_F(ConnectionTest, EqualityOfConnectionsAndComponents)
{
    // Builds the common starting point: a user name and one RTP component with an IPv4 and an IPv6
    // candidate. The caller destructs the connection.
    auto make = [this](QelConnection* c)
    {
        QelConnectionConstruct(c, 7, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVP, alloc());
        QelConnectionSetUsername(c, "ufrag");
        QelComponent rtp = Component(QEL_COMPONENT_RTP, {"10.0.0.1:5000", "[::1]:5002"}, alloc());
        QelConnectionAddComponent(c, &rtp);
        QelComponentDestruct(&rtp);
    };
    // One row is a change made to a copy, and whether the copy still equals its original
    // afterwards. As the two start out alike, the change alone decides the result.
    struct Case
    {
        const char* what;
        std::function<void(QelConnection*)> change;
        bool equal;
        bool bothSides = false; // change both connections alike
    };
    // The rows also record what the comparison leaves out: SRTP keys, component descriptions and
    // the default mark of an address may differ between equal connections, while an address or its
    // priority may not. Code that must notice changed keys cannot rely on QelConnectionEqual.
    const Case cases[] = {
        {"a copy", [](QelConnection*) {}, true},
        {"profile", [](QelConnection* c) { c->profile = QEL_PROFILE_AVPF; }, false},
        {"srtp keys only",
         [this](QelConnection* c)
         {
             QelSrtp keys = Keys(alloc(), 1);
             QelConnectionSetSrtp(c, &keys);
             QelSrtpDestruct(&keys);
         },
         true},
        {"password set", [](QelConnection* c) { QelConnectionSetPassword(c, ""); }, false},
        {"lite", [](QelConnection* c) { QelConnectionSetLite(c, true); }, false},
        {"component description only",
         [](QelConnection* c) { QelComponentSetEncryptionCStr(c->components.begin, "AES", 0, 1); },
         true},
        {"candidate address",
         [this](QelConnection* c)
         {
             QelTransportAddress a = Address("10.0.0.2:5000");
             QelTransportAddressAssign(c->components.begin->addresses.begin, &a);
             QelTransportAddressDestruct(&a);
         },
         false},
        {"candidate priority",
         [](QelConnection* c)
         { QelTransportAddressSetPriority(c->components.begin->addresses.begin, 5); },
         false},
        {"default mark",
         [](QelConnection* c)
         { QelTransportAddressSetDefault(c->components.begin->addresses.begin, true); },
         true},
        {"a feedback message",
         [this](QelConnection* c)
         {
             // This change runs on both connections, so they hold lists with the same single
             // message, and the row still expects them to be unequal. Having the same feedback
             // content is not enough for equality.
             QelVector_QelFeedbackMessage v;
             QelVector_QelFeedbackMessageConstructDefault(&v, alloc());
             QelFeedbackMessage m;
             QelFeedbackMessageConstruct(&m, "nack", alloc());
             QelVector_QelFeedbackMessagePushBack(&v, &m);
             QelFeedbackMessageDestruct(&m);
             QelConnectionSetFeedbackMessages(c, &v);
             QelVector_QelFeedbackMessageDestruct(&v);
         },
         false, true},
    };
    for (const Case& c : cases)
    {
        QelConnection a, b;
        make(&a);
        ASSERT_TRUE(QelConnectionConstructCopy(&b, &a));
        c.change(&b);
        if (c.bothSides)
            c.change(&a);
        EXPECT_EQ(c.equal, QelConnectionEqual(&a, &b)) << c.what;
        QelConnectionDestruct(&b);
        QelConnectionDestruct(&a);
    }
}

TEST_F(ConnectionTest, ProfilesMapToAvpUnlessAvpf)
{
    // Pairs of input and expected output, shared by both directions. Only 2 maps to 2; 0, 3 and -1
    // fall back to 1 just as 1 itself does, so unknown values do not fail.
    const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 1}, {-1, 1}};
    for (auto [in, out] : cases)
    {
        EXPECT_EQ(out, QelProfileFromRtcpSessionProfile(in)) << in;
        EXPECT_EQ(out, QelProfileToRtcpSessionProfile(in)) << in;
    }
}

TEST_F(ConnectionTest, MasterKeys)
{
    QelMasterKey a, b;
    ASSERT_TRUE(QelMasterKeyConstruct(&a, kSalt, sizeof kSalt, kKey, sizeof kKey, alloc()));
    // One byte less of the same data: the keys agree in their first 5 bytes and differ in length
    // alone, 6 against 5, so a comparison over the shorter length would wrongly find them equal.
    ASSERT_TRUE(QelMasterKeyConstruct(&b, kSalt, sizeof kSalt, kKey, sizeof kKey - 1, alloc()));
    EXPECT_FALSE(QelMasterKeyEqual(&a, &b)); // same salt, different key
    EXPECT_EQ(nullptr, QelMasterKeyGetMki(&a));
    EXPECT_EQ(nullptr, QelMasterKeyGetMkiCStr(&a));
    EXPECT_EQ(0u, QelMasterKeyGetMkiLength(&a));
    EXPECT_EQ(0, QelMasterKeyGetLifeTime(&a));
    EXPECT_EQ(0, QelMasterKeyGetReplayWindowSize(&a));

    ASSERT_TRUE(QelMasterKeySetMkiData(&a, "1", 4));
    EXPECT_STREQ("1", QelMasterKeyGetMkiCStr(&a));
    // The reported MKI length is the number passed in, 4, not the length of the one-character
    // text.
    EXPECT_EQ(4u, QelMasterKeyGetMkiLength(&a));

    // A replaced key reports its own length, so a reader never goes past it.
    ASSERT_TRUE(QelMasterKeySetKey(&a, kKey, 2));
    EXPECT_EQ(2u, QelMasterKeyGetKeyLength(&a));
    ASSERT_TRUE(QelMasterKeySetSalt(&a, kSalt, 1));
    EXPECT_EQ(1u, QelMasterKeyGetSaltLength(&a));

    // Destructing also resets the record: the length reads 0 and the MKI reads NULL afterwards,
    // instead of describing freed memory.
    QelMasterKeyDestruct(&a);
    EXPECT_EQ(0u, QelMasterKeyGetKeyLength(&a));
    EXPECT_EQ(nullptr, QelMasterKeyGetMki(&a));
    QelMasterKeyDestruct(&b);
}

TEST_F(ConnectionTest, CopiesReportEveryAllocationFailure)
{
    // The lambda builds a connection on the given allocator, copies it and answers whether each
    // step worked. It may stop at any allocation, so every path has to destruct exactly what was
    // constructed up to there.
    ExpectEveryAllocationFailureReported(
        [this](QelAllocator* a)
        {
            QelConnection c;
            QelConnectionConstruct(&c, 1, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVPF, a);
            QelComponent comp;
            QelMedia media;
            QelSrtp keys;
            QelSrtpConstruct(&keys, a);
            QelMasterKey key;
            // The component is constructed only if the user name was stored, so true here means
            // that it exists, and the block below destructs it whatever its own steps answer.
            bool ok =
                QelConnectionSetUsername(&c, "ufrag") && QelComponentConstruct(&comp, 0, 0, a);
            if (ok)
            {
                // The address is not given the allocator under test, so the EXPECT inside the
                // helper is not tripped by a failure that is meant to happen.
                QelTransportAddress address = Address("10.0.0.1:5000");
                ok = QelComponentAddAddress(&comp, &address) &&
                     QelComponentSetEncryptionCStr(&comp, "AES", "CM", 128) &&
                     QelComponentSetAuthenticationCStr(&comp, "HMAC", "SHA-1", 160, 80) &&
                     QelConnectionAddComponent(&c, &comp);
                QelTransportAddressDestruct(&address);
                QelComponentDestruct(&comp);
            }
            // The assignment inside the condition puts the construct's own result into ok, so a
            // failed construct skips both the use and the destruct of the media.
            if (ok && (ok = QelMediaConstruct(&media, 96, "H264", a)))
            {
                ok = QelVector_QelMediaPushBack(&c.media, &media);
                QelMediaDestruct(&media);
            }
            // The literals 4 and 6 are the sizes of kSalt and kKey and must follow if those arrays
            // change.
            if (ok && (ok = QelMasterKeyConstruct(&key, kSalt, 4, kKey, 6, a)))
            {
                ok = QelMasterKeySetMkiData(&key, "7", 1) && QelSrtpInsertMasterKey(&keys, &key) &&
                     QelConnectionSetSrtp(&c, &keys);
                QelMasterKeyDestruct(&key);
            }
            // The key set was constructed unconditionally, so it is destructed outside the
            // conditions too.
            QelSrtpDestruct(&keys);
            QelConnection copy;
            // When the copy fails it is not destructed here, so QelConnectionConstructCopy has to
            // release whatever it had built by then.
            ok = ok && QelConnectionConstructCopy(&copy, &c);
            if (ok)
            {
                // Equality ignores SRTP keys and component descriptions, so this does not prove
                // that those were copied; the tests above look at copied keys and modes directly.
                EXPECT_TRUE(QelConnectionEqual(&copy, &c));
                QelConnectionDestruct(&copy);
            }
            QelConnectionDestruct(&c);
            return ok;
        });
}

} // namespace
