// Three whole endpoints (the host programs, each with its client library)
// driven only through the page's JSON, on loopback in a private network
// namespace: the portal, one conference manager per endpoint, the router
// relaying media with its conference services; each endpoint with its own
// PulseAudio server (a null sink as speaker, another whose monitor is
// remapped as microphone), its own Xvfb, its own HOME, XDG folders and
// TMPDIR, and its virtual camera filming its own colour.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "EndToEndSupport.h"
#include "Endpoints/ZeltoClientForWeb/Source/Tests/ZeltoTestCameraPattern.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/Tests/QelToneTestSupport.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "SDK/Qel/Os/QelTime.h"
// After the time module, which it uses without including.
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"
#include "Tests/Peers/ConferenceRouter/ConferenceRouter.h"
#include "Tests/Peers/ImpairmentQueue/ImpairmentQueue.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"
#include "Tests/Peers/Router/RouterPeer.h"

namespace
{

constexpr int kEndpoints = 3;
constexpr double kTones[kEndpoints] = {440, 880, 1320};
const char kRouterUri[] = "ravu:conf-e2e@127.0.0.1:5070;transport=TCP";
// The router's signalling port, as the URI names it.
constexpr int kRouterPort = 5070;
// A tone heard through the conference, and the most of its own tone an
// endpoint may hear back (full scale 1; the tones are played at 0.25).
// (Heard at about 0.125 through the router's mix, its own at 0.003, the
// leakage of the others' tones into a block.)
constexpr double kHeard = 0.03;
constexpr double kEchoFloor = 0.01;
// Starting three sanitized hosts and their servers on a loaded machine.
constexpr int kStartMs = 60000;

// The amplitude of a frequency in a block of samples, full scale 1.
double Level(const std::vector<int16_t>& samples, size_t from, size_t to, double frequency,
             double rate)
{
    return qeltest::AmplitudeAt(samples, from, to, frequency, rate) / 32768.0;
}

// The test cameras' colours (Y, U, V), by endpoint.
const std::vector<std::array<double, 3>>& CameraColours()
{
    static const std::vector<std::array<double, 3>> colours = []
    {
        std::vector<std::array<double, 3>> out;
        for (int k = 0; k < kEndpoints; ++k)
        {
            const ZeltoTestCameraYuv c = ZeltoTestCameraColour(k);
            out.push_back({double(c.y), double(c.u), double(c.v)});
        }
        return out;
    }();
    return colours;
}

// Where each host shows the remote cameras, and when what it shows of them
// changes: every 10 ms each host's published picture (packed 4:2:2, U Y V
// Y) is read from its mapping, and a digest of the inside of each remote
// camera's tile compared with the last one. A tile that stops changing while
// its camera films moving content is a picture held. The tiles are found
// again every second by their colour (cells of a 16 x 16 grid), without the
// border cells, where frames and labels are drawn. One line a change:
// "t<TAB>receiver<TAB>sender", t in seconds from `start`.
class TileChanges
{
  public:
    struct Screen
    {
        std::string path;
        int width = 0, height = 0;
        int self = 0;
    };

    TileChanges(std::vector<Screen> screens, const std::string& out,
                std::chrono::steady_clock::time_point start)
        : screens_(std::move(screens)), out_(out), start_(start)
    {
        thread_ = std::thread([this] { Loop(); });
    }
    ~TileChanges()
    {
        stop_ = true;
        thread_.join();
        for (Mapped& m : mapped_)
            if (m.bytes != nullptr)
                munmap(const_cast<uint8_t*>(m.bytes), m.size);
    }
    TileChanges(const TileChanges&) = delete;
    TileChanges& operator=(const TileChanges&) = delete;

  private:
    struct Box
    {
        int x = 0, y = 0, w = 0, h = 0;
    };
    struct Mapped
    {
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        Box boxes[kEndpoints];
        uint64_t digest[kEndpoints] = {};
    };

