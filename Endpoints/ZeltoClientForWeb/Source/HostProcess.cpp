#include "HostProcess.h"

#include "HostDispatch.h"
#include "HostLog.h"
#include "HostOutEvents.h"
#include "HostPaths.h"
#include "HostStream.h"
#include "Platform/MainLoop/QelMainLoop.h"
#include "ZeltoAgent.h"
#include "Products/Client/ClientLib/ZeltoClient.h"

#include <pthread.h>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

std::atomic<int32_t> g_Debug{0};

namespace
{

int g_stdout = -1;
FILE* g_pOutFile = nullptr;

// The request queue: raw texts from the input thread to the request worker.
// g_unanswered counts the texts pushed and not yet answered, so that the
// exit road can wait until every request read has its answer.
std::mutex lock_x;
std::condition_variable g_queueWake;
std::condition_variable g_answeredWake;
std::vector<std::string> queue;
size_t g_unanswered = 0;

QelMainLoop g_mainLoop{};
bool g_mainLoopBuilt = false;

std::string logPath;
const char kLogFilter[] = "FATAL ERROR WARNING INFO@AppGuiUser INFO@AppGui INFO@App INFO@QelApp "
                          "INFO@QelUi INFO@AppRavoClient INFO@AppWebProxy";

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long ThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

// Creates the folder and any missing parent (the log folder lies several
// levels below the home folder on this platform).
void MakeFolders(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos)
    {
        if (pos == path.size() || path[pos] == '/')
        {
            std::string part = path.substr(0, pos);
            if (!part.empty())
                mkdir(part.c_str(), 0775);
        }
    }
}

// Why the host will not run, for whoever started it by hand: the log holds
// the same, but standard output is the browser's channel.
void Refuse(const char* reason)
{
    std::fprintf(stderr, "ZeltoClientForWeb: %s, exiting.\n", reason);
}

void startMain()
{
    QelMainLoopRun(&g_mainLoop);
    HOST_LOG_INFO("MainThread: startMain() leaving.");
}

void stopMain()
{
    QelMainLoopStop(&g_mainLoop);
    HOST_LOG_INFO("InputThread: stopMain() leaving.");
}

// ---- request worker --------------------------------------------------------

void outputThread()
{
    pthread_setname_np(pthread_self(), "HostOutput");
    HOST_LOG_INFO("OutputThread: STARTED");
    request_handler handler;
    for (bool running = true; running;)
    {
        std::vector<std::string> batch;
        {
            // Every push wakes the worker, so it sleeps until there is work
            // rather than looking every millisecond (a thousand wake-ups a
            // second through a whole call, for requests that come a few a
            // minute).
            std::unique_lock<std::mutex> lock(lock_x);
            g_queueWake.wait(lock, [] { return !queue.empty(); });
            batch.swap(queue);
        }
        size_t handled = 0;
        for (const std::string& text : batch)
        {
            if (text == "{EXIT}")
            {
                HOST_LOG_INFO("OutputThread: EXIT Received {EXIT}");
                running = false;
                break; // the rest of the batch is dropped
            }
            Json::Value reply = HostHandleMessageText(text, handler);
            ZeltoAgent::getInstance().sendMessage(reply, "OutputThread");
            ++handled;
        }
        if (handled)
        {
            std::lock_guard<std::mutex> lock(lock_x);
            g_unanswered -= handled;
            if (g_unanswered == 0)
                g_answeredWake.notify_all();
        }
    }
    HOST_LOG_INFO("OutputThread: EXIT");
}

// ---- input thread and exit road ------------------------------------------

// Returns once the worker has answered every request pushed so far.
void WaitUntilAnswered()
{
    std::unique_lock<std::mutex> lock(lock_x);
    g_answeredWake.wait(lock, [] { return g_unanswered == 0; });
}

