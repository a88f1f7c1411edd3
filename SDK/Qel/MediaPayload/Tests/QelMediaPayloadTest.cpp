/*
 * Tests the media payload as a map from format key to description, and how one is built from a
 * received RTP packet. The first test carries one payload through inserts, removals, a copy and a
 * clear. The second builds packets with and without a header extension and checks that the "#PKT"
 * entry points into the datagram and that an "#ENG" entry appears just when a parser recognises
 * the energy element. Tests that need the module initialise it first and uninitialise it last. The
 * others check log categories and that comparing payloads aborts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QelMediaConnection.h"
#include "QelMediaPayload.h"
#include "QelOwnExtensionHeaders.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

QelMediaFormatKey Key(const char* text)
{
    return QelMediaFormatKeyFromCStr(text);
}

TEST(QelMediaPayloadTest, KeysAndDescriptions)
{
    const QelMediaFormatKey pkt = Key("#PKT");
    // The first character lands in the lowest byte: '#' 0x23, 'P' 0x50, 'K' 0x4B and 'T' 0x54 give
    // 0x544B5023.
    EXPECT_EQ(0x544B5023u, pkt);
    EXPECT_EQ(756u, QelMediaFormatKeyHash(&pkt));

    QelTestAllocator test;
    QelMediaPayload payload;
    ASSERT_TRUE(QelMediaPayloadConstructDefault(&payload, test.Get()));
    EXPECT_EQ(test.Get(), QelMediaPayloadGetAllocator(&payload));
    QelMediaDescription first, second;
    ASSERT_TRUE(
        QelMediaDescriptionConstructFromBuffer(&first, Key("#ENG"), "\x14\x01", 2, test.Get()));
    ASSERT_TRUE(
        QelMediaDescriptionConstructFromBuffer(&second, Key("#ENG"), "\x7f\x00", 2, test.Get()));
    // Key and length are equal here, so the two descriptions differ just in their bytes, 14 01
    // against 7F 00.
    EXPECT_TRUE(QelMediaDescriptionLess(&first, &second));

    // The steps share one payload and run in order, each starting from the state the previous one
    // left, so reordering them changes the expected results. The lambdas capture nothing, which
    // lets them convert to plain function pointers.
    struct Step
    {
        const char* name;
        bool (*run)(QelMediaPayload*, QelMediaDescription*, QelMediaDescription*);
        bool result;
        // Zero can stand for "no entry" because neither description starts with a zero byte: they
        // start with 0x14 and 0x7f.
        uint8_t engFirstByte; // 0: no "#ENG" entry
    } steps[] = {
        {"insert",
         [](QelMediaPayload* p, QelMediaDescription* a, QelMediaDescription*)
         { return QelMediaPayloadInsertMediaDescriptionByFormat(p, Key("#ENG"), a); },
         true, 0x14},
        {"a second insert keeps the first",
         [](QelMediaPayload* p, QelMediaDescription*, QelMediaDescription* b)
         { return QelMediaPayloadInsertMediaDescriptionByFormat(p, Key("#ENG"), b); },
         false, 0x14},
        {"remove",
         [](QelMediaPayload* p, QelMediaDescription*, QelMediaDescription*)
         { return QelMediaPayloadRemoveMediaDescriptionByFormat(p, Key("#ENG")); },
         true, 0},
        {"remove again",
         [](QelMediaPayload* p, QelMediaDescription*, QelMediaDescription*)
         { return QelMediaPayloadRemoveMediaDescriptionByFormat(p, Key("#ENG")); },
         false, 0},
        {"insert the other",
         [](QelMediaPayload* p, QelMediaDescription*, QelMediaDescription* b)
         { return QelMediaPayloadInsertMediaDescriptionByFormat(p, Key("#ENG"), b); },
         true, 0x7f},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.result, s.run(&payload, &first, &second));
        QelMediaDescription* found =
            QelMediaPayloadFindMediaDescriptionByFormat(&payload, Key("#ENG"));
        if (s.engFirstByte == 0)
        {
            EXPECT_EQ(nullptr, found);
            continue;
        }
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(s.engFirstByte, QelMediaDescriptionGetDataPtr(found)[0]);
        EXPECT_EQ(2u, QelMediaDescriptionGetDataLen(found));
    }
    // The stored description shares the inserted one's storage.
    EXPECT_EQ(QelMediaDescriptionGetDataPtr(&second),
              QelMediaDescriptionGetDataPtr(
                  QelMediaPayloadFindMediaDescriptionByFormat(&payload, Key("#ENG"))));
    // A null payload is accepted by the lookup and simply finds nothing.
    EXPECT_EQ(nullptr, QelMediaPayloadFindMediaDescriptionByFormat(nullptr, Key("#ENG")));

    QelMediaPayload copy;
    // Copying before the clear shows that the copy keeps its own entry once the source has lost
    // its one.
    ASSERT_TRUE(QelMediaPayloadConstructCopy(&copy, &payload));
    QelMediaPayloadClear(&payload);
    EXPECT_EQ(nullptr, QelMediaPayloadFindMediaDescriptionByFormat(&payload, Key("#ENG")));
    EXPECT_NE(nullptr, QelMediaPayloadFindMediaDescriptionByFormat(&copy, Key("#ENG")));

    // An empty description has no storage.
    QelMediaDescription empty;
    ASSERT_TRUE(QelMediaDescriptionConstructCStr(&empty, "#SSQ", 0, test.Get()));
    EXPECT_EQ(0u, QelMediaDescriptionGetDataLen(&empty));
    EXPECT_EQ(nullptr, QelMediaDescriptionGetDataPtr(&empty));

    // Allocation failures are reported.
    test.FailOnCall(1);
    // The payload was cleared and never held "#TFR", so the false result can't come from a
    // duplicate key; it comes from the failed allocation.
    EXPECT_FALSE(QelMediaPayloadInsertMediaDescriptionByFormat(&payload, Key("#TFR"), &first));

    QelMediaDescriptionDestruct(&empty);
    QelMediaDescriptionDestruct(&first);
    QelMediaDescriptionDestruct(&second);
    QelMediaPayloadDestruct(&copy);
    QelMediaPayloadDestruct(&payload);
}

struct ReceiveCase
{
    const char* name;
    bool extension;
    // Used only when extension is set. 0xBEDE marks the one-byte element format of RTP header
    // extensions.
    uint16_t profile;
    bool energyParser; // the connection parses energy elements under ID 8
    // Whether an "#ENG" entry is expected beside "#PKT".
    bool energy;
};

TEST(QelMediaPayloadTest, ReceivedPacketPayloads)
{
    ASSERT_TRUE(QelMediaPayloadInitialize());
    const ReceiveCase cases[] = {
        {"no extension", false, 0, true, false},
        {"another profile", true, 0x1000, true, false},
        {"only unknown elements", true, 0xBEDE, false, false},
        {"a recognised element", true, 0xBEDE, true, true},
    };
    for (const ReceiveCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelTestAllocator test;
        QelMediaConnection connection;
        // The test prepares no other member of the connection, so if payload construction starts
        // to read another one, it must be set up here too.
        QelRtpExtensionHeaderParserConstruct(&connection.extensionHeaderParser);
        if (c.energyParser)
            QelRtpExtensionHeaderParserSetCallbackForId(&connection.extensionHeaderParser, 8,
                                                        QelEnergyExtensionHeaderParse, nullptr);

        // A datagram: the payload is a view of its storage.
        QelDataBuffer datagram, payloadView, body;
        ASSERT_TRUE(QelDataBufferConstruct(&datagram, 172, test.Get()));
        QelDataBufferWriteBytes(&datagram, std::vector<uint8_t>(172, 0x5A).data(), 172);
        // Skips the 12 bytes of a fixed RTP header, leaving 172 - 12 = 160 bytes of payload.
        ASSERT_TRUE(QelDataBufferConstructSubbuffer(&payloadView, &datagram, 12, 160));
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, test.Get());
        header.sequenceNumber = 7;
        header.timestamp = 160;
        header.sourceId = 0x1234;
        // One element and padding: 0x80 is ID 8 with length field 0, meaning one data byte. That
        // byte, 0x94, has the top bit set for voice and 0x14 = 20 in the low seven bits. The two
        // zero bytes pad to a 32-bit word.
        QelDataBufferConstruct(&body, 4, test.Get());
        QelDataBufferWriteBytes(&body, "\x80\x94\x00\x00", 4);
        // The body is the same in each case, so the outcome depends on whether it is attached, on
        // its profile and on the registered parser.
        if (c.extension)
        {
            ASSERT_TRUE(QelRtpHeaderSetExtension(&header, c.profile, &body));
        }

        QelMediaPayload payload;
        ASSERT_TRUE(QelMediaPayloadConstructFromPayload(&payload, &header, &payloadView,
                                                        &connection, test.Get()));
        const QelMediaDescription* pkt =
            QelMediaPayloadFindMediaDescriptionByFormat(&payload, Key("#PKT"));
        ASSERT_NE(nullptr, pkt);
        // Equal pointers, not just equal bytes, prove that the payload was not copied.
        EXPECT_EQ(QelDataBufferGetData(&payloadView), QelMediaDescriptionGetDataPtrConst(pkt));
        EXPECT_EQ(160u, QelMediaDescriptionGetDataLen(pkt));
        EXPECT_FALSE(QelDataBufferIsExclusive(&datagram)) << "#PKT shares the datagram";
        // The exact count also catches a stray entry, for example one made for an element that has
        // no parser.
        EXPECT_EQ(c.energy ? 2u : 1u,
                  QelUnordered_QelMediaFormatKey__QelMediaDescriptionSize(&payload.descriptions));
        if (c.energy)
        {
            // Level -20 with speech.
            const QelMediaDescription* eng =
                QelMediaPayloadFindMediaDescriptionByFormat(&payload, Key("#ENG"));
            ASSERT_NE(nullptr, eng);
            // The entry holds the parsed values rather than the wire byte: 0x94 becomes level 20,
            // then 1 for voice.
            EXPECT_EQ((std::vector<uint8_t>{20, 1}),
                      std::vector<uint8_t>(QelMediaDescriptionGetDataPtrConst(eng),
                                           QelMediaDescriptionGetDataPtrConst(eng) + 2));
        }

        QelMediaPayloadDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        QelDataBufferDestruct(&body);
        QelDataBufferDestruct(&payloadView);
        QelDataBufferDestruct(&datagram);
    }
    {
        SCOPED_TRACE("no memory for the payload's entry");
        QelTestAllocator test;
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, test.Get());
        QelDataBuffer view;
        QelDataBufferConstruct(&view, 0, test.Get());
        QelMediaPayload payload;
        // Armed after the header and view are built, so that the first allocation to fail is one
        // made while constructing the payload. The header has no extension, and the connection is
        // null.
        test.FailFromCall(1);
        EXPECT_FALSE(
            QelMediaPayloadConstructFromPayload(&payload, &header, &view, nullptr, test.Get()));
        // Moves the failure point far out of reach, so allocations work again for the cleanup.
        test.FailFromCall(1000000);
        QelRtpHeaderDestruct(&header);
    }
    QelMediaPayloadUninitialize();
}

TEST(QelMediaPayloadTest, ModuleRegistersItsNineCategories)
{
    ASSERT_TRUE(QelMediaPayloadInitialize());
    const char* names[] = {"QelMediaPayload", "QelMediaConnection", "QelDelayDiffTracker",
                           "QelAba",          "QelAbaAlgorithm",    "QelTfrcLoss",
                           "QelRedRtp",       "QelEnergyRanker",    "QelFec"};
    // EXPECT rather than ASSERT lets one run report each missing category by name. The loop proves
    // that these nine exist, not that there are no others.
    for (const char* n : names)
        EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName(n)) << n;
    EXPECT_STREQ("Forward Error Correction",
                 QelLogCategoryGetDescription(QelLogGetCategoryByName("QelFec")));
    QelMediaPayloadUninitialize();
}

TEST(QelMediaPayloadDeathTest, PayloadsAreNeverCompared)
{
    QelTestAllocator test;
    QelMediaPayload a;
    QelMediaPayloadConstructDefault(&a, test.Get());
    // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
    // so the payload here survives and still has to be destructed. Comparing it with itself shows
    // that even identical operands are refused.
    EXPECT_DEATH(QelMediaPayloadEqual(&a, &a), "never compared");
    EXPECT_DEATH(QelMediaPayloadLess(&a, &a), "never compared");
    QelMediaPayloadDestruct(&a);
}

} // namespace
