// The preferences layer on its Linux back end in a temporary folder, checked
// with Python's strict JSON reader, and on its virtual back end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "QelPreferences.h"
#include "QelPreferencesTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "Platform/Preferences/Tests/QelPreferencesTestSupport.h"

namespace
{

// Drives the preferences layer through its public calls and checks each result twice, once by what
// the layer reads back and once by parsing the file it left with a separate JSON reader. The
// fixture points the layer at a temporary folder before each test and takes that folder away
// afterwards. Tests either store values with QelPreferencesSet or plant a file by hand, then read
// through Get and compare with Read. The last test swaps in the in-memory back end, where
// documents and failures are scripted.
const char* const kDomain = "org.example.prefs";

class Preferences : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        // Repeated for each test: a failed ASSERT in the virtual back end test returns before its
        // own switch back.
        QelPreferencesInitialize(nullptr);
        QelPreferencesSetFolderForTesting(folder_.Path().c_str());
        QelPreferencesRegisterDefaults(kDomain, nullptr, 0);
    }
    void TearDown() override
    {
        QelPreferencesSetFolderForTesting(nullptr);
        QelOsUninitialize();
    }
    // Asks the layer for the path, while tests that plant a file build the name themselves as the
    // domain plus ".json"; the two must name the same file.
    std::string File() const { return QelPreferencesGetPath(kDomain); }
    std::string Text() const { return folder_.Read(std::string(kDomain) + ".json"); }
    // Parses the file anew on each call. A file that cannot be opened is a test failure, not an
    // empty document.
    Json::Value Read() const { return qeltest::StrictJsonFile(File()); }

    // As a member it is destroyed after TearDown, when the layer no longer points at its path.
    qeltest::TempFolder folder_{"QelPreferences_"};
};

// Checks the result and returns the value whatever the result was, so callers that expect a
// failure ignore it. EXPECT is used because a fatal assertion needs a function returning void.
QelPreferencesValue Get(const char* version, const char* key, QelPreferencesKind kind,
                        QelPreferencesResult expected = QEL_PREFERENCES_FOUND)
{
    QelPreferencesValue v;
    EXPECT_EQ(expected, QelPreferencesGet(kDomain, version, key, kind, &v)) << key;
    return v;
}

TEST_F(Preferences, EveryKindRoundTripsAndTheFileIsStrictJson)
{
    // Starts with a zero byte, so a length taken from a terminator would show. The six bytes form
    // two base64 groups without padding: 00 01 02 gives AAEC and FF 80 78 gives /4B4.
    const uint8_t bytes[] = {0, 1, 2, 0xFF, 0x80, 'x'};
    struct Row
    {
        const char* key;
        QelPreferencesValue value;
        const char* json; // what is stored under "2.0"
    } rows[] = {
        {"list", QelPreferencesMakeList({"a", "", "\xC3\xA9t\xC3\xA9"}),
         "[\"a\", \"\", \"\\u00e9t\\u00e9\"]"},
        {"empty list", QelPreferencesMakeList({}), "[]"},
        {"text", QelPreferencesMakeText("tab\tquote\"\x01"), "\"tab\\tquote\\\"\\u0001\""},
        {"empty text", QelPreferencesMakeText(""), "\"\""},
        {"max", QelPreferencesMakeUnsigned(0xFFFFFFFFu), "4294967295"},
        {"zero", QelPreferencesMakeUnsigned(0), "0"},
        {"on", QelPreferencesMakeBool(true), "true"},
        {"off", QelPreferencesMakeBool(false), "false"},
        {"data", QelPreferencesMakeData(bytes, sizeof bytes), "{\"data\": \"AAEC/4B4\"}"},
        {"no data", QelPreferencesMakeData(nullptr, 0), "{\"data\": \"\"}"},
    };
    // All rows are written before the first is read, so every write must also keep the rows before
    // it.
    for (const Row& row : rows)
        ASSERT_TRUE(QelPreferencesSet(kDomain, "2.0", row.key, row.value)) << row.key;
    // Copied out, since the vector is a temporary; at(0) throws if Python printed nothing.
    const Json::Value stored = qeltest::PythonJsonFiles({File()}).at(0)["2.0"];
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.key);
        QelPreferencesValue v = Get("2.0", row.key, row.value.kind);
        EXPECT_EQ(row.value.kind, v.kind);
        // All fields are compared, not just the one the kind uses, so a read must leave the others
        // as the makers do.
        EXPECT_EQ(row.value.list, v.list);
        EXPECT_EQ(row.value.text, v.text);
        EXPECT_EQ(row.value.number, v.number);
        EXPECT_EQ(row.value.flag, v.flag);
        EXPECT_EQ(row.value.data, v.data);
        // Both sides are parsed values, so spacing and the choice between an escape and the plain
        // character do not matter.
        EXPECT_EQ(qeltest::StrictJson(row.json), stored[row.key]);
    }
    // Only the owner reads the file: it holds credentials.
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(File()).permissions());
}

