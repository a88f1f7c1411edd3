#include "HostStream.h"
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace
{

// Feeds `input` through a pipe (from a thread, so inputs larger than the
// pipe's buffer work) and reads every result until the first non-message.
struct Reading
{
    std::vector<std::string> messages;
    HostReadStatus end;
    std::string endText;
    uint32_t partialLength;
};

Reading ReadAll(const std::string& input, bool lineMode, uint32_t cap = kHostMaxIncomingMessage)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer(
        [&]
        {
            size_t done = 0;
            while (done < input.size())
            {
                ssize_t n = write(fds[1], input.data() + done, input.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            close(fds[1]);
        });
    Reading r;
    HostStreamReader reader(fds[0], lineMode, cap);
    std::string text;
    for (;;)
    {
        r.end = reader.next(text);
        if (r.end != HOST_READ_MESSAGE)
            break;
        r.messages.push_back(text);
    }
    r.endText = text;
    r.partialLength = reader.partialLength();
    close(fds[0]); // a writer still holding refused bytes gets EPIPE
    writer.join();
    return r;
}

TEST(HostStream, ReadsLittleEndianFramesOfAnySize)
{
    std::string big(300000, 'x'); // several reads and pipe buffers
    Reading r =
        ReadAll(std::string("\x07\x00\x00\x00{\"a\":1}", 11) + Frame("") + Frame(big), false);
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[0], "{\"a\":1}");
    EXPECT_EQ(r.messages[1], "");
    EXPECT_EQ(r.messages[2], big);
    EXPECT_EQ(r.end, HOST_READ_END_IN_LENGTH);
    EXPECT_EQ(r.partialLength, 0u);
}

TEST(HostStream, EndOfInputInsideTheLengthOrTheMessage)
{
    Reading r = ReadAll(std::string("\x05\x01", 2), false);
    EXPECT_EQ(r.end, HOST_READ_END_IN_LENGTH);
    EXPECT_EQ(r.partialLength, 0x105u); // the bytes gathered so far
    r = ReadAll(Frame("{\"type\":1}").substr(0, 7), false);
    EXPECT_EQ(r.end, HOST_READ_END_IN_MESSAGE);
    EXPECT_EQ(r.endText, "{\"t");
}

TEST(HostStream, LengthsBeyondTheCapAreRefusedWithoutReadingThem)
{
    Reading r = ReadAll(std::string("\xff\xff\xff\xff", 4), false);
    EXPECT_EQ(r.end, HOST_READ_TOO_LARGE);
    r = ReadAll(Frame("12345") + Frame("123456"), false, 5); // the cap itself is allowed
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.end, HOST_READ_TOO_LARGE);
}

TEST(HostStream, LineModeSplitsAtLineFeedsAndCapsLines)
{
    // The last line needs no line feed of its own.
    Reading r = ReadAll("{\"a\":1}\n\n{\"b\":2}\nrest", true);
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0], "{\"a\":1}");
    EXPECT_EQ(r.messages[1], "");
    EXPECT_EQ(r.messages[2], "{\"b\":2}");
    EXPECT_EQ(r.messages[3], "rest");
    EXPECT_EQ(r.end, HOST_READ_END_IN_MESSAGE);
    EXPECT_EQ(r.endText, "");
    r = ReadAll("{\"a\":1}\n", true);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.end, HOST_READ_END_IN_MESSAGE);
    r = ReadAll(std::string(100, 'x') + "\n", true, 64);
    EXPECT_EQ(r.end, HOST_READ_TOO_LARGE);
}

} // namespace
