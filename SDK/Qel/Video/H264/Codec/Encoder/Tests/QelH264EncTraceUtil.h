#pragma once
// The syntax elements ffmpeg's trace_headers filter reads from a stream
// file: (name, value) in stream order, array indices kept in the names.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace qel_enc_test
{

inline std::vector<std::pair<std::string, long>> TraceHeaders(const std::string& path)
{
    std::vector<std::pair<std::string, long>> values;
    const std::string command = "ffmpeg -hide_banner -loglevel trace -f h264 -i " + path +
                                " -c:v copy -bsf:v trace_headers -f null - 2>&1";
    FILE* p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr)
        return values;
    static const std::regex kLine(R"(\[trace_headers @ [^\]]*\] +\d+ +(\S+) +[01]+ = (-?\d+))");
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr)
    {
        std::cmatch m;
        if (std::regex_search(line, m, kLine))
            values.emplace_back(m[1].str(), std::stol(m[2].str()));
    }
    pclose(p);
    return values;
}

} // namespace qel_enc_test
