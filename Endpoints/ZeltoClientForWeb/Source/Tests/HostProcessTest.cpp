// The real program driven through pipes, as the browser drives it.
#include "HostTestSupport.h"
#include "HostJsonTestSupport.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/Os/Tests/QelThreadSleepsTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"
#include "Tests/Peers/Router/RouterPeer.h"
#include "ZeltoTestAudioPattern.h"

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

// Last: the X11 headers it brings define names other headers use.
#include "Platform/Gl/Tests/QelGlTestSupport.h"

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
            if (!env.count(key) && key != "XDG_STATE_HOME" && key != "XDG_CONFIG_HOME" &&
                key != "ZELTO_TEST_JOIN_ROUTER")
                envText.push_back(kv);
        }
        for (auto& [k, v] : env)
        {
            if (v != "<unset>")
                envText.push_back(k + "=" + v);
        }
        args.insert(args.begin(), ZCFW_HOST_EXE);
        const std::string errPath = dir_ + "/stderr.txt";
        // Made before the fork: the child of a process with threads must not
        // allocate.
        std::vector<char*> argv = qeltest::ExecArray(args);
        std::vector<char*> envp = qeltest::ExecArray(envText);
        pid_ = fork();
        if (pid_ == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0)
                dup2(err, 2);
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
    // Reads until `count` frames have arrived (a started library under the
    // sanitizers on a loaded machine takes seconds to answer); fewer at the
    // timeout are a failure unless `mayTimeOut`.
    std::vector<std::string> readFrames(size_t count, int timeoutMs = 30000,
                                        bool mayTimeOut = false)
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
                if (!mayTimeOut)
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
    pid_t pid() const { return pid_; }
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