TEST_F(Preferences, AWriteKeepsEveryOtherKeyAndLevel)
{
    // An empty version means the top level: the key lands beside the "2.0" object, not in it.
    ASSERT_TRUE(QelPreferencesSet(kDomain, "", "legacy", QelPreferencesMakeUnsigned(7)));
    ASSERT_TRUE(QelPreferencesSet(kDomain, "2.0", "a", QelPreferencesMakeText("1")));
    ASSERT_TRUE(QelPreferencesSet(kDomain, "2.0", "b", QelPreferencesMakeText("2")));
    ASSERT_TRUE(QelPreferencesSet(kDomain, "2.0", "a", QelPreferencesMakeText("3")));
    EXPECT_EQ(qeltest::StrictJson(R"({"2.0": {"a": "3", "b": "2"}, "legacy": 7})"), Read());
    // The two levels are apart.
    Get("", "a", QEL_PREFERENCES_TEXT, QEL_PREFERENCES_NOT_FOUND);
    Get("2.0", "legacy", QEL_PREFERENCES_UNSIGNED, QEL_PREFERENCES_NOT_FOUND);
    // A version without an object of its own does not fall back on another version.
    Get("1.0", "a", QEL_PREFERENCES_TEXT, QEL_PREFERENCES_NOT_FOUND);
}

TEST_F(Preferences, RegisteredDefaultsAnswerOnlyAtTheTopLevelAndAreNeverWritten)
{
    const QelPreferencesDefault defaults[] = {{"Current Language", QelPreferencesMakeUnsigned(0)},
                                              {"Name", QelPreferencesMakeText("x")}};
    QelPreferencesRegisterDefaults(kDomain, defaults, 2);
    EXPECT_EQ(0u, Get("", "Current Language", QEL_PREFERENCES_UNSIGNED).number);
    EXPECT_EQ("x", Get("", "Name", QEL_PREFERENCES_TEXT).text);
    Get("2.0", "Current Language", QEL_PREFERENCES_UNSIGNED, QEL_PREFERENCES_NOT_FOUND);
    // A default is checked for its kind like a stored value: the wrong kind is reported as such,
    // not as a missing key.
    Get("", "Name", QEL_PREFERENCES_UNSIGNED, QEL_PREFERENCES_WRONG_KIND);
    // Neither registering nor reading defaults may create the file.
    EXPECT_FALSE(std::filesystem::exists(File()));
    // A stored value wins over the default.
    ASSERT_TRUE(QelPreferencesSet(kDomain, "", "Name", QelPreferencesMakeText("y")));
    EXPECT_EQ("y", Get("", "Name", QEL_PREFERENCES_TEXT).text);
    EXPECT_EQ(qeltest::StrictJson(R"({"Name": "y"})"), Read());
}

