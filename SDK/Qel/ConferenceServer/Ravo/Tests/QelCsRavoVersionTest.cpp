// The protocol version, its parsing and checking, the compatibility modes
// and the version override.
#include <gtest/gtest.h>

#include "QelCsRavo.h"
#include "RavoTestSupport.h"

using namespace ravotest;

namespace
{

// One row of the parsing table. Rows that fail still list zeros, so a refused text must clear the
// outputs too.
struct VersionCase
{
    const char* text; // NULL: no string at all
    bool parsed;
    QelUint nums[4];
};

// Adds nothing to RavoTest beyond a suite name. The tests count on starting in mode 0 whatever ran
// before: CurrentVersionAndCheckPerMode leaves mode 214 set, yet OverrideChangesOnlyTheText
// expects 1.6.2 at its start.
class RavoVersion : public RavoTest
{
};

TEST_F(RavoVersion, TextToNumbers)
{
    // Leading zeros carry no weight, so "1.06" gives 1 and 6. Absent parts read as 0 and a fifth
    // part is dropped. In "2..5" the 5 is not reached.
    const VersionCase cases[] = {
        {"1.6.2", true, {1, 6, 2, 0}},
        {"1.06", true, {1, 6, 0, 0}},
        {"1.05", true, {1, 5, 0, 0}},
        {"7", true, {7, 0, 0, 0}},
        {"1.2.3.4.5", true, {1, 2, 3, 4}},
        {"2..5", true, {2, 0, 0, 0}},  // an empty part ends the parse
        {"3.1.", true, {3, 1, 0, 0}},  // so does a trailing dot
        {"1x.2y", true, {1, 2, 0, 0}}, // each part as far as its digits go
        {".5", false, {0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0}},
        {nullptr, false, {0, 0, 0, 0}},
    };
    for (const VersionCase& c : cases)
    {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        // 9 appears in no row's expected numbers, so an output the parser leaves unwritten fails
        // the comparison below, on refused texts as well.
        QelUint n[4] = {9, 9, 9, 9};
        if (c.text == nullptr)
        {
            EXPECT_FALSE(QelCsRavoVersionStrToNums(nullptr, &n[0], &n[1], &n[2], &n[3]));
        }
        else
        {
            Str text(c.text);
            EXPECT_EQ(c.parsed, QelCsRavoVersionStrToNums(text, &n[0], &n[1], &n[2], &n[3]));
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c.nums[i], n[i]) << i;
    }
    // Each output may be left out.
    Str text("4.5.6");
    QelUint third = 0;
    EXPECT_TRUE(QelCsRavoVersionStrToNums(text, nullptr, nullptr, &third, nullptr));
    EXPECT_EQ(6u, third);
}

TEST_F(RavoVersion, CurrentVersionAndCheckPerMode)
{
    EXPECT_STREQ("1.6.2", QelCsRavoGetVersion());
    EXPECT_EQ("1.6.2", Show(QelCsRavoGetVersionStr()));
    QelUint n[4];
    QelCsRavoGetVersionNums(&n[0], &n[1], &n[2], &n[3]);
    EXPECT_EQ((std::vector<QelUint>{1, 6, 2, 0}), std::vector<QelUint>(n, n + 4));

    // In these rows the first two numbers decide. Mode 0 takes "1.06" and "1.6.9" because both
    // parse to 1 and 6, and refuses "1.05" for its 5 and "2.6" for its 2; ".6" does not parse at
    // all. Mode 204 wants 1 and 5, mode 214 wants 1 and 6 again.
    struct
    {
        QelUint mode;
        const char* text;
        bool accepted;
    } cases[] = {
        {0, "1.6.2", true},    {0, "1.06", true},    {0, "1.6.9", true},   {0, "1.05", false},
        {0, "2.6", false},     {0, ".6", false},     {204, "1.5.1", true}, {204, "1.05", true},
        {204, "1.6.2", false}, {214, "1.6.2", true}, {214, "1.05", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.text);
        // The mode outlives the row, so after a failed change the text would be judged by the
        // wrong rules; ASSERT ends the test there. Setting the mode already in force must also
        // report success.
        ASSERT_TRUE(QelCsRavoSetCompatibilityMode(c.mode));
        EXPECT_EQ(c.accepted, QelCsRavoVersionCheck(Str(c.text)));
    }
    EXPECT_FALSE(QelCsRavoVersionCheck(nullptr));
}

TEST_F(RavoVersion, ModesChangeTheVersionEveryMessageCarries)
{
    RavoLog log;
    // Builds a fresh message at each call, so a search shows the version in force at that moment.
    const auto heartbeat = []
    {
        return Built([](QelString* out)
                     { return QelCsRavoHeartbeatNotificationConstruct(out, 1, Str("ep")); });
    };
    ASSERT_TRUE(QelCsRavoSetCompatibilityMode(204));
    EXPECT_EQ(204u, QelCsRavoGetCompatibilityMode());
    EXPECT_STREQ("1.05", QelCsRavoGetVersion());
    EXPECT_NE(std::string::npos, heartbeat().find("<Version>1.05</Version>"));
    EXPECT_EQ(std::vector<std::string>{"RAVO compatibility mode set to 204."}, log.Messages());

    // The same mode again: nothing changes and nothing is logged.
    EXPECT_TRUE(QelCsRavoSetCompatibilityMode(204));
    EXPECT_EQ(1u, log.Messages().size());

    // An unknown mode changes nothing.
    EXPECT_FALSE(QelCsRavoSetCompatibilityMode(300));
    EXPECT_EQ(204u, QelCsRavoGetCompatibilityMode());
    EXPECT_STREQ("1.05", QelCsRavoGetVersion());
    QelUint first = 0, second = 0;
    QelCsRavoGetVersionNums(&first, &second, nullptr, nullptr);
    EXPECT_EQ(1u, first);
    EXPECT_EQ(5u, second);

    ASSERT_TRUE(QelCsRavoSetCompatibilityMode(214));
    EXPECT_NE(std::string::npos, heartbeat().find("<Version>1.06</Version>"));
    ASSERT_TRUE(QelCsRavoSetCompatibilityMode(0));
    EXPECT_NE(std::string::npos, heartbeat().find("<Version>1.6.2</Version>"));
}

TEST_F(RavoVersion, OverrideChangesOnlyTheText)
{
    RavoLog log;
    // 204 is refused as an override here although it is accepted as a mode, and 300 is accepted as
    // neither. A refusal leaves both text and log as they were.
    EXPECT_FALSE(QelCsRavoOverrideVersionStr(204));
    EXPECT_FALSE(QelCsRavoOverrideVersionStr(300));
    EXPECT_STREQ("1.6.2", QelCsRavoGetVersion());
    EXPECT_TRUE(log.Messages().empty());

    EXPECT_TRUE(QelCsRavoOverrideVersionStr(214));
    EXPECT_STREQ("1.06", QelCsRavoGetVersion());
    EXPECT_EQ(0u, QelCsRavoGetCompatibilityMode());
    EXPECT_EQ(std::vector<std::string>{"RAVO version string override: 214"}, log.Messages());
    // The current rules stay: the Join notification still writes the
    // external address, now with the overridden version in the header.
    const std::string join = Built(
        [](QelString* out)
        {
            // The argument 9.9 differs from the header version, which lets the searches below tell
            // the two Version elements apart.
            return QelCsRavoJoinNotificationConstruct(out, 0, Str("ep"), Str("9.9"), nullptr,
                                                      nullptr, nullptr, nullptr, Str("192.0.2.1"),
                                                      0);
        });
    EXPECT_NE(std::string::npos, join.find("<Version>1.06</Version>"));
    EXPECT_NE(std::string::npos, join.find("<Version>9.9</Version>"));
    EXPECT_NE(std::string::npos, join.find("<ExternalAddress>192.0.2.1</ExternalAddress>"));

    EXPECT_TRUE(QelCsRavoOverrideVersionStr(0));
    EXPECT_STREQ("1.6.2", QelCsRavoGetVersion());
}

// Initialisation is counted: only the first call sets the version and mode,
// only the last uninitialise drops them.
TEST(RavoModule, InitialisationIsCounted)
{
    // No fixture is used, so the calls here must balance themselves. The count runs 1, 2, 1, 0 and
    // then 1, 0 again.
    ASSERT_TRUE(QelCsRavoInitialize());
    ASSERT_TRUE(QelCsRavoSetCompatibilityMode(214));
    ASSERT_TRUE(QelCsRavoInitialize());
    // Still 214: a second call that set the mode afresh would give 0.
    EXPECT_EQ(214u, QelCsRavoGetCompatibilityMode());
    EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelCsRavoGetLog());
    EXPECT_STREQ("QelCsRavo", QelLogCategoryGetName(QelCsRavoGetLog()));
    EXPECT_STREQ("Conference Server RAVO", QelLogCategoryGetDescription(QelCsRavoGetLog()));
    QelCsRavoUninitialize();
    // One initialise is still open, so the version of mode 214 survives.
    EXPECT_STREQ("1.06", QelCsRavoGetVersion());
    QelCsRavoUninitialize();
    ASSERT_TRUE(QelCsRavoInitialize());
    EXPECT_EQ(0u, QelCsRavoGetCompatibilityMode());
    EXPECT_STREQ("1.6.2", QelCsRavoGetVersion());
    QelCsRavoUninitialize();
    // One uninitialise too many is ignored.
    QelCsRavoUninitialize();
}

} // namespace