    static bool Map(const Screen& screen, Mapped* m)
    {
        const int fd = open(screen.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const size_t size = size_t(screen.width) * screen.height * 2;
        struct stat info;
        void* bytes = MAP_FAILED;
        if (fstat(fd, &info) == 0 && size_t(info.st_size) >= size)
            bytes = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (bytes == MAP_FAILED)
            return false;
        m->bytes = static_cast<const uint8_t*>(bytes);
        m->size = size;
        return true;
    }

    // Each remote camera's tile: the box of the cells nearest its colour,
    // less a cell on each side.
    static void Locate(const Screen& screen, Mapped* m)
    {
        constexpr int kCells = 16;
        const int cw = screen.width / kCells, ch = screen.height / kCells;
        int lo[kEndpoints][2], hi[kEndpoints][2];
        for (int k = 0; k < kEndpoints; ++k)
        {
            lo[k][0] = lo[k][1] = kCells;
            hi[k][0] = hi[k][1] = -1;
        }
        for (int cy = 0; cy < kCells; ++cy)
            for (int cx = 0; cx < kCells; ++cx)
            {
                double u = 0, v = 0;
                int n = 0;
                for (int y = cy * ch; y < (cy + 1) * ch; y += 4)
                {
                    const uint8_t* row = m->bytes + size_t(y) * screen.width * 2;
                    for (int x = cx * cw / 2 * 2; x < (cx + 1) * cw; x += 4, ++n)
                    {
                        u += row[x * 2];
                        v += row[x * 2 + 2];
                    }
                }
                if (n == 0)
                    continue;
                const int best = e2e::NearestColour(u / n, v / n, CameraColours());
                if (best < 0)
                    continue;
                lo[best][0] = std::min(lo[best][0], cx);
                lo[best][1] = std::min(lo[best][1], cy);
                hi[best][0] = std::max(hi[best][0], cx);
                hi[best][1] = std::max(hi[best][1], cy);
            }
        for (int k = 0; k < kEndpoints; ++k)
        {
            Box& b = m->boxes[k];
            b = Box();
            if (k == screen.self || hi[k][0] - lo[k][0] < 2 || hi[k][1] - lo[k][1] < 2)
                continue;
            b.x = (lo[k][0] + 1) * cw;
            b.y = (lo[k][1] + 1) * ch;
            b.w = (hi[k][0] - lo[k][0] - 1) * cw;
            b.h = (hi[k][1] - lo[k][1] - 1) * ch;
        }
    }

    // Every other row, every fourth pair of pixels: a moving texture changes
    // all over, and the reads stay far below the picture's size.
    static uint64_t Digest(const Screen& screen, const uint8_t* bytes, const Box& b)
    {
        uint64_t h = 1469598103934665603ull;
        for (int y = b.y; y < b.y + b.h; y += 2)
        {
            const uint8_t* row = bytes + (size_t(y) * screen.width + b.x / 2 * 2) * 2;
            for (int x = 0; x + 2 <= b.w; x += 8)
            {
                uint32_t word;
                std::memcpy(&word, row + x * 2, sizeof word);
                h = (h ^ word) * 1099511628211ull;
            }
        }
        return h;
    }

    void Loop()
    {
        std::ofstream out(out_);
        mapped_.resize(screens_.size());
        auto next = std::chrono::steady_clock::now();
        auto locateAt = next;
        uint64_t samples = 0;
        while (!stop_)
        {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            const auto now = std::chrono::steady_clock::now();
            const double t = std::chrono::duration<double>(now - start_).count();
            const bool locate = now >= locateAt;
            if (locate)
                locateAt = now + std::chrono::seconds(1);
            for (size_t i = 0; i < screens_.size(); ++i)
            {
                const Screen& screen = screens_[i];
                Mapped& m = mapped_[i];
                if (m.bytes == nullptr && !(locate && Map(screen, &m)))
                    continue;
                if (locate)
                {
                    Locate(screen, &m);
                    for (int k = 0; k < kEndpoints; ++k)
                        if (k != screen.self)
                            out << "box\t" << t << '\t' << screen.self + 1 << '\t' << k + 1 << '\t'
                                << m.boxes[k].x << '\t' << m.boxes[k].y << '\t' << m.boxes[k].w
                                << '\t' << m.boxes[k].h << '\n';
                }
                for (int k = 0; k < kEndpoints; ++k)
                {
                    if (m.boxes[k].w <= 0)
                        continue;
                    const uint64_t d = Digest(screen, m.bytes, m.boxes[k]);
                    if (d != m.digest[k])
                    {
                        m.digest[k] = d;
                        out << "change\t" << t << '\t' << screen.self + 1 << '\t' << k + 1 << '\n';
                    }
                }
            }
            ++samples;
        }
        out << "samples\t" << samples << '\n';
    }

    std::vector<Screen> screens_;
    std::string out_;
    std::chrono::steady_clock::time_point start_;
    std::vector<Mapped> mapped_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The UDP ports of a process's sockets, from its descriptors and the
// namespace's socket tables.
std::set<int> UdpPorts(pid_t pid)
{
    std::set<unsigned long> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fds.c_str()))
    {
        while (const dirent* entry = readdir(dir))
        {
            char link[64] = {};
            const std::string path = fds + "/" + entry->d_name;
            if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
                std::strncmp(link, "socket:[", 8) == 0)
                inodes.insert(std::strtoul(link + 8, nullptr, 10));
        }
        closedir(dir);
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"})
    {
        std::istringstream lines(e2e::ReadFile(table));
        std::string line;
        std::getline(lines, line); // the header
        while (std::getline(lines, line))
        {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream f(line);
            std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            f >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const size_t colon = local.rfind(':');
            if (colon != std::string::npos && inodes.count(inode))
                ports.insert(int(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
        }
    }
    return ports;
}

// A gap in a received tone: where it starts (seconds into the recording)
// and how long it lasts (ms).
struct ToneGap
{
    double at;
    int ms;
};
// The runs of 10 ms blocks of a recording (48 kHz) in which a tone is below
// `floor` (full scale 1), from `from` s to `to` s of it.
std::vector<ToneGap> ToneGaps(const std::vector<int16_t>& samples, double frequency, double floor,
                              double from, double to)
{
    std::vector<ToneGap> gaps;
    constexpr size_t kBlock = 480;
    const size_t first = size_t(std::max(0.0, from) * 48000) / kBlock;
    const size_t last = size_t(std::max(0.0, to) * 48000) / kBlock;
    size_t run = 0;
    for (size_t b = first; b < last && (b + 1) * kBlock <= samples.size(); ++b)
    {
        if (Level(samples, b * kBlock, (b + 1) * kBlock, frequency, 48000) < floor)
        {
            ++run;
            continue;
        }
        if (run > 0)
            gaps.push_back({double((b - run) * kBlock) / 48000, int(run * 10)});
        run = 0;
    }
    if (run > 0)
        gaps.push_back({double((last - run) * kBlock) / 48000, int(run * 10)});
    return gaps;
}

std::string UserName(int i)
{
    return "user" + std::to_string(i + 1);
}

// One endpoint: its servers, its host and its manager.
struct Endpoint
{
    e2e::SoundServer sound;
    XvfbServer display;
    std::unique_ptr<e2e::Host> host;
    std::unique_ptr<qelpeer::RavoManager> manager;
};

class EndToEndTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        folder_ = e2e::PrepareHostNamespace("e2e");
        ASSERT_FALSE(folder_.empty());
        // The peers run in this process: the router on the framework's
        // transports, over the virtual interface list (only loopback here).
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        frameworkUp_ = true;
        ASSERT_TRUE(QelCsRavoInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        router_ = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
        ASSERT_NE(nullptr, router_);
        conference_ = ConferenceRouterCreate(router_);
        RouterPeerRelayMedia(router_);
        portal_ = std::make_unique<qelpeer::PortalSoapPeer>();
        for (int i = 0; i < kEndpoints; ++i)
        {
            Endpoint& e = endpoints_[i];
            const std::string mine = folder_ + "/ep" + std::to_string(i + 1);
            std::filesystem::create_directories(mine);
            e.manager = std::make_unique<qelpeer::RavoManager>(
                "127.0.0.1", "manager-" + std::to_string(i + 1), "ep-" + std::to_string(i + 1));
            ASSERT_TRUE(e.manager->ok());
            e.manager->SetParticipantId("participant-" + std::to_string(i + 1));
            portal_->AddUser(UserName(i), "pw");
            portal_->SetUserManager(UserName(i), "manager-" + std::to_string(i + 1),
                                    e.manager->AddressText());
            ASSERT_TRUE(e.sound.Start(mine + "/pulse")) << e.sound.log();
            ASSERT_TRUE(e.display.Start("1280x720x24", true)) << "no Xvfb with GLX";
        }
    }

    // The three hosts, each on its own servers and folders; the one the
    // browser drives started by Chromium for its extension.
    void LaunchHosts()
    {
        for (int i = 0; i < kEndpoints; ++i)
        {
            Endpoint& e = endpoints_[i];
            e2e::Host::Options options =
                e2e::HostOptions(HostFolder(i), e.display.display(), e.sound.Address());
            options.pattern = i;
            if (cameraWidth_ != kZeltoTestCameraWidth || cameraHeight_ != kZeltoTestCameraHeight)
                options.extraEnv.push_back(
                    "ZELTO_TEST_CAMERA_SIZE=" + std::to_string(cameraWidth_) + "x" +
                    std::to_string(cameraHeight_));
            options.extraEnv.insert(options.extraEnv.end(), hostEnv_.begin(), hostEnv_.end());
            if (i == browserEndpoint_)
            {
                e2e::BrowserHost::Options browser;
                browser.browser = browserProgram_;
                browser.extension = std::string(QEL_TEST_SOURCE_DIR) + "/BrowserExtension";
                browser.folder = folder_ + "/ep" + std::to_string(i + 1) + "/browser";
                browser.host = options;
                browser.config["portalUri"] = portal_->ServicesUrl();
                browser.config["userName"] = UserName(i);
                browser.config["userPass"] = "pw";
                browser.config["width"] = kZeltoTestCameraWidth;
                browser.config["height"] = kZeltoTestCameraHeight;
                browser_ = std::make_unique<e2e::BrowserHost>(browser);
                ASSERT_TRUE(browser_->started());
                continue;
            }
            e.host = std::make_unique<e2e::Host>(options);
            ASSERT_TRUE(e.host->started());
        }
    }

    void TearDown() override
    {
        if (!inside_)
            return;
        browser_.reset();
        for (Endpoint& e : endpoints_)
        {
            if (e.host)
                e.host.reset();
            e.display.Stop();
            e.sound.Stop();
            e.manager.reset();
        }
        portal_.reset();
        if (conference_)
            ConferenceRouterDestroy(conference_);
        if (router_)
            RouterPeerDestroy(router_);
        if (frameworkUp_)
            QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
        if (!HasFailure())
            std::filesystem::remove_all(folder_);
    }

    e2e::Host& Host(int i) { return *endpoints_[i].host; }
    // Endpoint i's host's folders, whoever starts it.
    std::string HostFolder(int i) const
    {
        return folder_ + "/ep" + std::to_string(i + 1) + "/host";
    }
    // What endpoint i's host wrote, whichever drives it.
    e2e::Frames& Out(int i)
    {
        return i == browserEndpoint_ ? browser_->frames() : Host(i).frames();
    }
    std::string Transcript(int i)
    {
        return i == browserEndpoint_ ? browser_->Transcript() : Host(i).Transcript();
    }

    // "InEventStart" on each: the library starts.
    void StartAll()
    {
        for (int i = 0; i < kEndpoints; ++i)
        {
            Json::Value start;
            start["type"] = "InEventStart";
            if (i != browserEndpoint_)
                Host(i).Send(start);
        }
        for (int i = 0; i < kEndpoints; ++i)
        {
            const Json::Value reply = Out(i).WaitForReply("InEventStart", kStartMs);
            ASSERT_EQ("ZeltoClient started", reply["result"].asString())
                << "endpoint " << i + 1 << ": " << Transcript(i);
        }
    }

    // Closes each host's input and expects a clean exit: status 0 and no
    // sanitizer report (LeakSanitizer included).
    void ExpectCleanStops()
    {
        for (int i = 0; i < kEndpoints; ++i)
            Host(i).CloseInput();
        for (int i = 0; i < kEndpoints; ++i)
        {
            SCOPED_TRACE("endpoint " + std::to_string(i + 1));
            EXPECT_EQ(0, Host(i).Wait(30000)) << Host(i).StderrText();
            const std::string err = Host(i).StderrText();
            EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
            EXPECT_NE(std::string::npos, Host(i).Logs().find("MainThread: EXIT"));
        }
    }

    std::string SpeakerFile(int i) const
    {
        return folder_ + "/speaker" + std::to_string(i + 1) + ".raw";
    }

    // "InEventLogin" at the portal as each endpoint's user; the portal's
    // answer names the endpoint's own manager, which sees the endpoint
    // register (Join, then updates started) and binds the user.
    void SignInAll()
    {
        for (int i = 0; i < kEndpoints; ++i)
        {
            // The browser's extension signs in by itself.
            if (i == browserEndpoint_)
                continue;
            Json::Value resolution;
            resolution["type"] = "RequestSetCameraResolution";
            resolution["width"] = cameraWidth_;
            resolution["height"] = cameraHeight_;
            Host(i).Send(resolution);
            Json::Value login;
            login["type"] = "InEventLogin";
            login["portalUri"] = portal_->ServicesUrl();
            login["userName"] = UserName(i);
            login["userPass"] = "pw";
            Host(i).Send(login);
        }
        for (int i = 0; i < kEndpoints; ++i)
        {
            SCOPED_TRACE("endpoint " + std::to_string(i + 1));
            qelpeer::RavoManager& manager = *endpoints_[i].manager;
            qelpeer::RavoDocument join;
            ASSERT_TRUE(manager.WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                        QELCSRAVOPARSERNOTIFICATION_Join, &join, 0, 30))
                << Transcript(i);
            // Updates count only once the Join answer is in: started until
            // the page hears of the registration (out-event 400).
            bool registered = false;
            for (int attempt = 0; attempt < 40 && !registered; ++attempt)
            {
                const size_t from = Out(i).Count();
                manager.SendCommand(ravotest::StartUpdates);
                registered = !Out(i).WaitForCode(400, 500, from).isNull();
            }
            ASSERT_TRUE(registered) << Transcript(i);
        }
    }

