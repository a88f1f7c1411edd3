// The prompt layer: the scripted back end, "not shown" without a display,
// and the Xlib alert under Xvfb answered by synthesized clicks.
#include "QelDialog.h"
#include "QelDialogTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/Window/Tests/QelXvfbTestSupport.h"

namespace
{

// Checks the prompt layer with scripted answers, with an unreachable display and with real clicks
// on a virtual X server. The back end and the Xlib configuration are process-wide, so the base
// fixture resets both after each test. The Xvfb tests use outside programs to find, click and
// photograph the alert; where the alert needs an answer, it runs on a second thread because it
// blocks its caller.
const QelDialogAlert kAsk = {
    "meet.example.com",
    "is requesting your permission to use your camera and microphone for a video "
    "conference.\n\nDo you agree?",
    "Yes", "No", "If Yes, do not ask again for this website."};
// The null last field means no check box.
const QelDialogAlert kConfirm = {"You said no.", "\nReally?", "Join", "OK", nullptr};

// Resets the shared state even after a failed test; the check for the default back end relies on
// finding no leftover from an earlier test.
class DialogTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        QelDialogXlibConfigure(nullptr, 0);
        QelDialogInitialize(nullptr);
    }
};

TEST_F(DialogTest, ScriptedAnswersFollowTheirList)
{
    // The answers are button titles, used in order; blanks around them do not count, and "+ticked"
    // asks for the check box as well.
    QelDialogScriptAnswers(" No , Join,Yes+ticked,OK+ticked,Maybe");
    EXPECT_EQ(&kQelDialogVirtualOps, QelDialogGetOps());
    // Starts as true so that the false expected below proves that the call wrote it.
    bool ticked = true;
    EXPECT_EQ(QEL_DIALOG_SECOND_BUTTON, QelDialogRunAlert(&kAsk, &ticked));
    EXPECT_FALSE(ticked);
    EXPECT_EQ(QEL_DIALOG_FIRST_BUTTON, QelDialogRunAlert(&kConfirm, &ticked));
    EXPECT_EQ(QEL_DIALOG_FIRST_BUTTON, QelDialogRunAlert(&kAsk, &ticked));
    EXPECT_TRUE(ticked);
    // An alert without a check box is never answered with it ticked.
    EXPECT_EQ(QEL_DIALOG_SECOND_BUTTON, QelDialogRunAlert(&kConfirm, &ticked));
    EXPECT_FALSE(ticked);
    EXPECT_EQ(QEL_DIALOG_CLOSED, QelDialogRunAlert(&kAsk, &ticked));    // no such button
    EXPECT_EQ(QEL_DIALOG_NOT_SHOWN, QelDialogRunAlert(&kAsk, &ticked)); // list used up

    // Six alerts ran for five answers: the one that found the list used up is counted too.
    ASSERT_EQ(6u, QelDialogScriptShownCount());
    char text[64];
    bool box = false;
    // Indices start at 0, so 1 is the second alert, the one without a check box, and 6 is past the
    // end.
    ASSERT_TRUE(QelDialogScriptShown(1, text, sizeof(text), &box));
    EXPECT_STREQ("You said no.", text);
    EXPECT_FALSE(box);
    // A buffer of 5 holds four characters and the terminating null.
    ASSERT_TRUE(QelDialogScriptShown(2, text, 5, &box));
    EXPECT_STREQ("meet", text); // cut to the buffer
    EXPECT_TRUE(box);
    EXPECT_FALSE(QelDialogScriptShown(6, text, sizeof(text), &box));
}

TEST_F(DialogTest, WithoutADisplayNothingIsShown)
{
    EXPECT_EQ(&kQelDialogXlibOps, QelDialogGetOps()); // the default
    QelDialogXlibConfigure(":4711", 0);               // no server there
    bool ticked = true;
    EXPECT_EQ(QEL_DIALOG_NOT_SHOWN, QelDialogRunAlert(&kAsk, &ticked));
    EXPECT_FALSE(ticked);
    // A null alert gives the same answer as a missing display.
    EXPECT_EQ(QEL_DIALOG_NOT_SHOWN, QelDialogRunAlert(nullptr, &ticked));
}

// ---------------------------------------------------------------- Xvfb

