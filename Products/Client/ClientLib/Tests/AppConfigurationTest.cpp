// The typed configuration over the preferences: construction from empty,
// earlier, unversioned and hand-edited preferences (read back with Python's
// strict JSON reader), the accessor families and the store's value kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "AppConfiguration.h"
#include "AppConfigurationTestSupport.h"
#include "AppConfigurationZone.h"
#include "ZeltoClientTesting.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelAllocator.h"

using namespace client_test;

namespace
{

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new client_test::PreferencesEnvironment);

class Configuration : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        QelLogRegisterCategory("App", "Main Application");
        log_ = std::make_unique<LogCapture>();
    }
    void TearDown() override
    {
        if (config_)
            AppConfigurationDestruct(config_);
        log_.reset();
        QelOsUninitialize();
    }
    AppConfiguration* Construct()
    {
        if (config_)
            AppConfigurationDestruct(config_);
        config_ = AppConfigurationConstruct(&storage_, "/ignored", QelMallocAllocatorGet());
        return config_;
    }

    PreferencesFolder prefs_;
    std::unique_ptr<LogCapture> log_;
    AppConfiguration storage_;
    AppConfiguration* config_ = nullptr;
};

// Every key written on a first run: each list, each string, number and
// flag with the default flag, and the protected zone.
std::set<std::string> FirstRunKeys()
{
    std::set<std::string> keys{"Protected Zone"};
#define LIST_KEY_(shape, slot, key, ...) keys.insert(key);
    APP_CONFIGURATION_LIST_TABLE(LIST_KEY_)
#define FLAGGED_D 1
#define FLAGGED_DM 1
#define FLAGGED_M 0
#define FLAGGED_NONE 0
#define STRING_KEY_(shape, slot, key, flags, ...)                                                  \
    if (FLAGGED_##flags)                                                                           \
        keys.insert(key);
    APP_CONFIGURATION_STRING_TABLE(STRING_KEY_)
#define VALUE_KEY_(shape, slot, key, value, flags, ...)                                            \
    if (FLAGGED_##flags)                                                                           \
        keys.insert(key);
    APP_CONFIGURATION_UNSIGNED_TABLE(VALUE_KEY_)
    APP_CONFIGURATION_BOOL_TABLE(VALUE_KEY_)
    return keys;
}

std::set<std::string> KeysOf(const Json::Value& object)
{
    const Json::Value::Members members = object.getMemberNames();
    return std::set<std::string>(members.begin(), members.end());
}

struct Check
{
    const char* key; // under "2.0"
    const char* json;
};

struct Row
{
    const char* name;
    const char* stored; // the preferences before the start; NULL: none
    int runs;
    std::function<void(AppConfiguration*)> act;
    std::vector<Check> checks;
};

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

TEST_F(Configuration, StartsFromFirstSecondMigratedAndCorrectedPreferences)
{
    const Row rows[] = {
        {"first run",
         nullptr,
         1,
         nullptr,
         {{"Speaker Volume V01", "16383"},
          {"Microphone Master Volume", "19661"},
          {"Speaker Volume Boost", "400"},
          {"Proxy Settings", "24"},
          {"UpgradeToXmlCompleted", "false"},
          {"Protected Zone", R"({"data":""})"},
          {"Sharable Window White List",
           R"(["Creo Parametric","creo parametric","Hyperspace","hyperspace"])"},
          {"MicrophonesV01", "[]"},
          {"Approved Domain Names List", "[]"},
          {"User ID", R"("")"},
          {"Fecc Controller", "1"},
          {"Enable Entry Tone", "true"},
          {"Number of Tiles V02", "9"}}},
        {"second run keeps the halved volume",
         nullptr,
         2,
         nullptr,
         {{"Speaker Volume V01", "16383"}, {"Speaker Volume Boost", "400"}}},
        {"second run resets UpgradeToXmlCompleted",
         R"({"2.0": {"Current Language": 0, "UpgradeToXmlCompleted": true,
                     "Speaker Volume Boost": 400, "Speaker Volume V01": 1000}})",
         1,
         nullptr,
         {{"UpgradeToXmlCompleted", "false"}, {"Speaker Volume V01", "1000"}}},
        {"migration",
         R"({"Current Language": 5, "Media Low Port": 40000, "Fecc Controller": 0,
             "MicrophonesV01": ["m1", "m2"], "Enable Logging": true, "Zelto Proxies": ["z"],
             "Web Proxy Address": "proxy.example", "LogLevelsAndCategories": "debug@App",
             "User ID": "old user", "Speaker Volume V01": 30000})",
         1,
         nullptr,
         {{"Current Language", "5"},
          {"Media Low Port", "40000"},
          {"Fecc Controller", "1"}, // not migrated
          {"MicrophonesV01", R"(["m1","m2"])"},
          {"Enable Logging", "true"},
          {"Zelto Proxies", "[]"}, // not migrated
          {"Web Proxy Address", R"("proxy.example")"},
          {"LogLevelsAndCategories", R"("debug@App")"},
          {"User ID", R"("")"},              // not migrated
          {"Speaker Volume V01", "15000"}}}, // the volume rule follows
        {"no migration once there is a 2.0 dictionary",
         R"({"Current Language": 5, "Media Low Port": 40000, "2.0": {"Current Language": 2}})",
         1,
         nullptr,
         {{"Current Language", "2"}, {"Media Low Port", "50000"}}},
        {"proxy 8",
         R"({"2.0": {"Current Language": 0, "Proxy Settings": 8}})",
         1,
         nullptr,
         {{"Proxy Settings", "24"}}},
        {"proxy 9",
         R"({"2.0": {"Current Language": 0, "Proxy Settings": 9}})",
         1,
         nullptr,
         {{"Proxy Settings", "25"}}},
        {"proxy 40",
         R"({"2.0": {"Current Language": 0, "Proxy Settings": 40}})",
         1,
         nullptr,
         {{"Proxy Settings", "40"}}},
        {"proxy 0x1c8",
         R"({"2.0": {"Current Language": 0, "Proxy Settings": 456}})",
         1,
         nullptr,
         {{"Proxy Settings", "24"}}},
        // Bit 4 without bit 3 gains bit 3; it does not carry into bit 5.
        {"proxy 0x10",
         R"({"2.0": {"Current Language": 0, "Proxy Settings": 16}})",
         1,
         nullptr,
         {{"Proxy Settings", "24"}}},
        {"proxy 0x821",
         R"({"2.0": {"Current Language": 0, "Proxy Settings": 2081}})",
         1,
         nullptr,
         {{"Proxy Settings", "2105"}}},
        {"language 17",
         nullptr,
         1,
         [](AppConfiguration* c) { EXPECT_TRUE(AppConfigurationSetCurrentLanguage(c, 17)); },
         {{"Current Language", "17"}}},
        {"language 18",
         nullptr,
         1,
         [](AppConfiguration* c)
         {
             EXPECT_TRUE(AppConfigurationSetCurrentLanguage(c, 7));
             EXPECT_TRUE(AppConfigurationSetCurrentLanguage(c, 18));
         },
         {{"Current Language", "0"}}},
        {"hand-edited kinds read as their defaults",
         R"({"2.0": {"Current Language": 0, "Media Low Port": "40000", "Enable Logging": 1, "User ID": 5,
                     "MicrophonesV01": "m", "Proxy Settings": -8, "Number of Tiles V02": 4.5,
                     "Enable Rendering": null, "Protected Zone": "text"}})",
         1,
         nullptr,
         {{"Media Low Port", "50000"},
          {"Enable Logging", "false"},
          {"User ID", R"("")"},
          {"MicrophonesV01", "[]"},
          {"Proxy Settings", "24"},
          {"Number of Tiles V02", "9"},
          {"Enable Rendering", "true"},
          {"Protected Zone", R"({"data":""})"}}},
    };
    std::vector<std::string> files; // every row's document, for Python
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(prefs_.File());
        if (row.stored)
            prefs_.Write(row.stored);
        for (int run = 0; run < row.runs; ++run)
            ASSERT_NE(nullptr, Construct());
        if (row.act)
            row.act(config_);
        const Json::Value stored = prefs_.Read();
        for (const Check& check : row.checks)
        {
            ASSERT_TRUE(stored["2.0"].isMember(check.key)) << check.key;
            EXPECT_EQ(check.json, Compact(stored["2.0"][check.key])) << check.key;
        }
        if (std::string(row.name) == "hand-edited kinds read as their defaults")
        {
            EXPECT_TRUE(
                log_->Contains("QelPreferences: 2.0/Media Low Port in " APP_CONFIGURATION_DOMAIN
                               " is not a unsigned value; the default applies"));
        }
        if (std::string(row.name) == "first run")
        {
            EXPECT_EQ(FirstRunKeys(), KeysOf(stored["2.0"]));
            EXPECT_EQ(std::set<std::string>{"2.0"}, KeysOf(stored));
        }
        AppConfigurationDestruct(config_);
        config_ = nullptr;
        files.push_back(prefs_.Dir().Slash() + "row" + std::to_string(files.size()) + ".json");
        std::filesystem::copy_file(prefs_.File(), files.back());
    }
    // Python reads each document as this reader did.
    const std::vector<Json::Value> python = qeltest::PythonJsonFiles(files);
    for (size_t i = 0; i < python.size(); ++i)
        EXPECT_EQ(qeltest::StrictJsonFile(files[i]), python[i]) << rows[i].name;
}

