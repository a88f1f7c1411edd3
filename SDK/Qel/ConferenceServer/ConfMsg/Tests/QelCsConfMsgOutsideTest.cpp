// ConfMsg documents against outside truth: VISCA byte strings from the
// published command list travel as base64 that Python's base64 agrees with
// and come back byte for byte; everything the builders write validates with
// xmllint against a schema written by hand from the protocol tables; and
// documents written by Python's xml.etree read as they should.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConfMsgTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"

using namespace confmsgtest;

namespace
{

// gtest creates a new fixture object for each test, so folder_ lives exactly as long as the test
// that uses it.
class ConfMsgOutside : public ConfMsgTest
{
  protected:
    std::string Write(const std::string& name, const std::string& text)
    {
        // The result is pasted unquoted into shell command lines as the file's path, so names must
        // stay free of spaces and shell characters.
        return folder_.Write(name + ".xml", text);
    }
    // Unlike Write, this takes the full file name, extension included.
    std::string Read(const std::string& name) { return folder_.Read(name); }
    qeltest::TempFolder folder_{"confmsg-outside-"};
};

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    // Two hex digits and the terminating NUL.
    char b[3];
    for (uint8_t v : bytes)
    {
        // The leading zero matters: 0x01 must become 01, because Python's bytes.fromhex reads
        // digits in pairs.
        snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

// The text between <Msg> and </Msg>.
std::string MsgText(const std::string& doc)
{
    const size_t start = doc.find("<Msg>");
    const size_t end = doc.find("</Msg>");
    if (start == std::string::npos || end == std::string::npos)
        return "<none>";
    // 5 is the length of the opening tag. For <Msg>kEH/</Msg>, start is 0 and end is 9, which
    // gives 4 characters from offset 5.
    return doc.substr(start + 5, end - start - 5);
}

// VISCA commands, inquiries and replies (camera address 1, replies from 1).
const struct
{
    const char* name;
    QelCsConfMsgParserViscaType type;
    // The lengths cover all three base64 endings: 3, 6 and 9 bytes need no padding, 5 and 11 need
    // one equals sign, 4 and 7 need two.
    std::vector<uint8_t> bytes;
} kVisca[] = {
    {"pan-tilt drive up-left",
     QELCSCONFMSGPARSERVISCATYPE_Command,
     {0x81, 0x01, 0x06, 0x01, 0x05, 0x04, 0x01, 0x01, 0xFF}},
    {"pan-tilt drive stop",
     QELCSCONFMSGPARSERVISCATYPE_Command,
     {0x81, 0x01, 0x06, 0x01, 0x05, 0x04, 0x03, 0x03, 0xFF}},
    {"zoom tele", QELCSCONFMSGPARSERVISCATYPE_Command, {0x81, 0x01, 0x04, 0x07, 0x02, 0xFF}},
    {"zoom wide", QELCSCONFMSGPARSERVISCATYPE_Command, {0x81, 0x01, 0x04, 0x07, 0x03, 0xFF}},
    {"home", QELCSCONFMSGPARSERVISCATYPE_Command, {0x81, 0x01, 0x06, 0x04, 0xFF}},
    {"pan-tilt position inquiry",
     QELCSCONFMSGPARSERVISCATYPE_Command,
     {0x81, 0x09, 0x06, 0x12, 0xFF}},
    {"pan-tilt position reply",
     QELCSCONFMSGPARSERVISCATYPE_Response,
     {0x90, 0x50, 0x0F, 0x0F, 0x0A, 0x00, 0x00, 0x01, 0x02, 0x03, 0xFF}},
    {"zoom position reply",
     QELCSCONFMSGPARSERVISCATYPE_Response,
     {0x90, 0x50, 0x04, 0x00, 0x00, 0x00, 0xFF}},
    {"acknowledge (3 bytes)", QELCSCONFMSGPARSERVISCATYPE_Response, {0x90, 0x41, 0xFF}},
    {"syntax error (4 bytes)", QELCSCONFMSGPARSERVISCATYPE_Response, {0x90, 0x60, 0x02, 0xFF}},
};

TEST_F(ConfMsgOutside, ViscaBytesTravelAsPythonsBase64AndComeBackWhole)
{
    // Python's base64 of every byte string, one line each.
    std::string hex;
    // Each byte string becomes one argument, so Python's output lines come in table order and can
    // be matched by position below.
    for (const auto& v : kVisca)
        hex += " " + Hex(v.bytes);
    int status = -1;
    // The \n reaches Python as a real newline inside the shell's single quotes. It is needed
    // because a for statement cannot follow the import on the same line.
    const std::string python =
        qeltest::Shell("python3 -c 'import base64,sys\nfor h in sys.argv[1:]: "
                       "print(base64.b64encode(bytes.fromhex(h)).decode())'" +
                           hex,
                       &status);
    ASSERT_EQ(0, status) << python;
    size_t line = 0;
    for (const auto& v : kVisca)
    {
        SCOPED_TRACE(v.name);
        // line is the offset at which the current output line starts; moving it to end + 1 steps
        // over the newline.
        const size_t end = python.find('\n', line);
        ASSERT_NE(std::string::npos, end);
        const std::string expected = python.substr(line, end - line);
        line = end + 1;
        Bytes bytes(v.bytes);
        Built b([&](QelCsConfMsgParserMessage* m)
                { return QelCsConfMsgConstructVisca(m, 11, Str("cam 1"), v.type, bytes); });
        ASSERT_TRUE(b.ok);
        // The message shares the caller's bytes rather than copying them.
        EXPECT_FALSE(QelDataBufferIsExclusive(bytes));
        const std::string text = Encode(&b.m);
        EXPECT_EQ(expected, MsgText(text));
        // Three bytes are 24 bits, exactly four characters: 90 41 ff becomes kEH/ without padding.
        if (v.bytes.size() == 3)
        {
            EXPECT_EQ(4u, MsgText(text).size());
        }
        // The fourth byte starts a second group of four characters that it fills only in part: 90
        // 60 02 ff becomes kGAC/w==, so the padding begins at offset 6.
        if (v.bytes.size() == 4)
        {
            EXPECT_EQ(8u, MsgText(text).size());
            EXPECT_EQ("==", MsgText(text).substr(6));
        }
        Parsed p(text);
        ASSERT_NE(nullptr, p.m);
        const QelString* id = nullptr;
        QelCsConfMsgParserViscaType type = -1;
        const QelDataBuffer* got = nullptr;
        ASSERT_TRUE(QelCsConfMsgGetVisca(p.m, &id, &type, &got));
        EXPECT_EQ("cam 1", Text(id));
        EXPECT_EQ(v.type, type);
        EXPECT_EQ(v.bytes, Of(got));
    }
}

// Collects the encoded documents first, checks the shape of each text, then hands the files to a
// single xmllint run.
TEST_F(ConfMsgOutside, EverythingTheBuildersWriteValidates)
{
    std::vector<std::pair<std::string, std::string>> docs;
    // Generic because every lambda passed in has its own type. ASSERT_TRUE returns only from this
    // lambda, so a refused builder is recorded as a failure and the test carries on with the next
    // one. The text is kept, while the message is gone when add returns.
    auto add = [&](const std::string& name, auto build)
    {
        Built b(build);
        ASSERT_TRUE(b.ok) << name;
        docs.push_back({name, Encode(&b.m)});
    };
    const QelCsConfMsgParserCameraPanType pan = QELCSCONFMSGPARSERCAMERAPANTYPE_Right;
    const QelCsConfMsgParserCameraTiltType tilt = QELCSCONFMSGPARSERCAMERATILTTYPE_Down;
    const QelCsConfMsgParserCameraZoomType zoom = QELCSCONFMSGPARSERCAMERAZOOMTYPE_Out;
    const QelCsConfMsgParserCameraFocusType focus = QELCSCONFMSGPARSERCAMERAFOCUSTYPE_In;
    // Upper extremes: the largest 32-bit message id, a camera id full of characters that XML must
    // escape, all four directions, and timeout 0, which the builder writes as 800.
    add("start-all",
        [&](QelCsConfMsgParserMessage* m)
        {
            return QelCsConfMsgConstructCameraStart(m, 4294967295u, Str("a<&\">"), &pan, &tilt,
                                                    &zoom, &focus, 0);
        });
    // Lower extremes: message id 0, an empty camera id, the single direction a start needs at
    // least, and a timeout of 1, the smallest that is written as given.
    add("start-focus",
        [&](QelCsConfMsgParserMessage* m) {
            return QelCsConfMsgConstructCameraStart(m, 0, Str(""), nullptr, nullptr, nullptr,
                                                    &focus, 1);
        });
    add("continue", [](QelCsConfMsgParserMessage* m)
        { return QelCsConfMsgConstructCameraContinue(m, 1, Str("c")); });
    add("stop", [](QelCsConfMsgParserMessage* m)
        { return QelCsConfMsgConstructCameraStop(m, 1, Str("c")); });
    // 15 is QELCSCONFMSG_NUMBER_MAX; the next call uses 0, the other end of the range.
    add("select", [](QelCsConfMsgParserMessage* m)
        { return QelCsConfMsgConstructCameraSelectSource(m, 1, Str("c"), 15); });
    add("switched", [](QelCsConfMsgParserMessage* m)
        { return QelCsConfMsgConstructCameraSourceSwitched(m, 1, Str("c"), 0); });
    add("store", [](QelCsConfMsgParserMessage* m)
        { return QelCsConfMsgConstructCameraStorePreset(m, 1, Str("c"), 7); });
    add("activate", [](QelCsConfMsgParserMessage* m)
        { return QelCsConfMsgConstructCameraActivatePreset(m, 1, Str("c"), 15); });
    for (const auto& v : kVisca)
    {
        // add encodes before it returns, so the bytes need to live for just this pass of the loop.
        Bytes bytes(v.bytes);
        add(std::string("visca-") + std::to_string(v.bytes.size()) + "-" + std::to_string(v.type),
            [&](QelCsConfMsgParserMessage* m)
            { return QelCsConfMsgConstructVisca(m, 2, Str("c"), v.type, bytes); });
    }
    add("text", [](QelCsConfMsgParserMessage* m)
        { return QelCsConfMsgConstructText(m, 3, Str("héllo <&> \"x\""), false); });
    add("text-broadcast", [](QelCsConfMsgParserMessage* m)
        { return QelCsConfMsgConstructText(m, 3, Str(""), true); });
    for (QelCsConfMsgParserStreamType s = 0; s <= 2; ++s)
    {
        // Across the three streams the block and broadcast flags run through false/false,
        // true/false and false/true.
        add("block-" + std::to_string(s), [&](QelCsConfMsgParserMessage* m)
            { return QelCsConfMsgConstructBlockMedia(m, 5, s, s == 1, s == 2); });
        // The builder refuses the share stream, which add would report as a failure.
        if (s != QELCSCONFMSGPARSERSTREAMTYPE_Share)
            add("off-" + std::to_string(s), [&](QelCsConfMsgParserMessage* m)
                { return QelCsConfMsgConstructMediaOff(m, 5, s, s == 0, s == 2); });
    }
    std::string files;
    for (const auto& [name, text] : docs)
    {
        SCOPED_TRACE(name);
        // Has to stop the test: the failure marker is shorter than kRoot, and the substr below
        // would throw on it.
        ASSERT_NE("<failed>", text);
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
        // rfind from position 0 can match only at the start, which makes this a starts-with test.
        EXPECT_EQ(0u, text.rfind(kRoot, 0));
        const std::string inner = text.substr(kRoot.size());
        // The first prefixed closing tag must sit exactly one kRootEnd before the end, so no child
        // element closes with the prefix.
        EXPECT_EQ(inner.size() - kRootEnd.size(), inner.find("</QelCsConfMsgParser:"));
        // First and last occurrence being the same means the prefix appears once after the opening
        // tag, in the root's closing tag, so the children are written without it.
        EXPECT_EQ(inner.find("QelCsConfMsgParser:"), inner.rfind("QelCsConfMsgParser:"));
        files += " " + Write(name, text);
    }
    int status = -1;
    // Standard error is merged into the output, so a refusal shows its reason in the failed
    // comparison below; --quiet keeps xmllint from reporting files that pass.
    const std::string errors = qeltest::Shell(
        "xmllint --noout --quiet --schema " + DataPath("confmsg.xsd") + files + " 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
}

// In turn the documents have a command in the wrong case, Timeout ahead of Pan, two alternatives,
// a Visca without its Msg, and no alternative at all. Each gets its own xmllint run, since one
// exit status for several files would not tell which was refused.
TEST_F(ConfMsgOutside, TheValidatorRefusesWhatTheTablesForbid)
{
    // The schema is strict enough to catch a wrong document.
    const std::string bad[] = {
        Doc("<Camera><CameraId>c</CameraId><Command>start</Command></Camera>"),
        Doc("<Camera><CameraId>c</CameraId><Command>Start</Command><Timeout>1</Timeout>"
            "<Pan>Left</Pan></Camera>"),
        Doc("<TextMsg><Text>a</Text></TextMsg><TextMsg><Text>b</Text></TextMsg>"),
        Doc("<Visca><CameraId>c</CameraId><MsgType>Command</MsgType></Visca>"),
        Doc(""),
    };
    for (size_t i = 0; i < std::size(bad); ++i)
    {
        // Starts at the value that fails the check below, so a status that was never set cannot
        // pass. Tests that expect success start from -1 for the same reason.
        int status = 0;
        qeltest::Shell("xmllint --noout --quiet --schema " + DataPath("confmsg.xsd") + " " +
                           Write("bad" + std::to_string(i), bad[i]) + " 2>&1",
                       &status);
        EXPECT_NE(0, status) << bad[i];
    }
}

// The script writes its documents into the test's folder, and they are picked up by name, such as
// camera-prefix.xml. The expected values are the same for every style, so what the getters return
// must not depend on the style.
TEST_F(ConfMsgOutside, DocumentsWrittenByPythonsElementTreeRead)
{
    int status = -1;
    const std::string output = qeltest::Shell(
        "python3 " + DataPath("etree_documents.py") + " " + folder_.Path() + " 2>&1", &status);
    ASSERT_EQ(0, status) << output;
    for (const char* style : {"prefix", "other", "default"})
    {
        SCOPED_TRACE(style);
        const std::string suffix = std::string("-") + style + ".xml";
        {
            Parsed p(Read("camera" + suffix));
            ASSERT_NE(nullptr, p.m);
            EXPECT_EQ(4294967295u, QelCsConfMsgGetId(p.m));
            EXPECT_TRUE(QelCsConfMsgVersionCheck(QelCsConfMsgGetMessageVersion(p.m)));
            const QelString* id = nullptr;
            EXPECT_TRUE(QelCsConfMsgGetCameraId(p.m, &id));
            EXPECT_EQ("Front <1> & \"side\"", Text(id));
            // These four start uninitialized; the ASSERT on the getter keeps them from being read
            // unless it succeeded.
            const QelCsConfMsgParserCameraPanType* pan;
            const QelCsConfMsgParserCameraTiltType* tilt;
            const QelCsConfMsgParserCameraZoomType* zoom;
            const QelCsConfMsgParserCameraFocusType* focus;
            QelUint timeout = 0;
            ASSERT_TRUE(QelCsConfMsgGetCameraStart(p.m, &pan, &tilt, &zoom, &focus, &timeout));
            // A successful start may still leave a direction null, so tilt is checked before it is
            // dereferenced.
            ASSERT_NE(nullptr, tilt);
            EXPECT_EQ(QELCSCONFMSGPARSERCAMERATILTTYPE_Up, *tilt);
            EXPECT_EQ(1u, timeout);
        }
        {
            Parsed p(Read("visca" + suffix));
            ASSERT_NE(nullptr, p.m);
            const QelString* id;
            QelCsConfMsgParserViscaType type = -1;
            const QelDataBuffer* bytes = nullptr;
            ASSERT_TRUE(QelCsConfMsgGetVisca(p.m, &id, &type, &bytes));
            EXPECT_EQ(QELCSCONFMSGPARSERVISCATYPE_Command, type);
            // The extra parentheses keep the preprocessor from splitting the braced list into
            // several macro arguments at its commas.
            EXPECT_EQ((std::vector<uint8_t>{0x81, 0x01, 0x06, 0x01, 0x01, 0x02, 0x01, 0x01, 0xFF}),
                      Of(bytes));
        }
        {
            Parsed p(Read("text" + suffix));
            ASSERT_NE(nullptr, p.m);
            const QelString* text;
            QelBool broadcast = false;
            ASSERT_TRUE(QelCsConfMsgGetText(p.m, &text, &broadcast));
            EXPECT_EQ("héllo <world>", Text(text));
            EXPECT_TRUE(broadcast); // "TRUE" reads true in any case
        }
        {
            Parsed p(Read("block" + suffix));
            ASSERT_NE(nullptr, p.m);
            QelCsConfMsgParserStreamType stream = -1;
            // Each result starts from something other than the expected value, so a getter that
            // returned true without writing one would be caught.
            QelBool block = false, broadcast = true;
            ASSERT_TRUE(QelCsConfMsgGetBlockMedia(p.m, &stream, &block, &broadcast));
            EXPECT_EQ(QELCSCONFMSGPARSERSTREAMTYPE_Share, stream);
            EXPECT_TRUE(block);
            EXPECT_FALSE(broadcast);
        }
    }
}

} // namespace
