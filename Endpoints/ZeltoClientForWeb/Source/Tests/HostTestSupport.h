// Helpers of the host tests: capture what the writer sends, read frames
// strictly, check texts with Python's strict JSON parser.
#ifndef HOST_TEST_SUPPORT_H
#define HOST_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Splits a byte stream into framed texts; fails the test (and returns what
// it has) on a truncated frame or one whose text is not exactly one line
// ending with its line feed.
// With `partialTail`, an incomplete last frame (still being written) is left
// out instead.
std::vector<std::string> SplitFrames(const std::string& bytes, bool partialTail = false);

// Captures the writer's output in a temporary file while alive. Reading
// goes through a descriptor of its own, so it never moves the writer's file
// position and may run while frames are written.
class WriterCapture
{
  public:
    WriterCapture();
    ~WriterCapture();
    std::string bytes();
    // Every frame; the output must end on a frame boundary.
    std::vector<std::string> frames() { return SplitFrames(bytes()); }
    // The frames complete so far (for polling while writers run).
    std::vector<std::string> completeFrames() { return SplitFrames(bytes(), true); }

  private:
    FILE* file_;
    int readFd_;
};

// True when every text parses with Python's json module, rejecting NaN and
// Infinity, as one JSON object.
bool PythonAcceptsJsonObjects(const std::vector<std::string>& texts,
                              std::string* failure = nullptr);

std::string Frame(const std::string& text); // 4-byte little-endian length + text

#endif