TEST_F(Configuration, ASecondRunChangesNothing)
{
    ASSERT_NE(nullptr, Construct());
    const Json::Value first = prefs_.Read();
    ASSERT_NE(nullptr, Construct());
    EXPECT_EQ(first, prefs_.Read());
    EXPECT_EQ(16383u, AppConfigurationGetSpeakerVolume(config_));
}

TEST_F(Configuration, GettersReadTheRecordAndSettersWriteThroughUnlessRecordOnly)
{
    ASSERT_NE(nullptr, Construct());
    AppConfiguration* c = config_;
    EXPECT_TRUE(AppConfigurationSetUserID(c, "alice"));
    EXPECT_TRUE(AppConfigurationSetMediaLowPort(c, 51000));
    EXPECT_TRUE(AppConfigurationEnableAutoAnswer(c));
    EXPECT_TRUE(AppConfigurationDisableEntryTone(c));
    EXPECT_TRUE(AppConfigurationSetPortalIsCac2(c, true));
    EXPECT_TRUE(AppConfigurationAddPortalHistory(c, "p1"));
    EXPECT_TRUE(AppConfigurationAddPortalHistory(c, "p2"));
    EXPECT_TRUE(AppConfigurationAddPortalHistory(c, "p3"));
    EXPECT_TRUE(AppConfigurationSetCurrentZeltoProxy(c, 3));
    // Record only.
    EXPECT_TRUE(AppConfigurationSetLogLevelsAndCategories(c, "debug@App"));
    EXPECT_TRUE(AppConfigurationSetAudioOnly(c, true));
    EXPECT_TRUE(AppConfigurationEnableLogWindow(c));
    EXPECT_TRUE(AppConfigurationSetMiniDumpType(c, 2));
    EXPECT_TRUE(AppConfigurationSetLocalAppShare(c, true));

    EXPECT_EQ("alice", AppConfigurationGetUserID(c));
    EXPECT_EQ(51000u, AppConfigurationGetMediaLowPort(c));
    EXPECT_TRUE(AppConfigurationAutoAnswerEnabled(c));
    EXPECT_FALSE(AppConfigurationEntryToneEnabled(c));
    EXPECT_EQ(3u, AppConfigurationGetNumOfPortalHistory(c));
    EXPECT_EQ("p2", AppConfigurationGetPortalHistoryAt(c, 1));
    EXPECT_EQ("", AppConfigurationGetPortalHistoryAt(c, 3));
    EXPECT_EQ("", AppConfigurationGetMicrophoneAt(c, 0)); // every indexed getter checks
    EXPECT_EQ("debug@App", AppConfigurationGetLogLevelsAndCategories(c));
    EXPECT_TRUE(AppConfigurationAudioOnlyEnabled(c));
    EXPECT_TRUE(AppConfigurationLogWindowEnabled(c));
    EXPECT_EQ(2u, AppConfigurationGetMiniDumpType(c));
    EXPECT_EQ(3u, AppConfigurationGetCurrentZeltoProxy(c));
    EXPECT_TRUE(AppConfigurationEnableEchoDetection(c));
    EXPECT_FALSE(AppConfigurationEchoDetectionEnabled(c));
    EXPECT_FALSE(AppConfigurationRetryToVRUsingZeltoProxyDisabled(c));
    EXPECT_TRUE(AppConfigurationSetProxySettings(c, 0x21));
    EXPECT_TRUE(AppConfigurationForceProxyEnabled(c));
    EXPECT_EQ(0x21u, AppConfigurationGetProxySettings(c)); // no system proxy here

    Json::Value stored = prefs_.Read()["2.0"];
    EXPECT_EQ("alice", stored["User ID"].asString());
    EXPECT_EQ(51000u, stored["Media Low Port"].asUInt());
    EXPECT_TRUE(stored["Enable Auto Answer"].asBool());
    EXPECT_FALSE(stored["Enable Entry Tone"].asBool());
    EXPECT_TRUE(stored["PortalIsCac2"].asBool());
    EXPECT_TRUE(stored["Enable Echo Detection"].asBool());
    EXPECT_EQ(R"(["p1","p2","p3"])", Compact(stored["Portal History"]));
    EXPECT_EQ(3u, stored["Current Zelto Proxy"].asUInt());
    for (const char* key :
         {"LogLevelsAndCategories", "EnableAudioOnly", "EnableLogWindow", "MiniDumpType"})
        EXPECT_FALSE(stored.isMember(key)) << key;

    // The next run reads what was written, and the proxy index starts over.
    ASSERT_NE(nullptr, Construct());
    EXPECT_EQ("alice", AppConfigurationGetUserID(config_));
    EXPECT_EQ("p3", AppConfigurationGetPortalHistoryAt(config_, 2));
    EXPECT_EQ(0u, AppConfigurationGetCurrentZeltoProxy(config_));
    EXPECT_FALSE(AppConfigurationAudioOnlyEnabled(config_));
    EXPECT_TRUE(AppConfigurationClearPortalHistory(config_));
    EXPECT_EQ(0u, AppConfigurationGetNumOfPortalHistory(config_));
    EXPECT_EQ("[]", Compact(prefs_.Read()["2.0"]["Portal History"]));
}

