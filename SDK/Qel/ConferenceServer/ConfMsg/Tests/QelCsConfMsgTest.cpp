// ConfMsg builders, getters and module: the limits on both sides, the
// refusals with and without log lines, and what the documents look like.
#include <functional>
#include <string>
#include <vector>

#include "ConfMsgTestSupport.h"

using namespace confmsgtest;

namespace
{

// ---------------------------------------------------------------- module

TEST_F(ConfMsgTest, VersionCheckComparesTheFirstTwoNumbers)
{
    // The version comes out in three forms, a C string, a QelString and four numbers, and the
    // lines below hold them to the same value.
    EXPECT_STREQ("1.0.2", QelCsConfMsgGetVersion());
    EXPECT_EQ("1.0.2", Text(QelCsConfMsgGetVersionStr()));
    // Filled with nines so that an output left unwritten shows up; the version text has three
    // parts, so the fourth number must come back as 0.
    QelUint n[4] = {9, 9, 9, 9};
    QelCsConfMsgGetVersionNums(&n[0], &n[1], &n[2], &n[3]);
    EXPECT_EQ((std::vector<QelUint>{1, 0, 2, 0}), std::vector<QelUint>(n, n + 4));
    // The first two numbers have to equal 1 and 0, and the third is ignored: 1.0.9 passes, 1.1.2
    // fails on its second number and 2.0.2 on its first. A missing second number counts as 0, so
    // "1" passes, but a text without a leading number, such as ".1.0" or the empty one, is
    // refused.
    const struct
    {
        const char* text;
        bool accepted;
    } cases[] = {{"1.0.9", true},  {"1.0", true},   {"1.0.2", true}, {"1.1.2", false},
                 {"2.0.2", false}, {".1.0", false}, {"", false},     {"1", true}};
    for (const auto& c : cases)
        EXPECT_EQ(c.accepted, QelCsConfMsgVersionCheck(Str(c.text))) << c.text;
    // A null text is refused like a version that does not match.
    EXPECT_FALSE(QelCsConfMsgVersionCheck(nullptr));
}

// Splitting fills missing parts with 0 and drops what follows the fourth number. An empty part
// ends the reading: "1..5" gives 1, 0, 0, 0, and the 5 is not picked up. Without a first number
// the split fails.
TEST_F(ConfMsgTest, VersionTextsSplitIntoNumbers)
{
    const struct
    {
        const char* text;
        bool ok;
        QelUint n[4];
    } cases[] = {{"1.0.2", true, {1, 0, 2, 0}},
                 {"2", true, {2, 0, 0, 0}},
                 {"1..5", true, {1, 0, 0, 0}},
                 {"1.2.3.4.5", true, {1, 2, 3, 4}},
                 {".5", false, {0, 0, 0, 0}}};
    for (const auto& c : cases)
    {
        // The sevens show that the outputs are written on failure too: ".5" returns false and
        // still has to leave four zeros.
        QelUint n[4] = {7, 7, 7, 7};
        EXPECT_EQ(c.ok, QelCsConfMsgVersionStrToNums(Str(c.text), &n[0], &n[1], &n[2], &n[3]))
            << c.text;
        EXPECT_EQ(std::vector<QelUint>(c.n, c.n + 4), std::vector<QelUint>(n, n + 4)) << c.text;
    }
}

// This test uses no fixture and balances its own calls, two initialisations with two undos and
// then one with one. The refusal after the second undo holds just when nothing else in the process
// has the module initialised at that moment.
TEST(ConfMsgModule, AnotherInitialisationKeepsTheVersionUntilTheLastUndo)
{
    ASSERT_TRUE(QelCsConfMsgInitialize());
    ASSERT_TRUE(QelCsConfMsgInitialize());
    // Takes the count from two to one, so the version text must still be there.
    QelCsConfMsgUninitialize();
    EXPECT_EQ("1.0.2", Text(QelCsConfMsgGetVersionStr()));
    EXPECT_TRUE(QelCsConfMsgVersionCheck(Str("1.0")));
    QelCsConfMsgUninitialize();
    // The last undo destroyed the version: nothing matches it any more.
    EXPECT_FALSE(QelCsConfMsgVersionCheck(Str("1.0")));
    // After the count has dropped to zero, a fresh initialisation has to build the version again,
    // not merely raise the count.
    ASSERT_TRUE(QelCsConfMsgInitialize());
    EXPECT_TRUE(QelCsConfMsgVersionCheck(Str("1.0")));
    QelCsConfMsgUninitialize();
}

// Types 1 to 6 have texts of their own. Values on either side of that range, here -1, 0 and 7,
// fall back to "Unknown", so the function can be given a type that has not been checked.
TEST_F(ConfMsgTest, TypeTexts)
{
    const struct
    {
        QelInt type;
        const char* text;
    } cases[] = {{0, "Unknown"},  {1, "Camera"}, {2, "Visca"},   {3, "Text"},    {4, "BlockMedia"},
                 {5, "MediaOff"}, {6, "Other"},  {7, "Unknown"}, {-1, "Unknown"}};
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, QelCsConfMsgGetTypeStr(c.type)) << c.type;
    // A null message reads as type 0, id 0 and no version. Type 0 is the one the table above calls
    // "Unknown".
    EXPECT_EQ(0, QelCsConfMsgGetType(nullptr));
    EXPECT_EQ(0u, QelCsConfMsgGetId(nullptr));
    EXPECT_EQ(nullptr, QelCsConfMsgGetMessageVersion(nullptr));
}

