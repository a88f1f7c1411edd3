// The one-byte header-extension body builder, parser and the own elements,
// checked against the RFC 5285 readers of tshark and aiortc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QelMediaPayload.h"
#include "QelOwnExtensionHeaders.h"
#include "QelRtpExtensionHeader.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Runs hex strings through the element records, the body builder and the parser, and compares what
// comes out with expected hex. The building tests append records to a body and read it with and
// without padding; the parsing tests walk a body and look at what reached the callbacks or the
// payload. The last tests pack built bodies into RTP packets and let tshark and aiortc read them,
// then parse bodies written by aiortc. The fixture's test allocator serves the bodies, buffers and
// payloads, so a test can make memory run out, and it has to be healed before further use.
typedef std::vector<uint8_t> Bytes;

// Spaces are skipped and each pair of digits becomes one octet, so "10 AA" gives 0x10, 0xAA. A
// pair must not be split by a space, and std::stoi throws on text that does not start as a hex
// number.
Bytes HexBytes(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i < hex.size();)
    {
        if (hex[i] == ' ')
        {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string Hex(const uint8_t* p, size_t n, const char* separator = " ")
{
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char octet[3];
    for (size_t i = 0; i < n; ++i)
    {
        snprintf(octet, sizeof octet, "%02X", p[i]);
        if (i != 0)
            s += separator;
        s += octet;
    }
    return s;
}

std::string Hex(const QelDataBuffer* b, const char* separator = " ")
{
    return Hex(QelDataBufferGetDataConst(b), QelDataBufferGetLength(b), separator);
}

// A buffer with its own storage holding the bytes.
void FillBuffer(QelDataBuffer* b, const Bytes& bytes, QelAllocator* a)
{
    // The extra octet keeps the capacity above zero for an empty body too. A failed assertion
    // leaves only this helper, so the calling test runs on with the buffer it has.
    ASSERT_TRUE(QelDataBufferConstruct(b, bytes.size() + 1, a));
    if (!bytes.empty())
        QelDataBufferWriteBytes(b, bytes.data(), bytes.size());
}

class QelRtpExtensionHeaderTest : public ::testing::Test
{
  protected:
    // When this assertion fails, gtest skips the test body but still calls TearDown.
    void SetUp() override { ASSERT_TRUE(QelMediaPayloadInitialize()); }
    void TearDown() override { QelMediaPayloadUninitialize(); }
    QelTestAllocator test;
    // Initialized from the member above, so test has to stay declared before it.
    QelAllocator* a = test.Get();
};

// ---------------------------------------------------------------- building

// One append: an element, or the raw AddHeader call.
struct Append
{
    enum Kind
    {
        kTfrc,
        kEnergy,
        kSequence,
        kRaw
    } kind;
    // The element ID, which goes into the high four bits of the header octet.
    unsigned id;
    int64_t value;  // RTT, level or sequence number
    uint32_t extra; // send timestamp, speech flag; raw: the length
    // What the append call is expected to return; a refused append must also leave the body
    // unchanged.
    bool added;
};

struct BuildCase
{
    const char* name;
    std::vector<Append> appends;
    // Expected hex as appended, without trailing zeros; the padded form below fills it up to a
    // multiple of four octets.
    const char* unpadded;
    const char* padded;
};

// Builds the record for the step on the stack and returns what its append function returned, so
// the caller can compare that with the added flag. The records in the tables are all valid, hence
// a failed construction counts as a test failure of its own.
bool Apply(const Append& step, QelRtpExtensionHeader* body)
{
    switch (step.kind)
    {
    case Append::kTfrc:
    {
        QelTfrcExtensionHeader tfrc;
        EXPECT_TRUE(
            QelTfrcExtensionHeaderConstruct(&tfrc, static_cast<uint32_t>(step.value), step.extra));
        return QelTfrcExtensionHeaderAppendToRtpExtensionHeader(&tfrc, body, step.id);
    }
    case Append::kEnergy:
    {
        QelEnergyExtensionHeader energy;
        EXPECT_TRUE(QelEnergyExtensionHeaderConstruct(&energy, static_cast<int8_t>(step.value),
                                                      step.extra != 0));
        return QelEnergyExtensionHeaderAppendToRtpExtensionHeader(&energy, body, step.id);
    }
    case Append::kSequence:
    {
        QelSessionSequenceExtensionHeader sequence;
        EXPECT_TRUE(QelSessionSequenceExtensionHeaderConstruct(&sequence,
                                                               static_cast<uint32_t>(step.value)));
        return QelSessionSequenceExtensionHeaderAppendToRtpExtensionHeader(&sequence, body,
                                                                           step.id);
    }
    case Append::kRaw:
    {
        // Longer than the largest length asked for, 17, so that even the refused call names a
        // length that its source really holds.
        const Bytes data(32, 0xEE);
        return QelRtpExtensionHeaderAddHeader(body, step.id, data.data(), step.extra);
    }
    }
    // Not reached for the four kinds; it gives the function a return value on the path after the
    // switch.
    return false;
}

TEST_F(QelRtpExtensionHeaderTest, BuildsBodies)
{
    // A header octet holds the ID in its high half and the data length minus one in its low half.
    // So 66 is ID 6 with 7 octets (3 of RTT, 4 of timestamp), 72 is ID 7 with 3, and EF is ID 14
    // with 16, the largest of both. In the energy octet the top bit is speech and the rest the
    // magnitude: -20 with speech is 0x80 + 0x14 = 94. Ten octets pad to 12, six to 8, seventeen to
    // 20.
    const BuildCase cases[] = {
        {"TFRC under 6 needs no padding",
         {{Append::kTfrc, 6, 0x012345, 0x89ABCDEF, true}},
         "66 01 23 45 89 AB CD EF",
         "66 01 23 45 89 AB CD EF"},
        {"energy after TFRC pads to 12 octets",
         {{Append::kTfrc, 6, 0x012345, 0x89ABCDEF, true}, {Append::kEnergy, 8, -20, 1, true}},
         "66 01 23 45 89 AB CD EF 80 94",
         "66 01 23 45 89 AB CD EF 80 94 00 00"},
        {"the largest RTT and session sequence",
         {{Append::kTfrc, 6, 0xFFFFFF, 0, true}, {Append::kSequence, 7, 0xFFFFFF, 0, true}},
         "66 FF FF FF 00 00 00 00 72 FF FF FF",
         "66 FF FF FF 00 00 00 00 72 FF FF FF"},
        {"energy levels: loudest, quietest, and below the quietest",
         {{Append::kEnergy, 8, 0, 0, true},
          {Append::kEnergy, 8, -127, 0, true},
          {Append::kEnergy, 8, -128, 1, true}},
         "80 00 80 7F 80 FF",
         "80 00 80 7F 80 FF 00 00"},
        {"IDs 0 and 15 and lengths 0 and 17 are refused",
         {{Append::kRaw, 0, 0, 1, false},
          {Append::kRaw, 15, 0, 1, false},
          {Append::kRaw, 3, 0, 0, false},
          {Append::kRaw, 3, 0, 17, false},
          {Append::kRaw, 14, 0, 16, true}},
         "EF EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE",
         "EF EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE 00 00 00"},
        {"an empty body stays empty", {}, "", ""},
    };
    for (const BuildCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelRtpExtensionHeader body;
        // Capacity 4: growing goes through the storage's allocator.
        ASSERT_TRUE(QelRtpExtensionHeaderConstruct(&body, 4, a));
        // The steps go on after a refused one, so the raw case also shows that four refusals in a
        // row do not spoil the append that follows them.
        for (const Append& step : c.appends)
            EXPECT_EQ(step.added, Apply(step, &body));
        EXPECT_EQ(c.unpadded, Hex(QelRtpExtensionHeaderGetUnpaddedBuffer(&body)));
        EXPECT_EQ(c.padded, Hex(QelRtpExtensionHeaderGetBuffer(&body)));
        // An empty expected string means that nothing was appended, and only then may the body
        // call itself empty.
        EXPECT_EQ(c.padded[0] == '\0', QelRtpExtensionHeaderIsEmpty(&body));
        QelRtpExtensionHeaderDestruct(&body);
    }
}

TEST_F(QelRtpExtensionHeaderTest, CopiesShareUntilTheyWrite)
{
    QelRtpExtensionHeader body, copy, received;
    ASSERT_TRUE(QelRtpExtensionHeaderConstruct(&body, 0, a));
    // A requested capacity of 0 selects the default of 32 octets instead of a body without
    // storage.
    EXPECT_EQ(32u, QelDataBufferGetCapacity(QelRtpExtensionHeaderGetUnpaddedBuffer(&body)));
    QelSessionSequenceExtensionHeader sequence;
    ASSERT_TRUE(QelSessionSequenceExtensionHeaderConstruct(&sequence, 0x010203));
    ASSERT_TRUE(QelSessionSequenceExtensionHeaderAppendToRtpExtensionHeader(&sequence, &body, 7));
    ASSERT_TRUE(QelRtpExtensionHeaderConstructCopy(&copy, &body));
    // Equal data pointers prove that constructing the copy did not duplicate the octets.
    EXPECT_EQ(QelDataBufferGetDataConst(&body.buffer), QelDataBufferGetDataConst(&copy.buffer));

    // The copy appends into storage of its own; the original is untouched.
    QelEnergyExtensionHeader energy;
    ASSERT_TRUE(QelEnergyExtensionHeaderConstructDefault(&energy));
    ASSERT_TRUE(QelEnergyExtensionHeaderAppendToRtpExtensionHeader(&energy, &copy, 8));
    // The default energy record is the quietest level without speech, 7F. Four octets of sequence
    // element and two of energy make six, padded to 8.
    EXPECT_EQ("72 01 02 03 80 7F 00 00", Hex(QelRtpExtensionHeaderGetBuffer(&copy)));
    EXPECT_EQ("72 01 02 03", Hex(QelRtpExtensionHeaderGetBuffer(&body)));

    // A received body is taken as it is and grows like a built one; a buffer
    // without storage cannot grow and is refused.
    QelDataBuffer wire, none;
    FillBuffer(&wire, HexBytes("10 AA"), a);
    ASSERT_TRUE(QelRtpExtensionHeaderConstructFromUnpaddedBuffer(&received, &wire));
    // The two octets are appended to a view of the storage that wire still holds, so the builder
    // has to move to its own first; the check on wire below would otherwise see changed storage.
    ASSERT_TRUE(QelEnergyExtensionHeaderAppendToRtpExtensionHeader(&energy, &received, 8));
    EXPECT_EQ("10 AA 80 7F", Hex(QelRtpExtensionHeaderGetBuffer(&received)));
    EXPECT_EQ("10 AA", Hex(&wire));
    // Capacity 0 gives a buffer without storage here, unlike the body constructor, which picks a
    // default size.
    QelDataBufferConstruct(&none, 0, a);
    EXPECT_EQ(nullptr, QelRtpExtensionHeaderConstructFromUnpaddedBuffer(&copy, &none));

    // No memory for storage of its own: refused, the body as it was.
    QelRtpExtensionHeader shared;
    QelRtpExtensionHeaderConstructCopy(&shared, &body);
    // The new element needs 17 octets after the 4 present, which the capacity of 32 would hold. It
    // is the sharing with body that forces an allocation, and that allocation now fails.
    test.FailAlways();
    const Bytes data(16, 1);
    EXPECT_FALSE(QelRtpExtensionHeaderAddHeader(&shared, 1, data.data(), data.size()));
    test.Heal();
    // The refusal must not leave a half-written element or a changed length behind.
    EXPECT_EQ("72 01 02 03", Hex(QelRtpExtensionHeaderGetBuffer(&shared)));
    QelRtpExtensionHeaderDestruct(&shared);

    QelDataBufferDestruct(&none);
    QelDataBufferDestruct(&wire);
    QelRtpExtensionHeaderDestruct(&received);
    QelRtpExtensionHeaderDestruct(&copy);
    QelRtpExtensionHeaderDestruct(&body);
}

// ---------------------------------------------------------------- records

TEST_F(QelRtpExtensionHeaderTest, RecordLimits)
{
    QelTfrcExtensionHeader tfrc;
    // The RTT travels in three octets, so 0xFFFFFF is the largest value and 0x1000000 the first
    // one refused.
    EXPECT_EQ(nullptr, QelTfrcExtensionHeaderConstruct(&tfrc, 0x1000000, 0));
    ASSERT_TRUE(QelTfrcExtensionHeaderConstruct(&tfrc, 0xFFFFFF, 7));
    EXPECT_FALSE(QelTfrcExtensionHeaderSetRtt(&tfrc, 0x1000000));
    // A refused set keeps the old value; it neither cuts the number to 24 bits nor clears it.
    EXPECT_EQ(0xFFFFFFu, QelTfrcExtensionHeaderGetRtt(&tfrc));

    QelSessionSequenceExtensionHeader sequence;
    EXPECT_EQ(nullptr, QelSessionSequenceExtensionHeaderConstruct(&sequence, 0x1000000));
    ASSERT_TRUE(QelSessionSequenceExtensionHeaderConstruct(&sequence, 5));
    EXPECT_FALSE(QelSessionSequenceExtensionHeaderSetSequenceNumber(&sequence, 0x1000000));
    // Same rule as for the RTT: the refused 0x1000000 leaves the 5 in place.
    EXPECT_EQ(5u, QelSessionSequenceExtensionHeaderGetSequenceNumber(&sequence));

    // Levels are 0 or below; -128 has no 7-bit magnitude and is sent as the
    // quietest level, never as the loudest.
    struct EnergyCase
    {
        int level;
        bool accepted;
        int readBack;
    };
    // Positive levels are refused at both ends of their range. The last row is accepted but reads
    // back as -127, because the clamping happens when the level is stored and not only when it is
    // sent.
    const EnergyCase levels[] = {{1, false, 0},    {127, false, 0},    {0, true, 0},
                                 {-20, true, -20}, {-127, true, -127}, {-128, true, -127}};
    for (const EnergyCase& c : levels)
    {
        SCOPED_TRACE(c.level);
        QelEnergyExtensionHeader energy;
        const bool built = QelEnergyExtensionHeaderConstruct(&energy, static_cast<int8_t>(c.level),
                                                             true) != nullptr;
        EXPECT_EQ(c.accepted, built);
        // Starts again from the default of -127, whatever the construction above returned, so that
        // the setter is tested from a known state.
        QelEnergyExtensionHeaderConstructDefault(&energy);
        EXPECT_EQ(c.accepted,
                  QelEnergyExtensionHeaderSetEnergy(&energy, static_cast<int8_t>(c.level)));
        // After a refused level the default -127 must still be there; after an accepted one the
        // level as stored.
        EXPECT_EQ(c.accepted ? c.readBack : -127, QelEnergyExtensionHeaderGetEnergy(&energy));
    }

    // One host for all three, matched as whole strings by peers.
    EXPECT_STREQ("http://" QEL_OWN_EXTENSION_URI_HOST "/022009/extheaders.htm#tfrc",
                 QelTfrcExtensionHeaderGetUri());
    EXPECT_STREQ("http://" QEL_OWN_EXTENSION_URI_HOST "/022009/extheaders.htm#energy",
                 QelEnergyExtensionHeaderGetUri());
    EXPECT_STREQ("http://" QEL_OWN_EXTENSION_URI_HOST "/022009/extheaders.htm#session-seq",
                 QelSessionSequenceExtensionHeaderGetUri());
}

// ---------------------------------------------------------------- parsing

// Records the elements handed to it; takes them when told to.
struct Recorder
{
    std::vector<std::string> elements; // "id:data"
    bool takes = true;
    // Static, so that it fits the parser's plain callback type; the recorder comes in through
    // userData and has to outlive the parses.
    static bool Take(QelRtpExtensionHeaderParser* parser, const QelDataBuffer* element, void*,
                     void* userData)
    {
        Recorder* self = static_cast<Recorder*>(userData);
        // Reading one octet in front of the data works only because the element is a view into the
        // body, where its header octet lies directly before it. For 31 CC DD the octet is 31,
        // which gives ID 3.
        const int id = static_cast<int>(
            (QelDataBufferGetDataConst(element)[-1] >> 4)); // the header octet before the data
        EXPECT_NE(nullptr, parser);
        self->elements.push_back(std::to_string(id) + ":" + Hex(element, ""));
        // The return value tells the parser whether the element was taken, which decides the
        // result of the whole parse.
        return self->takes;
    }
};

struct ParseCase
{
    const char* name;
    const char* body;
    std::vector<std::string> delivered;
    bool result;
    const char* debug; // the DEBUG text, "" for none
};

TEST_F(QelRtpExtensionHeaderTest, WalksBodies)
{
    // A parse returns true when at least one element was taken and no malformed element stopped
    // it. In 00 00 61 05 the zeros are skipped one by one, then 61 announces two octets where one
    // remains. F0 has ID 15 and stops the walk without an error, so 10 BB is not delivered but
    // 1:AA still counts. 20 BB has no callback, and its length is used to step over it to 31 CC
    // DD.
    const ParseCase cases[] = {
        {"padding, then an element longer than what follows",
         "00 00 61 05",
         {},
         false,
         "Extension header length is wrong: field length is 1, only 1 bytes remain in compound "
         "header"},
        {"ID 15 ends the walk",
         "10 AA F0 10 BB",
         {"1:AA"},
         true,
         "Extension ID 15 encountered; terminating parse"},
        {"ID 0 with a length",
         "05 00",
         {},
         false,
         "Non-padding extension header byte 5 has ID field 0"},
        {"an ID without a callback is skipped",
         "20 BB 31 CC DD",
         {"3:CCDD"},
         true,
         "Extension header had unknown ID 2"},
        {"only unknown IDs", "20 BB 00 00", {}, false, "Extension header had unknown ID 2"},
        {"the longest element, then padding",
         "EF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 00 00 00",
         {"14:000102030405060708090A0B0C0D0E0F"},
         true,
         ""},
        {"an empty body", "", {}, false, ""},
    };
    QelRtpExtensionHeaderParser parser, copy;
    QelRtpExtensionHeaderParserConstruct(&parser);
    Recorder recorder;
    // Registers the whole valid ID range; 0 marks padding and 15 ends a walk, so both are refused
    // further down.
    for (unsigned id = 1; id <= 14; ++id)
        ASSERT_TRUE(
            QelRtpExtensionHeaderParserSetCallbackForId(&parser, id, Recorder::Take, &recorder));
    EXPECT_FALSE(QelRtpExtensionHeaderParserSetCallbackForId(&parser, 0, Recorder::Take, nullptr));
    EXPECT_FALSE(QelRtpExtensionHeaderParserSetCallbackForId(&parser, 15, Recorder::Take, nullptr));
    // A null callback removes the entry for ID 2, which the unknown-ID cases rely on. The user
    // data given with it is dropped as well.
    ASSERT_TRUE(QelRtpExtensionHeaderParserSetCallbackForId(&parser, 2, nullptr, &recorder));
    // Entries are indexed by ID minus one, so ID 2 sits at index 1.
    EXPECT_EQ(nullptr, parser.entries[1].userData);
    // The parses below use only the copy, which shows that callbacks, user data and the removed
    // entry are carried over.
    QelRtpExtensionHeaderParserConstructCopy(&copy, &parser);
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Made anew in each round, so that the messages compared belong to this case alone.
        qeltest::LogCapture log("QelMediaPayload", {QEL_LOG_LEVEL_DEBUG});
        recorder.elements.clear();
        QelDataBuffer body;
        FillBuffer(&body, HexBytes(c.body), a);
        EXPECT_EQ(c.result, QelRtpExtensionHeaderParserParseExtension(&copy, &body, nullptr));
        EXPECT_EQ(c.delivered, recorder.elements);
        if (c.debug[0] != '\0')
        {
            // Compares the whole list: exactly one message is expected, and a second one would
            // fail too.
            EXPECT_EQ(std::vector<std::string>{c.debug}, log.Messages());
        }
        else
        {
            EXPECT_TRUE(log.Messages().empty());
        }
        QelDataBufferDestruct(&body);
    }
    // Elements that no callback takes make the parse false.
    recorder.takes = false;
    QelDataBuffer body;
    FillBuffer(&body, HexBytes("10 AA"), a);
    // The copy holds a pointer to the same recorder, so the changed flag reaches it without
    // registering the callback again. The body is well formed, and yet the result is false.
    EXPECT_FALSE(QelRtpExtensionHeaderParserParseExtension(&copy, &body, nullptr));
    QelDataBufferDestruct(&body);
    QelRtpExtensionHeaderParserDestruct(&copy);
    QelRtpExtensionHeaderParserDestruct(&parser);
}

// The own elements' parsers, installed as a media connection installs them.
void InstallOwnParsers(QelRtpExtensionHeaderParser* parser)
{
    QelRtpExtensionHeaderParserConstruct(parser);
    // IDs 6, 7 and 8 must match those in the hex bodies of the tests, in OwnPackets and in what
    // the peer script writes.
    QelRtpExtensionHeaderParserSetCallbackForId(parser, 6, QelTfrcExtensionHeaderParse, nullptr);
    QelRtpExtensionHeaderParserSetCallbackForId(parser, 7, QelSessionSequenceExtensionHeaderParse,
                                                nullptr);
    QelRtpExtensionHeaderParserSetCallbackForId(parser, 8, QelEnergyExtensionHeaderParse, nullptr);
}

// What a parse stored, as "KEY=hex" in key order of the three own keys.
std::string Stored(QelMediaPayload* payload)
{
    std::string s;
    for (const char* key : {"#TFR", "#SSQ", "#ENG"})
    {
        QelMediaDescription* d =
            QelMediaPayloadFindMediaDescriptionByFormat(payload, QelMediaFormatKeyFromCStr(key));
        // A missing record adds nothing, so an empty result means that none of the three elements
        // was stored.
        if (d == nullptr)
            continue;
        if (!s.empty())
            s += " ";
        s += std::string(key) + "=" + Hex(QelMediaDescriptionGetDataConst(d), "");
    }
    return s;
}

// Host-order records as the payload keeps them.
std::string RecordHex(const void* record, size_t size)
{
    // Takes the octets as they lie in memory. Expected strings made this way hold on little-endian
    // and big-endian machines alike, where literals would fit only one.
    return Hex(static_cast<const uint8_t*>(record), size, "");
}

TEST_F(QelRtpExtensionHeaderTest, OwnElementsFillThePayload)
{
    // The wire has the RTT as 01 23 45 and the timestamp as 89 AB CD EF, high octet first; the
    // stored record must hold these numbers in the machine's own order.
    const QelTfrcExtensionHeader tfrc = {0x012345, 0x89ABCDEF};
    const uint32_t sequence = 0xABCDEF;
    const std::string tfrcRecord = "#TFR=" + RecordHex(&tfrc, sizeof tfrc);
    const std::string sequenceRecord = "#SSQ=" + RecordHex(&sequence, sizeof sequence);
    struct Case
    {
        const char* name;
        const char* body;
        bool result;
        std::string stored;
    };
    // The energy record is two octets, magnitude and speech flag: 94 splits into 0x14 = 20 and 1,
    // hence 1401. The wrong-length body can be walked without trouble (2, 4 and 2 octets instead
    // of 7, 3 and 1), but each parser turns its element down, so nothing is taken. In 80 94 80 01
    // the second element does not replace the first, and the parse still returns true.
    const Case cases[] = {
        {"all three", "66 01 23 45 89 AB CD EF 72 AB CD EF 80 94 00 00", true,
         tfrcRecord + " " + sequenceRecord + " #ENG=1401"},
        {"quiet without speech", "80 7F", true, "#ENG=7F00"},
        {"wrong lengths are refused", "61 01 02 73 01 02 03 04 81 00 01", false, ""},
        {"a repeated element keeps the first", "80 94 80 01", true, "#ENG=1401"},
    };
    QelRtpExtensionHeaderParser parser;
    InstallOwnParsers(&parser);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh payload: because the first record of a kind is kept, leftovers
        // from an earlier case would hide what this one stores.
        QelMediaPayload payload;
        ASSERT_TRUE(QelMediaPayloadConstructDefault(&payload, a));
        QelDataBuffer body;
        FillBuffer(&body, HexBytes(c.body), a);
        EXPECT_EQ(c.result, QelRtpExtensionHeaderParserParseExtension(&parser, &body, &payload));
        EXPECT_EQ(c.stored, Stored(&payload));
        QelDataBufferDestruct(&body);
        QelMediaPayloadDestruct(&payload);
    }
    // No memory for the record: the element is not taken.
    QelMediaPayload payload;
    ASSERT_TRUE(QelMediaPayloadConstructDefault(&payload, a));
    QelDataBuffer body;
    FillBuffer(&body, HexBytes("80 94"), a);
    // Switched on only now, since the payload and the body above need the allocator themselves.
    test.FailAlways();
    EXPECT_FALSE(QelRtpExtensionHeaderParserParseExtension(&parser, &body, &payload));
    test.Heal();
    EXPECT_EQ("", Stored(&payload));
    QelDataBufferDestruct(&body);
    QelMediaPayloadDestruct(&payload);
}