TEST_F(Configuration, TheProtectedZoneRoundTripsAndALongImageIsReplacedByAnEmptyZone)
{
    ASSERT_NE(nullptr, Construct());
    uint8_t zone[APP_CONFIGURATION_PROTECTED_ZONE_SIZE] = {};
    for (size_t i = 0; i < sizeof zone; ++i)
        zone[i] = uint8_t(i * 7);
    ASSERT_TRUE(AppConfigurationSetBinaryField(config_, zone));
    ASSERT_NE(nullptr, Construct());
    uint8_t read[APP_CONFIGURATION_PROTECTED_ZONE_SIZE];
    AppConfigurationGetBinaryField(config_, read);
    // The cipher writes its check values into the first and last 16 bytes.
    EXPECT_EQ(0, std::memcmp(zone + 16, read + 16, sizeof zone - 32));
    EXPECT_EQ(0, std::memcmp(read, read + sizeof read - 16, 16));

    // An image that deciphers to more than a zone is damaged: the zone
    // starts empty and the stored data is cleared.
    std::vector<uint8_t> image(APP_CONFIGURATION_PROTECTED_ZONE_SIZE + 8, 0x41);
    ASSERT_TRUE(AppConfigurationSetValueWithLength_(
        "Protected Zone", APP_CONFIGURATION_VALUE_BINARY, image.data(), uint32_t(image.size())));
    ASSERT_NE(nullptr, Construct());
    AppConfigurationGetBinaryField(config_, read);
    EXPECT_EQ(std::vector<uint8_t>(sizeof read, 0), std::vector<uint8_t>(read, read + sizeof read));
    EXPECT_EQ(R"({"data":""})", Compact(prefs_.Read()["2.0"]["Protected Zone"]));
    EXPECT_TRUE(log_->Contains("Cryptography error = 3"));
}

