/*
 * Gives the host tests a view of the agent's output and builds their input. WriterCapture points
 * the ZeltoAgent singleton at a temporary file and reads it back, SplitFrames cuts those bytes
 * into texts, and PythonAcceptsJsonObjects hands texts to a separate interpreter. Frame works the
 * other way and puts the length prefix on input. The agent's output is one setting for the whole
 * process, so two captures must not be alive at once.
 */
#include "HostTestSupport.h"

#include "ZeltoAgent.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace
{
// Writing to a host (or pipe) that has gone away must fail, not kill the
// test program.
const bool g_ignoreSigpipe = []
{
    signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace

std::vector<std::string> SplitFrames(const std::string& bytes, bool partialTail)
{
    std::vector<std::string> frames;
    size_t pos = 0;
    while (pos < bytes.size())
    {
        if (bytes.size() - pos < 4)
        {
            if (!partialTail)
                ADD_FAILURE() << "truncated length prefix at " << pos;
            break;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        // Least significant byte first: 05 01 00 00 is 5 + 256 = 261. The top byte is widened to
        // unsigned before the shift, as a value of 0x80 or more would reach an int's sign bit.
        uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
        pos += 4;
        if (bytes.size() - pos < length)
        {
            if (!partialTail)
                ADD_FAILURE() << "truncated frame of " << length << " bytes";
            break;
        }
        std::string text = bytes.substr(pos, length);
        pos += length;
        EXPECT_FALSE(text.empty());
        if (!text.empty())
        {
            EXPECT_EQ(text.back(), '\n') << text;
            EXPECT_EQ(text.find('\n'), text.size() - 1)
                << "frame holds more than one line: " << text;
        }
        frames.push_back(text);
    }
    return frames;
}

WriterCapture::WriterCapture() : file_(nullptr), readFd_(-1)
{
    char path[] = "/tmp/hostcaptureXXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
    {
        // A second open gives reading an offset of its own, and it must come before unlink takes
        // the name away; the open descriptors then keep the file alive.
        readFd_ = open(path, O_RDONLY | O_CLOEXEC);
        unlink(path);
        file_ = fdopen(fd, "wb");
    }
    EXPECT_NE(file_, nullptr);
    ZeltoAgent::getInstance().setOutput(file_);
}

WriterCapture::~WriterCapture()
{
    // Detached before fclose, so that the agent is not left holding a closed stream.
    ZeltoAgent::getInstance().setOutput(nullptr);
    if (file_)
        fclose(file_);
    if (readFd_ >= 0)
        close(readFd_);
}

std::string WriterCapture::bytes()
{
    // The writer flushes after every frame; what is in the file is what left.
    std::string data;
    char buffer[65536];
    for (off_t offset = 0;;)
    {
        ssize_t n = pread(readFd_, buffer, sizeof buffer, offset);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return data;
}

bool PythonAcceptsJsonObjects(const std::vector<std::string>& texts, std::string* failure)
{
    char path[] = "/tmp/hostjsonXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        for (const std::string& t : texts)
        {
            std::string line = t;
            // One text per line: a line feed left in place would add an empty line, which
            // json.loads rejects.
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            out << line << '\n';
        }
    }
    // The last line feed leaves an empty piece after the split, which [:-1] drops. A failed parse
    // or assertion ends Python with a non-zero status.
    const std::string script =
        "import json,sys\n"
        "def bad(c): raise ValueError('constant '+c)\n"
        "for n,line in "
        "enumerate(open(sys.argv[1],'rb').read().decode('utf-8').split('\\n')[:-1]):\n"
        "    v=json.loads(line, parse_constant=bad)\n"
        "    assert isinstance(v, dict), 'line %d is not an object' % n\n";
    // The system's interpreter: a version-manager shim costs a second per call.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // The script travels in the environment because the shell does not parse the quotes inside an
    // expanded variable again.
    std::string command = std::string(python) + " -c \"$HOST_PY\" " + std::string(path) + " 2>&1";
    setenv("HOST_PY", script.c_str(), 1);
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    int status = pipe ? pclose(pipe) : -1;
    unlink(path);
    if (failure)
        *failure = output;
    return status == 0;
}

std::string Frame(const std::string& text)
{
    uint32_t n = static_cast<uint32_t>(text.size());
    std::string f;
    f.push_back(static_cast<char>(n & 0xff));
    f.push_back(static_cast<char>((n >> 8) & 0xff));
    f.push_back(static_cast<char>((n >> 16) & 0xff));
    f.push_back(static_cast<char>((n >> 24) & 0xff));
    return f + text;
}