// ---------------------------------------------------------------- outside truth

const char kPython[] = "/usr/bin/python3"; // the interpreter Debian's python3-aiortc is for
const char kTshark[] = "/usr/bin/tshark";
// The peer script is run with a mode as its first argument: pcap writes the given packets to a
// file, read prints what aiortc finds in them, write prints bodies made by aiortc.
const std::string kPeer = std::string(QEL_TEST_SOURCE_DIR) + "/rtp_extension_peer.py";

// RTP packets (PCMU, 4 payload octets) carrying bodies built by the builder.
std::vector<std::string> OwnPackets(QelAllocator* a)
{
    struct Body
    {
        uint32_t rtt, timestamp, sequence;
        int level;
        bool speech;
    };
    // The second and third rows put the limits on the wire: largest and smallest RTT, timestamp
    // and sequence number, a level of -128 that goes out as 7F, and level 0 with speech, which is
    // 80.
    const Body bodies[] = {{0x012345, 0x89ABCDEF, 1, -20, true},
                           {0xFFFFFF, 0, 0xFFFFFF, -128, false},
                           {0, 0xFFFFFFFF, 0, 0, true}};
    std::vector<std::string> packets;
    // The packets get the numbers 100, 101 and 102, which the tshark test expects in its first
    // column.
    uint16_t seq = 100;
    for (const Body& b : bodies)
    {
        QelRtpExtensionHeader body;
        QelRtpExtensionHeaderConstruct(&body, 0, a);
        QelTfrcExtensionHeader tfrc;
        QelSessionSequenceExtensionHeader sequence;
        QelEnergyExtensionHeader energy;
        QelTfrcExtensionHeaderConstruct(&tfrc, b.rtt, b.timestamp);
        QelSessionSequenceExtensionHeaderConstruct(&sequence, b.sequence);
        QelEnergyExtensionHeaderConstruct(&energy, static_cast<int8_t>(b.level), b.speech);
        // The order of these appends is the order in which both tools list the elements. The body
        // has 8 + 4 + 2 = 14 octets and is padded to 16.
        EXPECT_TRUE(QelTfrcExtensionHeaderAppendToRtpExtensionHeader(&tfrc, &body, 6));
        EXPECT_TRUE(
            QelSessionSequenceExtensionHeaderAppendToRtpExtensionHeader(&sequence, &body, 7));
        EXPECT_TRUE(QelEnergyExtensionHeaderAppendToRtpExtensionHeader(&energy, &body, 8));
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, a);
        header.sequenceNumber = seq++;
        header.sourceId = 0x11223344;
        EXPECT_TRUE(QelRtpHeaderSetExtension(&header, QEL_RTP_EXTENSION_PROFILE_ONE_BYTE,
                                             QelRtpExtensionHeaderGetBuffer(&body)));
        // The length is asked for after the extension has been set, so that it is counted. The
        // packet starts out filled with D5; encoding the header overwrites the front and leaves
        // the last four octets as payload.
        Bytes packet(QelRtpHeaderGetEncodedLength(&header) + 4, 0xD5);
        QelRtpHeaderToBuf(&header, packet.data());
        packets.push_back(Hex(packet.data(), packet.size(), ""));
        QelRtpHeaderDestruct(&header);
        QelRtpExtensionHeaderDestruct(&body);
    }
    return packets;
}