// The zone's accessors on the record, across a store and the next run.
TEST_F(Configuration, ZoneValuesAreCutStoredAndReadBack)
{
    ASSERT_NE(nullptr, Construct());
    EXPECT_STREQ("", AppConfigurationGetPassword(config_));
    EXPECT_EQ(0u, AppConfigurationGetNumOfApprovedDomains(config_));
    EXPECT_EQ(1, AppConfigurationSetPassword(config_, std::string(300, 'p').c_str()));
    EXPECT_EQ(1, AppConfigurationSetPassphrase(config_, std::string(1100, 'q').c_str()));
    EXPECT_EQ(1, AppConfigurationSetAuthToken(config_, "token"));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(AppConfigurationSetApprovedDomainNamesListAt(config_, "example.org", i));
    EXPECT_EQ(3u, AppConfigurationGetNumOfApprovedDomains(config_));
    EXPECT_TRUE(AppConfigurationSetApprovedDomainNamesListAt(config_, "", 1));
    EXPECT_EQ(1u, AppConfigurationGetNumOfApprovedDomains(config_));
    const std::string tenth = std::string(240, 'd') + std::string(10, 'x');
    EXPECT_TRUE(AppConfigurationSetApprovedDomainNamesListAt(config_, tenth.c_str(), 9));

    ASSERT_NE(nullptr, Construct());
    EXPECT_EQ(std::string(255, 'p'), AppConfigurationGetPassword(config_));
    EXPECT_EQ(std::string(1023, 'q'), AppConfigurationGetPassphrase(config_));
    EXPECT_STREQ("token", AppConfigurationGetAuthToken(config_));
    EXPECT_STREQ("", AppConfigurationGetWebProxyPassword(config_));
    EXPECT_STREQ("example.org", AppConfigurationGetApprovedDomainNamesListAt(config_, 2));
    EXPECT_EQ(tenth.substr(0, 239), AppConfigurationGetApprovedDomainNamesListAt(config_, 9));

    // Another machine cannot read the zone: every value is empty.
    AppMachineSetEndpointIdForTesting("fedcba9876543210fedcba9876543210fedcba98");
    AppCryptographyForgetIdentityForTesting();
    ASSERT_NE(nullptr, Construct());
    AppMachineSetEndpointIdForTesting(nullptr);
    AppCryptographyForgetIdentityForTesting();
    EXPECT_STREQ("", AppConfigurationGetPassword(config_));
    EXPECT_EQ(0u, AppConfigurationGetNumOfApprovedDomains(config_));
}

