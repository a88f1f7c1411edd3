// The client's console and file log listeners and the log dialog.
#include "ClientTestSupport.h"

#include "AppLogSettings.h"
#include "Platform/Dialog/QelDialogTesting.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "SDK/Qel/Os/QelInit.h"

using namespace client_test;

namespace
{

// Runs a log settings object through construct, filter, show and destruct, and judges it from
// outside as well as by its fields: whether a category has a listener, what text reached a file in
// the temporary folder, and how many windows the scripted dialog layer counted. The fixture
// supplies the process-wide state this rests on, namely the initialised library, one registered
// category and scripted dialogs. Settings objects live on each test's stack, so a test that
// constructs one destructs it itself, before the fixture shuts the library down.
class AppLogSettingsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        QelDialogScriptAnswers("");
        ASSERT_TRUE(QelOsInitialize());
        // Needs the initialised library, so it comes last. The tests' filters name this category
        // by its short name, as in "warning@App".
        app_ = QelLogRegisterCategory("App", "Main Application");
    }
    void TearDown() override
    {
        QelOsUninitialize();
        AppLogicResetForTesting();
        // Dialog operations are global and a test may have switched them between scripted and
        // Xlib, so they are set again here whichever were left.
        QelDialogInitialize(nullptr);
    }
    TempDir dir_;
    QelLogCategory app_;
};

TEST_F(AppLogSettingsTest, WithoutConsoleAndFolderNothingIsRegistered)
{
    AppLogSettings settings;
    ASSERT_NE(nullptr, AppLogSettingsConstruct(&settings, false, nullptr, "P_", 1000,
                                               QelMallocAllocatorGet()));
    EXPECT_FALSE(settings.consoleInUse);
    EXPECT_EQ(nullptr, settings.fileLogListener);
    // With the logger not in use, even a nonsense filter returns true. The same kind of mistake
    // returns false once a listener exists, as the next test shows.
    EXPECT_TRUE(AppLogSettingsSetLogParamFromString(&settings, APP_LOG_SETTINGS_LOGGER_CONSOLE,
                                                    "no such thing"));
    EXPECT_TRUE(AppLogSettingsSetLogParamFromString(&settings, APP_LOG_SETTINGS_LOGGER_FILE,
                                                    "no such thing"));
    EXPECT_FALSE(AppLogSettingsShouldConsoleStart(&settings));
    AppLogSettingsShowDialog(&settings, APP_LOG_SETTINGS_LOGGER_FILE);
    EXPECT_FALSE(settings.dialogConstructed);
    EXPECT_EQ(0u, QelDialogScriptWindowsOpened());
    EXPECT_FALSE(QelLogHasListener(QEL_LOG_LEVEL_FATAL, app_));
    AppLogSettingsDestruct(&settings);
}

TEST_F(AppLogSettingsTest, FileListenerWritesWithThePrefixAndItsFilter)
{
    AppLogSettings settings;
    std::string folder = dir_.Path();
    {
        // The prefix is copied: the caller's text may go away.
        std::string prefix = "Pfx_";
        ASSERT_NE(nullptr, AppLogSettingsConstruct(&settings, false, folder.c_str(), prefix.c_str(),
                                                   1000000, QelMallocAllocatorGet()));
    }
    EXPECT_FALSE(AppLogSettingsSetLogParamFromString(&settings, APP_LOG_SETTINGS_LOGGER_FILE,
                                                     "info@NoSuchCategory"));
    // The level is a threshold for the named category: a warning passes and an info message is
    // dropped. The rejected filter before it does not stop this one from being accepted.
    EXPECT_TRUE(AppLogSettingsSetLogParamFromString(&settings, APP_LOG_SETTINGS_LOGGER_FILE,
                                                    "warning@App"));
    // Console not in use: true, nothing changes.
    EXPECT_TRUE(
        AppLogSettingsSetLogParamFromString(&settings, APP_LOG_SETTINGS_LOGGER_CONSOLE, "debug"));
    QEL_LOG_WARNING(app_, "kept warning");
    QEL_LOG_INFO(app_, "dropped info");
    // Comes after both messages, so only the return value is checked here, not the format of the
    // file.
    EXPECT_TRUE(AppLogSettingsSetMessageOnly(&settings, APP_LOG_SETTINGS_LOGGER_FILE, true));
    // The listener goes before the folder is read, so the checks see the finished file.
    AppLogSettingsDestruct(&settings);

    std::vector<std::string> files = dir_.Files("Pfx_");
    ASSERT_EQ(1u, files.size());
    std::string text = dir_.ReadAll("Pfx_");
    EXPECT_NE(std::string::npos, text.find("kept warning"));
    EXPECT_EQ(std::string::npos, text.find("dropped info"));
}