    // The three started, signed in and joined.
    void Conference()
    {
        ASSERT_NO_FATAL_FAILURE(LaunchHosts());
        ASSERT_NO_FATAL_FAILURE(StartAll());
        ASSERT_NO_FATAL_FAILURE(SignInAll());
        ASSERT_NO_FATAL_FAILURE(JoinAll());
    }

    // Each manager tells its endpoint to join the router's conference.
    void JoinAll()
    {
        for (int i = 0; i < kEndpoints; ++i)
        {
            endpoints_[i].manager->SendCommand(
                [](unsigned id, const std::string& sender) {
                    return qelpeer::RavoManager::BuildJoinConf(id, sender, "conf-e2e", "router-1",
                                                               kRouterUri);
                });
        }
        for (int i = 0; i < kEndpoints; ++i)
            ASSERT_FALSE(Out(i).WaitForCode(1200, 30000).isNull())
                << "endpoint " << i + 1 << ": " << Transcript(i) << RouterPeerEvents(router_);
    }

    bool inside_ = false;
    bool frameworkUp_ = false;
    // What the cameras film and the published picture holds.
    int cameraWidth_ = kZeltoTestCameraWidth;
    int cameraHeight_ = kZeltoTestCameraHeight;
    // More of each host's environment.
    std::vector<std::string> hostEnv_;
    std::string folder_;
    RouterPeer* router_ = nullptr;
    ConferenceRouter* conference_ = nullptr;
    std::unique_ptr<qelpeer::PortalSoapPeer> portal_;
    Endpoint endpoints_[kEndpoints];
    // The endpoint whose host Chromium starts and its extension drives (-1:
    // none), and the browser.
    int browserEndpoint_ = -1;
    std::string browserProgram_;
    std::unique_ptr<e2e::BrowserHost> browser_;
};

// The rig itself: what is played into an endpoint's microphone sink comes
// out of the source the endpoint records from, at the level played.
TEST_F(EndToEndTest, EachMicrophoneSourceCarriesWhatItsSinkPlays)
{
    if (!inside_)
        return;
    for (int i = 0; i < kEndpoints; ++i)
    {
        e2e::SoundServer& sound = endpoints_[i].sound;
        const std::string raw = folder_ + "/mic" + std::to_string(i + 1) + ".raw";
        {
            // The recorder runs (the null sink's monitor gives silence)
            // before the tone starts; the tone plays to its end.
            e2e::Background recorder(sound.Command(
                "parec -d mic --rate=48000 --channels=1 --format=s16le --latency-msec=20 >" + raw));
            ASSERT_TRUE(e2e::WaitForFileSize(raw, 4800, 15000)) << "the recorder did not start";
            e2e::Background player(
                sound.Command("sox -q -n -r 48000 -c 1 -b 16 -t wav - synth 1 sine " +
                              std::to_string(int(kTones[i])) + " vol 0.25 | paplay -d micsink"));
            EXPECT_TRUE(player.Wait(15000));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const std::vector<int16_t> samples = e2e::ReadSamples(raw);
        double best[kEndpoints] = {0, 0, 0};
        for (size_t at = 0; at + 4800 <= samples.size(); at += 2400)
            for (int t = 0; t < kEndpoints; ++t)
                best[t] = std::max(best[t], Level(samples, at, at + 4800, kTones[t], 48000));
        for (int t = 0; t < kEndpoints; ++t)
        {
            if (t == i)
                EXPECT_NEAR(0.25, best[t], 0.03) << "endpoint " << i + 1;
            else
                EXPECT_LT(best[t], 0.01) << "endpoint " << i + 1 << ", " << kTones[t] << " Hz";
        }
    }
}

// "InEventStart" starts each library; closing the input ends each host
// cleanly.
TEST_F(EndToEndTest, ThreeHostsStartAndStopCleanly)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(LaunchHosts());
    ASSERT_NO_FATAL_FAILURE(StartAll());
    // The library answers requests as a page asks them.
    for (int i = 0; i < kEndpoints; ++i)
    {
        Json::Value version;
        version["type"] = "RequestGetVersion";
        Host(i).Send(version);
        EXPECT_EQ("1.3.7_0003",
                  Host(i).WaitForReply("RequestGetVersion", 10000)["version"].asString());
    }
    ExpectCleanStops();
}

// The conferences: signed in and joined from the page's in-events, which
// the client library must handle itself.
class EndToEndConferenceTest : public EndToEndTest
{
  protected:
    void SetUp() override
    {
        // Three sanitized endpoints, the router and their X and sound
        // servers, all in real time: on fewer processors they miss their
        // deadlines, and the conference is neither seen nor heard for want of
        // time. The two-host cases above still run there.
        cpu_set_t set;
        CPU_ZERO(&set);
        const int processors =
            sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : kMinProcessors;
        if (processors < kMinProcessors)
            GTEST_SKIP() << "a three-party conference in real time needs " << kMinProcessors
                         << " processors; this run has " << processors;
        EndToEndTest::SetUp();
    }
    static constexpr int kMinProcessors = 4;