std::string Join(const std::vector<std::string>& words)
{
    std::string s;
    // A space goes before each word, the first included, so the result can be put straight behind
    // the mode or file name in a command line.
    for (const std::string& w : words)
        s += " " + w;
    return s;
}

TEST_F(QelRtpExtensionHeaderTest, TsharkDissectsOurElements)
{
    if (access(kTshark, X_OK) != 0 || access(kPython, X_OK) != 0)
        GTEST_SKIP() << "tshark or python3 is not installed";
    const std::string pcap = testing::TempDir() + "own_extensions.pcap";
    qeltest::Shell(std::string(kPython) + " " + kPeer + " pcap " + pcap + Join(OwnPackets(a)));
    // The -d option makes tshark decode UDP port 5004 as RTP. Its messages on stderr are thrown
    // away, so that only the field lines are compared.
    const std::string fields =
        qeltest::Shell(std::string(kTshark) + " -r " + pcap +
                       " -d udp.port==5004,rtp -T fields -e rtp.seq -e rtp.ext.rfc5285.id -e "
                       "rtp.ext.rfc5285.len -e rtp.ext.rfc5285.data 2>/dev/null");
    // One line per packet with tabs between the fields; the three elements within a field are
    // separated by commas. The padding does not show up as an element.
    EXPECT_EQ("100\t6,7,8\t7,3,1\t01234589abcdef,000001,94\n"
              "101\t6,7,8\t7,3,1\tffffff00000000,ffffff,7f\n"
              "102\t6,7,8\t7,3,1\t000000ffffffff,000000,80\n",
              fields);
    // The check above is not fatal, so the file is removed after a mismatch too.
    remove(pcap.c_str());
}

