#pragma once
// Preference files as outside readers see them: JsonCpp in strict mode for
// each step of a test, and Python's json module (which refuses NaN, control
// characters in texts and anything but one JSON text) for a batch of files at
// once, since starting Python is slow.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qeltest
{

inline Json::Value StrictJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["strictRoot"] = false; // expected values may be plain texts or numbers
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << " in " << text;
    return value;
}

inline std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Json::Value StrictJsonFile(const std::string& path)
{
    return StrictJson(FileText(path));
}

// What Python reads from each file, in order (a null value, and a test
// failure, for a file it refuses).
inline std::vector<Json::Value> PythonJsonFiles(const std::vector<std::string>& paths)
{
    std::string command = "python3 -c 'import json,sys\n"
                          "def no(c): raise ValueError(c)\n"
                          "for p in sys.argv[1:]:\n"
                          "  try: print(json.dumps(json.load(open(p,encoding=\"utf-8\"),"
                          "parse_constant=no)))\n"
                          "  except Exception as e: print(\"REFUSED\", p, e)'";
    for (const std::string& path : paths)
        command += " '" + path + "'";
    std::vector<Json::Value> values;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    EXPECT_EQ(0, pipe ? pclose(pipe) : -1) << out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("REFUSED", 0) == 0)
        {
            ADD_FAILURE() << line;
            values.emplace_back();
        }
        else
        {
            values.push_back(StrictJson(line));
        }
    }
    EXPECT_EQ(paths.size(), values.size()) << out;
    return values;
}

} // namespace qeltest