TEST_F(Configuration, AStoreThatRefusesWritesFailsTheConstructionCleanly)
{
    QelPreferencesInitialize(&kQelPreferencesVirtualOps);
    QelPreferencesVirtualReset();
    QelPreferencesVirtualFailWrites(-1);
    EXPECT_EQ(nullptr, Construct());
    EXPECT_TRUE(log_->Contains("InitFields() returned error!"));
    // A write refused later keeps the new value in the record only.
    QelPreferencesVirtualFailWrites(0);
    ASSERT_NE(nullptr, Construct());
    QelPreferencesVirtualFailWrites(1);
    EXPECT_FALSE(AppConfigurationSetUserID(config_, "bob"));
    EXPECT_EQ("bob", AppConfigurationGetUserID(config_));
    EXPECT_TRUE(log_->Contains("AppConfigurationSetUserID: SetStringField() returned error!"));
    AppConfigurationDestruct(config_);
    config_ = nullptr;
    QelPreferencesVirtualReset();
    QelPreferencesInitialize(nullptr);
}

// A text getter hands out a copy: a setter on another thread may replace
// the text's storage at any time.
TEST_F(Configuration, TextGettersStayValidWhileAnotherThreadSetsTheValue)
{
    QelPreferencesInitialize(&kQelPreferencesVirtualOps);
    QelPreferencesVirtualReset();
    ASSERT_NE(nullptr, Construct());
    const std::string a(10, 'a');
    const std::string b(3000, 'b');
    std::atomic<bool> stop{false};
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 100; ++i)
            {
                AppConfigurationSetPortalAddress(config_, (i % 2 ? a : b).c_str());
                if (i % 10 == 0)
                    AppConfigurationClearReverseProxies(config_);
                AppConfigurationAddReverseProxy(config_, (i % 2 ? a : b).c_str());
            }
            stop = true;
        });
    size_t reads = 0;
    while (!stop)
    {
        const std::string text = AppConfigurationGetPortalAddress(config_);
        EXPECT_TRUE(text.empty() || text == a || text == b);
        const uint32_t n = AppConfigurationGetNumOfReverseProxies(config_);
        const std::string entry = AppConfigurationGetReverseProxyAt(config_, n ? n - 1 : 0);
        EXPECT_TRUE(entry.empty() || entry == a || entry == b);
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0u);
    AppConfigurationDestruct(config_);
    config_ = nullptr;
    QelPreferencesVirtualReset();
    QelPreferencesInitialize(nullptr);
}