TEST_F(AppLogSettingsTest, ConsoleListenerTakesItsOwnFilter)
{
    AppLogSettings settings;
    // A null folder means no file listener, so the null prefix and zero size are accepted.
    ASSERT_NE(nullptr, AppLogSettingsConstruct(&settings, true, nullptr, nullptr, 0,
                                               QelMallocAllocatorGet()));
    EXPECT_TRUE(settings.consoleInUse);
    EXPECT_FALSE(AppLogSettingsShouldConsoleStart(&settings)); // listens to nothing yet
    EXPECT_TRUE(AppLogSettingsSetLogParamFromString(&settings, APP_LOG_SETTINGS_LOGGER_CONSOLE,
                                                    "error@App"));
    EXPECT_TRUE(AppLogSettingsShouldConsoleStart(&settings));
    EXPECT_TRUE(QelLogHasListener(QEL_LOG_LEVEL_ERROR, app_));
    EXPECT_FALSE(QelLogHasListener(QEL_LOG_LEVEL_INFO, app_));
    AppLogSettingsDestruct(&settings);
    // The category is still registered at this point, so the change from line to line comes from
    // the settings giving up their listener.
    EXPECT_FALSE(QelLogHasListener(QEL_LOG_LEVEL_ERROR, app_));
}

TEST_F(AppLogSettingsTest, DialogIsBuiltOnceAndShownEachTime)
{
    AppLogSettings settings;
    std::string folder = dir_.Path();
    ASSERT_NE(nullptr, AppLogSettingsConstruct(&settings, false, folder.c_str(), "D_", 1000000,
                                               QelMallocAllocatorGet()));
    AppLogSettingsShowDialog(&settings, APP_LOG_SETTINGS_LOGGER_CONSOLE); // nothing
    EXPECT_FALSE(settings.dialogConstructed);
    AppLogSettingsShowDialog(&settings, APP_LOG_SETTINGS_LOGGER_FILE);
    AppLogSettingsShowDialog(&settings, APP_LOG_SETTINGS_LOGGER_FILE);
    EXPECT_TRUE(settings.dialogConstructed);
    // One counter holds windows opened so far, the other those open now. Both stay at 1 after two
    // shows because the second reuses the open window.
    EXPECT_EQ(1u, QelDialogScriptWindowsOpened());
    EXPECT_EQ(1u, QelDialogScriptWindowsOpen());
    EXPECT_STREQ("Logging", QelStringGetCStr(&settings.dialog.title));
    EXPECT_EQ(settings.fileLogListener, settings.dialog.listener);
    // The open window goes with the settings.
    AppLogSettingsDestruct(&settings);
    EXPECT_EQ(0u, QelDialogScriptWindowsOpen());
}

TEST_F(AppLogSettingsTest, AWindowThatCannotBeShownIsTriedAgainAtTheNextShow)
{
    AppLogSettings settings;
    std::string folder = dir_.Path();
    ASSERT_NE(nullptr, AppLogSettingsConstruct(&settings, false, folder.c_str(), "E_", 1000000,
                                               QelMallocAllocatorGet()));
    // No display: the dialog is built but shows nothing.
    QelDialogXlibConfigure(":4711", 0); // no server there
    // The display name is configured first, so that the Xlib operations find it when the dialog
    // tries to open.
    QelDialogInitialize(&kQelDialogXlibOps);
    AppLogSettingsShowDialog(&settings, APP_LOG_SETTINGS_LOGGER_FILE);
    EXPECT_TRUE(settings.dialogConstructed);
    // Swapping the scripted layer back in lets the second show succeed. The dialog already counts
    // as constructed, so that flag alone must not be taken to mean a window is open.
    QelDialogScriptAnswers("");
    AppLogSettingsShowDialog(&settings, APP_LOG_SETTINGS_LOGGER_FILE);
    EXPECT_EQ(1u, QelDialogScriptWindowsOpen());
    AppLogSettingsDestruct(&settings);
    // The display setting is global too, and the fixture does not reset it.
    QelDialogXlibConfigure(nullptr, 0);
}

TEST_F(AppLogSettingsTest, UnwritableFolderFailsAndReleasesTheConsole)
{
    AppLogSettings settings;
    // Asking for the console together with a folder that cannot be created makes construction fail
    // with console work to undo. A null result leaves nothing to destruct.
    EXPECT_EQ(nullptr, AppLogSettingsConstruct(&settings, true, "/proc/no-such-folder", "X_", 1000,
                                               QelMallocAllocatorGet()));
    EXPECT_FALSE(QelLogHasListener(QEL_LOG_LEVEL_FATAL, app_));
}

} // namespace