TEST_F(Preferences, HandEditedValuesOfAnotherKindReadAsNotThere)
{
    // Each value sits just outside what its kind accepts: 4294967296 is one more than the largest
    // 32-bit unsigned number, and "data and more" has a second member beside "data".
    folder_.Write(std::string(kDomain) + ".json", R"({"2.0": {
        "number as text": "12", "negative": -1, "too big": 4294967296, "real": 5.5,
        "true as number": 1, "number as bool": true, "text as list": "a",
        "list with a number": ["a", 1], "text as data": "AAEC", "data with junk": {"data": "%%%%"},
        "data and more": {"data": "", "x": 1}, "object as text": {"a": 1}, "null": null,
        "good": 5}})");
    // The kind is the one asked for, not the one stored: "true as number" holds 1 and is read as a
    // bool. "no data" has no entry in the file and stands for an absent key.
    const struct
    {
        const char* key;
        QelPreferencesKind kind;
    } rows[] = {
        {"number as text", QEL_PREFERENCES_UNSIGNED},
        {"negative", QEL_PREFERENCES_UNSIGNED},
        {"too big", QEL_PREFERENCES_UNSIGNED},
        {"real", QEL_PREFERENCES_UNSIGNED},
        {"true as number", QEL_PREFERENCES_BOOL},
        {"number as bool", QEL_PREFERENCES_UNSIGNED},
        {"text as list", QEL_PREFERENCES_LIST},
        {"list with a number", QEL_PREFERENCES_LIST},
        {"text as data", QEL_PREFERENCES_DATA},
        {"data with junk", QEL_PREFERENCES_DATA},
        {"data and more", QEL_PREFERENCES_DATA},
        {"object as text", QEL_PREFERENCES_TEXT},
        {"null", QEL_PREFERENCES_TEXT},
        {"no data", QEL_PREFERENCES_TEXT},
    };
    for (const auto& row : rows)
    {
        QelPreferencesValue v;
        // A marker that shows whether a failed read wrote to the caller's value.
        v.text = "untouched";
        EXPECT_NE(QEL_PREFERENCES_FOUND, QelPreferencesGet(kDomain, "2.0", row.key, row.kind, &v))
            << row.key;
        EXPECT_EQ("untouched", v.text) << row.key;
    }
    // Shows that the planted file was really parsed; otherwise every row above would pass merely
    // because nothing was found.
    EXPECT_EQ(5u, Get("2.0", "good", QEL_PREFERENCES_UNSIGNED).number);
    // Data never reads as a text, a text never as data.
    ASSERT_TRUE(QelPreferencesSet(kDomain, "2.0", "zone", QelPreferencesMakeData("ab", 2)));
    Get("2.0", "zone", QEL_PREFERENCES_TEXT, QEL_PREFERENCES_WRONG_KIND);
    Get("2.0", "zone", QEL_PREFERENCES_LIST, QEL_PREFERENCES_WRONG_KIND);
}

TEST_F(Preferences, AFileThatDoesNotParseIsSetAsideOnceAndTheDomainStartsEmpty)
{
    // "[1, 2]" is valid JSON, but its root is not an object, so it is treated like the broken
    // texts.
    for (const char* broken : {"{\"2.0\": {\"a\": \"1\"", "", "[1, 2]", "{\"a\": 1,}", "\x01\x02"})
    {
        SCOPED_TRACE(broken);
        // Removes the file set aside in the round before, which would otherwise be counted again.
        std::filesystem::remove_all(folder_.Path());
        std::filesystem::create_directory(folder_.Path());
        folder_.Write(std::string(kDomain) + ".json", broken);
        Get("2.0", "a", QEL_PREFERENCES_TEXT, QEL_PREFERENCES_NOT_FOUND);
        // The second read must find no file and set nothing more aside, which the count of one
        // below checks.
        Get("2.0", "a", QEL_PREFERENCES_TEXT, QEL_PREFERENCES_NOT_FOUND);
        int asides = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
            if (entry.path().filename().string().find(".json.unreadable-") != std::string::npos)
            {
                ++asides;
                std::ifstream in(entry.path(), std::ios::binary);
                EXPECT_EQ(broken, std::string(std::istreambuf_iterator<char>(in), {}));
            }
        EXPECT_EQ(1, asides);
        EXPECT_FALSE(std::filesystem::exists(File()));
        ASSERT_TRUE(QelPreferencesSet(kDomain, "2.0", "a", QelPreferencesMakeText("2")));
        EXPECT_EQ(qeltest::StrictJson(R"({"2.0": {"a": "2"}})"), Read());
    }
}