TEST_F(ConfMsgTest, CreateFromXmlRefusesNothing)
{
    const std::string doc = Doc("<TextMsg><Text>x</Text></TextMsg>");
    // A length of 0 and a null pointer are each refused, even when the other argument is valid.
    EXPECT_EQ(nullptr, QelCsConfMsgCreateFromXml(doc.data(), 0));
    EXPECT_EQ(nullptr, QelCsConfMsgCreateFromXml(nullptr, doc.size()));
    Parsed p(doc);
    ASSERT_NE(nullptr, p.m);
    // Doc was called without an id, and its default is 7; the builder tests rely on the same
    // default when they pass 7 themselves.
    EXPECT_EQ(7u, QelCsConfMsgGetId(p.m));
    EXPECT_EQ(QELCSCONFMSGPARSERMSG_TextMsg, QelCsConfMsgGetType(p.m));
    // This string is neither constructed nor destructed here, so the encoder has to refuse the
    // null message without leaving anything in it.
    QelString untouched;
    EXPECT_EQ(nullptr, QelCsConfMsgEncodeToXml(&untouched, nullptr));
    EXPECT_EQ(nullptr, QelCsConfMsgEncodeToXml(nullptr, p.m));
}

// ---------------------------------------------------------------- camera start

const QelCsConfMsgParserCameraPanType kLeft = QELCSCONFMSGPARSERCAMERAPANTYPE_Left;
const QelCsConfMsgParserCameraTiltType kUp = QELCSCONFMSGPARSERCAMERATILTTYPE_Up;
const QelCsConfMsgParserCameraZoomType kIn = QELCSCONFMSGPARSERCAMERAZOOMTYPE_In;
const QelCsConfMsgParserCameraFocusType kOut = QELCSCONFMSGPARSERCAMERAFOCUSTYPE_Out;

