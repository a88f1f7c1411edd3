// The real program driven through pipes, as the browser drives it.
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr char kExtensionOrigin[] = "chrome-extension://legahphkkhabmhndpcphbfmjbibkcnpn/";
constexpr char kVersionRequest[] = R"({"type":"RequestGetVersion","_direction":1})";
constexpr char kVersionReply[] =
    "{\"_direction\":2,\"type\":\"RequestGetVersion\",\"version\":\"1.3.7_0003\"}\n";

std::string MakeTempDir()
{
    char path[] = "/tmp/zcfwtestXXXXXX";
    return mkdtemp(path) ? path : "";
}

// A temporary folder removed with everything in it at the end of the scope.
struct TempDir
{
    std::string path = MakeTempDir();
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every log file the host wrote below `folder`, concatenated.
std::string ReadLogs(const std::string& folder)
{
    std::string all;
    if (DIR* d = opendir(folder.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = folder + "/" + name;
            if (e->d_type == DT_DIR)
                all += ReadLogs(path);
            else if (name.find("ZeltoClientForWeb_") == 0)
                all += ReadFile(path);
        }
        closedir(d);
    }
    return all;
}

class HostChild
{
  public:
    explicit HostChild(std::vector<std::string> args, std::map<std::string, std::string> env = {})
        : dir_(MakeTempDir())
    {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        env.emplace("HOME", dir_);
        env.emplace("TMPDIR", dir_);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
        {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            if (!env.count(key) && key != "XDG_STATE_HOME" && key != "ZELTO_STANDIN_EVENT_REPLIES")
                envText.push_back(kv);
        }
        for (auto& [k, v] : env)
        {
            if (v != "<unset>")
                envText.push_back(k + "=" + v);
        }
        args.insert(args.begin(), ZCFW_HOST_EXE);
        const std::string errPath = dir_ + "/stderr.txt";
        pid_ = fork();
        if (pid_ == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0)
                dup2(err, 2);
            std::vector<char*> argv, envp;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : envText)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~HostChild()
    {
        closeInput();
        if (fromChild_ >= 0)
            close(fromChild_);
        if (pid_ > 0 && !reaped_)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    const std::string& dir() const { return dir_; }
    void write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            ssize_t n = ::write(toChild_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    void closeOutput()
    {
        if (fromChild_ >= 0)
            close(fromChild_);
        fromChild_ = -1;
    }
    void closeInput()
    {
        if (toChild_ >= 0)
            close(toChild_);
        toChild_ = -1;
    }
    // Reads until the child closes its end (or the timeout).
    std::string readToEnd(int timeoutMs = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string data;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline)
        {
            struct pollfd p = {fromChild_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = read(fromChild_, buffer, sizeof buffer);
            if (n <= 0)
                return data;
            data.append(buffer, static_cast<size_t>(n));
        }
        ADD_FAILURE() << "the host did not close its output";
        return data;
    }
    // Reads until `count` frames have arrived.
    std::vector<std::string> readFrames(size_t count, int timeoutMs = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[65536];
        for (;;)
        {
            auto frames = CompleteFrames();
            if (frames.size() >= count)
                return frames;
            if (std::chrono::steady_clock::now() >= deadline)
            {
                ADD_FAILURE() << "only " << frames.size() << " of " << count << " frames";
                return frames;
            }
            struct pollfd p = {fromChild_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = read(fromChild_, buffer, sizeof buffer);
            if (n <= 0)
                return frames;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string pending() const { return pending_; }
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    std::string logs() const { return ReadLogs(dir_); }
    std::string stderrText() const { return ReadFile(dir_ + "/stderr.txt"); }

  private:
    std::vector<std::string> CompleteFrames()
    {
        std::vector<std::string> frames;
        size_t pos = 0;
        while (pending_.size() - pos >= 4)
        {
            const auto* p = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
            uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
            if (pending_.size() - pos - 4 < length)
                break;
            frames.push_back(pending_.substr(pos + 4, length));
            pos += 4 + length;
        }
        return frames;
    }
    std::string dir_;
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

TEST(HostProgram, AnswersRequestGetVersionWithTheExactFrameAndExitsCleanly)
{
    HostChild host({kExtensionOrigin});
    host.write(Frame(kVersionRequest));
    host.closeInput();
    std::string bytes = host.readToEnd();
    EXPECT_EQ(bytes, Frame(kVersionReply));
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    // Anything printed to the real standard output lands in the temporary folder.
    EXPECT_EQ(access((host.dir() + "/ZCFWStdout.txt").c_str(), F_OK), 0);
    std::string logs = host.logs();
    EXPECT_NE(logs.find("InputThread: EXIT While Reading Length: [0]"), std::string::npos) << logs;
    EXPECT_NE(logs.find("OutEventThread: EXIT"), std::string::npos);
    EXPECT_NE(logs.find("MainThread: EXIT"), std::string::npos);
}

TEST(HostProgram, LineModeAnswersWithoutPrefixesAndWithoutDirection)
{
    HostChild host({"-debug"});
    host.write(std::string(R"({"type":"RequestGetVersion"})") + "\n" + kVersionRequest + "\n");
    host.closeInput();
    EXPECT_EQ(host.readToEnd(), std::string(kVersionReply) + kVersionReply);
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
}

// Piped into line mode, every request read before the end of input is
// answered, in order, before the exit road starts; a last line without its
// line feed is a request like the others.
TEST(HostProgram, LineModeAnswersEveryPipedRequestInOrder)
{
    constexpr int kRequests = 20000;
    HostChild host({"-debug"});
    std::string input;
    for (int i = 0; i < kRequests; ++i)
        input += R"({"type":"RequestGetVersion","_id":)" + std::to_string(i) + "}\n";
    input.pop_back(); // the last line ends without its line feed
    std::thread writer(
        [&]
        {
            host.write(input);
            host.closeInput();
        });
    std::string output = host.readToEnd(60000);
    writer.join();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    std::istringstream lines(output);
    std::string line;
    int next = 0;
    while (std::getline(lines, line))
    {
        const std::string expected = "{\"_direction\":2,\"_id\":" + std::to_string(next) +
                                     ",\"type\":\"RequestGetVersion\",\"version\":\"1.3.7_0003\"}";
        if (line != expected)
        {
            ADD_FAILURE() << "answer " << next << ": " << line;
            break;
        }
        ++next;
    }
    EXPECT_EQ(next, kRequests);
}

TEST(HostProgram, DispatchErrorsCarryTheirExactTextsAndTheHostKeepsRunning)
{
    HostChild host({kExtensionOrigin});
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"RequestGetVersion"})", "{\"_direction\":2,\"error\":\"No or invalid "
                                            "direction\",\"type\":\"RequestGetVersion\"}\n"},
        {R"({"type":"RequestGetVersion","_direction":2})",
         "{\"_direction\":2,\"error\":\"No or invalid "
         "direction\",\"type\":\"RequestGetVersion\"}\n"},
        {R"({"type":5,"_direction":1})",
         "{\"_direction\":2,\"error\":\"Type is not a string\",\"type\":5}\n"},
        {R"({"type":"Bogus","_id":7,"_direction":1,"zeta":[1],"alpha":{"b":1,"a":2}})",
         "{\"_direction\":2,\"_id\":7,\"alpha\":{\"a\":2,\"b\":1},\"error\":\"unknown "
         "request\",\"type\":\"Bogus\",\"zeta\":[1]}\n"},
        {"{", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"[1,2,3]", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"12", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"\"RequestGetVersion\"", "{\"_direction\":2,\"error\":\"Not a valid JSON object\"}\n"},
        {"{\"a\":\"\xff\xfe\"}",
         "{\"_direction\":2,\"a\":\"\\ufffd\\ufffd\",\"error\":\"No or invalid direction\"}\n"},
        {kVersionRequest, kVersionReply},
    };
    for (auto& c : cases)
        host.write(Frame(c.first));
    auto frames = host.readFrames(std::size(cases));
    ASSERT_EQ(frames.size(), std::size(cases));
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], cases[i].second) << cases[i].first;
    std::string failure;
    EXPECT_TRUE(PythonAcceptsJsonObjects(frames, &failure)) << failure;
    host.closeInput();
    EXPECT_EQ(host.readToEnd(), "");
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
}

TEST(HostProgram, ExitTextEndsTheHostLikeTheEndOfInput)
{
    HostChild host({kExtensionOrigin});
    host.write(Frame(kVersionRequest) + Frame("{EXIT}") + Frame(kVersionRequest));
    // The input stays open: the host leaves on its own.
    EXPECT_EQ(host.readToEnd(), Frame(kVersionReply));
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
}

TEST(HostProgram, SurvivesTheBrowserClosingItsOutput)
{
    HostChild host({kExtensionOrigin});
    host.closeOutput();
    host.write(Frame(kVersionRequest));
    host.closeInput();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
}

TEST(HostProgram, RefusesAnIncomingLengthBeyondTheCap)
{
    HostChild host({kExtensionOrigin});
    host.write(std::string("\xff\xff\xff\xff", 4)); // asks for 4 GiB
    EXPECT_EQ(host.readToEnd(), "");
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    EXPECT_NE(host.logs().find("exceeds the limit"), std::string::npos);
}

TEST(HostProgram, EndOfInputInsideAMessageDropsIt)
{
    HostChild host({kExtensionOrigin});
    host.write(Frame(kVersionRequest).substr(0, 10));
    host.closeInput();
    EXPECT_EQ(host.readToEnd(), "");
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    EXPECT_NE(host.logs().find("InputThread: EOF While Reading Message"), std::string::npos);
}

TEST(HostProgram, ArgumentChecks)
{
    {
        HostChild host({});
        EXPECT_EQ(host.readToEnd(), "");
        EXPECT_EQ(host.wait(), 255) << host.stderrText();
        EXPECT_NE(host.logs().find(
                      "MainThread: ZeltoClientForWeb, invalid number of arguments, exiting."),
                  std::string::npos);
        // The reason reaches whoever started it, not only the log.
        EXPECT_NE(host.stderrText().find("invalid number of arguments"), std::string::npos);
    }
    {
        HostChild host({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"});
        EXPECT_EQ(host.readToEnd(), "");
        EXPECT_EQ(host.wait(), 255) << host.stderrText();
        EXPECT_NE(host.logs().find("MainThread: ZeltoClientForWeb, invalid extension id, exiting."),
                  std::string::npos);
        EXPECT_NE(host.stderrText().find("invalid extension id"), std::string::npos);
    }
    {
        // The id inside a longer argument (the browser passes the origin).
        HostChild host({"--parent-window=0", kExtensionOrigin});
        host.write(Frame(kVersionRequest));
        host.closeInput();
        EXPECT_EQ(host.readToEnd(), Frame(kVersionReply));
        EXPECT_EQ(host.wait(), 0);
    }
}

// The buffers in-events hand across the library boundary end with their
// owner: the sanitizer's leak check at exit fails the host otherwise.
TEST(HostProgram, BuffersHandedToTheLibraryAreNotLeaked)
{
    TempDir sounds;
    std::ofstream(sounds.path + "/ring.wav") << "RIFF and some sound";
    HostChild host({kExtensionOrigin}, {{"ZELTO_CLIENT_SOUNDS_DIR", sounds.path}});
    const char* requests[] = {
        R"({"type":"InEventStart","_direction":1})",
        R"({"type":"InEventGetWindowsExt","_direction":1,"requestId":5})",
        R"({"type":"InEventGetWindowsExt","_direction":1,"requestId":6})",
        R"({"type":"InEventStartPrecallTestSpeaker","_direction":1,"soundFileName":"ring.wav"})",
    };
    for (const char* request : requests)
        host.write(Frame(request));
    // The replies, among the out-events the started library sends.
    std::vector<std::string> replies;
    for (size_t count = std::size(requests); replies.size() < std::size(requests); ++count)
    {
        auto frames = host.readFrames(count);
        if (frames.size() < count)
            break;
        replies.clear();
        for (const std::string& frame : frames)
            if (frame.find("\"type\":") != std::string::npos)
                replies.push_back(frame);
    }
    host.closeInput();
    host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    EXPECT_EQ(host.stderrText().find("LeakSanitizer"), std::string::npos) << host.stderrText();
    ASSERT_EQ(replies.size(), std::size(requests));
    for (size_t i = 1; i < replies.size(); ++i)
        EXPECT_NE(replies[i].find("\"result\":\"ok\""), std::string::npos) << replies[i];
}

TEST(HostProgram, RunsWithoutHomeAndTmpdir)
{
    // The log folder stays in a temporary folder (the state folder wins over
    // HOME); the real standard output goes to "/tmp/".
    TempDir state;
    HostChild host({kExtensionOrigin},
                   {{"HOME", "<unset>"}, {"TMPDIR", "<unset>"}, {"XDG_STATE_HOME", state.path}});
    host.write(Frame(kVersionRequest));
    host.closeInput();
    EXPECT_EQ(host.readToEnd(), Frame(kVersionReply));
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    EXPECT_NE(ReadLogs(state.path).find("MainThread: EXIT"), std::string::npos);
}

TEST(HostProgram, TmpdirWithoutTrailingSlashGetsOne)
{
    TempDir tmp;
    HostChild host({kExtensionOrigin}, {{"TMPDIR", tmp.path}});
    host.write(Frame(kVersionRequest));
    host.closeInput();
    EXPECT_EQ(host.readToEnd(), Frame(kVersionReply));
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(access((tmp.path + "/ZCFWStdout.txt").c_str(), F_OK), 0);
}

// With a conference active the exit road makes the endpoint leave first and
// writes nothing once the exiting flag is set, whether the input ends or the
// page sends "{EXIT}". Needs the start and in-event mappings.
class HostConferenceExit : public ::testing::TestWithParam<bool>
{
};

TEST_P(HostConferenceExit, LeavesFirstAndWritesNothingAfterwards)
{
    const bool exitText = GetParam();
    HostChild host({kExtensionOrigin}, {{"ZELTO_STANDIN_EVENT_REPLIES", "500:1200,201:1203"}});
    host.write(Frame(R"({"type":"InEventStart","_direction":1})"));
    auto frames = host.readFrames(1);
    ASSERT_FALSE(frames.empty());
    if (frames.back().find("unknown request") != std::string::npos)
    {
        GTEST_SKIP() << "the start mapping is not linked in";
    }
    host.write(Frame(R"({"type":"InEventMuteAudioIn","_direction":1,"willMute":true})"));
    // Wait for the conference-active out-event and the in-event's reply.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool active = false, replied = false;
    while (!(active && replied) && std::chrono::steady_clock::now() < deadline)
    {
        frames = host.readFrames(frames.size() + 1, 2000);
        for (auto& f : frames)
        {
            active = active || f.find("\"code\":1200") != std::string::npos;
            replied = replied || f.find("\"type\":\"InEventMuteAudioIn\"") != std::string::npos;
        }
    }
    ASSERT_TRUE(active);
    ASSERT_TRUE(replied);
    const size_t before = host.pending().size();
    auto t0 = std::chrono::steady_clock::now();
    if (exitText)
        host.write(Frame("{EXIT}"));
    else
        host.closeInput();
    std::string rest = host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    // Nothing after the flag: no reply to the synthetic leave, no 1203.
    EXPECT_EQ(rest, "") << rest;
    EXPECT_EQ(host.pending().size(), before);
    std::string logs = host.logs();
    EXPECT_NE(logs.find(R"(InputThread: Pushing: [{"type":"InEventLeave","_direction":1}])"),
              std::string::npos);
    // The leave reached the library: its answer (1203) came back and was dropped.
    EXPECT_NE(logs.find("ZeltoClientCallback() Received EVENT: [1203] while exiting, skipped."),
              std::string::npos);
    EXPECT_NE(logs.find("MainThread: EXIT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EndOfInputOrExitText, HostConferenceExit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "ExitText" : "EndOfInput"; });

} // namespace