    // The statistics of each participant endpoint i lists, by URI. The list
    // is the conference's roster, which names the endpoint itself too.
    std::map<std::string, Json::Value> Statistics(int i)
    {
        std::map<std::string, Json::Value> byUri;
        for (int index = 0; index < kEndpoints; ++index)
        {
            Json::Value request;
            request["type"] = "RequestGetParticipantStatisticsAt";
            request["index"] = index;
            const size_t from = Host(i).Count();
            Host(i).Send(request);
            const Json::Value stats =
                Host(i).WaitForReply("RequestGetParticipantStatisticsAt", 10000, from);
            if (stats["result"].asBool())
                byUri[stats["uri"].asString()] = stats;
        }
        return byUri;
    }

    // Endpoint `other`'s statistics as endpoint i sees them (null when it
    // does not list it).
    static Json::Value Of(const std::map<std::string, Json::Value>& byUri, int other)
    {
        const std::string name = "participant-" + std::to_string(other + 1) + ";";
        for (const auto& [uri, stats] : byUri)
            if (uri.find(name) != std::string::npos)
                return stats;
        return Json::Value();
    }

    // How many cells of endpoint i's published picture show each camera's
    // colour (an empty map when the picture cannot be read).
    std::map<int, int> CameraCells(int i)
    {
        e2e::Picture picture;
        if (!e2e::ReadPicture(HostFolder(i) + "/tmp/zeltoshared", kZeltoTestCameraWidth,
                              kZeltoTestCameraHeight, &picture))
            return {};
        return e2e::ColourCells(picture, CameraColours(), 16);
    }

    // What an endpoint shows and decodes at one moment.
    struct Seen
    {
        std::map<int, int> cells;
        std::map<std::string, Json::Value> stats;
        int Tiles(int other) const { return cells.count(other) ? cells.at(other) : 0; }
        int Decoded(int other) const { return Of(stats, other)["videoDecodedFrameRate"].asInt(); }
        // Both remote cameras in tiles, both decoded at more than 10
        // pictures a second.
        bool Good(int self) const
        {
            for (int other = 0; other < kEndpoints; ++other)
                if (other != self && (Tiles(other) <= kTileCells || Decoded(other) <= 10))
                    return false;
            return true;
        }
    };
    Seen Look(int i) { return {CameraCells(i), Statistics(i)}; }

    // Host i leaves (1203 after the request), its input closes, and it stops
    // cleanly.
    void LeaveAndStop(int i)
    {
        const size_t from = Host(i).Count();
        Json::Value leave;
        leave["type"] = "InEventLeave";
        Host(i).Send(leave);
        EXPECT_FALSE(Host(i).WaitForCode(1203, 30000, from).isNull()) << Host(i).Transcript();
        Host(i).CloseInput();
        EXPECT_EQ(0, Host(i).Wait(30000)) << Host(i).StderrText();
        EXPECT_EQ(std::string::npos, Host(i).StderrText().find("Sanitizer"));
    }

    // The tones (ExpectTonesHeard); then a group chat of the first reaches
    // the two others.
    void ExpectTonesAndChat()
    {
        ASSERT_NO_FATAL_FAILURE(ExpectTonesHeard());

        // A group chat reaches the two others.
        {
            std::vector<size_t> from;
            for (int i = 0; i < kEndpoints; ++i)
                from.push_back(Out(i).Count());
            Json::Value chat;
            chat["type"] = "InEventGroupChat";
            chat["message"] = "hello from one";
            Host(0).Send(chat);
            for (int i = 1; i < kEndpoints; ++i)
            {
                const Json::Value said = Out(i).WaitForCode(2600, 20000, from[i]);
                EXPECT_EQ("hello from one", said["params"]["message"].asString())
                    << "endpoint " << i + 1 << ": " << Transcript(i);
            }
        }
    }

    // A tile of a 640x360 picture in a 16x16 grid covers about 60 cells.
    static constexpr int kTileCells = 8;

    // Loss on the endpoints' links to the router, both ways, from nftables
    // (this kernel has no netem): of what the namespace's loopback delivers,
    // `percent` % at random of the media (UDP: only the endpoints and the
    // router send it here) and of the router's signalling connections. The
    // packets go on input, so that a sender sees no error, as on a lossy link.
    void LoseOnRouterLinks(int percent)
    {
        const std::string p = std::to_string(percent);
        const std::string port = std::to_string(kRouterPort);
        const std::string rules = "table inet e2eloss {\n"
                                  "  chain in {\n"
                                  "    type filter hook input priority 0; policy accept;\n"
                                  "    iif \"lo\" meta l4proto udp numgen random mod 100 < " +
                                  p +
                                  " counter drop\n"
                                  "    iif \"lo\" tcp dport " +
                                  port + " numgen random mod 100 < " + p +
                                  " counter drop\n"
                                  "    iif \"lo\" tcp sport " +
                                  port + " numgen random mod 100 < " + p +
                                  " counter drop\n"
                                  "  }\n"
                                  "}\n";
        const std::string file = folder_ + "/loss.nft";
        std::ofstream(file) << rules;
        const std::string answer = e2e::Shell("nft -f " + file + " 2>&1 && echo ok");
        ASSERT_EQ("ok\n", answer) << rules;
    }

    // The packets those rules dropped so far, media and signalling.
    static std::pair<long, long> DroppedPackets()
    {
        std::istringstream listing(e2e::Shell("nft list table inet e2eloss"));
        long media = 0, signalling = 0;
        for (std::string line; std::getline(listing, line);)
        {
            const size_t at = line.find("packets ");
            if (at == std::string::npos)
                continue;
            const long n = std::atol(line.c_str() + at + 8);
            (line.find("udp") != std::string::npos ? media : signalling) += n;
        }
        return {media, signalling};
    }

