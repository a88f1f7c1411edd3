// The generated binding of the RAVO schema where the protocol fixes its
// behaviour: selector texts, enumeration texts, optional members following
// their presence bit, shared payload storage, and writing the root without
// its namespace.
#include <gtest/gtest.h>

#include <string>

#include "QelCsRavoParser.h"
#include "RavoTestSupport.h"

using namespace ravotest;

namespace
{

// Exercises the parser binding directly, without the message record built on top of it. Records
// live on the stack and are paired by hand with their construct and destruct calls, all using the
// one allocator returned here. Several tests release a source early, so that a later read succeeds
// only if the copy holds its own data or reference.
QelAllocator* Alloc()
{
    return QelMallocAllocatorGet();
}

class RavoBinding : public RavoTest
{
};

TEST_F(RavoBinding, SelectorAndEnumerationTexts)
{
    // Pins both ends of the selector range. Commands start at 1, 12 is the unparsed marker, and 0
    // and 13 fall just outside, so adding or reordering an alternative shows up here.
    EXPECT_STREQ("Unknown enum", QelCsRavoParserCommandEnumsToCStr(0));
    EXPECT_STREQ("QELCSRAVOPARSERCOMMAND_Connect", QelCsRavoParserCommandEnumsToCStr(1));
    EXPECT_STREQ("QELCSRAVOPARSERCOMMAND_unparsed", QelCsRavoParserCommandEnumsToCStr(12));
    EXPECT_STREQ("Unknown enum", QelCsRavoParserCommandEnumsToCStr(13));
    EXPECT_STREQ("QELCSRAVOPARSERNOTIFICATION_ConnCheck",
                 QelCsRavoParserNotificationEnumsToCStr(6));
    EXPECT_STREQ("QELCSRAVOPARSERACKNOWLEDGEMENT_Join",
                 QelCsRavoParserAcknowledgementEnumsToCStr(1));
    EXPECT_STREQ("QELCSRAVOPARSERRESPONSE_EndpointStatus", QelCsRavoParserResponseEnumsToCStr(9));
    EXPECT_STREQ("QELCSRAVOPARSERCONTENT_MessageError", QelCsRavoParserContentEnumsToCStr(5));
    EXPECT_STREQ("Unknown enum", QelCsRavoParserContentEnumsToCStr(7));

    // Enumeration values print their protocol text, not the constant's name, and use a different
    // fallback from selectors. The values 6 and -1 lie just beyond the two ends.
    EXPECT_STREQ("BadVersion", QelCsRavoParserRejectCodeTypeToCStr(5));
    EXPECT_STREQ("ERROR!", QelCsRavoParserRejectCodeTypeToCStr(6));
    EXPECT_STREQ("ERROR!", QelCsRavoParserRejectCodeTypeToCStr(-1));
    EXPECT_STREQ("clear", QelCsRavoParserResetReasonTypeToCStr(3));
}

TEST_F(RavoBinding, OptionalMembersFollowTheirPresence)
{
    QelCsRavoParserEndpointStatusType status;
    ASSERT_NE(nullptr, QelCsRavoParserEndpointStatusTypeConstruct(&status, true, false, Alloc()));
    EXPECT_EQ(nullptr, QelCsRavoParserEndpointStatusTypeGetConferenceId(&status));
    // An empty string that has been set is present: the getter then returns an empty text, where
    // before it returned NULL.
    ASSERT_NE(nullptr, QelCsRavoParserEndpointStatusTypeSetConferenceId(&status, ""));
    EXPECT_STREQ("", QelCsRavoParserEndpointStatusTypeGetConferenceId(&status));
    QelCsRavoParserEndpointStatusTypeDestruct(&status);

    // Assigning from a record without AppInfo drops the destination's
    // reference to its buffer and clears its bit.
    Buf payload("app");
    QelCsRavoParserJoinConfCom with, without;
    ASSERT_NE(nullptr, QelCsRavoParserJoinConfComConstruct(&with, "c", "d", true, "r", Alloc()));
    ASSERT_NE(nullptr, QelCsRavoParserJoinConfComSetAppInfo(&with, payload));
    // Setting the member shares the buffer instead of copying its bytes, so the test's own handle
    // is no longer the only one.
    EXPECT_FALSE(QelDataBufferIsExclusive(&payload.b));
    ASSERT_NE(nullptr,
              QelCsRavoParserJoinConfComConstruct(&without, "c", "d", false, "r", Alloc()));
    ASSERT_NE(nullptr, QelCsRavoParserJoinConfComAssign(&with, &without));
    EXPECT_EQ(nullptr, QelCsRavoParserJoinConfComGetAppInfo(&with));
    // AppInfo's presence is bit 2, mask 4. The check on the payload that follows shows that the
    // reference was dropped too, not just the bit.
    EXPECT_EQ(0u, with.presence & (1u << 2));
    EXPECT_TRUE(QelDataBufferIsExclusive(&payload.b));
    QelCsRavoParserJoinConfComDestruct(&with);
    QelCsRavoParserJoinConfComDestruct(&without);
}

// A copy shares its payload's storage: the bytes outlive the source.
TEST_F(RavoBinding, CopiesSharePayloadStorage)
{
    QelCsRavoParserAppMsgCom source, copy;
    {
        // The inner block ends the payload's life before the copy is made, so the record has to
        // hold its own reference.
        Buf payload("shared");
        ASSERT_NE(nullptr, QelCsRavoParserAppMsgComConstruct(&source, payload, Alloc()));
    }
    ASSERT_NE(nullptr, QelCsRavoParserAppMsgComConstructCopy(&copy, &source));
    // Compares addresses, not contents: equal bytes in separate storage would fail.
    EXPECT_EQ(QelDataBufferGetDataConst(QelCsRavoParserAppMsgComGetAppMsg(&source)),
              QelDataBufferGetDataConst(QelCsRavoParserAppMsgComGetAppMsg(&copy)));
    QelCsRavoParserAppMsgComDestruct(&source);
    // Read after the source is gone. The hex pairs 73 68 61 72 65 64 are the six letters of
    // "shared".
    EXPECT_EQ("[736861726564]", Show(QelCsRavoParserAppMsgComGetAppMsg(&copy)));
    QelCsRavoParserAppMsgComDestruct(&copy);
}

TEST_F(RavoBinding, SettingAnotherAlternativeReplacesTheFirst)
{
    QelCsRavoParserJoinConfCom join;
    ASSERT_NE(nullptr, QelCsRavoParserJoinConfComConstruct(&join, "c", "d", true, "r", Alloc()));
    ASSERT_NE(nullptr, QelCsRavoParserJoinConfComSetRouterInfo(&join, "info"));
    QelCsRavoParserCommand command;
    ASSERT_NE(nullptr, QelCsRavoParserCommandConstructJoinConf(&command, &join, Alloc()));
    // The command must own its contents, because the record it was built from is released here and
    // the command is used afterwards.
    QelCsRavoParserJoinConfComDestruct(&join);
    QelCsRavoParserStartRingCom ring;
    ASSERT_NE(nullptr, QelCsRavoParserStartRingComConstruct(&ring, "s", Alloc()));
    ASSERT_NE(nullptr, QelCsRavoParserCommandSetStartRing(&command, &ring));
    QelCsRavoParserStartRingComDestruct(&ring);
    // Selector 5 is StartRing. The old accessor must now give NULL, and the text "s" must be
    // readable although the ring record was destructed above.
    EXPECT_EQ(5, QelCsRavoParserCommandGetSelector(&command));
    EXPECT_EQ(nullptr, QelCsRavoParserCommandGetJoinConf(&command));
    EXPECT_STREQ(
        "s", QelCsRavoParserStartRingComGetSource(QelCsRavoParserCommandGetStartRing(&command)));
    QelCsRavoParserCommandDestruct(&command); // the sanitizer sees the JoinConf strings freed
}

TEST_F(RavoBinding, RootWithAndWithoutNamespace)
{
    const std::string golden = ReadFile(GoldenPath("10-heartbeat-notification"));
    QelCsRavoParserMessage* root =
        QelCsRavoParserMessageCreateFromXmlWithLength(golden.data(), golden.size(), Alloc());
    ASSERT_NE(nullptr, root);
    QelString out;
    QelStringConstructDefault(&out, Alloc());
    // With both flags false the root tag carries no attributes and nothing precedes it. An element
    // without content is still written as an opening and closing pair.
    ASSERT_TRUE(QelCsRavoParserMessageEncodeRoot(root, false, false, &out));
    EXPECT_EQ("<RavoMessage><Version>1.6.2</Version><SenderId>ep-7f3a</SenderId><MessageId>1"
              "</MessageId><Notification><Heartbeat></Heartbeat></Notification></RavoMessage>",
              Show(&out));
    QelStringDestruct(&out);
    QelCsRavoParserMessageDestroy(root);

    // A missing allocator and a missing text are each refused with NULL.
    EXPECT_EQ(nullptr, QelCsRavoParserMessageCreateFromXml(golden.c_str(), nullptr));
    EXPECT_EQ(nullptr, QelCsRavoParserMessageCreateFromXml(nullptr, Alloc()));
}

} // namespace
