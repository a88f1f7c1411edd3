/*
 * Checks the path from a request's text to the exact bytes of its reply, and the value readers on
 * that path. The fixture passes text to HostHandleMessageText, sends the result through ZeltoAgent
 * and compares what a WriterCapture caught. The tests share the global g_Debug, which selects the
 * normal mode (0), the line mode (1) or the state in which the writer refuses (-2), so it has to
 * be back at 0 after a test that changes it.
 */
#include "HostDispatch.h"
#include "HostProcess.h"
#include "HostTestSupport.h"
#include "ZeltoAgent.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace
{

// Resets g_Debug on both sides of a test, so a failed assertion in the line-mode test cannot
// change how later tests are dispatched.
struct DispatchFixture : ::testing::Test
{
    request_handler handler;
    void SetUp() override { g_Debug = 0; }
    void TearDown() override { g_Debug = 0; }
    // The exact text the writer sends for the reply to `text`.
    std::string Reply(const std::string& text)
    {
        // The capture must exist before the send, or the reply would go out uncaught.
        WriterCapture capture;
        ZeltoAgent::getInstance().sendMessage(HostHandleMessageText(text, handler), "OutputThread");
        auto frames = capture.frames();
        EXPECT_EQ(frames.size(), 1u);
        // EXPECT_EQ does not end the function, so the empty case needs its own result here.
        return frames.empty() ? "" : frames[0];
    }
};

// Fractions come out as if 0.5 were added and the rest cut off towards zero: 1.5 becomes 2.0 and
// gives 2, -1.6 becomes -1.1 and gives -1. Texts are read up to the first character that is no
// digit. INT32_MIN stands for types that have no number and for values out of range, so 2147483648
// gives the same result as null.
TEST(HostValToInt, ReadsEveryJsonTypeAsTheDispatcherDoes)
{
    struct Case
    {
        const char* json;
        int32_t expected;
    } cases[] = {
        {"1", 1},
        {"-7", -7},
        {"\"1\"", 1},
        {"\" 42abc\"", 42},
        {"\"abc\"", 0},
        {"1.2", 1},
        {"1.5", 2},
        {"-0.7", 0},
        {"-1.6", -1},
        {"true", INT32_MIN},
        {"false", INT32_MIN},
        {"null", INT32_MIN},
        {"[1]", INT32_MIN},
        {"{}", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MIN},
        {"4294967295", INT32_MIN},
        {"\"99999999999\"", INT32_MIN},
        {"1e300", INT32_MIN},
    };
    for (const Case& c : cases)
    {
        Json::Value v;
        // The array around the value lets a bare scalar be parsed without being the root of a
        // document.
        ASSERT_TRUE(Json::Reader().parse(std::string("[") + c.json + "]", v)) << c.json;
        EXPECT_EQ(request_handler::valToInt(v[0]), c.expected) << c.json;
    }
}

TEST(HostMemberReaders, TextsEnumerationsAndBooleans)
{
    Json::Value r;
    ASSERT_TRUE(
        Json::Reader().parse(R"({"s":"abcdef","n":5,"b":true,"z":null,"a":[1],"o":{}})", r));
    // The last argument is a length limit: 3 cuts abcdef down to abc.
    EXPECT_EQ(request_handler::readText(r, "s", "d", 3), "abc");
    EXPECT_EQ(request_handler::readText(r, "missing", "dflt"), "dflt");
    EXPECT_THROW(request_handler::readText(r, "n", ""), HostMemberError);
    // Unlike readText, the enumeration reader turns numbers and booleans into text.
    EXPECT_EQ(request_handler::readEnumText(r, "n", ""), "5");
    EXPECT_EQ(request_handler::readEnumText(r, "b", ""), "true");
    // A null member counts as present: it reads as empty text, or as false below, and the default
    // is not used.
    EXPECT_EQ(request_handler::readEnumText(r, "z", "x"), "");
    EXPECT_THROW(request_handler::readEnumText(r, "a", ""), HostMemberError);
    EXPECT_TRUE(request_handler::readBool(r, "b", false));
    EXPECT_TRUE(request_handler::readBool(r, "n", false));
    EXPECT_FALSE(request_handler::readBool(r, "z", true));
    EXPECT_THROW(request_handler::readBool(r, "s", false), HostMemberError);
    EXPECT_THROW(request_handler::readBool(r, "o", false), HostMemberError);
    // A default of "" makes a boolean member required.
    EXPECT_THROW(request_handler::readBool(r, "missing", Json::Value("")), HostMemberError);
    EXPECT_EQ(request_handler::readInt(r, "missing", 17), 17);
    char field[4];
    request_handler::copyText(field, sizeof field, "abcdef");
    EXPECT_EQ(std::string(field, 4), "abcd"); // a full field carries no NUL
    request_handler::copyText(field, sizeof field, "x");
    // The rest of the field is zeroed, so nothing of the earlier abcd stays behind the x.
    EXPECT_EQ(std::string(field, 4), std::string("x\0\0\0", 4));
}

// The direction goes through the integer reading above: "1" and 1.2 both give 1 and pass, while
// true gives INT32_MIN and is refused. Members of the request such as _id are echoed in the reply,
// but a stale error member is dropped. A null document gets as far as the direction check, whereas
// arrays and other scalars are refused as no object.
TEST_F(DispatchFixture, RepliesCarryTheExactErrorTexts)
{
    struct Case
    {
        const char* request;
        const char* reply;
    } cases[] = {
        {R"({"type":"RequestGetVersion","_direction":1})",
         "{\"_direction\":2,\"type\":\"RequestGetVersion\",\"version\":\"1.3.7_0003\"}\n"},
        {R"({"type":"RequestGetVersion"})", "{\"_direction\":2,\"error\":\"No or invalid "
                                            "direction\",\"type\":\"RequestGetVersion\"}\n"},
        {R"({"type":"RequestGetVersion","_direction":true})",
         "{\"_direction\":2,\"error\":\"No or invalid "
         "direction\",\"type\":\"RequestGetVersion\"}\n"},
        {R"({"type":"RequestGetVersion","_direction":"1"})",
         "{\"_direction\":2,\"type\":\"RequestGetVersion\",\"version\":\"1.3.7_0003\"}\n"},
        {R"({"type":"RequestGetVersion","_direction":1.2})",
         "{\"_direction\":2,\"type\":\"RequestGetVersion\",\"version\":\"1.3.7_0003\"}\n"},
        {R"({"type":5,"_direction":1})",
         "{\"_direction\":2,\"error\":\"Type is not a string\",\"type\":5}\n"},
        {R"({"_direction":1})", "{\"_direction\":2,\"error\":\"Type is not a string\"}\n"},
        {R"({"type":"NoSuchType","_id":7,"_direction":1})",
         "{\"_direction\":2,\"_id\":7,\"error\":\"unknown request\",\"type\":\"NoSuchType\"}\n"},
        {R"({"type":"RequestGetVersion","_direction":1,"error":"stale"})",
         "{\"_direction\":2,\"type\":\"RequestGetVersion\",\"version\":\"1.3.7_0003\"}\n"},
        {"{", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"[1,2]", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"[1,", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"42", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"\"text\"", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"null", "{\"_direction\":2,\"error\":\"No or invalid direction\"}\n"},
        {"/* note */ {\"type\":\"RequestGetVersion\",\"_direction\":1}",
         "{\"_direction\":2,\"type\":\"RequestGetVersion\",\"version\":\"1.3.7_0003\"}\n"},
    };
    std::vector<std::string> replies;
    for (const Case& c : cases)
    {
        replies.push_back(Reply(c.request));
        EXPECT_EQ(replies.back(), c.reply) << c.request;
    }
    // Parses the same replies with a second JSON implementation, so agreement does not rest on the
    // C++ library alone.
    std::string failure;
    EXPECT_TRUE(PythonAcceptsJsonObjects(replies, &failure)) << failure;
}

// The request has no _direction, which fails with an error when g_Debug is 0.
TEST_F(DispatchFixture, LineModeSkipsTheDirectionCheck)
{
    g_Debug = 1;
    WriterCapture capture;
    ZeltoAgent::getInstance().sendMessage(
        HostHandleMessageText(R"({"type":"RequestGetVersion"})", handler), "OutputThread");
    EXPECT_EQ(capture.bytes(),
              "{\"_direction\":2,\"type\":\"RequestGetVersion\",\"version\":\"1.3.7_0003\"}\n");
}

// A member the mapping cannot read ends it with "unknown error" before any
// library call (the library is not even running here).
TEST_F(DispatchFixture, UnreadableMembersBecomeUnknownError)
{
    EXPECT_EQ(Reply(R"({"type":"InEventMuteAudioIn","_direction":1})"),
              "{\"_direction\":2,\"error\":\"unknown error\",\"type\":\"InEventMuteAudioIn\"}\n");
    // The unreadable member is still echoed, since the reply keeps what the page sent.
    EXPECT_EQ(Reply(R"({"type":"InEventMuteAudioIn","_direction":1,"willMute":"yes"})"),
              "{\"_direction\":2,\"error\":\"unknown error\",\"type\":\"InEventMuteAudioIn\","
              "\"willMute\":\"yes\"}\n");
}

// Makes three sends and expects one frame: the first is too large and the third comes while
// g_Debug is -2.
TEST(HostWriter, RefusesWhileExitingAndDropsFramesOverTheLimit)
{
    g_Debug = 0;
    WriterCapture capture;
    Json::Value big;
    // The data alone fills the limit, so the JSON text around it pushes the frame over.
    big["data"] = std::string(kHostMaxOutgoingFrame, 'x');
    ZeltoAgent::getInstance().sendMessage(big, "OnOutEvent");
    Json::Value fits;
    // The braces, the name, the quotes and the line feed take 12 of the 30 bytes left free.
    fits["data"] = std::string(kHostMaxOutgoingFrame - 30, 'x'); // 1 MiB with its framing text
    ZeltoAgent::getInstance().sendMessage(fits, "OnOutEvent");
    g_Debug = -2;
    ZeltoAgent::getInstance().sendMessage(Json::Value(Json::objectValue), "OutputThread");
    // Put back before the assertions, as ASSERT_EQ would leave the function early.
    g_Debug = 0;
    auto frames = capture.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_LE(frames[0].size(), kHostMaxOutgoingFrame);
}

} // namespace
