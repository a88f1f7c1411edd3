// The host process: start-up, the three worker threads, the framed input
// stream and the ordered exit road.
#ifndef HOST_PROCESS_H
#define HOST_PROCESS_H

#include "HostDispatch.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

constexpr char kHostVersion[] = "1.3.7_0003";
// The extension allowed to start the host (its id appears in one argument,
// usually inside the caller's origin "chrome-extension://<id>/").
constexpr char kHostExtensionId[] = "legahphkkhabmhndpcphbfmjbibkcnpn";
// A larger incoming message is refused: the host logs it and leaves.
constexpr uint32_t kHostMaxIncomingMessage = 16u * 1024u * 1024u;
constexpr int32_t kHostExitSentinel = 300000;

// The lock that serialises whole frames on the message channel.
std::mutex& HostWriterLock();

// Sets the host's mode flag to exiting (-2) under the library's application
// mutex and the writer lock: no frame leaves after this returns.
void HostMarkExiting();

// One message of the request worker: parse, dispatch, build the reply.
Json::Value HostHandleMessageText(const std::string& text, request_handler& handler);

// ---- paths -----------------------------------------------------------------
// HOME, else the password entry's home, else "/tmp"; never empty.
std::string HostHomeFolder();
// TMPDIR (else "/tmp"), always ending with "/".
std::string HostTempFolder();
// Where the log files go, ending with "/".
std::string HostLogFolder();

// ---- the input stream ------------------------------------------------------
enum HostReadStatus
{
    HOST_READ_MESSAGE = 0,    // `text` holds one message
    HOST_READ_END_IN_LENGTH,  // input ended before a length prefix was complete
    HOST_READ_END_IN_MESSAGE, // input ended inside a message (`text`: the bytes read)
    HOST_READ_TOO_LARGE       // the announced (or line) length exceeds the cap
};

// Reads messages from a descriptor: 4-byte little-endian length plus text,
// or, in line mode, bytes up to a line feed.
class HostStreamReader
{
  public:
    HostStreamReader(int fd, bool lineMode, uint32_t maxMessage = kHostMaxIncomingMessage)
        : fd_(fd), lineMode_(lineMode), maxMessage_(maxMessage)
    {
    }
    HostReadStatus next(std::string& text);
    // Bytes of the length prefix gathered when the input ended (for the log).
    uint32_t partialLength() const { return partialLength_; }
    uint64_t lastLength() const { return lastLength_; }

  private:
    bool fill(); // false at end of input
    int fd_;
    bool lineMode_;
    uint32_t maxMessage_;
    char buffer_[65536];
    size_t begin_ = 0, end_ = 0;
    uint32_t partialLength_ = 0;
    uint64_t lastLength_ = 0;
};

// ---- the request queue -----------------------------------------------------
void HostPushRequest(const std::string& text);

// ---- the program -----------------------------------------------------------
int HostMain(int argc, char** argv);

#endif
