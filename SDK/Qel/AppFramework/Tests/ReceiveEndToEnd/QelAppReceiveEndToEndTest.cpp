// Remote participants are heard, end to end on loopback inside a network
// namespace of the test's own. Two test endpoint processes and the loopback
// router in this one: A's virtual microphone plays a sox-made 1 kHz tone
// through its capturer into its media session; the router relays A's RTP to
// B; B's renderer plays it through an audio player on B's virtual speaker,
// which B writes to a file. A Goertzel filter measures the tone in what the
// speaker played, and the played signal has no gap.
// Remote participants are seen: A's virtual camera plays ffmpeg's moving
// gradients, flashing white once a second while a beep sounds; B's
// read-back shows A in tile 0 close to A's pictures as swscale scales them
// to the tile, B's show parameters for the slot are the tile's size, and
// A's tile goes soon after A leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include "Platform/Network/QelNetworkTesting.h"
#include "QelAppFramework.h"
#include "QelAppReceiveEndToEndTestSupport.h"
#include "QelToneTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/Router/RouterPeer.h"

namespace
{

// Both endpoints as their own processes (the test endpoint program), the
// router in this one. B joins first and records its speaker; A joins and
// plays the tone.
TEST(AppReceiveTwoProcessTest, BHearsTheToneA)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string dir = qeltest::ReceiveFolder("receive2");
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir + "/tone.wav synth 4 sine 1000 vol 0.25");
    std::string events;
    qeltest::RunThroughRouter(
        dir,
        "--name B --port 5075 --seconds 10 --speaker " + dir + "/b.raw --log " + dir + "/b.log",
        "--name A --port 5074 --seconds 2.5 --mic " + dir + "/tone.wav --log " + dir + "/a.log",
        &events);
    SCOPED_TRACE(events);
    qeltest::ExpectHeard(qeltest::ReadSamples(dir + "/b.raw"));
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

// ---------------------------------------------------------------- video

// A's camera and B's window.
struct VideoCase
{
    uint32_t cameraWidth, cameraHeight;
    uint32_t windowWidth, windowHeight;
    bool measure; // B's processor time per picture received, pictures shown a second
    // How long B stays: past A's leaving, which comes later at 1280x720
    // under the sanitizers (A starts and encodes more slowly).
    uint32_t bSeconds = 11;
};

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(size_t(std::max<std::streamoff>(file.tellg(), 0)));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// A number printed after a word in an endpoint's output ("connected 123").
std::vector<int64_t> Said(const std::string& output, const std::string& word)
{
    std::vector<int64_t> values;
    for (size_t at = output.find(word + " "); at != std::string::npos;
         at = output.find(word + " ", at + 1))
        values.push_back(std::atoll(output.c_str() + at + word.size() + 1));
    return values;
}

// The "show <w> <h>" lines of an endpoint's output, as width, height pairs.
std::vector<std::pair<int64_t, int64_t>> SaidSizes(const std::string& output)
{
    std::vector<std::pair<int64_t, int64_t>> sizes;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream words(line);
        std::string word;
        int64_t width = 0, height = 0;
        if (words >> word >> width >> height && word == "show")
            sizes.emplace_back(width, height);
    }
    return sizes;
}