// ------------------------------------------------------------ the store

TEST_F(Configuration, TheStoreRoundTripsEveryKindAndCopiesAtMostTheCapacity)
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelVector_QelString list, emptyList, listOut;
    QelVector_QelStringConstructDefault(&list, a);
    QelVector_QelStringConstructDefault(&emptyList, a);
    QelVector_QelStringConstructDefault(&listOut, a);
    QelString s1, s2, text, textOut;
    QelStringConstructCStr(&s1, "one", a);
    QelStringConstructCStr(&s2, "", a);
    QelVector_QelStringPushBack(&list, &s1);
    QelVector_QelStringPushBack(&list, &s2);
    QelStringConstructCStr(&text, "h\xC3\xA9llo", a);
    QelStringConstructDefault(&textOut, a);

    ASSERT_TRUE(AppConfigurationSetValue_("list", APP_CONFIGURATION_VALUE_LIST, &list));
    ASSERT_TRUE(AppConfigurationQueryValue_("list", APP_CONFIGURATION_VALUE_LIST, &listOut, a));
    ASSERT_EQ(2, listOut.end - listOut.begin);
    EXPECT_STREQ("one", QelStringGetCStr(&listOut.begin[0]));
    EXPECT_STREQ("", QelStringGetCStr(&listOut.begin[1]));
    ASSERT_TRUE(AppConfigurationSetValue_("list", APP_CONFIGURATION_VALUE_LIST, &emptyList));
    ASSERT_TRUE(AppConfigurationQueryValue_("list", APP_CONFIGURATION_VALUE_LIST, &listOut, a));
    EXPECT_EQ(listOut.begin, listOut.end);

    ASSERT_TRUE(AppConfigurationSetValue_("text", APP_CONFIGURATION_VALUE_STRING, &text));
    ASSERT_TRUE(AppConfigurationQueryValue_("text", APP_CONFIGURATION_VALUE_STRING, &textOut, a));
    EXPECT_STREQ("h\xC3\xA9llo", QelStringGetCStr(&textOut));

    const uint32_t number = 0xFFFFFFFFu;
    uint32_t numberOut = 0;
    ASSERT_TRUE(AppConfigurationSetValue_("n", APP_CONFIGURATION_VALUE_UNSIGNED, &number));
    ASSERT_TRUE(AppConfigurationQueryValue_("n", APP_CONFIGURATION_VALUE_UNSIGNED, &numberOut, a));
    EXPECT_EQ(number, numberOut);
    const uint8_t flag = 7;
    uint8_t flagOut = 0;
    ASSERT_TRUE(AppConfigurationSetValue_("b", APP_CONFIGURATION_VALUE_BOOL, &flag));
    ASSERT_TRUE(AppConfigurationQueryValue_("b", APP_CONFIGURATION_VALUE_BOOL, &flagOut, a));
    EXPECT_EQ(1, flagOut);

    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    uint8_t out[8] = {};
    uint32_t length = 3; // shorter than the data
    ASSERT_TRUE(AppConfigurationSetValueWithLength_("d", APP_CONFIGURATION_VALUE_BINARY, bytes, 5));
    ASSERT_TRUE(AppConfigurationQueryValueWithLength_("d", APP_CONFIGURATION_VALUE_BINARY, out,
                                                      &length, a));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(0, out[3]);
    EXPECT_EQ(0, std::memcmp(bytes, out, 3));
    ASSERT_TRUE(AppConfigurationSetValueWithLength_("d", APP_CONFIGURATION_VALUE_BINARY, bytes, 0));
    length = sizeof out;
    ASSERT_TRUE(AppConfigurationQueryValueWithLength_("d", APP_CONFIGURATION_VALUE_BINARY, out,
                                                      &length, a));
    EXPECT_EQ(0u, length);

    // Unknown kinds, absent keys and the levels.
    EXPECT_FALSE(AppConfigurationSetValue_("x", 5, &number));
    EXPECT_TRUE(log_->Contains("unknown configuration type 5!"));
    numberOut = 42;
    EXPECT_FALSE(
        AppConfigurationQueryValue_("absent", APP_CONFIGURATION_VALUE_UNSIGNED, &numberOut, a));
    EXPECT_EQ(42u, numberOut);
    EXPECT_FALSE(AppConfigurationQueryValueWithVersion_("", "n", APP_CONFIGURATION_VALUE_UNSIGNED,
                                                        &numberOut, a));
    EXPECT_FALSE(
        AppConfigurationSetValueWithPath_("p", "n", APP_CONFIGURATION_VALUE_UNSIGNED, &number));
    EXPECT_TRUE(AppConfigurationKeyExists_("anything"));

    // The registered defaults answer at the top level only.
    ASSERT_NE(nullptr, Construct());
    std::filesystem::remove(prefs_.File());
    EXPECT_TRUE(AppConfigurationQueryValueWithVersion_(
        "", "JoinRetryTimer", APP_CONFIGURATION_VALUE_UNSIGNED, &numberOut, a));
    EXPECT_EQ(6u, numberOut);
    EXPECT_FALSE(AppConfigurationQueryValue_("JoinRetryTimer", APP_CONFIGURATION_VALUE_UNSIGNED,
                                             &numberOut, a));

    QelStringDestruct(&s1);
    QelStringDestruct(&s2);
    QelStringDestruct(&text);
    QelStringDestruct(&textOut);
    QelVector_QelStringDestruct(&list);
    QelVector_QelStringDestruct(&emptyList);
    QelVector_QelStringDestruct(&listOut);
}