// Between requests the request worker sleeps until the next one comes; it
// does not wake to look for work (a thousand times a second through a whole
// call) and still answers at once.
TEST(HostProgram, RequestWorkerSleepsBetweenRequests)
{
    HostChild host({kExtensionOrigin});
    host.write(Frame(kVersionRequest));
    ASSERT_EQ(host.readFrames(1).size(), 1u);
    const long long before = QelThreadSleepsForTesting(host.pid(), "HostOutput");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long after = QelThreadSleepsForTesting(host.pid(), "HostOutput");
    EXPECT_LT(after - before, 10);
    host.write(Frame(kVersionRequest));
    EXPECT_EQ(host.readFrames(2, 5000).size(), 2u);
    host.closeInput();
    host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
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

// The mapped in-events reach the library's dispatch: JSON in, the JSON
// out-events its handlers report out (IDLE, no media object, no portal).
TEST(HostProgram, MappedInEventsReachTheDispatch)
{
    HostChild host({kExtensionOrigin});
    const char* requests[] = {
        R"({"type":"InEventStart","_direction":1})",
        R"({"type":"InEventCancel","_direction":1})",
        R"({"type":"InEventDecline","_direction":1})",
        R"({"type":"InEventUnshare","_direction":1})",
        R"({"type":"InEventMuteAudioOut","_direction":1,"willMute":true})",
        R"({"type":"InEventPrecallTestCamera","_direction":1,"action":"DeviceTestStop"})",
        R"({"type":"InEventStopPrecallTestSpeaker","_direction":1})",
        R"({"type":"InEventControlConferenceRoomSettings","_direction":1,"requestId":4,)"
        R"("roomType":9,"roomSettingId":1})",
        R"({"type":"InEventLogin","_direction":1,"portalUri":"https://portal.test",)"
        R"("userName":"","userPass":"pw"})",
    };
    for (const char* request : requests)
        host.write(Frame(request));
    // The out-events wanted, by code, with the members each must carry.
    const std::vector<std::pair<int, std::string>> wanted = {
        {1100, ""},
        {1501, R"({"isMuted":true,"errorCode":1})"},
        {2830, R"({"deviceType":"Video","action":"DeviceTestStop","result":"DeviceTestFailed"})"},
        {2830,
         R"({"deviceType":"AudioOut","action":"DeviceTestStop","result":"DeviceTestFailed"})"},
        {2820, R"({"requestId":4,"roomSettingId":1,"result":1025})"},
        {2300, R"({"error":401,"portalUri":"https://portal.test","userName":""})"},
        {2302, R"({"error":401})"},
        {2304, R"({"cause":0,"error":401,"guestLogin":false})"},
    };
    std::vector<Json::Value> events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t count = 0;
    auto Matches = [&](const std::pair<int, std::string>& w)
    {
        for (const Json::Value& e : events)
        {
            if (e["code"].asInt() != w.first)
                continue;
            if (w.second.empty())
                return true;
            const Json::Value params = hostjson_test::ParseJson(w.second);
            bool all = true;
            for (const std::string& key : params.getMemberNames())
                all = all && e["params"][key] == params[key];
            if (all)
                return true;
        }
        return false;
    };
    auto AllSeen = [&]
    {
        for (const auto& w : wanted)
            if (!Matches(w))
                return false;
        return true;
    };
    while (!AllSeen() && std::chrono::steady_clock::now() < deadline)
    {
        // The library's start takes a few seconds before the first frame.
        auto frames = host.readFrames(++count, 20000);
        events.clear();
        for (const std::string& frame : frames)
        {
            Json::Value value = hostjson_test::ParseJson(frame);
            if (value.isMember("code"))
                events.push_back(value);
        }
    }
    for (const auto& w : wanted)
        EXPECT_TRUE(Matches(w)) << w.first << " " << w.second;
    // Cancel, decline and unshare each report 1100.
    size_t done = 0;
    for (const Json::Value& e : events)
        done += e["code"].asInt() == 1100 ? 1 : 0;
    EXPECT_EQ(3u, done);
    host.closeInput();
    host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
}

// Start and stop from the page build, start, stop and destroy the real
// application logic; its started report reaches the page as JSON.
TEST(HostProgram, StartAndStopRunTheApplicationLogic)
{
    HostChild host({kExtensionOrigin});
    host.write(Frame(R"({"type":"InEventStart","_direction":1})"));
    bool started = false, replied = false;
    std::vector<std::string> frames;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(started && replied) && std::chrono::steady_clock::now() < deadline)
    {
        frames = host.readFrames(frames.size() + 1, 30000);
        for (const std::string& f : frames)
        {
            started = started || f.find("\"code\":200,") != std::string::npos ||
                      f.find("\"code\":200}") != std::string::npos;
            replied = replied || f.find("\"result\":\"ZeltoClient started\"") != std::string::npos;
        }
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(replied);
    host.write(Frame(R"({"type":"InEventStop","_direction":1})"));
    bool stopped = false;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopped && std::chrono::steady_clock::now() < deadline)
    {
        frames = host.readFrames(frames.size() + 1, 30000);
        for (const std::string& f : frames)
            stopped = stopped || f.find("\"type\":\"InEventStop\"") != std::string::npos;
    }
    ASSERT_TRUE(stopped);
    host.closeInput();
    host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    const std::string logs = host.logs();
    EXPECT_NE(logs.find("Finished AppLogic stop"), std::string::npos);
    EXPECT_NE(logs.find("InEventStop() ZeltoClient stopped."), std::string::npos);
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
// page sends "{EXIT}". The conference is real: the host joins the loopback
// router's in a private network namespace (with a usable address beside
// loopback, as a join needs one) and draws its media over Xvfb's GLX.
class HostConferenceExit : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        ASSERT_NO_FATAL_FAILURE(
            qeltest::Run("ip link add zc0 type veth peer name zc1 && "
                         "ip addr add 10.202.0.1/24 dev zc0 && ip link set zc0 up && "
                         "ip link set zc1 up"));
        if (!XvfbForGl::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(xvfb_.Start()) << "no Xvfb with GLX could be started";
        // The router runs in this process, on the framework's transports.
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        frameworkUp_ = true;
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        router_ = RouterPeerCreate("ravu:conf-exit@127.0.0.1:5070;transport=TCP", "127.0.0.1:5070");
        ASSERT_NE(nullptr, router_);
    }
    void TearDown() override
    {
        if (router_)
            RouterPeerDestroy(router_);
        if (frameworkUp_)
            QelAppFrameworkUninitialize();
        if (inside_)
            QelNetworkUseVirtualBackEndForTesting(false);
    }

    bool inside_ = false;
    bool frameworkUp_ = false;
    XvfbForGl xvfb_;
    RouterPeer* router_ = nullptr;
};

TEST_P(HostConferenceExit, LeavesFirstAndWritesNothingAfterwards)
{
    if (!inside_)
        return;
    const bool exitText = GetParam();
    HostChild host({kExtensionOrigin}, {{"ZELTO_TEST_JOIN_ROUTER", "127.0.0.1 5070 conf-exit"}});
    host.write(Frame(R"({"type":"InEventStart","_direction":1})"));
    auto frames = host.readFrames(1);
    ASSERT_FALSE(frames.empty());
    if (frames.back().find("unknown request") != std::string::npos)
    {
        GTEST_SKIP() << "the start mapping is not linked in";
    }
    host.write(Frame(R"({"type":"InEventMuteAudioIn","_direction":1,"willMute":true})"));
    // Wait for the conference-active out-event, the in-event's reply and the
    // microphone's muted report (1500) the logic sends for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool active = false, replied = false, muted = false;
    while (!(active && replied && muted) && std::chrono::steady_clock::now() < deadline)
    {
        frames = host.readFrames(frames.size() + 1, 500, true);
        for (auto& f : frames)
        {
            active = active || f.find("\"code\":1200") != std::string::npos;
            replied = replied || f.find("\"type\":\"InEventMuteAudioIn\"") != std::string::npos;
            muted = muted || f.find("\"code\":1500") != std::string::npos;
        }
    }
    ASSERT_TRUE(active) << RouterPeerEvents(router_) << host.logs();
    ASSERT_TRUE(replied);
    ASSERT_TRUE(muted);
    ASSERT_EQ(1u, RouterPeerMembers(router_).size()) << RouterPeerEvents(router_);
    const size_t before = host.pending().size();
    auto t0 = std::chrono::steady_clock::now();
    if (exitText)
        host.write(Frame("{EXIT}"));
    else
        host.closeInput();
    std::string rest = host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    // Nothing after the flag: no reply to the synthetic leave, and nothing
    // of what the leave reports (the conference's reports of before the flag
    // may still come).
    EXPECT_EQ(std::string::npos, rest.find("\"type\":\"InEventLeave\"")) << rest;
    EXPECT_EQ(std::string::npos, rest.find("\"code\":1203")) << rest;
    EXPECT_EQ(host.pending().size(), before);
    std::string logs = host.logs();
    EXPECT_NE(logs.find(R"(InputThread: Pushing: [{"type":"InEventLeave","_direction":1}])"),
              std::string::npos);
    // The leave was handed to the library, which left the router's
    // conference within the exit road and reported it to a host that no
    // longer writes.
    EXPECT_NE(logs.find("OutputThread: handleRequest() Processing Request: [InEventLeave]"),
              std::string::npos);
    EXPECT_NE(logs.find("Received EVENT: [1203] while exiting, skipped."), std::string::npos)
        << logs;
    EXPECT_NE(RouterPeerEvents(router_).find("left "), std::string::npos)
        << RouterPeerEvents(router_);
    EXPECT_TRUE(RouterPeerMembers(router_).empty());
    EXPECT_NE(logs.find("MainThread: EXIT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EndOfInputOrExitText, HostConferenceExit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "ExitText" : "EndOfInput"; });

// Portal results as the page receives them: the library inside the program
// asks the loopback portal (the test program's hook, once the page has
// started the library), and every result arrives as the JSON of its
// out-event, compared with the golden file (the portal's port written as
// PORT). The prefix request without a callback arrives as out-event 2710;
// the directory cache's answer (201000) has no mapping in the host and
// reaches the page without its members.
TEST(HostProgram, PortalResultsReachThePageAsTheirGoldenJson)
{
    qelpeer::PortalSoapPeer portal;
    ASSERT_TRUE(portal.ok());
    portal.AddUser("alice", "pw");
    portal.GenerateDirectory(3);
    portal.AddContact("m0002");
    portal.SetFeatures({{"ScheduledRoom2", true}, {"TlsTunneling", false}});
    portal.SetPrefix("99");
    portal.SetBanners("login", "welcome", "2030-01-01", {{"OK", "10.0.0.1", "t1"}});
    portal.SetAccessOptions({{"roomURL", "https://r"}, {"extension", "5001"}});
    portal.SetRecorders({{"rec1", "Recorder one"}});
    portal.SetLoginType("3", "https://portal.invalid/saml");
    const std::vector<int> types = {12, 16, 20, 21, 54, 55, 61, 63, 69, 70, 75, 81};
    std::string list;
    for (int type : types)
        list += (list.empty() ? "" : ",") + std::to_string(type);
    HostChild host({kExtensionOrigin},
                   {{"ZELTO_TEST_PORTAL_REQUESTS", portal.ServicesUrl() + " " + list}});
    host.write(Frame(R"({"type":"InEventStart","_direction":1})"));
    // One frame per request (the prefix as 2710), among the others.
    std::map<std::string, Json::Value> results;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t count = 1;
    while (results.size() < types.size() + 1 && std::chrono::steady_clock::now() < deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::vector<std::string> frames =
            host.readFrames(count, static_cast<int>(std::max<long>(left.count(), 1)));
        count = frames.size() + 1;
        for (std::string frame : frames)
        {
            const std::string port = std::to_string(portal.port());
            for (size_t at; (at = frame.find(":" + port)) != std::string::npos;)
                frame.replace(at + 1, port.size(), "PORT");
            Json::Value value = hostjson_test::ParseJson(frame);
            const int code = value["code"].asInt();
            if (code == 200900)
                results[std::to_string(value["params"]["requestId"].asInt())] = value;
            else if (code == 2710 || code == 201000)
                results[std::to_string(code)] = value;
        }
    }
    host.closeInput();
    host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    Json::Value actual(Json::objectValue);
    for (const auto& [key, value] : results)
        actual[key] = value;
    const std::string golden = ReadFile(std::string(HOST_GOLDEN_DIR) + "/PortalResults.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_TRUE(hostjson_test::JsonEqual(golden, actual)) << actual.toStyledString();
    std::vector<std::string> frames;
    for (const auto& [key, value] : results)
        frames.push_back(Json::FastWriter().write(value));
    EXPECT_TRUE(PythonAcceptsJsonObjects(frames));
}

// Remote audio that the renderer hands on reaches the page as 2810 with the
// record's figures and a "data" member whose base64, decoded by the
// system's base64 tool, is the frame's PCM bytes.
TEST(HostProgram, AcquiredAudioReachesThePageAsBase64Pcm)
{
    constexpr size_t kFrames = 3;
    HostChild host({kExtensionOrigin}, {{"ZELTO_TEST_AUDIO_FRAMES", std::to_string(kFrames)}});
    host.write(Frame(R"({"type":"InEventStart","_direction":1})"));
    std::vector<Json::Value> audio;
    std::vector<std::string> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (audio.size() < kFrames && std::chrono::steady_clock::now() < deadline)
    {
        frames = host.readFrames(frames.size() + 1, 500, true);
        audio.clear();
        for (const std::string& frame : frames)
            if (frame.find("\"code\":2810") != std::string::npos)
                audio.push_back(hostjson_test::ParseJson(frame));
    }
    host.closeInput();
    host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    ASSERT_EQ(kFrames, audio.size());

    std::string expected;
    for (size_t k = 0; k < 640; ++k)
    {
        const auto sample = static_cast<uint16_t>(ZeltoTestPcmSample(k));
        expected += static_cast<char>(sample & 0xFF);
        expected += static_cast<char>(sample >> 8);
    }
    TempDir tmp;
    for (const Json::Value& event : audio)
    {
        const Json::Value& params = event["params"];
        EXPECT_EQ("ravu:bee@example.com", params["participantURI"].asString());
        const Json::Value& frame = params["frame"];
        EXPECT_EQ(2u, frame["channels"].asUInt());
        EXPECT_EQ(320u, frame["samples"].asUInt());
        EXPECT_EQ(16u, frame["bps"].asUInt());
        EXPECT_EQ(48000u, frame["samplingRate"].asUInt());
        EXPECT_EQ(-20, frame["energy"].asInt());
        {
            std::ofstream out(tmp.path + "/data.b64", std::ios::binary);
            out << frame["data"].asString();
        }
        ASSERT_EQ(0,
                  std::system(
                      ("base64 -d " + tmp.path + "/data.b64 > " + tmp.path + "/data.pcm").c_str()));
        const std::string pcm = ReadFile(tmp.path + "/data.pcm");
        EXPECT_EQ(1280u, pcm.size());
        EXPECT_TRUE(pcm == expected);
    }
}

// The page reads the configuration from the running host, sends it back
// with one member changed, and the change is in the preferences file the
// library keeps under the host's configuration folder.
TEST(HostProgram, ConfigurationChangeReachesThePreferencesFile)
{
    HostChild host({kExtensionOrigin});
    // The frames of one type, parsed (the host writes other frames between).
    auto waitFor = [&](const std::string& type, size_t* seen)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const std::vector<std::string> frames = host.readFrames(*seen + 1, 30000, true);
            for (; *seen < frames.size(); ++*seen)
            {
                Json::Value value = hostjson_test::ParseJson(frames[*seen]);
                if (value["type"].asString() == type)
                {
                    ++*seen;
                    return value;
                }
            }
        }
        ADD_FAILURE() << "no " << type << " reply";
        return Json::Value();
    };
    size_t seen = 0;
    host.write(Frame(R"({"type":"InEventStart","_direction":1})"));
    ASSERT_EQ("ZeltoClient started", waitFor("InEventStart", &seen)["result"].asString());
    host.write(Frame(R"({"type":"RequestGetConfiguration","_direction":1})"));
    Json::Value config = waitFor("RequestGetConfiguration", &seen);
    ASSERT_TRUE(config.isMember("serverAddress")) << config.toStyledString();
    ASSERT_NE("vm.changed.example", config["serverAddress"].asString());
    config["type"] = "RequestSetConfiguration";
    config["_direction"] = 1;
    config["serverAddress"] = "vm.changed.example";
    // The page names "no device" -1 (this machine has no devices to list).
    for (const char* member : {"currentMicrophone", "currentSpeaker", "currentCamera"})
        config[member] = -1;
    host.write(Frame(Json::FastWriter().write(config)));
    Json::Value reply = waitFor("RequestSetConfiguration", &seen);
    EXPECT_EQ("ok", reply["result"].asString()) << reply.toStyledString();
    host.write(Frame(R"({"type":"InEventStop","_direction":1})"));
    waitFor("InEventStop", &seen);
    host.closeInput();
    host.readToEnd();
    EXPECT_EQ(host.wait(), 0) << host.stderrText();
    // Every file the store wrote under the configuration folder.
    std::string stored;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(host.dir() + "/.config", error))
        if (entry.is_regular_file())
            stored += ReadFile(entry.path().string());
    EXPECT_NE(std::string::npos, stored.find("vm.changed.example"));
}
} // namespace
