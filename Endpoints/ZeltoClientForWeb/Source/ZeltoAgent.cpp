/*
 * Turns JSON values into frames and writes them one at a time to the message channel. sendMessage
 * marks the value, serialises it, checks the size and only then takes HostWriterLock for the
 * write, so serialising stays outside the lock. g_Debug steers it: a negative value stops sending,
 * 1 leaves out the length prefix. setOutput swaps the target stream without that lock, so it does
 * not wait for a frame being written.
 */
#include "ZeltoAgent.h"

#include "HostLog.h"
#include "HostProcess.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace
{

std::atomic<FILE*> g_output{nullptr};

const char* LengthErrorText(int error)
{
    switch (error)
    {
    case EBADF:
        return "length error Bad file descriptor!";
    case EINVAL:
        return "length error Invalid parameter: buffer was NULL!";
    case ENOSPC:
        return "length error No space left on device!";
    default:
        return "length error Unexpected error!";
    }
}

const char* DataErrorText(int error)
{
    switch (error)
    {
    case EBADF:
        return "data error Bad file descriptor!";
    case EINVAL:
        return "data error Invalid parameter: buffer was NULL!";
    case ENOSPC:
        return "data error No space left on device!";
    default:
        return "data error Unexpected error!";
    }
}

// Compact JSON: no white space, members in ascending byte order, no final
// line feed (the caller adds it).
std::string WriteCompact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["enableYAMLCompatibility"] = false;
    builder["dropNullPlaceholders"] = false;
    return Json::writeString(builder, value);
}

} // namespace

std::mutex& HostWriterLock()
{
    static std::mutex lock;
    return lock;
}

ZeltoAgent& ZeltoAgent::getInstance()
{
    static ZeltoAgent agent; // thread-safe first use
    return agent;
}

void ZeltoAgent::setOutput(FILE* out)
{
    g_output.store(out);
}

void ZeltoAgent::sendMessage(Json::Value value, const char* name)
{
    try
    {
        // Early way out that spares the serialising; the same test under the lock is the one that
        // decides.
        if (g_Debug.load() < 0)
        {
            HOST_LOG_INFO("%s: ZeltoAgent::sendMessage(): not sending while exiting!", name);
            return;
        }
        // Null passes because the assignment below turns it into an object, so it leaves as
        // {"_direction":2}.
        if (!value.isObject() && !value.isNull())
        {
            HOST_LOG_ERROR("%s: ZeltoAgent::sendMessage(): not an object, dropped", name);
            return;
        }
        value["_direction"] = 2;
        std::string text = WriteCompact(value);
        // The line feed counts towards the length: {"_direction":2} is 16 bytes, so its prefix
        // says 17.
        text.push_back('\n');
        const uint32_t length = static_cast<uint32_t>(text.size());
        HOST_LOG_INFO("%s: ZeltoAgent::sendMessage(): length :[%d]", name,
                      static_cast<int>(length));
        // A text of exactly 1048576 bytes, line feed included, still goes out; the prefix is not
        // counted.
        if (text.size() > kHostMaxOutgoingFrame)
        {
            // The browser would close the channel on a message this large.
            HOST_LOG_ERROR("%s: ZeltoAgent::sendMessage(): message of %zu bytes exceeds the limit "
                           "of %u bytes, dropped",
                           name, text.size(), kHostMaxOutgoingFrame);
            return;
        }
        {
            // One lock over the length and the text: frames never interleave, and
            // the exiting flag is set under this lock too, so nothing is written
            // once it is set.
            std::lock_guard<std::mutex> lock(HostWriterLock());
            if (g_Debug.load() < 0)
            {
                HOST_LOG_INFO("%s: ZeltoAgent::sendMessage(): not sending while exiting!", name);
                return;
            }
            const bool lineMode = g_Debug.load() == 1;
            FILE* out = g_output.load();
            if (!out)
                out = stdout;
            if (!lineMode)
            {
                // Built by shifts, so the order is little-endian on any machine: 300 gives 2c 01
                // 00 00.
                unsigned char prefix[4] = {static_cast<unsigned char>(length),
                                           static_cast<unsigned char>(length >> 8),
                                           static_cast<unsigned char>(length >> 16),
                                           static_cast<unsigned char>(length >> 24)};
                // Cleared so that the logged reason is not left over from an earlier call; if it
                // stays 0 the default text is used.
                errno = 0;
                if (fwrite(prefix, 1, sizeof prefix, out) != sizeof prefix)
                {
                    HOST_LOG_ERROR("%s: ZeltoAgent::sendMessage(): %s", name,
                                   LengthErrorText(errno));
                }
            }
            errno = 0;
            if (fwrite(text.data(), 1, text.size(), out) != text.size())
            {
                HOST_LOG_ERROR("%s: ZeltoAgent::sendMessage(): %s", name, DataErrorText(errno));
            }
            // Flushed inside the lock, so that the frame does not linger in the stream's buffer.
            fflush(out);
        }
        text.pop_back();
        HOST_LOG_DEBUG("%s: ZeltoAgent::sendMessage(): [%s]", name, text.c_str());
    }
    catch (...)
    {
        // Exceptions from the JSON library or from allocation end here, so callers need no
        // handler.
        HOST_LOG_ERROR("%s: ZeltoAgent::sendMessage(): Unknown exception", name);
    }
}