// The system readers take what the network layer reads from the system
// (here its scripted back end): HTTPS before HTTP, host and port out of a
// "host:port" or a URL, and the kind of setting as the connection bits.
TEST(ConfigurationSystemProxy, ReadersTakeTheNetworkLayersSettings)
{
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelNetworkInitialize());
    struct Case
    {
        const char* https;
        const char* http;
        const char* pac;
        const char* address;
        const char* port;
        uint32_t flags;
    } cases[] = {
        {"", "", "", "", "", 0},
        {"proxy.example.net:3128", "", "", "proxy.example.net", "3128", 0x100},
        {"", "http://user:secret@10.1.2.3:8080/", "", "10.1.2.3", "8080", 0x100},
        {"https://[2001:db8::1]:443", "other:1", "", "2001:db8::1", "443", 0x100},
        {"", "plain.example.net", "", "plain.example.net", "", 0x100},
        {"", "", "http://wpad.example.net/proxy.pac", "", "", 0x80},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.https) + "|" + c.http + "|" + c.pac);
        QelNetworkProxySettings settings{};
        snprintf(settings.httpsProxy, sizeof settings.httpsProxy, "%s", c.https);
        snprintf(settings.httpProxy, sizeof settings.httpProxy, "%s", c.http);
        snprintf(settings.pacUrl, sizeof settings.pacUrl, "%s", c.pac);
        QelNetworkVirtualSetProxySettings(&settings);
        EXPECT_EQ(c.address, SystemWebProxyAddress());
        EXPECT_EQ(c.port, SystemWebProxyPort());
        EXPECT_EQ(c.pac, SystemWebProxyConfigScriptUrl());
        uint32_t flags = 0;
        EXPECT_EQ(c.flags != 0, SystemReadDefaultConnectionSettings(&flags));
        EXPECT_EQ(c.flags, flags);
    }
    // Settings that cannot be read give nothing.
    QelNetworkVirtualSetProxySettings(nullptr);
    EXPECT_EQ("", SystemWebProxyAddress());
    uint32_t flags = 0;
    EXPECT_FALSE(SystemReadDefaultConnectionSettings(&flags));
    QelNetworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
}

} // namespace