TEST_F(Preferences, AWriterKilledAtAnyMomentLeavesAWholeFile)
{
    // A child rewrites the file as fast as it can and is killed at spread
    // moments; each time the file is whole. Python reads every state kept.
    ASSERT_TRUE(QelPreferencesSet(kDomain, "2.0", "n", QelPreferencesMakeUnsigned(0)));
    std::vector<std::string> states;
    uint32_t last = 0;
    for (int round = 0; round < 20; ++round)
    {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // About 10,000 characters, so that each write has more to put on disk.
            const std::vector<std::string> big(50, std::string(200, 'x'));
            // Continues above the last number seen, so the stored number can only grow from round
            // to round. The loop has no exit: the child must not return into the test runner.
            for (uint32_t i = last + 1;; ++i)
            {
                QelPreferencesSet(kDomain, "2.0", "n", QelPreferencesMakeUnsigned(i));
                QelPreferencesSet(kDomain, "2.0", "big", QelPreferencesMakeList(big));
            }
        }
        // Sleeps between 20 and 80 ms, spread by the remainder: round 0 waits 20000 microseconds,
        // round 1 waits 27919, and round 8 waits 23352 because 63352 wraps to 3352.
        usleep(useconds_t(20000 + (round * 7919) % 60000));
        kill(child, SIGKILL);
        // Once the child is reaped, nothing writes to the file while it is read.
        waitpid(child, nullptr, 0);
        const Json::Value stored = Read();
        ASSERT_TRUE(stored["2.0"]["n"].isUInt()) << round;
        // Equal is allowed: the child may die before its first write takes effect.
        EXPECT_GE(stored["2.0"]["n"].asUInt(), last);
        last = stored["2.0"]["n"].asUInt();
        // Keeps a copy, as the next round rewrites the file; Python then starts once for all the
        // copies.
        states.push_back(folder_.Write("state" + std::to_string(round), qeltest::FileText(File())));
    }
    // Without at least one write by a child, the rounds would have proved nothing.
    EXPECT_GT(last, 0u);
    for (const Json::Value& state : qeltest::PythonJsonFiles(states))
        EXPECT_TRUE(state["2.0"]["n"].isUInt());
}

TEST_F(Preferences, TheFolderComesFromTheEnvironmentUnlessRelative)
{
    QelPreferencesSetFolderForTesting(nullptr);
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", folder_.Path().c_str(), 1);
    EXPECT_EQ(folder_.Path(), QelPreferencesGetFolder());
    setenv("XDG_CONFIG_HOME", "relative/path", 1);
    // A relative path is ignored as if the variable were unset. The folder must follow each change
    // of the environment, so it cannot be kept from an earlier call.
    EXPECT_EQ(std::string(std::getenv("HOME")) + "/.config", QelPreferencesGetFolder());
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(std::string(std::getenv("HOME")) + "/.config", QelPreferencesGetFolder());
    // If the variable was unset before the test, the unsetenv above has already restored that.
    if (saved)
        setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    // A domain never names a file outside the folder.
    QelPreferencesSetFolderForTesting(folder_.Path().c_str());
    EXPECT_FALSE(QelPreferencesSet("../escape", "", "a", QelPreferencesMakeBool(true)));
    EXPECT_FALSE(std::filesystem::exists(folder_.Path() + "/../escape.json"));
}

TEST_F(Preferences, TheVirtualBackEndKeepsDocumentsInMemoryAndFailsOnRequest)
{
    QelPreferencesInitialize(&kQelPreferencesVirtualOps);
    QelPreferencesVirtualReset();
    ASSERT_TRUE(QelPreferencesSet(kDomain, "2.0", "a", QelPreferencesMakeBool(true)));
    std::string text;
    ASSERT_TRUE(QelPreferencesVirtualGetDocument(kDomain, &text));
    // Matches the text itself, so it depends on the writer putting a space on both sides of the
    // colon.
    EXPECT_NE(std::string::npos, text.find("\"a\" : true"));
    EXPECT_FALSE(std::filesystem::exists(File()));
    QelPreferencesVirtualFailWrites(1);
    EXPECT_FALSE(QelPreferencesSet(kDomain, "2.0", "a", QelPreferencesMakeBool(false)));
    // The failed write must leave the earlier true in place.
    EXPECT_TRUE(Get("2.0", "a", QEL_PREFERENCES_BOOL).flag);
    QelPreferencesVirtualSetDocument(kDomain, "{broken");
    Get("2.0", "a", QEL_PREFERENCES_BOOL, QEL_PREFERENCES_NOT_FOUND);
    // Counts in memory what the Linux back end does by renaming the unreadable file.
    EXPECT_EQ(1u, QelPreferencesVirtualSetAsideCount());
    QelPreferencesVirtualReset();
    QelPreferencesInitialize(nullptr);
}

} // namespace
