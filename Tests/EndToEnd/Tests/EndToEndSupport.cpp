/*
 * Runs the programs an end-to-end test needs as child processes and exchanges length-prefixed JSON
 * frames with the host program. StartProgram, WaitProgram and EndProgram carry the process
 * handling for the sound server, background shell commands, the host and the browser. Host writes
 * frames on the caller's thread while its reader thread parses the answers into a Frames list; a
 * waiter searches that list from an index, so a test takes the count before it sends. BrowserHost
 * fills the same kind of lists from what the extension posts to a local collector. The last part
 * decodes a raw picture and sorts its cells by chroma.
 */
#include "EndToEndSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/Portal/PortalPeer.h"

namespace
{
// Writing to a host (or pipe) that has gone away must fail, not kill the
// test program: a host whose input closed mid-call ends while the harness
// still writes to it.
const bool g_ignoreSigpipe = []
{
    // With the signal ignored, write returns -1 and the loop in Host::Send ends. An ignored signal
    // stays ignored across execve, so the programs started here inherit this.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace

namespace e2e
{

// A null toChild or fromChild connects that stream to /dev/null; otherwise the caller owns the
// returned descriptor and must close it. The result is -1 when a pipe or the fork fails. A program
// that cannot be executed still yields a pid: its child exits with 127, or 126 when /dev/null or
// the error file cannot be opened, and WaitProgram reports that.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& errPath, int* toChild, int* fromChild)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of the
    // write end would keep a host from seeing the end of its input.
    if ((toChild && pipe2(in, O_CLOEXEC) != 0) || (fromChild && pipe2(out, O_CLOEXEC) != 0))
        return -1;
    // Ready before the fork: the child of a process with threads must not
    // allocate.
    std::vector<char*> av = qeltest::ExecArray(argv), ev = qeltest::ExecArray(env);
    // Read before the fork, so the child knows its parent even if that has ended by the time it
    // looks.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Whatever the test leaves behind ends with it.
        if (!qeltest::EndsWithParent(parent, SIGKILL))
            _exit(127);
        // A group of its own: a shell's pipeline ends as one.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || err < 0)
            _exit(126);
        // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execve while
        // closefrom drops everything above them.
        dup2(toChild ? in[0] : null, 0);
        dup2(fromChild ? out[1] : null, 1);
        dup2(err, 2);
        closefrom(3);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    if (toChild)
    {
        // With the read end still open here, writing to an ended child would fill the pipe and
        // block instead of failing.
        close(in[0]);
        *toChild = in[1];
    }
    if (fromChild)
    {
        // The parent's copy of the write end has to go, or Host::Read would never see the end of
        // the output after the child ends.
        close(out[1]);
        *fromChild = out[0];
    }
    return pid;
}

// Returns the exit status, or 1000 plus the signal number (SIGKILL gives 1009), which no exit
// status can reach. -1 means the time ran out or waitpid failed. After any other result the child
// is reaped and its pid must not be used again.
int WaitProgram(pid_t pid, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        // Tested after waitpid, so a wait of 0 ms still checks the child once.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void EndProgram(pid_t pid)
{
    // kill would take 0 as the caller's own process group and -1 as every process it may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (WaitProgram(pid, 3000) == -1)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool WaitUntil(const std::function<bool()>& done, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more check after the deadline catches a condition that came true during the last sleep,
    // and gives a wait of 0 ms its single evaluation.
    return done();
}

// Needs the right to create network links, and works once per namespace because a second e2e0
// cannot be added. Returns the new empty folder, or an empty string on failure.
std::string PrepareHostNamespace(const std::string& prefix)
{
    if (std::system("ip link add e2e0 type veth peer name e2e1 && "
                    "ip addr add 10.201.0.1/24 dev e2e0 && ip link set e2e0 up && "
                    "ip link set e2e1 up") != 0)
        return "";
    const std::string folder =
        std::string(QEL_TEST_BINARY_DIR) + "/" + prefix + "-" + std::to_string(getpid());
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    // create_directories is true only when it made the folder, so a leftover that remove_all could
    // not delete also counts as failure.
    return std::filesystem::create_directories(folder, error) ? folder : "";
}

// Returns standard output only. The exit status is dropped, so callers judge success by the text,
// as SoundServer::Start does with its final "ok".
std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// A file that is missing or cannot be opened reads as an empty string, just like an empty one.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace
{

// Copies the environment without the XDG_ and PULSE_ variables, which would lead a child to the
// desktop session's folders and sound server, and without the exact names in dropped. Callers
// append their own values afterwards; leaving the old entry in would make it depend on the program
// which of the two counts.
std::vector<std::string> InheritedEnvironment(const std::vector<std::string>& dropped)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
    {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        bool drop = key.rfind("XDG_", 0) == 0 || key.rfind("PULSE_", 0) == 0;
        for (const std::string& d : dropped)
            drop = drop || key == d;
        if (!drop)
            env.push_back(kv);
    }
    return env;
}

// Makes one shell word of any text. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

// ---------------------------------------------------------------- sound

bool SoundServer::Start(const std::string& folder)
{
    folder_ = folder;
    std::filesystem::create_directories(folder_ + "/run");
    std::vector<std::string> env = InheritedEnvironment({"HOME", "DISPLAY"});
    env.push_back("HOME=" + folder_);
    env.push_back("XDG_RUNTIME_DIR=" + folder_ + "/run");
    // The devices run at the rate the endpoint's sound layer asks for; mono
    // keeps the tones' levels simple to read.
    pid_ = StartProgram(
        {"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes",
         "--load=module-native-protocol-unix auth-anonymous=1",
         "--load=module-null-sink sink_name=speaker rate=48000 channels=1 "
         "sink_properties=device.description=Speaker",
         "--load=module-null-sink sink_name=micsink rate=48000 channels=1 "
         "sink_properties=device.description=MicrophoneSink",
         "--load=module-remap-source master=micsink.monitor source_name=mic rate=48000 channels=1 "
         "source_properties=device.description=Microphone"},
        env, folder_ + "/server.log", nullptr, nullptr);
    if (pid_ <= 0)
        return false;
    // While the server does not answer, pactl complains on standard error, which is discarded, so
    // the text begins with "Server" only once it is up.
    const bool up = WaitUntil(
        [&] { return Shell(Command("pactl info 2>/dev/null")).rfind("Server", 0) == 0; }, 15000);
    if (!up)
        return false;
    // The && chain prints ok only after both commands succeeded; otherwise problem_ holds pactl's
    // own message.
    problem_ = Shell(Command("pactl set-default-sink speaker 2>&1 && "
                             "pactl set-default-source mic 2>&1 && echo ok"));
    // A status of -1 in this text means the server was still running when the commands failed.
    if (problem_ != "ok\n")
        problem_ += "server status " + std::to_string(WaitProgram(pid_, 0)) + "\n";
    return problem_ == "ok\n";
}

void SoundServer::Stop()
{
    EndProgram(pid_);
    // EndProgram ignores -1, so a second Stop does nothing.
    pid_ = -1;
}

std::string SoundServer::Command(const std::string& command) const
{
    // Exporting makes the address hold for each command of a chain; a plain assignment prefix
    // would reach only the first.
    return "export PULSE_SERVER=" + Quote(Address()) + "; " + command;
}

Background::Background(const std::string& shellCommand)
{
    const std::string err = "/dev/null";
    pid_ = StartProgram({"/bin/sh", "-c", shellCommand}, InheritedEnvironment({}), err, nullptr,
                        nullptr);
}

// True also when nothing runs any more or the start failed; the exit status is not kept. Clearing
// pid_ after the end keeps Stop from signalling a number the system may have given to another
// process.
bool Background::Wait(int ms)
{
    if (pid_ <= 0)
        return true;
    if (WaitProgram(pid_, ms) == -1)
        return false;
    pid_ = -1;
    return true;
}

bool WaitForFileSize(const std::string& path, size_t bytes, int ms)
{
    return WaitUntil(
        [&]
        {
            // A file that does not exist yet sets the error and counts as not ready instead of
            // throwing.
            std::error_code error;
            const auto size = std::filesystem::file_size(path, error);
            return !error && size >= bytes;
        },
        ms);
}

void Background::Stop()
{
    if (pid_ <= 0)
        return;
    // The negative number addresses the process group StartProgram made, so every program of a
    // pipeline gets the signal along with its shell.
    kill(-pid_, SIGINT);
    if (WaitProgram(pid_, 3000) == -1)
    {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::vector<int16_t> ReadSamples(const std::string& path)
{
    const std::string bytes = ReadFile(path);
    // Samples are taken in the machine's byte order, and an odd last byte is dropped: 5 bytes give
    // 2 samples.
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// ---------------------------------------------------------------- the host

std::vector<std::string> Host::Environment(const Options& options)
{
    // Building the list also creates the folders it names, so it has to run before the program
    // starts. BrowserHost uses it too, for its wrapper script.
    const std::string& f = options.folder;
    for (const char* sub : {"/home", "/config", "/state", "/data", "/cache", "/run", "/tmp"})
        std::filesystem::create_directories(f + sub);
    // The XDG base directory rules require the runtime directory to be accessible to its owner
    // alone.
    std::filesystem::permissions(f + "/run", std::filesystem::perms::owner_all);
    std::vector<std::string> env = InheritedEnvironment({"HOME", "TMPDIR", "DISPLAY"});
    env.insert(env.end(), {"HOME=" + f + "/home", "XDG_CONFIG_HOME=" + f + "/config",
                           "XDG_STATE_HOME=" + f + "/state", "XDG_DATA_HOME=" + f + "/data",
                           "XDG_CACHE_HOME=" + f + "/cache", "XDG_RUNTIME_DIR=" + f + "/run",
                           "TMPDIR=" + f + "/tmp", "DISPLAY=" + options.display,
                           "PULSE_SERVER=" + options.pulse,
                           "ZELTO_TEST_CAMERA_PATTERN=" + std::to_string(options.pattern)});
    env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
    return env;
}

Host::Host(const Options& options) : options_(options)
{
    // Has to precede StartProgram, which opens stderr.txt in the folder created here.
    const std::vector<std::string> env = Environment(options_);
    // The browser passes the extension's origin.
    pid_ = StartProgram({options_.program, "chrome-extension://legahphkkhabmhndpcphbfmjbibkcnpn/"},
                        env, options_.folder + "/stderr.txt", &toChild_, &fromChild_);
    // Reading all the time also keeps the pipe from filling up and blocking the host while the
    // test is busy elsewhere.
    if (pid_ > 0)
        reader_ = std::thread([this] { Read(); });
}

// The order matters: Read returns only at the end of the output, so the host must be gone before
// the join, and fromChild_ is closed last because the thread reads from it. A host already reaped
// by Wait is not killed, since its pid may belong to another process by now.
Host::~Host()
{
    CloseInput();
    if (pid_ > 0 && !reaped_)
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
        reader_.join();
    if (fromChild_ >= 0)
        close(fromChild_);
}

// Takes a copy because it adds the direction mark. When the input is closed or the host is gone
// the message is dropped silently, and the test notices only by the missing answer.
void Host::Send(Json::Value message)
{
    message["_direction"] = 1;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, message);
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::string bytes(4, '\0');
    // The length goes first in four bytes, lowest first: 300 bytes of text give 2c 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    bytes += text;
    size_t done = 0;
    // write may accept only part of a long message, so the loop continues from what is done.
    while (toChild_ >= 0 && done < bytes.size())
    {
        const ssize_t n = write(toChild_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

// Runs on the reader thread until the output ends. A read can stop in the middle of a frame or
// bring several, so pending keeps the unfinished rest for the next round.
void Host::Read()
{
    std::string pending;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = read(fromChild_, buffer, sizeof buffer);
        if (n <= 0)
        {
            // Marks the list closed, so waiters give up at once instead of sitting out their time.
            frames_.Close();
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t at = 0;
        std::vector<Json::Value> parsed;
        while (pending.size() - at >= 4)
        {
            const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + at);
            // The top byte is widened first, since shifting a value of 128 or more by 24 would
            // overflow an int.
            const uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
            // The loop condition guarantees four bytes, so the subtraction cannot wrap. With 10
            // bytes pending and a length of 8, only 6 are there and the frame waits.
            if (pending.size() - at - 4 < length)
                break;
            const std::string text = pending.substr(at + 4, length);
            at += 4 + length;
            Json::Value value;
            Json::CharReaderBuilder builder;
            std::string errors;
            std::istringstream in(text);
            // Text that is not a JSON object is kept as a string value: it shows in the
            // transcript, while the code and reply searches pass over it.
            if (!Json::parseFromStream(builder, in, &value, &errors) || !value.isObject())
                value = Json::Value(text);
            parsed.push_back(value);
        }
        pending.erase(0, at);
        frames_.Add(parsed);
    }
}

// Frames are only ever appended, so an index taken earlier stays valid as a starting point.
void Frames::Add(const std::vector<Json::Value>& frames)
{
    if (frames.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.insert(frames_.end(), frames.begin(), frames.end());
    arrived_.notify_all();
}

void Frames::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    arrived_.notify_all();
}

std::vector<Json::Value> Frames::Received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can walk it without the lock while the reader thread adds more.
    return frames_;
}

size_t Frames::Count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

// Returns the first match at or after from, or a null value. A wait of 0 ms examines what has
// arrived and does not block. match runs with the mutex held, so it must not call back into the
// same Frames.
Json::Value Frames::WaitFor(const std::function<bool(const Json::Value&)>& match, int ms,
                            size_t from)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t next = from;;)
    {
        // next keeps its place across wake-ups, so each frame is tested once. The scan comes
        // before the check for the end, so a frame that arrived just before the close is still
        // found.
        for (; next < frames_.size(); ++next)
        {
            if (match(frames_[next]))
                return frames_[next];
        }
        // A host that ended (crashed, say) sends nothing more.
        if (std::chrono::steady_clock::now() >= deadline || closed_)
            return Json::Value();
        arrived_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(200)));
    }
}

Json::Value Frames::WaitForCode(int code, int ms, size_t from)
{
    return WaitFor([code](const Json::Value& v)
                   { return v.isObject() && v.isMember("code") && v["code"].asInt() == code; },
                   ms, from);
}

Json::Value Frames::WaitForReply(const std::string& type, int ms, size_t from)
{
    return WaitFor(
        [&type](const Json::Value& v)
        { return v.isObject() && v["_direction"].asInt() == 2 && v["type"].asString() == type; },
        ms, from);
}

std::string Frames::Text()
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string all;
    for (const Json::Value& v : Received())
        all += Json::writeString(builder, v) + "\n";
    return all;
}

void Host::CloseInput()
{
    if (toChild_ >= 0)
        close(toChild_);
    // Makes a repeated call harmless and turns later calls of Send into no-ops.
    toChild_ = -1;
}

int Host::Wait(int ms)
{
    const int status = WaitProgram(pid_, ms);
    if (status != -1)
        reaped_ = true;
    return status;
}

std::string Host::HostLogs(const std::string& folder)
{
    // Directory iteration has no fixed order, so the joined text suits a search for a message but
    // does not show which file came first.
    std::string all;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
    {
        if (entry.is_regular_file() &&
            entry.path().filename().string().rfind("ZeltoClientForWeb_", 0) == 0)
            all += ReadFile(entry.path());
    }
    return all;
}

std::string Host::Transcript()
{
    std::string all = frames_.Text();
    // Why a host went quiet: a sanitizer's report, say.
    const std::string err = StderrText();
    if (!err.empty())
        all += "standard error:\n" + err.substr(0, 8000) + "\n";
    return all;
}

// ---------------------------------------------------------------- the browser

BrowserHost::BrowserHost(const Options& options) : options_(options)
{
    const std::string& f = options_.folder;
    // Chromium on Linux looks for a user's manifests in NativeMessagingHosts under its user data
    // directory, so this path and --user-data-dir must stay the same.
    const std::string profile = f + "/home/.config/chromium";
    std::filesystem::create_directories(profile + "/NativeMessagingHosts");

    // Started before the extension is prepared, because its port is written into the script.
    collector_ = std::make_unique<qelpeer::PortalPeer>();
    if (!collector_->ok())
        return;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string config = Json::writeString(writer, options_.config);
    // The handler outlives this constructor, so it holds its own copy of the configuration. It
    // also uses the object's lists, which is why the destructor stops the collector.
    collector_->SetHandler(
        [this, config](const qelpeer::PortalRequest& request, qelpeer::PortalReply& reply)
        {
            reply.headers.push_back({"Content-Type", "application/json"});
            if (request.method == "GET" && request.path == "/config")
                reply.body = config;
            else if (request.method == "GET" && request.path == "/leave")
                reply.body = leave_ ? "{\"leave\":true}" : "{\"leave\":false}";
            else if (request.method == "POST" && request.path == "/transcript")
            {
                // A batch: the entries in the order they happened.
                Json::Value batch;
                Json::CharReaderBuilder builder;
                std::string errors;
                std::istringstream in(request.body);
                if (!Json::parseFromStream(builder, in, &batch, &errors) || !batch.isArray())
                {
                    // A body that is not an array is kept as raw text for the transcript and still
                    // answered as handled.
                    entries_.Add({Json::Value(request.body)});
                    return true;
                }
                for (const Json::Value& entry : batch)
                {
                    entries_.Add({entry});
                    // Host messages are stored without their envelope, so they can be searched by
                    // code and reply type like the frames of a Host.
                    if (entry.isObject() && entry["from"] == "host")
                        frames_.Add({entry["message"]});
                    else if (entry.isObject() && entry.isMember("event"))
                        events_.Add({entry});
                }
            }
            else
                return false;
            return true;
        });

    // The wrapper the manifest names: the host with its own environment,
    // its standard error kept and its exit status recorded. Chromium kills
    // the program it started (the wrapper) 2 s after the port closes, and a
    // sanitized host's stop may take longer on a loaded machine: the host runs
    // in a subshell of its own, which that kill does not reach, on the
    // standard input kept aside (a shell gives a background job /dev/null).
    const std::string& h = options_.host.folder;
    // env -i clears what the browser passes on, so the host sees only the variables listed here.
    std::string command = "/usr/bin/env -i";
    for (const std::string& variable : Host::Environment(options_.host))
        command += " " + Quote(variable);
    command +=
        " " + Quote(options_.host.program) + " \"$@\" <&3 3<&- 2>" + Quote(h + "/stderr.txt");
    // The status is written under a temporary name and then renamed, because WaitExit looks only
    // for the file's existence and could otherwise read it half written. The final wait keeps the
    // wrapper alive as long as the host runs.
    const std::string wrapper = "#!/bin/sh\nexec 3<&0\n(\n  " + command + "\n  echo $? >" +
                                Quote(h + "/exit-status.tmp") + " && mv " +
                                Quote(h + "/exit-status.tmp") + " " + Quote(h + "/exit-status") +
                                "\n) &\nexec 3<&-\nwait\n";
    {
        std::ofstream out(f + "/host-wrapper.sh");
        out << wrapper;
    }
    std::filesystem::permissions(f + "/host-wrapper.sh", std::filesystem::perms::owner_all);
    // The manifest's file name, its name member and the name the extension connects to must agree,
    // or Chromium does not find the host.
    const std::string hostName = "com.zelto.client_for_web";
    Json::Value manifest;
    manifest["name"] = hostName;
    manifest["description"] = "Zelto video-conferencing endpoint (conference test)";
    manifest["path"] = f + "/host-wrapper.sh";
    manifest["type"] = "stdio";
    manifest["allowed_origins"].append("chrome-extension://legahphkkhabmhndpcphbfmjbibkcnpn/");
    {
        std::ofstream out(profile + "/NativeMessagingHosts/" + hostName + ".json");
        out << Json::writeString(writer, manifest);
    }

    // The extension with the host's name and the collector's port filled in.
    const std::string extension = f + "/extension";
    std::error_code error;
    std::filesystem::create_directories(extension);
    // Working on a copy leaves the placeholders in the source for the next run, whose port may
    // differ.
    std::filesystem::copy(options_.extension, extension,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          error);
    if (error)
        return;
    std::string script = ReadFile(extension + "/background.js");
    // Replaces until no placeholder is left, so a value must not contain its own key or the loop
    // would not end.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"@HOST_NAME@", hostName}, {"@PORT@", std::to_string(collector_->port())}})
        for (size_t at; (at = script.find(key)) != std::string::npos;)
            script.replace(at, key.size(), value);
    {
        std::ofstream out(extension + "/background.js");
        out << script;
    }

    // The test's environment with a home of Chromium's own, which holds the
    // profile and the manifest.
    std::vector<std::string> env = InheritedEnvironment({"HOME", "DISPLAY", "TMPDIR"});
    env.push_back("HOME=" + f + "/home");
    pid_ = StartProgram({options_.browser, "--headless=new", "--no-sandbox", "--disable-gpu",
                         "--no-first-run", "--user-data-dir=" + profile,
                         "--disable-features=DisableLoadExtensionCommandLineSwitch",
                         "--load-extension=" + extension,
                         "--disable-extensions-except=" + extension, "about:blank"},
                        env, f + "/chromium.log", nullptr, nullptr);
}

BrowserHost::~BrowserHost()
{
    // Chromium and its helpers are one process group; none may still write
    // to the profile when the test removes its folder.
    if (pid_ > 0)
    {
        kill(-pid_, SIGTERM);
        if (WaitProgram(pid_, 5000) == -1)
        {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // Signal 0 only asks whether the group still has a member; kill fails once the last one is
        // gone. The wait above covers the first process alone, and its helpers may end later.
        if (!WaitUntil([this] { return kill(-pid_, 0) != 0; }, 5000))
        {
            kill(-pid_, SIGKILL);
            WaitUntil([this] { return kill(-pid_, 0) != 0; }, 5000);
        }
    }
    if (collector_)
        collector_->Stop();
}

Json::Value BrowserHost::WaitForEvent(const std::string& event, int ms)
{
    // The collector's handler adds only objects with an event member to this list, so the match
    // needs no check of its own.
    return events_.WaitFor([&event](const Json::Value& v) { return v["event"] == event; }, ms);
}

// The number comes from the shell, so a host killed by a signal shows as 128 plus the signal, 139
// for SIGSEGV, unlike the 1000 plus signal of WaitProgram. -1 means no status was recorded in
// time.
int BrowserHost::WaitExit(int ms)
{
    const std::string path = options_.host.folder + "/exit-status";
    if (!WaitUntil([&] { return std::filesystem::exists(path); }, ms))
        return -1;
    return std::atoi(ReadFile(path).c_str());
}

std::string BrowserHost::Entries()
{
    // The audio frames (2810, dozens a second) as one line a run.
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::string all;
    int audio = 0;
    for (const Json::Value& entry : entries_.Received())
    {
        if (entry.isObject() && entry["message"].isObject() &&
            entry["message"]["code"].asInt() == 2810)
        {
            ++audio;
            continue;
        }
        // A run is written out when the next other entry arrives, which keeps its place in the
        // order; a run at the very end is written after the loop.
        if (audio > 0)
            all += "(" + std::to_string(audio) + " audio frames, 2810)\n";
        audio = 0;
        all += Json::writeString(writer, entry) + "\n";
    }
    if (audio > 0)
        all += "(" + std::to_string(audio) + " audio frames, 2810)\n";
    return all;
}

std::string BrowserHost::Transcript()
{
    std::string all = Entries();
    const std::string err = StderrText();
    if (!err.empty())
        all += "host standard error:\n" + err.substr(0, 8000) + "\n";
    const std::string log = ReadFile(options_.folder + "/chromium.log");
    // Keeps the last 4000 bytes, so a log of 10000 starts at 6000.
    all += "chromium:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0) + "\n";
    return all;
}

// ---------------------------------------------------------------- the picture

void Picture::Mean(int x, int y, int w, int h, double out[3]) const
{
    for (int plane = 0; plane < 3; ++plane)
    {
        double sum = 0;
        long count = 0;
        // The rectangle is clipped to the picture: x = -2 with w = 5 covers columns 0 to 2.
        // Without any overlap the mean is 0.
        for (int row = std::max(0, y); row < std::min(height, y + h); ++row)
        {
            for (int col = std::max(0, x); col < std::min(width, x + w); ++col)
            {
                sum += planes[plane][size_t(row) * width + col];
                ++count;
            }
        }
        out[plane] = count ? sum / count : 0;
    }
}

// Converting to 4:4:4 gives the chroma planes full size, so all three share one index. On failure
// the result is false and picture stays untouched.
bool ReadPicture(const std::string& path, int width, int height, Picture* picture)
{
    // The file is larger than one picture: ffmpeg reads the first.
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string bytes =
        Shell("ffmpeg -v error -f rawvideo -pix_fmt uyvy422 -s " + size + " -i '" + path +
              "' -frames:v 1 -f rawvideo -pix_fmt yuv444p - 2>/dev/null");
    const size_t plane = size_t(width) * height;
    // A failed or short decode shows in the byte count: a 4x2 picture must give exactly 24 bytes.
    if (width <= 0 || height <= 0 || bytes.size() != 3 * plane)
        return false;
    picture->width = width;
    picture->height = height;
    for (int i = 0; i < 3; ++i)
        picture->planes[i].assign(bytes.begin() + long(i * plane),
                                  bytes.begin() + long((i + 1) * plane));
    return true;
}

// Compares U and V only, so brightness plays no part. Chroma offsets of 12 and 16 give a distance
// of 20 and match; 30 and 40 give 50, beyond the limit. Returns the index, the first one on a tie,
// or -1 when nothing is near enough.
int NearestColour(double u, double v, const std::vector<std::array<double, 3>>& colours)
{
    int best = -1;
    double bestDistance = 40; // a chroma distance no codec error reaches
    for (size_t i = 0; i < colours.size(); ++i)
    {
        const double d = std::hypot(u - colours[i][1], v - colours[i][2]);
        if (d < bestDistance)
        {
            bestDistance = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// Counts the cells of a cells by cells grid per colour index; key -1 collects those near no
// colour. Integer division leaves a rest at the right and bottom unexamined: 642 columns in 16
// cells are 40 each, and the last 2 are skipped.
std::map<int, int> ColourCells(const Picture& picture,
                               const std::vector<std::array<double, 3>>& colours, int cells)
{
    std::map<int, int> counts;
    const int w = picture.width / cells, h = picture.height / cells;
    for (int cy = 0; cy < cells; ++cy)
    {
        for (int cx = 0; cx < cells; ++cx)
        {
            double mean[3];
            picture.Mean(cx * w, cy * h, w, h, mean);
            ++counts[NearestColour(mean[1], mean[2], colours)];
        }
    }
    return counts;
}

Host::Options HostOptions(const std::string& folder, const std::string& display,
                          const std::string& pulse)
{
    Host::Options options;
    options.program = ZCFW_HOST_EXE;
    options.folder = folder;
    options.display = display;
    options.pulse = pulse;
    // NSS then keeps its modules loaded at shutdown, so a sanitizer's report can still name
    // functions in them.
    options.extraEnv.push_back("NSS_DISABLE_UNLOAD=1");
    return options;
}

// Gives the result text of the reply. Without a reply in time the null value reads as an empty
// string, so a comparison with the expected text fails.
std::string StartLibrary(Host& host, int ms)
{
    Json::Value start;
    start["type"] = "InEventStart";
    host.Send(start);
    return host.WaitForReply("InEventStart", ms)["result"].asString();
}

} // namespace e2e
