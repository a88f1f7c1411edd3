/*
 * Cuts the bytes of a descriptor into messages, by length prefix or by line. next() takes bytes
 * from buffer_ between begin_ and end_ and calls fill() when the two meet, so bytes behind one
 * message wait there for the next call. After a too-large result the rest of that message is still
 * unread, so a further call would not start at a message boundary.
 */
#include "HostStream.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool HostStreamReader::fill()
{
    // The old bytes are overwritten, so the caller must have used them up first.
    begin_ = 0;
    end_ = 0;
    for (;;)
    {
        ssize_t n = read(fd_, buffer_, sizeof buffer_);
        if (n > 0)
        {
            end_ = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false; // end of input or a broken descriptor
    }
}

HostReadStatus HostStreamReader::next(std::string& text)
{
    text.clear();
    if (lineMode_)
    {
        for (;;)
        {
            if (begin_ == end_ && !fill())
            {
                // A last line without its line feed is still a whole request.
                if (text.empty())
                    return HOST_READ_END_IN_MESSAGE;
                lastLength_ = text.size();
                return HOST_READ_MESSAGE;
            }
            const char* start = buffer_ + begin_;
            const void* nl = memchr(start, '\n', end_ - begin_);
            size_t take =
                nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - begin_;
            // Checked before the append, so text never grows past the cap.
            if (text.size() + take > maxMessage_)
            {
                lastLength_ = text.size() + take;
                return HOST_READ_TOO_LARGE;
            }
            text.append(start, take);
            begin_ += take;
            if (nl)
            {
                ++begin_; // the line feed is not part of the message
                lastLength_ = text.size();
                return HOST_READ_MESSAGE;
            }
        }
    }

    unsigned char prefix[4];
    for (int i = 0; i < 4; ++i)
    {
        if (begin_ == end_ && !fill())
        {
            // Prefix bytes 05 01 followed by the end of input give 0x0105, which is 261.
            uint32_t gathered = 0;
            for (int k = 0; k < i; ++k)
                gathered |= uint32_t(prefix[k]) << (8 * k);
            partialLength_ = gathered;
            return HOST_READ_END_IN_LENGTH;
        }
        prefix[i] = static_cast<unsigned char>(buffer_[begin_++]);
    }
    const uint32_t length = uint32_t(prefix[0]) | (uint32_t(prefix[1]) << 8) |
                            (uint32_t(prefix[2]) << 16) | (uint32_t(prefix[3]) << 24);
    lastLength_ = length;
    if (length > maxMessage_)
        return HOST_READ_TOO_LARGE;
    // A length of 0 skips the loop and gives an empty message.
    text.reserve(length);
    while (text.size() < length)
    {
        if (begin_ == end_ && !fill())
            return HOST_READ_END_IN_MESSAGE;
        size_t take = end_ - begin_;
        // Bytes past this length belong to the next message and stay buffered.
        if (take > length - text.size())
            take = length - text.size();
        text.append(buffer_ + begin_, take);
        begin_ += take;
    }
    return HOST_READ_MESSAGE;
}
