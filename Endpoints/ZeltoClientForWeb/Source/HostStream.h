// The input stream from the browser: length-prefixed messages, or lines in
// the line mode ("-debug").
#ifndef HOST_STREAM_H
#define HOST_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>

// A larger incoming message is refused: the host logs it and leaves.
constexpr uint32_t kHostMaxIncomingMessage = 16u * 1024u * 1024u;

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

#endif