    // Each endpoint receives audio from the two others (silence is sent
    // too): the media flows everywhere.
    bool AudioFlowsEverywhere()
    {
        for (int i = 0; i < kEndpoints; ++i)
        {
            // The browser's host answers its extension only.
            if (i == browserEndpoint_)
                continue;
            const std::map<std::string, Json::Value> stats = Statistics(i);
            for (int other = 0; other < kEndpoints; ++other)
                if (other != i && Of(stats, other)["audioKBitsPerSecRecv"].asInt() <= 0)
                    return false;
        }
        return true;
    }

    // Audio: each microphone plays its tone for `seconds`; each speaker
    // carries the two others and not its own.
    void ExpectTonesHeard(int seconds = 4)
    {
        // The tones start once every endpoint receives the two others.
        EXPECT_TRUE(e2e::WaitUntil([&] { return AudioFlowsEverywhere(); }, 30000));
        std::vector<e2e::Background> recorders, players;
        for (int i = 0; i < kEndpoints; ++i)
            recorders.emplace_back(endpoints_[i].sound.Command(
                "parec -d speaker.monitor --rate=48000 --channels=1 --format=s16le "
                "--latency-msec=20 >" +
                SpeakerFile(i)));
        for (int i = 0; i < kEndpoints; ++i)
            ASSERT_TRUE(e2e::WaitForFileSize(SpeakerFile(i), 4800, 15000)) << "recorder " << i + 1;
        for (int i = 0; i < kEndpoints; ++i)
            players.emplace_back(endpoints_[i].sound.Command(
                "sox -q -n -r 48000 -c 1 -b 16 -t wav - synth " + std::to_string(seconds) +
                " sine " + std::to_string(int(kTones[i])) + " vol 0.25 | paplay -d micsink"));
        for (e2e::Background& player : players)
            EXPECT_TRUE(player.Wait(30000));
        // What the router still carries.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        recorders.clear();
        for (int i = 0; i < kEndpoints; ++i)
        {
            SCOPED_TRACE("endpoint " + std::to_string(i + 1));
            const std::vector<int16_t> heard = e2e::ReadSamples(SpeakerFile(i));
            for (int t = 0; t < kEndpoints; ++t)
            {
                double best = 0;
                for (size_t at = 0; at + 4800 <= heard.size(); at += 2400)
                    best = std::max(best, Level(heard, at, at + 4800, kTones[t], 48000));
                RecordProperty("ep" + std::to_string(i + 1) + "_" + std::to_string(int(kTones[t])),
                               std::to_string(best));
                if (t == i)
                    EXPECT_LT(best, kEchoFloor) << kTones[t] << " Hz, its own";
                else
                    EXPECT_GT(best, kHeard) << kTones[t] << " Hz";
            }
        }
    }
};

// The conference of the three, from the page's in-events: sign-in at the
// portal, registration with each endpoint's manager, the managers' joins
// (1200 on each), then the tones and a group chat through the router.
TEST_F(EndToEndConferenceTest, ThreePartyConferenceCarriesTheTonesAndTheChat)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(Conference());

    ExpectTonesAndChat();
}

// The same conference with 3 % of the packets on each endpoint's link to the
// router lost at random, both ways: it still connects (1200 on each), and
// each speaker still carries the two others' tones and not its own.
TEST_F(EndToEndConferenceTest, UnderThreePercentLossTheConferenceConnectsAndCarriesTheTones)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(LoseOnRouterLinks(3));
    ASSERT_NO_FATAL_FAILURE(Conference());
    // Lost signalling makes some joins seconds later than others, and the
    // endpoints' network threads stall for seconds after a late join on a
    // loaded machine: the tones play longer.
    ASSERT_NO_FATAL_FAILURE(ExpectTonesHeard(8));
    // The loss did happen, to the media and to the signalling.
    const auto [media, signalling] = DroppedPackets();
    RecordProperty("dropped_media", std::to_string(media));
    RecordProperty("dropped_signalling", std::to_string(signalling));
    EXPECT_GT(media, 0);
}

// The same conference: each published picture shows the two remote
// cameras' colours in tiles, and each endpoint decodes both at a real rate.
TEST_F(EndToEndConferenceTest, ThreePartyConferenceShowsTheCameras)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(Conference());
    // The cameras start with the join: the pictures and the decoding settle
    // within seconds, later on a loaded machine, where the senders' rates
    // also move (each endpoint is taken at its first good moment).
    Seen seen[kEndpoints];
    bool good[kEndpoints] = {};
    EXPECT_TRUE(e2e::WaitUntil(
        [&]
        {
            bool all = true;
            for (int i = 0; i < kEndpoints; ++i)
                if (!good[i])
                {
                    seen[i] = Look(i);
                    good[i] = seen[i].Good(i);
                    all = all && good[i];
                }
            return all;
        },
        45000));
    for (int i = 0; i < kEndpoints; ++i)
    {
        SCOPED_TRACE("endpoint " + std::to_string(i + 1));
        for (int other = 0; other < kEndpoints; ++other)
        {
            if (other == i)
                continue;
            EXPECT_GT(seen[i].Tiles(other), kTileCells) << "no tile of endpoint " << other + 1;
            EXPECT_GT(seen[i].Decoded(other), 10)
                << "endpoint " << other + 1 << ": " << Of(seen[i].stats, other);
            RecordProperty("ep" + std::to_string(i + 1) + "_decodes_ep" + std::to_string(other + 1),
                           seen[i].Decoded(other));
        }
    }
}

// The same conference ends: each leaves ("InEventLeave" ends in 1203 on
// each) and every host stops cleanly when its input closes.
TEST_F(EndToEndConferenceTest, ThreePartyConferenceEndsCleanly)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(Conference());
    for (int i = 0; i < kEndpoints; ++i)
    {
        Json::Value leave;
        leave["type"] = "InEventLeave";
        Host(i).Send(leave);
    }
    for (int i = 0; i < kEndpoints; ++i)
        EXPECT_FALSE(Host(i).WaitForCode(1203, 30000).isNull())
            << "endpoint " << i + 1 << ": " << Host(i).Transcript();
    ExpectCleanStops();
}

// The page changes a setting as it changes any: the configuration it reads,
// with the one value set, written back.
void SetConfiguration(e2e::Host& host, const char* key, const Json::Value& value)
{
    Json::Value get;
    get["type"] = "RequestGetConfiguration";
    const size_t from = host.Count();
    host.Send(get);
    Json::Value configuration = host.WaitForReply("RequestGetConfiguration", 10000, from);
    ASSERT_FALSE(configuration.isNull()) << host.Transcript();
    for (const char* k : {"type", "result", "_direction", "_id"})
        configuration.removeMember(k);
    configuration[key] = value;
    configuration["type"] = "RequestSetConfiguration";
    const size_t set = host.Count();
    host.Send(configuration);
    ASSERT_EQ("ok", host.WaitForReply("RequestSetConfiguration", 10000, set)["result"].asString())
        << host.Transcript();
}

// The page turns an endpoint into one whose camera others control ('Fecc
// Endpoint' on).
void EnableFeccEndpoint(e2e::Host& host)
{
    SetConfiguration(host, "enableFeccEndpoint", 1);
}

