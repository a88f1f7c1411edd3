#pragma once
// The pieces of the whole-endpoint runs: a host program driven through its
// pipes in framed JSON as the browser drives it, each with a sound server
// and an X server of its own, and the checks on what came out of it (tones
// on a speaker's monitor, the colours of the published conference picture).
#include <json/json.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelpeer
{
class PortalPeer;
}

namespace e2e
{

// Starts a program with exactly this environment; its standard input and
// output are pipes when asked (their ends returned), its standard error goes
// to errPath. -1 when it cannot start.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& errPath, int* toChild, int* fromChild);
// Waits up to `ms` for the program; its exit status, 1000 + the signal that
// ended it, or -1 on the timeout (the program then runs on).
int WaitProgram(pid_t pid, int ms);
// Ends a program that did not end by itself (SIGTERM, then SIGKILL).
void EndProgram(pid_t pid);

bool WaitUntil(const std::function<bool()>& done, int ms);
// What a run of hosts in its own network namespace starts with: a usable
// (non-loopback) address, as the hosts join only over one, and a fresh
// folder below the test program's named after the prefix and the process.
// The folder; empty when either cannot be made.
std::string PrepareHostNamespace(const std::string& prefix);
std::string ReadFile(const std::string& path);
// The standard output of a shell command.
std::string Shell(const std::string& command);

// A private PulseAudio server: the speaker is a null sink ("speaker"), the
// microphone a null sink ("micsink") whose monitor is remapped into a
// source of its own ("mic"); both are the defaults, so a client that asks
// for the system's devices gets them. Clients reach it through
// PULSE_SERVER=Address().
class SoundServer
{
  public:
    ~SoundServer() { Stop(); }
    bool Start(const std::string& folder);
    void Stop();
    std::string Address() const { return "unix:" + folder_ + "/run/pulse/native"; }
    // A pactl / paplay / parec command line aimed at this server.
    std::string Command(const std::string& command) const;
    std::string log() const { return problem_ + ReadFile(folder_ + "/server.log"); }

  private:
    std::string folder_;
    std::string problem_;
    pid_t pid_ = -1;
};

// A program of the sound server's tools run in the background (a recorder
// or a player, a pipeline or a command list of a shell), ended as a group
// with SIGINT so that it flushes.
class Background
{
  public:
    Background() = default;
    explicit Background(const std::string& shellCommand);
    ~Background() { Stop(); }
    Background(Background&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Background& operator=(Background&&) = delete;
    // Waits up to `ms` for the program to end by itself; false when it runs on.
    bool Wait(int ms);
    void Stop();

  private:
    pid_t pid_ = -1;
};

// Waits up to `ms` until the file holds at least `bytes` bytes (a recorder
// that has started).
bool WaitForFileSize(const std::string& path, size_t bytes, int ms);

// 16-bit samples of a raw file (none when it is empty or missing).
std::vector<int16_t> ReadSamples(const std::string& path);

// The frames a host wrote, in order, kept as they come and waited on.
class Frames
{
  public:
    void Add(const std::vector<Json::Value>& frames);
    // No frame comes any more (the host closed its output).
    void Close();
    std::vector<Json::Value> Received();
    size_t Count();
    // The first frame after index `from` that `match` accepts, waiting up to
    // `ms`; null when none came (at once once closed).
    Json::Value WaitFor(const std::function<bool(const Json::Value&)>& match, int ms,
                        size_t from = 0);
    Json::Value WaitForCode(int code, int ms, size_t from = 0);
    Json::Value WaitForReply(const std::string& type, int ms, size_t from = 0);
    // Every frame, one a line.
    std::string Text();

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Json::Value> frames_;
    bool closed_ = false;
};

// The host program with its folders (HOME, the XDG folders, TMPDIR), its
// sound server and X server named in its environment, talked to in framed
// JSON. A reader thread collects every frame the host writes.
class Host
{
  public:
    struct Options
    {
        std::string program;
        std::string folder;  // created; HOME and the rest live below it
        std::string display; // the X server
        std::string pulse;   // the sound server's address
        int pattern = 0;     // the virtual camera's colour
        std::vector<std::string> extraEnv;
    };
    explicit Host(const Options& options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return options_.folder; }
    // One request or in-event; "_direction": 1 is added.
    void Send(Json::Value message);
    Frames& frames() { return frames_; }
    // Every frame received so far, parsed (a frame that is no JSON object is
    // kept as a string value).
    std::vector<Json::Value> Received() { return frames_.Received(); }
    Json::Value WaitFor(const std::function<bool(const Json::Value&)>& match, int ms,
                        size_t from = 0)
    {
        return frames_.WaitFor(match, ms, from);
    }
    Json::Value WaitForCode(int code, int ms, size_t from = 0)
    {
        return frames_.WaitForCode(code, ms, from);
    }
    Json::Value WaitForReply(const std::string& type, int ms, size_t from = 0)
    {
        return frames_.WaitForReply(type, ms, from);
    }
    size_t Count() { return frames_.Count(); }
    // Closes the host's input, as a browser that goes away does.
    void CloseInput();
    // Waits for the exit; the status as WaitProgram gives it.
    int Wait(int ms);
    std::string Logs() const { return HostLogs(options_.folder); }
    std::string StderrText() const { return ReadFile(options_.folder + "/stderr.txt"); }
    // Every frame received, one a line, then the standard error.
    std::string Transcript();