void ExitRoad()
{
    // Every request read before the end of input is answered first; only then
    // does the host stop writing.
    WaitUntilAnswered();
    SleepMs(100);
    HostMarkExiting();
    if (g_ConfStatus.load() == 1)
    {
        const char leave[] = "{\"type\":\"InEventLeave\",\"_direction\":1}";
        HOST_LOG_INFO("InputThread: Pushing: [%s]", leave);
        HostPushRequest(leave);
        SleepMs(2000); // time for the library to leave the conference
    }
    HostPushRequest("{EXIT}");
    SleepMs(100);
    HostPostOutEventSentinel();
    SleepMs(100);
    stopMain();
    HOST_LOG_INFO("InputThread: EXIT");
}

void inputThread()
{
    pthread_setname_np(pthread_self(), "HostInput");
    const bool lineMode = g_Debug.load() == 1;
    HostStreamReader reader(STDIN_FILENO, lineMode);
    std::string text;
    for (;;)
    {
        HostReadStatus status = reader.next(text);
        if (status == HOST_READ_END_IN_LENGTH)
        {
            HOST_LOG_INFO("InputThread: EXIT While Reading Length: [%d]",
                          static_cast<int>(reader.partialLength()));
            break;
        }
        if (status == HOST_READ_TOO_LARGE)
        {
            // A length this large is no message of the page's: stop reading
            // rather than allocate it.
            HOST_LOG_ERROR(
                "InputThread: message length [%llu] exceeds the limit of [%u] bytes, exiting.",
                static_cast<unsigned long long>(reader.lastLength()), kHostMaxIncomingMessage);
            break;
        }
        if (status == HOST_READ_END_IN_MESSAGE)
        {
            HOST_LOG_ERROR("InputThread: EOF While Reading Message: [%s]", text.c_str());
            if (lineMode)
                break;
            continue; // the next read meets the end of input in the length
        }
        HOST_LOG_INFO("InputThread: Reading message of length :[%d]",
                      static_cast<int>(text.size()));
        if (text == "{EXIT}")
            break;
        HOST_LOG_DEBUG("InputThread: Received: [%s]", text.c_str());
        HostPushRequest(text);
    }
    ExitRoad();
}

} // namespace

void HostPushRequest(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(lock_x);
        queue.push_back(text);
        if (text != "{EXIT}")
            ++g_unanswered;
    }
    g_queueWake.notify_one();
}

void HostMarkExiting()
{
    ZeltoClientSynchronizeStart();
    {
        std::lock_guard<std::mutex> lock(HostWriterLock());
        g_Debug.store(-2);
    }
    ZeltoClientSynchronizeEnd();
}

void InitLogParams(ZeltoClientLogParams_* params)
{
    if (logPath.empty())
        logPath = HostLogFolder();
    if (access(logPath.c_str(), R_OK) != 0 && access(logPath.c_str(), W_OK) != 0)
        MakeFolders(logPath);
    params->levelsAndCategories = kLogFilter;
    params->maxLogFileSize = 5242880;
    params->logFolder = logPath.c_str();
    params->logFilePrefix = "ZeltoClientForWeb_";
    params->reserved = logPath.c_str();
}

bool HostPerformOnMainThread(void (*fn)(void* arg), void* arg)
{
    QelMainLoop* loop = QelMainLoopGetMain();
    if (!loop)
        return false;
    return QelMainLoopPerformAndWait(loop, fn, arg);
}