TEST_F(QelRtpExtensionHeaderTest, AiortcReadsOurBodiesAndWeReadItsBodies)
{
    // The import's error output is merged in, so the comparison holds only if the import succeeds
    // and prints nothing; otherwise the test is skipped.
    if (access(kPython, X_OK) != 0 ||
        qeltest::Shell(std::string(kPython) + " -c 'import aiortc' 2>&1 && echo ok") != "ok\n")
        GTEST_SKIP() << "python3-aiortc is not installed";
    // aiortc finds our elements, and reads our energy octet as an RFC 6464
    // audio level (speech flag, magnitude).
    EXPECT_EQ("{\"elements\": [[6, \"01234589abcdef\"], [7, \"000001\"], [8, \"94\"]], "
              "\"level\": [true, 20]}\n"
              "{\"elements\": [[6, \"ffffff00000000\"], [7, \"ffffff\"], [8, \"7f\"]], "
              "\"level\": [false, 127]}\n"
              "{\"elements\": [[6, \"000000ffffffff\"], [7, \"000000\"], [8, \"80\"]], "
              "\"level\": [true, 0]}\n",
              qeltest::Shell(std::string(kPython) + " " + kPeer + " read" + Join(OwnPackets(a))));

    // Bodies aiortc writes: our three elements, then its own audio level.
    const std::string written = qeltest::Shell(std::string(kPython) + " " + kPeer + " write");
    const size_t newline = written.find('\n');
    // Has to be fatal, because both bodies are cut out at this position.
    ASSERT_NE(std::string::npos, newline);
    const QelTfrcExtensionHeader tfrc = {0x012345, 0x8899AABB};
    const uint32_t sequence = 0xABCDEF;
    // The second body carries only the audio level that aiortc wrote under ID 8: 0x21 is a
    // magnitude of 33, followed by the speech flag. That our energy parser accepts it shows that
    // the two formats agree.
    const std::string expected[] = {"#TFR=" + RecordHex(&tfrc, sizeof tfrc) + " #SSQ=" +
                                        RecordHex(&sequence, sizeof sequence) + " #ENG=1401",
                                    "#ENG=2101"};
    // The output is two lines. The second length leaves out the first line, its newline and the
    // final one: for "AA\nBB\n" it is 6 - 2 - 2 = 2.
    const std::string bodies[] = {written.substr(0, newline),
                                  written.substr(newline + 1, written.size() - newline - 2)};
    QelRtpExtensionHeaderParser parser;
    InstallOwnParsers(&parser);
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(bodies[i]);
        QelMediaPayload payload;
        ASSERT_TRUE(QelMediaPayloadConstructDefault(&payload, a));
        QelDataBuffer body;
        FillBuffer(&body, HexBytes(bodies[i]), a);
        EXPECT_TRUE(QelRtpExtensionHeaderParserParseExtension(&parser, &body, &payload));
        EXPECT_EQ(expected[i], Stored(&payload));
        QelDataBufferDestruct(&body);
        QelMediaPayloadDestruct(&payload);
    }
}

} // namespace