struct Rect
{
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

// One read-back picture (BGRA, bottom row first as GL reads it, or top
// first: the comparison does not care as long as the reference is flipped
// the same way) and when it was shown.
struct Shown
{
    const uint8_t* bgra;
    uint32_t width, height;
    int64_t ms;
    size_t samples; // B's speaker samples played by then
};

// The part of the picture that differs from the background (the colour of
// the corner).
Rect DrawnTile(const Shown& f)
{
    const uint8_t* bgra = f.bgra;
    uint32_t left = f.width, right = 0, top = f.height, bottom = 0;
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x)
        {
            const uint8_t* p = bgra + (size_t(y) * f.width + x) * 4;
            if (std::abs(p[0] - bgra[0]) + std::abs(p[1] - bgra[1]) + std::abs(p[2] - bgra[2]) > 24)
            {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    if (right < left || bottom < top)
        return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

// PSNR of the tile's RGB against a reference picture of the tile's size
// (rgb24), the picture rows taken top to bottom as given.
double Psnr(const Shown& f, const Rect& tile, const uint8_t* rgb, bool flipped)
{
    double error = 0;
    for (uint32_t y = 0; y < tile.height; ++y)
    {
        const uint32_t row = flipped ? f.height - 1 - (tile.y + y) : tile.y + y;
        for (uint32_t x = 0; x < tile.width; ++x)
        {
            const uint8_t* p = f.bgra + (size_t(row) * f.width + tile.x + x) * 4;
            const uint8_t* q = rgb + (size_t(y) * tile.width + x) * 3;
            for (int c = 0; c < 3; ++c)
            {
                const double d = double(p[2 - c]) - q[c];
                error += d * d;
            }
        }
    }
    const double mse = error / (double(tile.width) * tile.height * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The PSNR of the tile against the closest of A's pictures (rgb24 of the
// tile's size, one after the other): a coarse look at every one, then the
// full comparison for the closest. skipFlashes leaves the first picture of
// every 30 out; only the pictures from `from` to before `to` are looked at,
// and *index gets the closest.
double BestPsnr(const Shown& f, const Rect& tile, const std::vector<uint8_t>& reference,
                bool flipped, bool skipFlashes, size_t from = 0, size_t to = SIZE_MAX,
                size_t* index = nullptr)
{
    const size_t referenceBytes = size_t(tile.width) * tile.height * 3;
    const size_t references = std::min(reference.size() / referenceBytes, to);
    size_t closest = std::min(from, references > 0 ? references - 1 : 0);
    double closestError = 1e300;
    for (size_t k = from; k < references; ++k)
    {
        if (skipFlashes && k % 30 == 0)
            continue;
        const uint8_t* rgb = reference.data() + k * referenceBytes;
        double error = 0;
        for (uint32_t y = 0; y < tile.height; y += 8)
            for (uint32_t x = 0; x < tile.width; x += 8)
            {
                const uint32_t row = flipped ? f.height - 1 - (tile.y + y) : tile.y + y;
                const uint8_t* p = f.bgra + (size_t(row) * f.width + tile.x + x) * 4;
                const uint8_t* q = rgb + (size_t(y) * tile.width + x) * 3;
                for (int c = 0; c < 3; ++c)
                    error += (double(p[2 - c]) - q[c]) * (double(p[2 - c]) - q[c]);
            }
        if (error < closestError)
        {
            closestError = error;
            closest = k;
        }
    }
    if (index != nullptr)
        *index = closest;
    return Psnr(f, tile, reference.data() + closest * referenceBytes, flipped);
}

// The mean of the tile's three colours.
double Brightness(const Shown& f, const Rect& tile)
{
    double sum = 0;
    for (uint32_t y = tile.y; y < tile.y + tile.height; ++y)
        for (uint32_t x = tile.x; x < tile.x + tile.width; ++x)
        {
            const uint8_t* p = f.bgra + (size_t(y) * f.width + x) * 4;
            sum += p[0] + p[1] + p[2];
        }
    return sum / (3.0 * tile.width * tile.height);
}

// Where each beep starts in what the speaker played: loud after at least
// 300 ms of quiet.
std::vector<size_t> BeepOnsets(const std::vector<int16_t>& played)
{
    std::vector<size_t> onsets;
    size_t quiet = qeltest::kReceiveRate;
    for (size_t i = 0; i < played.size(); ++i)
    {
        if (std::abs(int(played[i])) >= 1000)
        {
            if (quiet >= qeltest::kReceiveRate * 3 / 10)
                onsets.push_back(i);
            quiet = 0;
        }
        else
            ++quiet;
    }
    return onsets;
}

// A process's processor time so far (all its threads), in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14)
            user = std::stoull(field);
        else if (i == 15)
            system = std::stoull(field);
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// A test endpoint joining through the router, its output in dir/name.txt.
pid_t StartEndpoint(const std::string& dir, const std::string& name, const std::string& args)
{
    const std::string endpoint = std::string(QEL_TEST_BINARY_DIR) + "/qel_app_test_endpoint";
    return qeltest::Spawn({"sh", "-c",
                           "exec " + endpoint + " --router '" + qeltest::kReceiveRouterUri + "' " +
                               args + " >" + dir + "/" + name + ".txt 2>&1"});
}

// Waits for an endpoint to end, killing it when it has not within the
// limit: an endpoint stuck at exit must fail the case, not hold the run.
bool WaitEndpoint(pid_t pid, int* status, int limitSeconds = 90)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

std::string EndpointOutput(const std::string& dir, const std::string& name)
{
    return qeltest::Shell("cat " + dir + "/" + name + ".txt");
}

// B records what it shows and plays; A joins with the camera and the
// beeps, plays for six seconds and leaves while B goes on.
void SeeA(const VideoCase& c)
{
    const std::string dir =
        std::string(QEL_TEST_BINARY_DIR) + "/receive2v-" + std::to_string(getpid());
    const std::string cameraSize =
        std::to_string(c.cameraWidth) + "x" + std::to_string(c.cameraHeight);
    qeltest::Run("mkdir -p " + dir);
    // Two seconds of moving gradients, looped by A's camera; the first
    // picture of each second is white, as the beep at the start of each
    // second sounds.
    qeltest::Run("ffmpeg -nostdin -loglevel error -f lavfi -i gradients=size=" + cameraSize +
                 ":rate=30:speed=0.05 -frames:v 60 -vf \"drawbox=c=white:t=fill:enable='eq(mod(n"
                 "\\,30)\\,0)'\" -pix_fmt yuyv422 -f rawvideo -y " +
                 dir + "/camera.yuyv");
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir +
                 "/beeps.wav synth 0.1 sine 1000 vol 0.25 pad 0 0.9 repeat 5");
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    RouterPeer* router = RouterPeerCreate(qeltest::kReceiveRouterUri, "127.0.0.1:5070");
    ASSERT_NE(router, nullptr);
    RouterPeerRelayMedia(router);
    auto start = [&](const std::string& name, const std::string& args)
    { return StartEndpoint(dir, name, args); };
    auto output = [&](const std::string& name) { return EndpointOutput(dir, name); };
    const pid_t b =
        start("b", "--name B --port 5075 --seconds " + std::to_string(c.bSeconds) + " --window " +
                       std::to_string(c.windowWidth) + "x" + std::to_string(c.windowHeight) +
                       " --speaker " + dir + "/b.raw --frames " + dir + "/b.bgra --log " + dir +
                       "/b.log --linger-after " + dir + "/a.txt");
    const pid_t a =
        start("a", "--name A --port 5074 --seconds 6 --mic " + dir + "/beeps.wav --camera " + dir +
                       "/camera.yuyv --camera-size " + cameraSize + " --log " + dir + "/a.log");
    // B's processor time while A is there.
    double cpuWithA = -1;
    if (c.measure)
    {
        double atJoin = -1;
        qeltest::WaitFor(
            [&]
            {
                const std::string said = output("a");
                if (atJoin < 0 && said.find("connected") != std::string::npos)
                    atJoin = CpuSeconds(b);
                return atJoin >= 0 && said.find("leaving") != std::string::npos;
            },
            std::chrono::milliseconds(60000));
        if (atJoin >= 0)
            cpuWithA = CpuSeconds(b) - atJoin;
    }
    int status = 0;
    for (pid_t pid : {a, b})
    {
        ASSERT_TRUE(WaitEndpoint(pid, &status)) << "an endpoint did not end\n"
                                                << output("a") << output("b");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output("a") << output("b");
    }
    // What B asked the router for in its first slot, as the router's server
    // side decoded it.
    std::vector<std::pair<int64_t, int64_t>> routerSizes;
    std::istringstream events(RouterPeerEvents(router));
    for (std::string event, member; std::getline(events, event);)
        if (event.rfind("joined ", 0) == 0 && event.find(":5075") != std::string::npos &&
            (member = event.substr(7)) != "")
            for (const auto& request : RouterPeerShowRequests(router, member.c_str()))
                for (const RouterShowEntry& e : request)
                    if (e.shown && e.position == 0 &&
                        (e.parameters.presence & QEL_SHOWPARAMS_WINDOW_SIZE) != 0)
                        routerSizes.emplace_back(e.parameters.windowWidth,
                                                 e.parameters.windowHeight);
    RouterPeerDestroy(router);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
    const std::string aSaid = output("a"), bSaid = output("b");
    SCOPED_TRACE(aSaid + bSaid);
    const std::vector<int64_t> connected = Said(aSaid, "connected"),
                               leaving = Said(aSaid, "leaving");
    ASSERT_EQ(connected.size(), 1u);
    ASSERT_EQ(leaving.size(), 1u);

    // B's pictures and when each was shown.
    const std::vector<uint8_t> pictures = ReadBytes(dir + "/b.bgra");
    std::vector<Shown> shown;
    {
        std::ifstream times(dir + "/b.bgra.times");
        const size_t bytes = size_t(c.windowWidth) * c.windowHeight * 4;
        int64_t ms = 0;
        size_t samples = 0;
        while (times >> ms >> samples && (shown.size() + 1) * bytes <= pictures.size())
            shown.push_back({pictures.data() + shown.size() * bytes, c.windowWidth, c.windowHeight,
                             ms, samples});
    }
    ASSERT_FALSE(shown.empty());
    // The tile A is drawn in, and A's pictures scaled to it by swscale.
    Rect tile;
    for (const Shown& f : shown)
        if (f.ms >= connected[0] && f.ms < leaving[0] && (tile = DrawnTile(f)).width != 0)
            break;
    ASSERT_NE(tile.width, 0u) << "A was never drawn at B";
    ::testing::Test::RecordProperty("tile", std::to_string(tile.x) + "," + std::to_string(tile.y) +
                                                " " + std::to_string(tile.width) + "x" +
                                                std::to_string(tile.height));
    qeltest::Run("ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt yuyv422 -s " + cameraSize +
                 " -i " + dir + "/camera.yuyv -vf scale=" + std::to_string(tile.width) + ":" +
                 std::to_string(tile.height) + " -pix_fmt rgb24 -f rawvideo -y " + dir +
                 "/reference.rgb");
    const std::vector<uint8_t> reference = ReadBytes(dir + "/reference.rgb");
    const size_t referenceBytes = size_t(tile.width) * tile.height * 3;
    ASSERT_GE(reference.size(), referenceBytes);
    auto best = [&](const Shown& f, bool flipped)
    { return BestPsnr(f, tile, reference, flipped, true); };

    // A in tile 0 within 5 s of joining, and what B shows of A (flashes
    // aside) close to A's pictures.
    int64_t firstSeen = -1;
    // Both row orders for every picture; the run's order is the one that
    // matches better over all of them (one picture can match a different
    // phase of the gradients upside down about as well as upright).
    std::vector<std::pair<double, double>> matches;
    std::vector<size_t> flashes; // B's speaker samples when each flash was shown
    bool flashing = false;
    for (const Shown& f : shown)
    {
        if (f.ms < connected[0] || f.ms >= leaving[0] || DrawnTile(f).width == 0)
            continue;
        const bool flash = Brightness(f, tile) > 200;
        if (flash && !flashing)
            flashes.push_back(f.samples);
        flashing = flash;
        if (flash)
            continue;
        // The tile is empty until A's first picture comes; the rows may
        // come bottom first.
        const double upright = best(f, false), turned = best(f, true);
        if (firstSeen < 0)
        {
            if (std::max(upright, turned) < 25)
                continue;
            firstSeen = f.ms - connected[0];
        }
        matches.emplace_back(upright, turned);
    }
    double uprightSum = 0, turnedSum = 0;
    for (const auto& [upright, turned] : matches)
    {
        uprightSum += upright;
        turnedSum += turned;
    }
    const bool flipped = turnedSum > uprightSum;
    std::vector<double> psnrs;
    for (const auto& [upright, turned] : matches)
        psnrs.push_back(flipped ? turned : upright);
    ASSERT_FALSE(psnrs.empty()) << "no picture of A at B";
    std::vector<double> sorted = psnrs;
    std::sort(sorted.begin(), sorted.end());
    ::testing::Test::RecordProperty("first_seen_ms", std::to_string(firstSeen));
    ::testing::Test::RecordProperty("psnr_median_db", std::to_string(sorted[sorted.size() / 2]));
    ::testing::Test::RecordProperty("psnr_min_db", std::to_string(sorted.front()));
    // Full runs hold the 5 s bound; the sanitizer build sharing the machine
    // with the rest of the suite can take longer to start its coders.
    EXPECT_LE(firstSeen, std::getenv("QEL_FULL_TESTS") != nullptr ? 5000 : 10000);
    ::testing::Test::RecordProperty("psnr_tenth_percentile_db",
                                    std::to_string(sorted[sorted.size() / 10]));
    // Most of what B shows of A is close to A's pictures (a picture lost on
    // the way may leave a few concealed ones).
    EXPECT_GE(sorted[sorted.size() / 2], 25.0) << "A's pictures at B are not close to A's";

    // The size B asks the router for in A's slot is the tile's (within the
    // tile's border). The slot sizes come from the scene's stream-parameter
    // reports; until the scene gives them B asks for none.
    const std::vector<std::pair<int64_t, int64_t>> shows = SaidSizes(bSaid);
    std::string asked;
    for (const auto& [width, height] : shows)
        asked += (asked.empty() ? "" : " ") + std::to_string(width) + "x" + std::to_string(height);
    ::testing::Test::RecordProperty("slot_show_sizes", asked);
    for (const auto& [width, height] : shows)
        if (width != 0)
        {
            EXPECT_NEAR(double(width), double(tile.width), 2.0);
            EXPECT_NEAR(double(height), double(tile.height), 2.0);
        }
    // The router received the tile's size for A's slot.
    std::string routed;
    for (const auto& [width, height] : routerSizes)
        routed +=
            (routed.empty() ? "" : " ") + std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE("router decoded " + routed);
    EXPECT_TRUE(std::any_of(routerSizes.begin(), routerSizes.end(),
                            [&](const std::pair<int64_t, int64_t>& size)
                            {
                                return std::abs(size.first - int64_t(tile.width)) <= 2 &&
                                       std::abs(size.second - int64_t(tile.height)) <= 2;
                            }));

    // The tile goes within 2 s of A leaving.
    int64_t gone = -1;
    for (const Shown& f : shown)
        if (f.ms >= leaving[0] && DrawnTile(f).width == 0)
        {
            gone = f.ms - leaving[0];
            break;
        }
    ::testing::Test::RecordProperty("tile_gone_ms", std::to_string(gone));
    EXPECT_GE(gone, 0) << "A's tile stayed";
    EXPECT_LE(gone, 2000);

    // The flash against the beep at B: each flash shown against the nearest
    // beep played (positive: the picture came later).
    const std::vector<uint8_t> raw = ReadBytes(dir + "/b.raw");
    std::vector<int16_t> played(raw.size() / 2);
    std::memcpy(played.data(), raw.data(), played.size() * 2);
    const std::vector<size_t> beeps = BeepOnsets(played);
    std::string offsets;
    for (size_t flash : flashes)
    {
        int64_t nearest = INT64_MAX;
        for (size_t beep : beeps)
            if (std::llabs(int64_t(flash) - int64_t(beep)) < std::llabs(nearest))
                nearest = int64_t(flash) - int64_t(beep);
        if (nearest == INT64_MAX || std::llabs(nearest) > int64_t(qeltest::kReceiveRate) / 2)
            continue;
        offsets +=
            (offsets.empty() ? "" : " ") + std::to_string(nearest * 1000 / qeltest::kReceiveRate);
        // Gross only: the picture's 10 ms steps, a frame, the audio buffers
        // and a loaded machine leave a few hundred milliseconds either way.
        EXPECT_LE(std::llabs(nearest), int64_t(qeltest::kReceiveRate) * 45 / 100)
            << "flash and beep apart";
    }
    ::testing::Test::RecordProperty("flash_minus_beep_ms", offsets);

    if (c.measure)
    {
        // Pictures A sent against B's processor time meanwhile; pictures
        // shown: read-back pictures whose tile changed, from A's first on.
        const std::vector<int64_t> sent = Said(aSaid, "camera");
        ASSERT_EQ(sent.size(), 1u);
        size_t changes = 0;
        const Shown* previous = nullptr;
        for (const Shown& f : shown)
        {
            if (f.ms < connected[0] + firstSeen || f.ms >= leaving[0])
                continue;
            if (previous != nullptr)
            {
                double difference = 0;
                for (uint32_t y = tile.y; y < tile.y + tile.height; y += 4)
                    for (uint32_t x = tile.x; x < tile.x + tile.width; x += 4)
                    {
                        const size_t at = (size_t(y) * f.width + x) * 4 + 1;
                        difference += std::abs(int(f.bgra[at]) - int(previous->bgra[at]));
                    }
                changes += difference > 0 ? 1 : 0;
            }
            previous = &f;
        }
        const double seconds = double(leaving[0] - connected[0] - firstSeen) / 1000;
        const double perPicture = cpuWithA * 1000 / double(std::max<int64_t>(sent[0], 1));
        ::testing::Test::RecordProperty("b_cpu_ms_per_picture", std::to_string(perPicture));
        ::testing::Test::RecordProperty("b_pictures_shown_per_second",
                                        std::to_string(double(changes) / seconds));
        std::printf("B: %.2f ms of processor time per %ux%u picture received (%lld sent, %.2f s "
                    "in all), %.1f pictures shown a second\n",
                    perPicture, c.cameraWidth, c.cameraHeight, static_cast<long long>(sent[0]),
                    cpuWithA, double(changes) / seconds);
    }
    std::printf("tile %ux%u at %u,%u; A first seen %lld ms after joining; PSNR median %.1f dB, "
                "lowest %.1f dB; tile gone %lld ms after leaving; flash - beep at B: %s ms\n",
                tile.width, tile.height, tile.x, tile.y, static_cast<long long>(firstSeen),
                sorted[sorted.size() / 2], sorted.front(), static_cast<long long>(gone),
                offsets.c_str());
    if (!::testing::Test::HasFailure())
        qeltest::Run("rm -rf " + dir);
}

// ---------------------------------------------------------------- loss

int64_t MonotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether B shows A's pictures: the newest two pictures B has written so
// far differ in A's tile (a tile drawn before A's first picture, or a frozen
// one, stays the same).
bool ShowsA(const std::string& frames, uint32_t width, uint32_t height)
{
    std::ifstream file(frames, std::ios::binary | std::ios::ate);
    const std::streamoff size = file.tellg();
    const std::streamoff bytes = std::streamoff(width) * height * 4;
    if (size < 2 * bytes)
        return false;
    std::vector<uint8_t> pictures(size_t(bytes) * 2, 0);
    file.seekg((size / bytes - 2) * bytes);
    file.read(reinterpret_cast<char*>(pictures.data()), 2 * bytes);
    const Shown newest = {pictures.data() + bytes, width, height, 0, 0};
    const Rect tile = DrawnTile(newest);
    for (uint32_t y = tile.y; y < tile.y + tile.height; ++y)
        if (std::memcmp(pictures.data() + (size_t(y) * width + tile.x) * 4,
                        newest.bgra + (size_t(y) * width + tile.x) * 4,
                        size_t(tile.width) * 4) != 0)
            return true;
    return false;
}

// Loss on the router's video link to B: twice, 1.5 s apart, that share of
// the video the router relays is dropped at random for that long. Every
// picture of A that B shows is close to ffmpeg's decode of the same picture
// from A's complete stream, or to the camera's picture it was coded from
// (one built on a lost picture, with its smears and blocks, is far from
// both), and after each burst a new picture of A is on
// screen within half a second of its end. The bursts start 2 s after B first
// shows A (its first pictures at the starting rate may be too coarse to
// count) and A stays 3 s past them, however slowly a loaded machine starts
// either.
void SeeAThroughLoss(uint32_t lossPercent, int64_t burstMs)
{
    const std::string dir =
        std::string(QEL_TEST_BINARY_DIR) + "/receive2loss-" + std::to_string(getpid());
    qeltest::Run("mkdir -p " + dir);
    qeltest::Run("ffmpeg -nostdin -loglevel error -f lavfi -i gradients=size=640x360:rate=30:"
                 "speed=0.05 -frames:v 60 -pix_fmt yuyv422 -f rawvideo -y " +
                 dir + "/camera.yuyv");
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    RouterPeer* router = RouterPeerCreate(qeltest::kReceiveRouterUri, "127.0.0.1:5070");
    ASSERT_NE(router, nullptr);
    RouterPeerRelayMedia(router);
    // A's stream as it reaches the router, before the loss.
    RouterPeerRecordVideo(router, (dir + "/a.h264").c_str());
    auto start = [&](const std::string& name, const std::string& args)
    { return StartEndpoint(dir, name, args); };
    auto output = [&](const std::string& name) { return EndpointOutput(dir, name); };
    const pid_t b =
        start("b", "--name B --port 5075 --seconds 12 --window 640x360 --frames " + dir +
                       "/b.bgra --log " + dir + "/b.log --linger-after " + dir + "/a.txt");
    const pid_t a = start("a", "--name A --port 5074 --seconds 3 --camera " + dir +
                                   "/camera.yuyv --camera-size 640x360 --log " + dir +
                                   "/a.log --linger-after " + dir + "/bursts.txt");
    // The bursts, from B showing A on (a machine loaded with the rest of the
    // suite has taken 20 s to start both under the sanitizers).
    const bool seenA = qeltest::WaitFor([&] { return ShowsA(dir + "/b.bgra", 640, 360); },
                                        std::chrono::milliseconds(60000));
    std::vector<int64_t> burstEnds;
    for (int delay : {2000, 1500})
    {
        if (!seenA)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        RouterPeerSetVideoLoss(router, lossPercent);
        std::this_thread::sleep_for(std::chrono::milliseconds(burstMs));
        RouterPeerSetVideoLoss(router, 0);
        burstEnds.push_back(MonotonicMs());
    }
    // A leaves 3 s after the last burst.
    std::ofstream(dir + "/bursts.txt") << "leaving " << MonotonicMs() << "\n";
    int status = 0;
    for (pid_t pid : {a, b})
    {
        ASSERT_TRUE(WaitEndpoint(pid, &status)) << "an endpoint did not end\n"
                                                << output("a") << output("b");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output("a") << output("b");
    }
    RouterPeerDestroy(router);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
    ASSERT_TRUE(seenA) << "B never showed A";
    const std::string aSaid = output("a"), bSaid = output("b");
    SCOPED_TRACE(aSaid + bSaid);
    const std::vector<int64_t> connected = Said(aSaid, "connected"),
                               leaving = Said(aSaid, "leaving");
    ASSERT_EQ(connected.size(), 1u);
    ASSERT_EQ(leaving.size(), 1u);

    const std::vector<uint8_t> pictures = ReadBytes(dir + "/b.bgra");
    std::vector<Shown> shown;
    {
        std::ifstream times(dir + "/b.bgra.times");
        const size_t bytes = size_t(640) * 360 * 4;
        int64_t ms = 0;
        size_t samples = 0;
        while (times >> ms >> samples && (shown.size() + 1) * bytes <= pictures.size())
            shown.push_back({pictures.data() + shown.size() * bytes, 640, 360, ms, samples});
    }
    Rect tile;
    for (const Shown& f : shown)
        if (f.ms >= connected[0] && f.ms < leaving[0] && (tile = DrawnTile(f)).width != 0)
            break;
    ASSERT_NE(tile.width, 0u) << "A was never drawn at B";
    // Every picture A sent, decoded by ffmpeg from the complete stream (its
    // base layer, the only one ffmpeg decodes) and scaled to the tile.
    const std::string scale =
        " -vf scale=" + std::to_string(tile.width) + ":" + std::to_string(tile.height);
    qeltest::Run("ffmpeg -nostdin -loglevel error -i " + dir + "/a.h264" + scale +
                 " -pix_fmt rgb24 -f rawvideo -y " + dir + "/decoded.rgb");
    const std::vector<uint8_t> reference = ReadBytes(dir + "/decoded.rgb");
    const size_t referenceBytes = size_t(tile.width) * tile.height * 3;
    ASSERT_GE(reference.size(), referenceBytes) << "ffmpeg decoded nothing of A's stream";
    const size_t references = reference.size() / referenceBytes;
    // And A's camera pictures scaled to the tile by swscale.
    qeltest::Run("ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt yuyv422 -s 640x360 -i " +
                 dir + "/camera.yuyv" + scale + " -pix_fmt rgb24 -f rawvideo -y " + dir +
                 "/camera.rgb");
    const std::vector<uint8_t> camera = ReadBytes(dir + "/camera.rgb");
    ASSERT_GE(camera.size(), referenceBytes);
    // When each of them reached the router.
    std::vector<int64_t> arrived;
    {
        std::ifstream times(dir + "/a.h264.times");
        for (int64_t ms = 0; times >> ms;)
            arrived.push_back(ms);
    }
    ASSERT_EQ(arrived.size(), references) << "pictures in A's stream and decoded by ffmpeg";
    // The new pictures of A (a read-back equal to the one before shows
    // nothing new) until A's last picture reached the router (A stops its
    // camera before it leaves, and its tile goes as it leaves); the row
    // order is the one that matches the first ten better.
    const int64_t end = std::min(leaving[0], arrived.back());
    std::vector<const Shown*> seen;
    for (const Shown& f : shown)
        if (f.ms >= connected[0] && f.ms < end && DrawnTile(f).width != 0 &&
            (seen.empty() ||
             std::memcmp(seen.back()->bgra, f.bgra, size_t(f.width) * f.height * 4) != 0))
            seen.push_back(&f);
    double uprightSum = 0, turnedSum = 0;
    for (size_t i = 0; i < seen.size() && i < 10; ++i)
    {
        uprightSum += BestPsnr(*seen[i], tile, reference, false, false);
        turnedSum += BestPsnr(*seen[i], tile, reference, true, false);
    }
    const bool flipped = turnedSum > uprightSum;
    // From A's first picture on (the tile is empty before it), each is close
    // to ffmpeg's decode of the same picture: the closest of those whose
    // first packet reached the router in the 4 s before B showed it (a
    // machine loaded with other builds has stalled B's receive thread for a
    // third of a second, and B shows every picture later than that; the
    // camera's 60 pictures loop, so the window may hold another coding of
    // the same picture too, which is as good a match for a whole picture
    // and no match for a broken one). What is left is the codec's own
    // error: B decodes the upper layer, ffmpeg the base layer at half the
    // size. Whole pictures left 34-38 dB at the lowest in most runs, down
    // to 25 dB at the starting rate and after a burst, and 21.4 dB where a
    // machine loaded past 50 drove the sender's rate down to pictures of a
    // few dozen bytes (its two layers' coarser pictures differ more), while
    // a picture built on a lost one, with blocks and smears across the
    // tile, gave 11-19 dB against ffmpeg's decode and the camera's picture
    // both.
    constexpr double kCodecError = 20;
    size_t first = 0;
    double lowest = 99;
    int64_t lowestAt = -1;
    for (size_t i = 0; i < seen.size(); ++i)
    {
        const int64_t ms = seen[i]->ms;
        const size_t from =
            size_t(std::lower_bound(arrived.begin(), arrived.end(), ms - 4000) - arrived.begin());
        const size_t to =
            size_t(std::upper_bound(arrived.begin(), arrived.end(), ms) - arrived.begin());
        // The upper layer lies between the base layer and the camera's
        // picture: at a sudden change (the camera's loop starting over) at
        // a low rate the coarse base layer is 19-20 dB from a whole upper
        // layer, which is close to the camera's picture itself.
        const double psnr =
            std::max(from < to ? BestPsnr(*seen[i], tile, reference, flipped, false, from, to) : 0,
                     BestPsnr(*seen[i], tile, camera, flipped, false));
        if (first == i && psnr < kCodecError)
        {
            ++first;
            continue;
        }
        if (psnr < lowest)
        {
            lowest = psnr;
            lowestAt = ms - connected[0];
        }
        EXPECT_GE(psnr, kCodecError)
            << "picture shown at " << ms - connected[0] << " ms is far from A's pictures " << from
            << "-" << to << " of " << references;
    }
    ASSERT_LT(first, seen.size()) << "no picture of A at B";
    ::testing::Test::RecordProperty("psnr_lowest_db", std::to_string(lowest));
    // After each burst, a new picture within half a second of its end.
    std::string recoveries;
    ASSERT_EQ(burstEnds.size(), 2u);
    for (int64_t end : burstEnds)
    {
        ASSERT_GT(end - burstMs, seen[first]->ms) << "A was first seen after the burst";
        int64_t back = -1;
        for (size_t i = first; i < seen.size() && back < 0; ++i)
            if (seen[i]->ms > end)
                back = seen[i]->ms - end;
        recoveries += (recoveries.empty() ? "" : " ") + std::to_string(back);
        EXPECT_GE(back, 0) << "no new picture after the burst";
        EXPECT_LE(back, 500);
    }
    ::testing::Test::RecordProperty("new_picture_after_burst_ms", recoveries);
    // What B's statistics counted as held: awaiting an intra picture,
    // awaiting references.
    long long awaitingIntra = -1, awaitingReferences = -1;
    const size_t heldAt = bSaid.find("held ");
    if (heldAt != std::string::npos)
        std::sscanf(bSaid.c_str() + heldAt, "held %lld %lld", &awaitingIntra, &awaitingReferences);
    const std::string heldText =
        std::to_string(awaitingIntra) + " " + std::to_string(awaitingReferences);
    // (None when every lost packet came again in time: on an idle machine
    // the 300 ms burst has been mended by retransmission alone.)
    ::testing::Test::RecordProperty("pictures_held_intra_references", heldText);
    EXPECT_GE(awaitingIntra, 0) << "B did not report its held pictures";
    std::printf("lowest PSNR %.1f dB (shown %lld ms after A joined; bursts ended %lld and %lld ms "
                "after) over %zu pictures against %zu decoded; a new picture %s ms after each "
                "burst; pictures held %s (awaiting an intra picture, references)\n",
                lowest, static_cast<long long>(lowestAt),
                static_cast<long long>(burstEnds[0] - connected[0]),
                static_cast<long long>(burstEnds[1] - connected[0]), seen.size() - first,
                references, recoveries.c_str(), heldText.c_str());
    if (!::testing::Test::HasFailure())
        qeltest::Run("rm -rf " + dir);
}

// All the video lost for 300 ms: the pictures after it wait for the
// retransmissions or an intra picture.
TEST(AppReceiveTwoProcessTest, NoCorruptPictureUnderLossAndANewOneWithinHalfASecond)
{
    if (!qeltest::InNetworkNamespace())
        return;
    SeeAThroughLoss(100, 300);
}

// A fifth lost at random for a second: pictures whose upper layer would be
// made up over a lost base-level layer are held, and a base-level picture
// missing a packet waits for its retransmission rather than ending
// concealed (the sender makes at most one intra picture a second on
// request, so a chain broken late in the burst froze the picture for up to
// a second after it). With those holds taken out of B's receive path (a
// broken chain decoded and its concealed pictures shown), this case fails
// on a run of pictures far from every picture of A.
TEST(AppReceiveTwoProcessTest, NoCorruptPictureUnderRandomLoss)
{
    if (!qeltest::InNetworkNamespace())
        return;
    SeeAThroughLoss(20, 1000);
}

// Full runs also measure B's processor time per picture received and the
// pictures it shows a second (meant for optimised builds).
TEST(AppReceiveTwoProcessTest, BSeesAInTileZero)
{
    if (!qeltest::InNetworkNamespace())
        return;
    SeeA({640, 360, 480, 270, std::getenv("QEL_FULL_TESTS") != nullptr});
}

// The same at 1280x720, where x264 cuts each picture into several slices.
// Disabled: under the sanitizers A's 1280x720 pictures leave it late and
// unevenly, so the flash lands up to half a second either side of its beep
// at B (past the bound above) in about one run of three; what B shows of A,
// where and when it goes pass. On a machine loaded with other builds A's
// 6 s of pictures took 22 s and the check of B's 30 s of read-back pictures
// (0.7 GB) ran past three minutes: too long for the test run either way.
TEST(AppReceiveTwoProcessTest, DISABLED_BSeesAInTileZeroAt720p)
{
    if (!qeltest::InNetworkNamespace())
        return;
    SeeA({1280, 720, 640, 360, true, 16});
}

} // namespace