// The conference of the three without the media checks: a camera command of
// the first reaches the second, whose camera others control, as 2101; then
// "InEventLeave" on each ends in 1203 (the conference cleared), and each
// host stops cleanly when its input closes.
TEST_F(EndToEndConferenceTest, ACameraCommandReachesItsEndpointAndEachLeaveEndsIn1203)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(LaunchHosts());
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_NO_FATAL_FAILURE(SignInAll());
    ASSERT_NO_FATAL_FAILURE(EnableFeccEndpoint(Host(1)));
    ASSERT_NO_FATAL_FAILURE(JoinAll());

    // The second publishes its camera: the first counts a camera to control
    // (2100), the second's as the participant its sources came with (1210).
    ASSERT_FALSE(Host(0)
                     .WaitFor(
                         [](const Json::Value& frame) {
                             return frame["code"].asInt() == 2100 &&
                                    frame["params"]["numberParticipants"].asInt() == 1;
                         },
                         20000)
                     .isNull())
        << Host(0).Transcript();
    const std::string controlled =
        Host(0)
            .WaitFor(
                [](const Json::Value& frame)
                {
                    return frame["code"].asInt() == 1210 &&
                           frame["params"]["sourceName"].asString() == "Test camera 1";
                },
                20000)["params"]["participantURI"]
            .asString();
    ASSERT_NE(std::string::npos, controlled.find("participant-2")) << Host(0).Transcript();
    {
        const size_t from = Host(1).Count();
        Json::Value pan;
        pan["type"] = "InEventControlCamera";
        pan["uri"] = controlled;
        pan["cameraCommand"] = "PanRight";
        Host(0).Send(pan);
        const Json::Value command = Host(1).WaitForCode(2101, 20000, from);
        ASSERT_FALSE(command.isNull()) << Host(1).Transcript();
        EXPECT_EQ(0, command["params"]["cameraCommand"].asInt()) << command;
        EXPECT_NE(std::string::npos,
                  command["params"]["srcParticipantID"].asString().find("participant-1"))
            << command;
    }

    std::vector<size_t> from;
    for (int i = 0; i < kEndpoints; ++i)
    {
        from.push_back(Host(i).Count());
        Json::Value leave;
        leave["type"] = "InEventLeave";
        Host(i).Send(leave);
    }
    for (int i = 0; i < kEndpoints; ++i)
        EXPECT_FALSE(Host(i).WaitForCode(1203, 30000, from[i]).isNull())
            << "endpoint " << i + 1 << ": " << Host(i).Transcript();
    EXPECT_TRUE(e2e::WaitUntil([&] { return RouterPeerMembers(router_).empty(); }, 10000))
        << RouterPeerEvents(router_);
    ExpectCleanStops();
}

// A second conference ended by one browser going away mid-call: the host's
// exit road leaves the conference before the library stops, the others see
// it leave, and every host still stops cleanly.
TEST_F(EndToEndConferenceTest, AHostWhoseInputClosesMidCallLeavesTheConference)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(Conference());
    ASSERT_TRUE(e2e::WaitUntil([&] { return RouterPeerMembers(router_).size() == 3; }, 10000))
        << RouterPeerEvents(router_);
    Host(2).CloseInput();
    EXPECT_EQ(0, Host(2).Wait(30000)) << Host(2).StderrText();
    EXPECT_EQ(std::string::npos, Host(2).StderrText().find("Sanitizer"));
    EXPECT_NE(std::string::npos, RouterPeerEvents(router_).find("left "))
        << RouterPeerEvents(router_);
    EXPECT_TRUE(e2e::WaitUntil([&] { return RouterPeerMembers(router_).size() == 2; }, 10000))
        << RouterPeerEvents(router_);
    for (int i = 0; i < 2; ++i)
        LeaveAndStop(i);
}

// The same conference with one endpoint driven from a real browser: headless
// Chromium starts its host through the native-messaging manifest for the
// test extension, which keeps it with connectNative, sends its in-events and
// posts every message to a loopback collector. scripts/browser-test.sh
// --conference runs it, naming Chromium in ZELTO_TEST_BROWSER; it is not part
// of the test run.
class EndToEndBrowserTest : public EndToEndConferenceTest
{
  protected:
    void SetUp() override
    {
        const char* browser = std::getenv("ZELTO_TEST_BROWSER");
        if (browser == nullptr || *browser == '\0')
            GTEST_SKIP() << "run by scripts/browser-test.sh --conference";
        browserProgram_ = browser;
        browserEndpoint_ = kEndpoints - 1;
        EndToEndConferenceTest::SetUp();
    }

    void TearDown() override
    {
        // The whole transcript, kept where the script asked for it.
        const char* path = std::getenv("ZELTO_TEST_BROWSER_TRANSCRIPT");
        if (inside_ && browser_ && path != nullptr && *path != '\0')
        {
            std::ofstream out(path);
            out << browser_->Entries();
        }
        EndToEndConferenceTest::TearDown();
    }
};

// Joined with 1200 from the extension's sign-in; the two others see it (the
// router's three members, its sources as 1210, its camera in their tiles,
// decoded) and it shows theirs; the tones and the group chat go both ways as
// among three hosts; its leave ends in 1203, the router lets it go, and its
// host stops cleanly when the extension lets go of the port. The others then
// leave and stop cleanly too.
TEST_F(EndToEndBrowserTest, AnEndpointDrivenFromChromiumJoinsIsSeenAndLeaves)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(Conference());
    const int b = browserEndpoint_;
    e2e::BrowserHost& browser = *browser_;
    ASSERT_FALSE(browser.WaitForEvent("joined", 10000).isNull()) << browser.Transcript();
    EXPECT_TRUE(e2e::WaitUntil([&] { return RouterPeerMembers(router_).size() == 3; }, 10000))
        << RouterPeerEvents(router_);
    const std::string name = "participant-" + std::to_string(b + 1) + ";";
    for (int i = 0; i < kEndpoints; ++i)
    {
        if (i == b)
            continue;
        SCOPED_TRACE("endpoint " + std::to_string(i + 1));
        EXPECT_FALSE(Host(i)
                         .WaitFor(
                             [&](const Json::Value& frame)
                             {
                                 return frame["code"].asInt() == 1210 &&
                                        frame["params"]["participantURI"].asString().find(name) !=
                                            std::string::npos;
                             },
                             20000)
                         .isNull())
            << Host(i).Transcript();
        Seen seen;
        EXPECT_TRUE(e2e::WaitUntil(
            [&]
            {
                seen = Look(i);
                return seen.Tiles(b) > kTileCells && seen.Decoded(b) > 10;
            },
            45000))
            << "tiles " << seen.Tiles(b) << ", " << Of(seen.stats, b);
        RecordProperty("ep" + std::to_string(i + 1) + "_decodes_browser", seen.Decoded(b));
    }

    // Its published picture shows the two others' cameras in tiles.
    Seen own;
    EXPECT_TRUE(e2e::WaitUntil(
        [&]
        {
            own.cells = CameraCells(b);
            for (int other = 0; other < kEndpoints; ++other)
                if (other != b && own.Tiles(other) <= kTileCells)
                    return false;
            return true;
        },
        45000))
        << "tiles " << own.Tiles(0) << ", " << own.Tiles(1);

    // It hears the two others and is heard by them; the first's group chat
    // reaches it.
    ExpectTonesAndChat();

    browser.Leave();
    EXPECT_FALSE(browser.frames().WaitForCode(1203, 30000).isNull()) << browser.Transcript();
    EXPECT_TRUE(e2e::WaitUntil([&] { return RouterPeerMembers(router_).size() == 2; }, 10000))
        << RouterPeerEvents(router_);
    EXPECT_FALSE(browser.WaitForEvent("disconnected", 10000).isNull()) << browser.Transcript();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(0, browser.WaitExit(30000)) << browser.Transcript();
    // How long the host took to stop once its input closed (Chromium kills
    // it after 2 s when it starts it itself).
    RecordProperty("browser_host_stop_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - closed)
                           .count()));
    EXPECT_EQ(std::string::npos, browser.StderrText().find("Sanitizer")) << browser.StderrText();
    EXPECT_NE(std::string::npos, browser.Logs().find("MainThread: EXIT"));

    for (int i = 0; i < kEndpoints; ++i)
    {
        if (i == b)
            continue;
        SCOPED_TRACE("endpoint " + std::to_string(i + 1));
        LeaveAndStop(i);
    }
}