// The builder turns a timeout of 0 into the maximum, 800, keeps 1 to 800 as given and refuses 801.
// It needs at least one direction. The two refusals differ: the timeout one is silent, while the
// missing direction writes a log line.
TEST_F(ConfMsgTest, CameraStartBuilderLimits)
{
    const struct
    {
        const char* name;
        QelUint timeout;
        // Each flag decides whether the builder gets a pointer to a direction or null.
        bool pan, tilt, zoom, focus;
        const char* body; // NULL: refused
        const char* log;  // expected log line, NULL for none
    } cases[] = {
        {"timeout 0 is the maximum", 0, true, false, false, false,
         "<Camera><CameraId>c</CameraId><Command>Start</Command><Pan>Left</Pan>"
         "<Timeout>800</Timeout></Camera>",
         nullptr},
        {"800 kept", 800, false, true, false, false,
         "<Camera><CameraId>c</CameraId><Command>Start</Command><Tilt>Up</Tilt>"
         "<Timeout>800</Timeout></Camera>",
         nullptr},
        {"801 refused silently", 801, true, true, true, true, nullptr, nullptr},
        {"focus alone", 5, false, false, false, true,
         "<Camera><CameraId>c</CameraId><Command>Start</Command><Focus>Out</Focus>"
         "<Timeout>5</Timeout></Camera>",
         nullptr},
        {"every direction in order", 1, true, true, true, true,
         "<Camera><CameraId>c</CameraId><Command>Start</Command><Pan>Left</Pan><Tilt>Up</Tilt>"
         "<Zoom>In</Zoom><Focus>Out</Focus><Timeout>1</Timeout></Camera>",
         nullptr},
        {"no direction", 5, false, false, false, false, nullptr,
         "ConfMsgConstructCameraStart failed - No parameters set."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConfMsgLog log;
        Built b(
            [&](QelCsConfMsgParserMessage* m)
            {
                // Directions go in by address, and null means the direction is absent, which is
                // why the values are named constants that have an address. The id 7 matches the
                // default of Doc.
                return QelCsConfMsgConstructCameraStart(
                    m, 7, Str("c"), c.pan ? &kLeft : nullptr, c.tilt ? &kUp : nullptr,
                    c.zoom ? &kIn : nullptr, c.focus ? &kOut : nullptr, c.timeout);
            });
        EXPECT_EQ(c.body != nullptr, b.ok);
        // A refused build leaves no message to encode, so the text is compared just for the rows
        // that have a body.
        if (b.ok)
        {
            EXPECT_EQ(Doc(c.body), Encode(&b.m));
        }
        // A row without a log text expects an empty list, so an unexpected line fails the row as
        // surely as a missing one.
        EXPECT_EQ(c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{},
                  log.Messages());
    }
    // The message is not constructed before these calls, nor destructed after them, so a null
    // camera id must be refused without leaving anything in it to clean up.
    QelCsConfMsgParserMessage m;
    EXPECT_EQ(nullptr, QelCsConfMsgConstructCameraStart(nullptr, 1, Str("c"), &kLeft, nullptr,
                                                        nullptr, nullptr, 1));
    EXPECT_EQ(nullptr, QelCsConfMsgConstructCameraStart(&m, 1, nullptr, &kLeft, nullptr, nullptr,
                                                        nullptr, 1));
}

TEST_F(ConfMsgTest, ReceivedCameraStartLimits)
{
    // On the receiving side a missing timeout, 0 and 801 share this one text. Here 0 is refused,
    // although the builder accepts it, because the builder has replaced it with 800 before the
    // document is written.
    const char* kTimeoutLog =
        "ConfMsgGetCameraStart failed - timeout parameter missing or out of range.";
    const struct
    {
        const char* name;
        const char* members;
        bool accepted;
        const char* log;
    } cases[] = {
        {"timeout 1 and tilt up", "<Tilt>Up</Tilt><Timeout>1</Timeout>", true, nullptr},
        {"timeout 800", "<Zoom>Out</Zoom><Timeout>800</Timeout>", true, nullptr},
        {"timeout 0", "<Tilt>Up</Tilt><Timeout>0</Timeout>", false, kTimeoutLog},
        {"timeout 801", "<Tilt>Up</Tilt><Timeout>801</Timeout>", false, kTimeoutLog},
        {"timeout missing", "<Tilt>Up</Tilt>", false, kTimeoutLog},
        {"no direction", "<Timeout>5</Timeout>", false,
         "ConfMsgGetCameraStart failed - message did not contain at least one directional "
         "parameter."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The reader accepts these documents even with a timeout of 801 or no direction. The
        // limits are applied by the getter, hence the assertion that parsing succeeds.
        Parsed p(Doc(std::string("<Camera><CameraId>c</CameraId><Command>Start</Command>") +
                     c.members + "</Camera>"));
        ASSERT_NE(nullptr, p.m);
        ConfMsgLog log;
        // Pan, zoom and focus start out non-null and tilt starts out null, the reverse of what the
        // first row expects. The getter must therefore clear the absent directions as well as set
        // the present one.
        const QelCsConfMsgParserCameraPanType* pan = &kLeft;
        const QelCsConfMsgParserCameraTiltType* tilt = nullptr;
        const QelCsConfMsgParserCameraZoomType* zoom = &kIn;
        const QelCsConfMsgParserCameraFocusType* focus = &kOut;
        QelUint timeout = 0;
        EXPECT_EQ(c.accepted,
                  QelCsConfMsgGetCameraStart(p.m, &pan, &tilt, &zoom, &focus, &timeout));
        EXPECT_EQ(c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{},
                  log.Messages());
        // The outputs are compared for this row alone; in the other rows the result and the log
        // are what counts.
        if (std::string(c.name) == "timeout 1 and tilt up")
        {
            EXPECT_EQ(nullptr, pan);
            ASSERT_NE(nullptr, tilt);
            EXPECT_EQ(kUp, *tilt);
            EXPECT_EQ(nullptr, zoom);
            EXPECT_EQ(nullptr, focus);
            EXPECT_EQ(1u, timeout);
        }
    }
}

// ---------------------------------------------------------------- numbered commands

TEST_F(ConfMsgTest, SourceAndPresetNumbersOnBothSides)
{
    using Build = QelCsConfMsgParserMessage* (*)(QelCsConfMsgParserMessage*, QelUint,
                                                 const QelString*, QelUint);
    using Get = bool (*)(QelCsConfMsgParserMessage*, QelUint*);
    // Each row ties a builder to the getter that reads its command back, with the line that getter
    // logs for a bad number. The function names inside the log texts differ in style from the
    // getters' own names, so they are spelled out and not derived.
    const struct
    {
        const char* command;
        Build build;
        Get get;
        const char* log;
    } kinds[] = {
        {"SelectSource", QelCsConfMsgConstructCameraSelectSource, QelCsConfMsgGetCameraSelectSource,
         "ConfMsgGetCameraSelectSource failed - source number parameter missing or out of "
         "range."},
        {"SourceSwitched", QelCsConfMsgConstructCameraSourceSwitched,
         QelCsConfMsgGetCameraSourceSwitched,
         "ConfMsgGetSourceSwitched failed - source number parameter missing or out of range."},
        {"StorePreset", QelCsConfMsgConstructCameraStorePreset, QelCsConfMsgGetCameraStorePreset,
         "ConfMsgGetStorePreset failed - preset number parameter missing or out of range."},
        {"ActivatePreset", QelCsConfMsgConstructCameraActivatePreset,
         QelCsConfMsgGetCameraActivatePreset,
         "ConfMsgGetActivatePreset failed - preset number parameter missing or out of range."},
    };
    for (const auto& k : kinds)
    {
        SCOPED_TRACE(k.command);
        // These are the two ends of the accepted range. Unlike a camera timeout, 0 is an ordinary
        // value here and is written as it stands.
        for (QelUint n : {0u, 15u})
        {
            Built b([&](QelCsConfMsgParserMessage* m) { return k.build(m, 3, Str("c"), n); });
            ASSERT_TRUE(b.ok);
            const std::string text = Encode(&b.m);
            EXPECT_EQ(Doc(std::string("<Camera><CameraId>c</CameraId><Command>") + k.command +
                              "</Command><Val>" + std::to_string(n) + "</Val></Camera>",
                          3),
                      text);
            // The built text is read again, so builder, encoder, reader and getter are checked as
            // one round trip.
            Parsed p(text);
            // 99 lies outside the range of 0 to 15, so it cannot pass for a number that was read.
            QelUint got = 99;
            EXPECT_TRUE(k.get(p.m, &got));
            EXPECT_EQ(n, got);
            // Every other numbered getter refuses it silently.
            ConfMsgLog log;
            // The four commands carry their number in the same Val element, so the getters have to
            // look at the command too. Otherwise a SelectSource with 15 would also read as preset
            // 15.
            for (const auto& other : kinds)
                if (other.get != k.get)
                {
                    EXPECT_FALSE(other.get(p.m, &got));
                }
            EXPECT_TRUE(log.Messages().empty());
        }
        {
            // 16 is the first number above the range. The builder refuses it without a log line,
            // whereas the getter below logs the same number when it arrives in a document.
            ConfMsgLog log;
            Built b([&](QelCsConfMsgParserMessage* m) { return k.build(m, 3, Str("c"), 16); });
            EXPECT_FALSE(b.ok);
            EXPECT_TRUE(log.Messages().empty());
        }
        // A number out of range and a missing Val lead to the same single log line. Both documents
        // still have to parse, since the check sits in the getter.
        for (const char* val : {"<Val>16</Val>", ""})
        {
            Parsed p(Doc(std::string("<Camera><CameraId>c</CameraId><Command>") + k.command +
                         "</Command>" + val + "</Camera>"));
            ASSERT_NE(nullptr, p.m);
            ConfMsgLog log;
            QelUint got = 99;
            EXPECT_FALSE(k.get(p.m, &got)) << val;
            EXPECT_EQ(std::vector<std::string>{k.log}, log.Messages());
        }
    }
}

TEST_F(ConfMsgTest, CameraGettersRefuseOtherCommandsSilently)
{
    Built stop([](QelCsConfMsgParserMessage* m)
               { return QelCsConfMsgConstructCameraStop(m, 1, Str("cam")); });
    Built cont([](QelCsConfMsgParserMessage* m)
               { return QelCsConfMsgConstructCameraContinue(m, 1, Str("cam")); });
    ASSERT_TRUE(stop.ok && cont.ok);
    // Stop and Continue consist of the camera id and the command alone, with neither a Val nor a
    // Timeout.
    EXPECT_EQ(Doc("<Camera><CameraId>cam</CameraId><Command>Stop</Command></Camera>", 1),
              Encode(&stop.m));
    EXPECT_EQ(Doc("<Camera><CameraId>cam</CameraId><Command>Continue</Command></Camera>", 1),
              Encode(&cont.m));
    ConfMsgLog log;
    // These are left uninitialised because the getter is expected to refuse the Stop command;
    // nothing reads them afterwards.
    const QelCsConfMsgParserCameraPanType* pan;
    const QelCsConfMsgParserCameraTiltType* tilt;
    const QelCsConfMsgParserCameraZoomType* zoom;
    const QelCsConfMsgParserCameraFocusType* focus;
    QelUint timeout;
    EXPECT_FALSE(QelCsConfMsgGetCameraStart(&stop.m, &pan, &tilt, &zoom, &focus, &timeout));
    // Starts at -5 so that the comparison below fails if the getter returns true without writing
    // the command.
    QelCsConfMsgParserCameraCommandType command = -5;
    EXPECT_TRUE(QelCsConfMsgGetCameraType(&stop.m, &command));
    EXPECT_EQ(QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Stop, command);
    const QelString* id = nullptr;
    EXPECT_TRUE(QelCsConfMsgGetCameraId(&cont.m, &id));
    EXPECT_EQ("cam", Text(id));
    // A null output and a null message are refused, and like the wrong command above they must
    // leave the log empty.
    EXPECT_FALSE(QelCsConfMsgGetCameraId(&cont.m, nullptr));
    EXPECT_FALSE(QelCsConfMsgGetCameraType(nullptr, &command));
    EXPECT_TRUE(log.Messages().empty());
}

// ---------------------------------------------------------------- text, block media, media off

TEST_F(ConfMsgTest, BroadcastIsWrittenOnlyWhenTrue)
{
    // A false broadcast is expressed by leaving the element out, whereas Block and Off are written
    // for both true and false. The first row also pins the escaping: the less-than sign and the
    // ampersand are escaped, and the greater-than sign stays as it is.
    const struct
    {
        const char* name;
        // The builders take different arguments, so each row wraps its call in a function of one
        // common shape that the loop can run.
        std::function<QelCsConfMsgParserMessage*(QelCsConfMsgParserMessage*)> build;
        const char* body;
    } cases[] = {
        {"text",
         [](QelCsConfMsgParserMessage* m)
         { return QelCsConfMsgConstructText(m, 2, Str("hi <&>"), false); },
         "<TextMsg><Text>hi &lt;&amp;></Text></TextMsg>"},
        {"text broadcast",
         [](QelCsConfMsgParserMessage* m)
         { return QelCsConfMsgConstructText(m, 2, Str("hi"), true); },
         "<TextMsg><Text>hi</Text><Broadcast>true</Broadcast></TextMsg>"},
        {"block share",
         [](QelCsConfMsgParserMessage* m) {
             return QelCsConfMsgConstructBlockMedia(m, 2, QELCSCONFMSGPARSERSTREAMTYPE_Share, true,
                                                    false);
         },
         "<BlockMedia><Stream>Share</Stream><Block>true</Block></BlockMedia>"},
        {"block audio broadcast",
         [](QelCsConfMsgParserMessage* m) {
             return QelCsConfMsgConstructBlockMedia(m, 2, QELCSCONFMSGPARSERSTREAMTYPE_Audio, false,
                                                    true);
         },
         "<BlockMedia><Stream>Audio</Stream><Block>false</Block><Broadcast>true</Broadcast>"
         "</BlockMedia>"},
        {"media off video",
         [](QelCsConfMsgParserMessage* m) {
             return QelCsConfMsgConstructMediaOff(m, 2, QELCSCONFMSGPARSERSTREAMTYPE_Video, true,
                                                  false);
         },
         "<MediaOff><Stream>Video</Stream><Off>true</Off></MediaOff>"},
        {"media off audio broadcast",
         [](QelCsConfMsgParserMessage* m) {
             return QelCsConfMsgConstructMediaOff(m, 2, QELCSCONFMSGPARSERSTREAMTYPE_Audio, false,
                                                  true);
         },
         "<MediaOff><Stream>Audio</Stream><Off>false</Off><Broadcast>true</Broadcast></MediaOff>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Built b(c.build);
        ASSERT_TRUE(b.ok);
        const std::string text = Encode(&b.m);
        EXPECT_EQ(Doc(c.body, 2), text);
        Parsed p(text);
        ASSERT_NE(nullptr, p.m);
        // The expected flag is derived from the row's own text: a body that mentions Broadcast
        // expects true, any other expects false.
        const bool wantBroadcast = std::string(c.body).find("Broadcast") != std::string::npos;
        // Broadcast starts at the opposite of the expected value, so the getter must write it even
        // when the element is absent from the document.
        QelBool broadcast = !wantBroadcast, flag = false;
        QelCsConfMsgParserStreamType stream = -1;
        const QelString* t = nullptr;
        // The type read back from the document picks the getter, so a message that came back as
        // another kind would end in the wrong branch or in the default one.
        switch (QelCsConfMsgGetType(p.m))
        {
        case QELCSCONFMSGPARSERMSG_TextMsg:
            ASSERT_TRUE(QelCsConfMsgGetText(p.m, &t, &broadcast));
            // The text is compared with the field of the message that was built, not with the
            // escaped form in the table, so the reader has to undo the escaping.
            EXPECT_EQ(Text(QelCsConfMsgParserTextMsgTypeGetTextWithString_(
                          QelCsConfMsgParserMessageGetTextMsg(&b.m))),
                      Text(t));
            break;
        case QELCSCONFMSGPARSERMSG_BlockMedia:
            ASSERT_TRUE(QelCsConfMsgGetBlockMedia(p.m, &stream, &flag, &broadcast));
            // The accessor returns a pointer to the member, which is dereferenced on the ground
            // that the builder has just set it.
            EXPECT_EQ(*QelCsConfMsgParserBlockMediaTypeGetStream(
                          QelCsConfMsgParserMessageGetBlockMedia(&b.m)),
                      stream);
            break;
        case QELCSCONFMSGPARSERMSG_MediaOff:
            ASSERT_TRUE(QelCsConfMsgGetMediaOff(p.m, &stream, &flag, &broadcast));
            EXPECT_EQ(
                *QelCsConfMsgParserMediaOffTypeGetOff(QelCsConfMsgParserMessageGetMediaOff(&b.m)),
                flag);
            break;
        default:
            // Reports the unexpected type and lets the loop carry on with the remaining rows.
            ADD_FAILURE() << "type " << QelCsConfMsgGetType(p.m);
        }
        EXPECT_EQ(wantBroadcast, broadcast != 0);
    }
}

// Share is refused for MediaOff even though BlockMedia accepts it, as the "block share" row above
// shows. The refusal comes with exactly one log line.
TEST_F(ConfMsgTest, ShareCannotBeTurnedOff)
{
    ConfMsgLog log;
    Built b(
        [](QelCsConfMsgParserMessage* m) {
            return QelCsConfMsgConstructMediaOff(m, 1, QELCSCONFMSGPARSERSTREAMTYPE_Share, true,
                                                 false);
        });
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(std::vector<std::string>{"ConfMsgConstructMediaOff failed - Share stream type not "
                                       "allwoed."},
              log.Messages());
}

TEST_F(ConfMsgTest, ReceivedRequiredMembersMissing)
{
    // Each document lacks one member that its getter requires. The row with the lower-case "video"
    // belongs here because stream names are matched by case: an unknown name is reported as a
    // missing stream.
    const struct
    {
        const char* body;
        const char* log;
    } cases[] = {
        {"<TextMsg><Broadcast>true</Broadcast></TextMsg>",
         "ConfMsgGetText failed - required parameter missing."},
        {"<BlockMedia><Block>true</Block></BlockMedia>",
         "ConfMsgGetBlockMedia failed - required stream parameter missing."},
        {"<BlockMedia><Stream>video</Stream><Block>true</Block></BlockMedia>",
         "ConfMsgGetBlockMedia failed - required stream parameter missing."},
        {"<MediaOff><Off>true</Off></MediaOff>",
         "GetMediaOff failed - required stream parameter missing."},
        {"<Visca><MsgType>Command</MsgType><Msg>gQEGBP8=</Msg></Visca>",
         "ConfMsgGetVisca failed - required parameter missing."},
        {"<Visca><CameraId>c</CameraId><MsgType>Command</MsgType></Visca>",
         "ConfMsgGetVisca failed - required parameter missing."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        Parsed p(Doc(c.body));
        if (p.m == nullptr)
            continue; // the reader may refuse the document outright: equally sound
        // The log is opened after parsing, so what the getters write is looked at apart from the
        // reading of the document.
        ConfMsgLog log;
        const QelString* s;
        QelBool a, b;
        QelCsConfMsgParserStreamType stream;
        QelCsConfMsgParserViscaType type;
        const QelDataBuffer* bytes;
        // All four getters run on each document. Three of them meet a foreign type and must stay
        // silent, so the single expected line can come just from the getter whose type fits.
        EXPECT_FALSE(QelCsConfMsgGetText(p.m, &s, &a));
        EXPECT_FALSE(QelCsConfMsgGetBlockMedia(p.m, &stream, &a, &b));
        EXPECT_FALSE(QelCsConfMsgGetMediaOff(p.m, &stream, &a, &b));
        EXPECT_FALSE(QelCsConfMsgGetVisca(p.m, &s, &type, &bytes));
        EXPECT_EQ(std::vector<std::string>{c.log}, log.Messages());
    }
}

// ---------------------------------------------------------------- choice and unparsed

TEST_F(ConfMsgTest, UnknownAlternativeIsKeptVerbatim)
{
    // The attribute, the nested element and the escaped ampersand are there to show any rewriting:
    // decoding and encoding again is allowed to change nothing in the text.
    const std::string body = "<Foo><Bar a=\"1\">1 &amp; 2</Bar></Foo>";
    Parsed p(Doc(body));
    ASSERT_NE(nullptr, p.m);
    // An element that is none of the known messages does not fail the parse. It is kept as the
    // unparsed alternative, whose type text is "Other" and not "Unknown".
    EXPECT_EQ(QELCSCONFMSGPARSERMSG_unparsed, QelCsConfMsgGetType(p.m));
    EXPECT_STREQ("Other", QelCsConfMsgGetTypeStr(QelCsConfMsgGetType(p.m)));
    EXPECT_EQ(Doc(body), Encode(p.m));
    ConfMsgLog log;
    EXPECT_TRUE(CheckGetters(p.m));
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(ConfMsgTest, ChoiceSelectsOneAlternativeAtATime)
{
    // A choice constructed by default has no alternative selected. The message made from it
    // encodes with an empty body and reports type 0.
    QelCsConfMsgParserMsg choice;
    QelCsConfMsgParserMsgConstructDefaultInternal_(&choice, QelMallocAllocatorGet());
    QelCsConfMsgParserMessage m;
    ASSERT_NE(nullptr,
              QelCsConfMsgParserMessageConstruct(&m, "1.0.2", 4, &choice, QelMallocAllocatorGet()));
    EXPECT_EQ(Doc("", 4), Encode(&m));
    EXPECT_EQ(0, QelCsConfMsgGetType(&m));
    QelCsConfMsgParserTextMsgType text;
    QelCsConfMsgParserTextMsgTypeConstruct(&text, "t", QelMallocAllocatorGet());
    // The text is selected first and then replaced by the Visca message below, so the getter for
    // the text has to return null afterwards.
    ASSERT_NE(nullptr, QelCsConfMsgParserMsgSetTextMsg(&choice, &text));
    Bytes bytes({0x81, 0x01, 0x06, 0x04, 0xFF});
    QelCsConfMsgParserViscaMsgType visca;
    QelCsConfMsgParserViscaMsgTypeConstruct(&visca, "c", QELCSCONFMSGPARSERVISCATYPE_Command, bytes,
                                            QelMallocAllocatorGet());
    ASSERT_NE(nullptr, QelCsConfMsgParserMsgSetVisca(&choice, &visca));
    EXPECT_EQ(QELCSCONFMSGPARSERMSG_Visca, QelCsConfMsgParserMsgGetSelector(&choice));
    EXPECT_EQ(nullptr, QelCsConfMsgParserMsgGetTextMsg(&choice));
    EXPECT_EQ(nullptr, QelCsConfMsgParserMsgGetCamera(&choice));
    // 2 and 6 are numbers with a name, while 0 and 7 lie just outside the range and give the
    // fallback text. The stream type has a different fallback, "ERROR!", so callers cannot test
    // for one common text.
    EXPECT_STREQ("QELCSCONFMSGPARSERMSG_Visca", QelCsConfMsgParserMsgEnumsToCStr(2));
    EXPECT_STREQ("QELCSCONFMSGPARSERMSG_unparsed", QelCsConfMsgParserMsgEnumsToCStr(6));
    EXPECT_STREQ("Unknown enum", QelCsConfMsgParserMsgEnumsToCStr(0));
    EXPECT_STREQ("Unknown enum", QelCsConfMsgParserMsgEnumsToCStr(7));
    EXPECT_STREQ("ERROR!", QelCsConfMsgParserStreamTypeToCStr(3));
    // Values match exactly: the lower-case word is no command.
    QelCsConfMsgParserCameraCommandType command = 5;
    // The test leaves open which value the conversion stores for an unknown word and requires
    // merely that it is not Start.
    QelCsConfMsgParserCameraCommandTypeConvXml2C(&command, Str("start"));
    EXPECT_NE(QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Start, command);
    // Setting an alternative does not end the test's own duty: text and visca are still destructed
    // here, as are the choice and the message.
    QelCsConfMsgParserViscaMsgTypeDestruct(&visca);
    QelCsConfMsgParserTextMsgTypeDestruct(&text);
    QelCsConfMsgParserMsgDestruct(&choice);
    QelCsConfMsgParserMessageDestruct(&m);
}

TEST_F(ConfMsgTest, ZoomAloneKeepsItsPlace)
{
    // Zoom is the third of the four directions. With the others null it has to come directly after
    // the command and before the timeout, with no empty elements in between.
    Built b(
        [](QelCsConfMsgParserMessage* m) {
            return QelCsConfMsgConstructCameraStart(m, 1, Str("c"), nullptr, nullptr, &kIn, nullptr,
                                                    9);
        });
    ASSERT_TRUE(b.ok);
    const std::string text = Encode(&b.m);
    EXPECT_EQ(Doc("<Camera><CameraId>c</CameraId><Command>Start</Command><Zoom>In</Zoom>"
                  "<Timeout>9</Timeout></Camera>",
                  1),
              text);
    Parsed p(text);
    ASSERT_NE(nullptr, p.m);
    // Members that were absent from the document read as null pointers, which is how the getters
    // tell a missing direction from one that was sent. A Start command carries no Val either.
    QelCsConfMsgParserCameraMsgType* camera = QelCsConfMsgParserMessageGetCamera(p.m);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(nullptr, QelCsConfMsgParserCameraMsgTypeGetPan(camera));
    EXPECT_EQ(nullptr, QelCsConfMsgParserCameraMsgTypeGetVal(camera));
}

} // namespace
