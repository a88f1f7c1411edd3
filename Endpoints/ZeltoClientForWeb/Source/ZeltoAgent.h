// The single writer of the host: every reply and every out-event leaves the
// process through ZeltoAgent::sendMessage.
#ifndef ZELTO_AGENT_H
#define ZELTO_AGENT_H

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

// The browser refuses messages to the page above 1 MiB; larger frames are
// logged and dropped.
constexpr uint32_t kHostMaxOutgoingFrame = 1024u * 1024u;

// The lock that serialises whole frames on the message channel.
std::mutex& HostWriterLock();

class ZeltoAgent
{
  public:
    static ZeltoAgent& getInstance();

    // Adds "_direction": 2, writes the compact JSON text with its final line
    // feed (length-prefixed unless the host runs in line mode) as one unit.
    // Refuses to write while the host is exiting. Never throws.
    void sendMessage(Json::Value value, const char* name);

    // Where frames go. Set once by the host's main before any thread starts
    // (the duplicated standard output); NULL means the process's stdout.
    void setOutput(FILE* out);

  private:
    ZeltoAgent() = default;
};

#endif