    // The folders below options.folder made, the environment the host runs
    // with (the test program's own, its folders and servers replacing the
    // user's).
    static std::vector<std::string> Environment(const Options& options);
    // The host's log files below a host folder, joined.
    static std::string HostLogs(const std::string& folder);

  private:
    void Read();

    Options options_;
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    bool reaped_ = false;
    Frames frames_;
    std::thread reader_;
};

// A host that headless Chromium starts through the native-messaging
// manifest for the conference test extension, which keeps it with
// chrome.runtime.connectNative, sends its in-events (start, sign-in, and
// the leave once told) and posts all it exchanges to a loopback collector
// here: the frames the host wrote, as the browser got them, and the
// extension's own steps. The manifest names a wrapper that gives the host
// the environment Host gives its own and records its exit status.
class BrowserHost
{
  public:
    struct Options
    {
        std::string browser;   // the Chromium program
        std::string extension; // the extension's folder, copied with its placeholders filled
        std::string folder;    // created: the profile, the copied extension, the wrapper
        Host::Options host;
        Json::Value config; // what the extension reads first: portal, user, camera size
    };
    explicit BrowserHost(const Options& options);
    ~BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    bool started() const { return pid_ > 0; }
    // What the host wrote.
    Frames& frames() { return frames_; }
    // The extension's steps ({"event": "joined"}, "left", "disconnected",
    // "host disconnected", "failed").
    Frames& events() { return events_; }
    Json::Value WaitForEvent(const std::string& event, int ms);
    // The extension, once joined, asks every 200 ms whether to leave.
    void Leave() { leave_ = true; }
    // The host's exit status as its wrapper recorded it, waiting up to `ms`;
    // -1 when none came.
    int WaitExit(int ms);
    std::string StderrText() const { return ReadFile(options_.host.folder + "/stderr.txt"); }
    std::string Logs() const { return Host::HostLogs(options_.host.folder); }
    // All the collector got, one entry a line (the runs of audio frames
    // counted).
    std::string Entries();
    // The entries, the host's standard error and the end of Chromium's log.
    std::string Transcript();

  private:
    Options options_;
    pid_t pid_ = -1;
    std::unique_ptr<qelpeer::PortalPeer> collector_;
    Frames frames_, events_, entries_;
    std::atomic<bool> leave_{false};
};

// The host program's options: its home below folder, on the X server and
// the sound server given. libsrtp's NSS back end unloads NSS's modules with
// its last context, and what they still held then looks leaked to
// LeakSanitizer at exit: NSS keeps them loaded for leak checkers.
Host::Options HostOptions(const std::string& folder, const std::string& display,
                          const std::string& pulse);
// "InEventStart", then the reply's result as it came within `ms` ("" when
// none came); "ZeltoClient started" when the library runs.
std::string StartLibrary(Host& host, int ms);

// The conference picture the host publishes in TMPDIR/zeltoshared (packed
// 4:2:2, U Y V Y, rows of `width` pixels from the file's start), as ffmpeg
// reads it: planes of Y, U and V at full resolution.
struct Picture
{
    int width = 0, height = 0;
    std::vector<uint8_t> planes[3];
    // Mean Y, U and V over a rectangle.
    void Mean(int x, int y, int w, int h, double out[3]) const;
};
// False when ffmpeg cannot read a whole picture of that size.
bool ReadPicture(const std::string& path, int width, int height, Picture* picture);

// Which of the colours (their Y, U, V) is nearest in chroma to (u, v), -1
// when none is within a distance no codec error reaches.
int NearestColour(double u, double v, const std::vector<std::array<double, 3>>& colours);

// Which of the colours (their Y, U, V) is nearest in chroma to each cell of
// a grid of `cells` x `cells` over the picture: the counts per colour, -1 for
// the cells near none (a border, the background).
std::map<int, int> ColourCells(const Picture& picture, const std::vector<std::array<double, 3>>&,
                               int cells);

} // namespace e2e