int HostMain(int argc, char** argv)
{
    bool accepted = false;
    for (int i = 0; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "-debug") == 0)
            g_Debug.store(1);
        if (std::strstr(argv[i], kHostExtensionId))
            accepted = true;
    }
    const bool debug = g_Debug.load() == 1;

    // A browser that has gone away closes our output: writes then fail with
    // EPIPE and are logged, instead of the signal ending the process before
    // the library is stopped.
    signal(SIGPIPE, SIG_IGN);

    ZeltoClientConsoleLogConfigure(0);
    ZeltoClientLogParams_ params{};
    InitLogParams(&params);
    if (!ZeltoClientInitialize(ZeltoClientCallback, nullptr, &params))
    {
        Refuse("the client library could not be initialised");
        return -1;
    }

    HOST_LOG_INFO(
        "MainThread: ZeltoClientForWeb_%s Initialized. argc: [%d], Process: [%ld], Thread: [%ld]",
        kHostVersion, argc, static_cast<long>(getpid()), ThreadId());
    for (int i = 0; i < argc; ++i)
        HOST_LOG_INFO("MainThread: ZeltoClientForWeb, argv[%d]: [%s]", i, argv[i]);
    if (argc < 2)
    {
        HOST_LOG_ERROR("MainThread: ZeltoClientForWeb, invalid number of arguments, exiting.");
        Refuse("invalid number of arguments (the browser passes the calling extension's origin)");
        ZeltoClientUninitialize();
        return -1;
    }
    if (!accepted && !debug)
    {
        HOST_LOG_ERROR("MainThread: ZeltoClientForWeb, invalid extension id, exiting.");
        Refuse("invalid extension id (only its own extension may start the host)");
        ZeltoClientUninitialize();
        return -1;
    }
    HOST_LOG_INFO("MainThread: ZeltoClientForWeb Path to log files are: [%s]", logPath.c_str());

    bool redirected = false;
    std::thread input, worker;
    try
    {
        g_stdout = dup(STDOUT_FILENO);
        if (g_stdout < 0)
        {
            HOST_LOG_INFO("MainThread: Can't duplicate stdout.");
        }
        else
        {
            fcntl(g_stdout, F_SETFD, FD_CLOEXEC);
            g_pOutFile = fdopen(g_stdout, debug ? "a" : "ab");
            if (!g_pOutFile)
            {
                HOST_LOG_INFO("MainThread: Can't duplicate stdout.");
                close(g_stdout);
                g_stdout = -1;
            }
        }
        if (g_pOutFile)
        {
            HOST_LOG_INFO("MainThread: stdout duplicated. stdout: [%d], file: [%d]", g_stdout,
                          fileno(g_pOutFile));
            fflush(stdout);
            const std::string path = HostTempFolder() + "ZCFWStdout.txt";
            if (freopen(path.c_str(), "w", stdout))
            {
                redirected = true;
                HOST_LOG_INFO("MainThread: Sucessfully redirected stdout to file: [%s]",
                              path.c_str());
            }
            else
            {
                HOST_LOG_INFO("MainThread: Can't redirect stdout to file: [%s]", path.c_str());
            }
        }
        ZeltoAgent::getInstance().setOutput(g_pOutFile);

        ZeltoClientFeatureControl_ features;
        ZeltoClientFeatureControlConstructDefault(&features);
        features.sharedVideoMemory = 1;
        ZeltoClientSetOptionalFeatures(&features);

        if (!QelMainLoopConstruct(&g_mainLoop, nullptr, nullptr))
        {
            throw std::runtime_error("main loop");
        }
        g_mainLoopBuilt = true;
        QelMainLoopSetMain(&g_mainLoop);

        input = std::thread(inputThread);
        worker = std::thread(outputThread);
        HostOutEventsStart();

        startMain();
        HOST_LOG_INFO("MainThread: EXIT Starting cleanup...");
    }
    catch (...)
    {
        HOST_LOG_ERROR("MainThread: Unknown Exception");
    }

    // The exit road has ended every thread (or none was started); waiting for
    // them keeps the library's stop from racing a late request.
    if (input.joinable())
        input.join();
    if (worker.joinable())
        worker.join();
    HostOutEventsJoin();

    ZeltoClientSynchronizeStart();
    ZeltoClientStop();
    ZeltoClientSynchronizeEnd();
    if (redirected)
        fclose(stdout);
    HOST_LOG_INFO("MainThread: EXIT");
    ZeltoClientUninitialize();
    if (g_mainLoopBuilt)
    {
        QelMainLoopDestruct(&g_mainLoop);
        g_mainLoopBuilt = false;
    }
    if (g_pOutFile)
    {
        fclose(g_pOutFile);
        g_pOutFile = nullptr;
        g_stdout = -1;
        ZeltoAgent::getInstance().setOutput(nullptr);
    }
    return 0;
}