// The conference measured, outside the test run (scripts/conference-measure.sh
// sets QEL_CONFERENCE_MEASURE to a folder for what it writes): the cameras
// at 1280x720, every second each host's sending (encoded size, frame rates,
// bandwidth) and what it receives from each other endpoint, and over the
// last 30 s the processor time of every thread of each host and of this
// program (the router and the peers).
class EndToEndMeasuredConferenceTest : public EndToEndConferenceTest
{
  protected:
    void SetUp() override
    {
        const char* folder = std::getenv("QEL_CONFERENCE_MEASURE");
        if (folder == nullptr || *folder == '\0')
            GTEST_SKIP() << "measured only when QEL_CONFERENCE_MEASURE names a folder";
        out_ = folder;
        if (const char* seconds = std::getenv("QEL_CONFERENCE_MEASURE_SECONDS"))
            seconds_ = std::max(kWindowSeconds + 5, std::atoi(seconds));
        cameraWidth_ = 1280;
        cameraHeight_ = 720;
        // A moving picture, which costs the codecs what a camera's does; a
        // flat one when asked.
        const char* flat = std::getenv("QEL_CONFERENCE_MEASURE_FLAT");
        if (flat == nullptr || std::strcmp(flat, "1") != 0)
            hostEnv_.push_back("ZELTO_TEST_CAMERA_MOTION=1");
        // Another size and video preference for comparison ("640x360",
        // "Advanced360p30").
        if (const char* size = std::getenv("QEL_CONFERENCE_MEASURE_SIZE"))
        {
            ASSERT_EQ(2, std::sscanf(size, "%dx%d", &cameraWidth_, &cameraHeight_)) << size;
        }
        if (const char* preference = std::getenv("QEL_CONFERENCE_MEASURE_PREFERENCE"))
            preference_ = preference;
        // One endpoint's link impaired (its number), from 10 s on.
        if (const char* impaired = std::getenv("QEL_CONFERENCE_MEASURE_IMPAIRED"))
            impaired_ = std::atoi(impaired) - 1;
        EndToEndConferenceTest::SetUp();
    }

    // One request's answer (null when none came).
    Json::Value Ask(int i, const char* type)
    {
        Json::Value request;
        request["type"] = type;
        const size_t from = Host(i).Count();
        Host(i).Send(request);
        Json::Value answer = Host(i).WaitForReply(type, 10000, from);
        for (const char* key : {"type", "_direction", "_id"})
            answer.removeMember(key);
        return answer;
    }

    // The processor time (user + system, in clock ticks) and the name of
    // each thread of a process.
    struct ThreadTime
    {
        std::string name;
        long long ticks = 0;
    };
    static std::map<int, ThreadTime> Threads(pid_t pid)
    {
        std::map<int, ThreadTime> threads;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr)
            return threads;
        while (const dirent* entry = readdir(dir))
        {
            const int tid = std::atoi(entry->d_name);
            if (tid <= 0)
                continue;
            const std::string base = tasks + "/" + entry->d_name;
            const std::string stat = e2e::ReadFile(base + "/stat");
            // The name in parentheses may hold spaces: the fields after
            // the last ')' start at the third, the state.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(close + 2));
            std::vector<std::string> f;
            for (std::string field; fields >> field;)
                f.push_back(field);
            if (f.size() < 13)
                continue;
            ThreadTime& t = threads[tid];
            t.ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
            t.name = e2e::ReadFile(base + "/comm");
            while (!t.name.empty() && t.name.back() == '\n')
                t.name.pop_back();
        }
        closedir(dir);
        return threads;
    }

    // The impaired endpoint's link, both ways: every datagram to or from
    // one of its UDP ports goes through the netfilter queue, which loses 5 %
    // and holds the rest 50 +- 20 ms. The ports are the host's own (found
    // from its descriptors): the router, the peers and the other hosts all
    // share the loopback, so addresses tell the link apart, and a port
    // matched as source and destination catches both ways once each (on
    // output, which every loopback datagram passes once). Called every
    // second: sockets opened later join.
    void ImpairLink(int i)
    {
        constexpr int kQueue = 142;
        // The new rules in one iptables-restore: one program a second, not
        // two for each port.
        std::string rules = "*filter\n";
        if (!queue_)
        {
            queue_ = std::make_unique<qelpeer::ImpairmentQueue>(142);
            ASSERT_TRUE(queue_->Start(kQueue));
            qelpeer::Impairment impairment;
            impairment.delay = QelTimeMsecs(30);
            impairment.jitter = QelTimeMsecs(40);
            impairment.dropPercent = 5;
            queue_->SetImpairment(impairment);
        }
        if (!chained_)
            rules += ":e2eimpair - [0:0]\n-A OUTPUT -o lo -p udp -j e2eimpair\n";
        bool added = false;
        for (int port : UdpPorts(Host(i).pid()))
        {
            if (!impairedPorts_.insert(port).second)
                continue;
            for (const char* way : {"--sport", "--dport"})
                rules += "-A e2eimpair -p udp " + std::string(way) + " " + std::to_string(port) +
                         " -j NFQUEUE --queue-num " + std::to_string(kQueue) + " --queue-bypass\n";
            added = true;
        }
        if (!added)
            return;
        const std::string file = folder_ + "/impair.rules";
        std::ofstream(file) << rules << "COMMIT\n";
        ASSERT_EQ("ok\n", e2e::Shell("iptables-restore -n " + file + " 2>&1 && echo ok")) << rules;
        chained_ = true;
    }

    // Each received tone's gaps (below a quarter of its level through the
    // router), from 2 s into the recording to 1 s before the tones end.
    void WriteToneGaps(double recorded, double played)
    {
        std::ofstream gaps(out_ + "/audio_gaps.tsv");
        gaps << "# receiver\tsender\tat s (from the start)\tms\n";
        for (int i = 0; i < kEndpoints; ++i)
        {
            const std::vector<int16_t> heard =
                e2e::ReadSamples(out_ + "/speaker" + std::to_string(i + 1) + ".raw");
            for (int t = 0; t < kEndpoints; ++t)
            {
                if (t == i)
                    continue;
                // The recording started `recorded` s after the start
                // (negative: before it).
                for (const ToneGap& g :
                     ToneGaps(heard, kTones[t], kHeard, 2 - recorded, played - 1 - recorded))
                    gaps << i + 1 << '\t' << t + 1 << '\t' << g.at + recorded << '\t' << g.ms
                         << '\n';
            }
        }
    }

    // Appends host i's finished log files (the host keeps its last five of
    // 5 MB, which the decoders' lines fill within a minute) to its log in
    // the folder, in the order they were written; all of them at the end.
    void KeepLogs(int i, bool all)
    {
        std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(HostFolder(i), error))
            if (entry.is_regular_file() &&
                entry.path().filename().string().rfind("ZeltoClientForWeb_", 0) == 0)
                files.emplace_back(entry.last_write_time(), entry.path());
        std::sort(files.begin(), files.end());
        // The newest is still being written.
        if (!all && !files.empty())
            files.pop_back();
        std::ofstream log(out_ + "/ep" + std::to_string(i + 1) + ".log", std::ios::app);
        for (const auto& [time, path] : files)
            if (keptLogs_[i].insert(path.string()).second)
                log << e2e::ReadFile(path.string());
    }

    // The measured window, after 10 s to settle.
    static constexpr int kWindowSeconds = 30;
    std::set<std::string> keptLogs_[kEndpoints];
    // When the impairment starts, s.
    static constexpr int kImpairedFrom = 10;
    int impaired_ = -1;
    std::unique_ptr<qelpeer::ImpairmentQueue> queue_;
    bool chained_ = false;
    std::set<int> impairedPorts_;
    std::string out_;
    std::string preference_ = "Advanced720p30";
    int seconds_ = 40;
};