// An X server of our own on a display number nobody uses, ended with the
// fixture.
class XvfbTest : public DialogTest
{
  protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running, but googletest still calls TearDown.
        if (!XvfbServer::HaveProgram("Xvfb") || !XvfbServer::HaveProgram("xdotool") ||
            !XvfbServer::HaveProgram("import"))
            GTEST_SKIP() << "Xvfb, xdotool or ImageMagick's import is not installed";
        ASSERT_TRUE(server_.Start("640x480x24", false)) << "no Xvfb could be started";
        display_ = server_.display();
        // The 20 second limit is longer than the 15 seconds a helper command may take. If no click
        // arrives, the alert still closes by itself and the join in the test returns.
        QelDialogXlibConfigure(display_.c_str(), 20000);
        QelDialogInitialize(&kQelDialogXlibOps);
        artefacts_ = QEL_TEST_ARTEFACT_DIR;
        std::system(("mkdir -p '" + artefacts_ + "'").c_str());
    }
    void TearDown() override
    {
        server_.Stop();
        DialogTest::TearDown();
    }

    // Returns the status from system, 0 on success; a command that hangs is ended after 15
    // seconds.
    int Run(const std::string& command)
    {
        return std::system(("DISPLAY=" + display_ + " timeout 15 " + command).c_str());
    }
    // The alert's window id, once it is mapped.
    std::string FindWindow()
    {
        // With --sync xdotool waits for a matching window, so the alert's thread need not have
        // mapped it yet. An empty result means that none was found.
        std::string command = "DISPLAY=" + display_ +
                              " timeout 15 xdotool search --sync --onlyvisible --name '" +
                              QEL_DIALOG_XLIB_TITLE + "' 2>/dev/null";
        std::string id;
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            char line[64];
            if (fgets(line, sizeof(line), pipe))
                id = line;
            pclose(pipe);
        }
        // The id is put into the middle of later commands, where a trailing line feed would cut
        // the command in two.
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        return id;
    }
    // Gives the mean grey level from 0 (black) to 1 (white). A failed conversion gives 0, so it
    // fails the caller's lower bound instead of passing unnoticed.
    double MeanBrightness(const std::string& picture)
    {
        std::string command =
            "convert '" + picture + "' -colorspace Gray -format '%[fx:mean]' info: 2>/dev/null";
        double mean = 0;
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            if (fscanf(pipe, "%lf", &mean) != 1)
                mean = 0;
            pclose(pipe);
        }
        return mean;
    }
    // The point is relative to the window, so the alert's place on the screen does not matter.
    int Click(const std::string& window, QelDialogXlibPoint point)
    {
        return Run("xdotool mousemove --window " + window + " " + std::to_string(point.x) + " " +
                   std::to_string(point.y) + " click 1");
    }

    XvfbServer server_;
    std::string display_;
    std::string artefacts_;
};

TEST_F(XvfbTest, TheAlertIsAnsweredByClicksAndPhotographed)
{
    int32_t answer = 0;
    bool ticked = false;
    // The thread writes answer and ticked by reference; they are read only after the join, which
    // makes those writes visible here.
    std::thread prompt([&] { answer = QelDialogRunAlert(&kAsk, &ticked); });
    std::string window = FindWindow();
    EXPECT_FALSE(window.empty());
    // Without a window no click is sent, but the thread must still be joined, as destroying a
    // joinable thread ends the program.
    if (!window.empty())
    {
        EXPECT_EQ(0, Click(window, QelDialogXlibCheckBoxCenter()));
        // Let the alert draw its ticked box before the picture is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string picture = artefacts_ + "/domain-approval-dialog.png";
        EXPECT_EQ(0, Run("import -window root '" + picture + "'"));
        // The picture shows the white alert on the black root window.
        EXPECT_GT(MeanBrightness(picture), 0.2);
        EXPECT_EQ(0, Click(window, QelDialogXlibFirstButtonCenter()));
    }
    prompt.join();
    EXPECT_EQ(QEL_DIALOG_FIRST_BUTTON, answer);
    EXPECT_TRUE(ticked);

    // The second button, on an alert without a check box.
    std::thread confirm([&] { answer = QelDialogRunAlert(&kConfirm, &ticked); });
    // The first alert's thread has been joined and its window destroyed, so the search can only
    // find the new one.
    window = FindWindow();
    if (!window.empty())
    {
        EXPECT_EQ(0, Click(window, QelDialogXlibCheckBoxCenter())); // no box there: nothing happens
        EXPECT_EQ(0, Click(window, QelDialogXlibSecondButtonCenter()));
    }
    confirm.join();
    EXPECT_EQ(QEL_DIALOG_SECOND_BUTTON, answer);
    EXPECT_FALSE(ticked);
}

TEST_F(XvfbTest, AnUnansweredAlertClosesAtItsTimeLimit)
{
    // Replaces the fixture's 20 seconds with 300 ms, so the alert can run on the test's own thread
    // without anyone to answer it.
    QelDialogXlibConfigure(display_.c_str(), 300);
    bool ticked = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QEL_DIALOG_CLOSED, QelDialogRunAlert(&kAsk, &ticked));
    EXPECT_FALSE(ticked);
    // A wide bound: it shows that the limit took effect without depending on the speed of the
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