TEST_F(EndToEndMeasuredConferenceTest, ThreePartyConferenceAt1280x720)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(LaunchHosts());
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_NO_FATAL_FAILURE(SignInAll());
    // The user's choice of 720p at 30 frames a second: the default keeps
    // cameras to 960 pixels wide.
    for (int i = 0; i < kEndpoints; ++i)
        ASSERT_NO_FATAL_FAILURE(SetConfiguration(Host(i), "videoPreferences", preference_));
    // The log lines the measurement reads: the host's exit, the sources
    // (each sender's id for its camera), what each receiver held and why it
    // asked for intra pictures, the intra requests each sender took or
    // refused, and the frames each encoder dropped with the levels and QPs
    // behind them. The request takes 200 characters at most, so the host's
    // other categories stay at warnings.
    for (int i = 0; i < kEndpoints; ++i)
    {
        Json::Value levels;
        levels["type"] = "RequestSetLogLevelsAndCategories";
        levels["levelsAndCategories"] =
            "FATAL ERROR WARNING INFO@AppGui INFO@QelClientSender INFO@QelClientReceiver "
            "INFO@QelH264SvcDecoderPlugIn INFO@QelH264SvcEncoderPlugIn "
            "INFO@QelH264SvcEncoderPlugInFrameDrop DEBUG@QelH264EncoderSts";
        const size_t from = Host(i).Count();
        Host(i).Send(levels);
        ASSERT_FALSE(Host(i).WaitForReply("RequestSetLogLevelsAndCategories", 10000, from).isNull())
            << Host(i).Transcript();
    }
    ASSERT_NO_FATAL_FAILURE(JoinAll());
    std::filesystem::create_directories(out_);
    std::ofstream timeline(out_ + "/timeline.jsonl");
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";

    // Every host's process and this program's, each thread's processor time
    // every second (the script takes the window it measures from them).
    std::vector<std::pair<std::string, pid_t>> processes;
    for (int i = 0; i < kEndpoints; ++i)
        processes.emplace_back("ep" + std::to_string(i + 1), Host(i).pid());
    processes.emplace_back("harness", getpid());
    std::ofstream cpu(out_ + "/cpu.tsv");
    cpu << "# " << sysconf(_SC_CLK_TCK) << " ticks a second\n";
    for (int i = 0; i < kEndpoints; ++i)
        std::ofstream(out_ + "/ep" + std::to_string(i + 1) + ".log", std::ios::trunc);

    // Each speaker recorded and each microphone playing its tone all along,
    // for the gaps in what is heard.
    std::vector<e2e::Background> recorders, players;
    for (int i = 0; i < kEndpoints; ++i)
        recorders.emplace_back(endpoints_[i].sound.Command(
            "parec -d speaker.monitor --rate=48000 --channels=1 --format=s16le "
            "--latency-msec=20 >" +
            out_ + "/speaker" + std::to_string(i + 1) + ".raw"));
    const auto recording = std::chrono::steady_clock::now();
    for (int i = 0; i < kEndpoints; ++i)
        players.emplace_back(endpoints_[i].sound.Command(
            "sox -q -n -r 48000 -c 1 -b 16 -t wav - synth " + std::to_string(seconds_ + 5) +
            " sine " + std::to_string(int(kTones[i])) + " vol 0.25 | paplay -d micsink"));

    const auto start = std::chrono::steady_clock::now();
    // The start on the wall clock, which the hosts' logs keep.
    std::ofstream(out_ + "/start.txt")
        << std::fixed
        << std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
               .count()
        << '\n';
    std::vector<TileChanges::Screen> screens;
    for (int i = 0; i < kEndpoints; ++i)
        screens.push_back({HostFolder(i) + "/tmp/zeltoshared", cameraWidth_, cameraHeight_, i});
    auto tiles = std::make_unique<TileChanges>(screens, out_ + "/tiles.tsv", start);
    for (int second = 0; second <= seconds_; ++second)
    {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        // The second's time is taken before the impairment's rules, whose
        // first setting takes a good part of a second.
        const auto now = std::chrono::steady_clock::now();
        const double t = std::chrono::duration<double>(now - start).count();
        if (impaired_ >= 0 && second >= kImpairedFrom)
        {
            ASSERT_NO_FATAL_FAILURE(ImpairLink(impaired_));
        }
        for (const auto& [who, pid] : processes)
            for (const auto& [tid, thread] : Threads(pid))
                cpu << t << '\t' << who << '\t' << tid << '\t' << thread.name << '\t'
                    << thread.ticks << '\n';
        cpu << std::flush;
        for (int i = 0; i < kEndpoints; ++i)
            KeepLogs(i, false);
        if (second == seconds_)
            break;
        for (int i = 0; i < kEndpoints; ++i)
        {
            Json::Value line;
            line["t"] = t;
            line["ep"] = i + 1;
            line["encode"] = Ask(i, "RequestGetEncodeResolution");
            line["frameRate"] = Ask(i, "RequestGetVideoFrameRateInfo");
            line["bandwidth"] = Ask(i, "RequestGetBandwidthInfo");
            const std::map<std::string, Json::Value> stats = Statistics(i);
            for (int other = 0; other < kEndpoints; ++other)
                if (other != i)
                    line["from"]["ep" + std::to_string(other + 1)] = Of(stats, other);
            timeline << Json::writeString(builder, line) << '\n' << std::flush;
        }
    }
    const double played =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tiles.reset();
    players.clear();
    recorders.clear();
    if (queue_)
    {
        queue_->Stop();
        std::ofstream impairment(out_ + "/impairment.txt");
        impairment << "ep" << impaired_ + 1 << " from " << kImpairedFrom
                   << " s: 5 % lost, 30-70 ms delay, both ways\nports:";
        for (int port : impairedPorts_)
            impairment << ' ' << port;
        impairment << "\nlet through " << queue_->Accepted() << "\ndropped " << queue_->Dropped()
                   << '\n';
    }
    WriteToneGaps(std::chrono::duration<double>(recording - start).count(), played);
    for (int i = 0; i < kEndpoints; ++i)
        KeepLogs(i, true);
    ExpectCleanStops();
}

} // namespace
