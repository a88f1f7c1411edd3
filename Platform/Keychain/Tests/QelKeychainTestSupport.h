#pragma once
// Certificates made by the openssl tool for the keychain layer's tests and
// the certificate export's: self-signed roots (one made in the past, so that
// it has expired) and leaves signed by a root.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"

namespace qeltest
{

// Runs the shell command; its standard output, or "" and a failure when it
// exits with an error.
inline std::string RunTool(const std::string& command, bool* ok = nullptr)
{
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
    {
        ADD_FAILURE() << command;
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    const int status = pclose(pipe);
    if (ok != nullptr)
        *ok = status == 0;
    else
        EXPECT_EQ(0, status) << command;
    return out;
}

inline bool HaveTool(const char* name)
{
    bool ok = false;
    RunTool(std::string("command -v ") + name, &ok);
    return ok;
}

// <folder>/<name>.pem and <name>.key: a CA root valid for `days` days from
// `daysAgo` days ago (faketime makes the past one).
inline std::string MakeRoot(const TempFolder& folder, const std::string& name, int days,
                            int daysAgo = 0)
{
    const std::string base = folder.Path() + "/" + name;
    const std::string clock = daysAgo > 0 ? "faketime -f '-" + std::to_string(daysAgo) + "d' " : "";
    RunTool(clock +
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base +
            ".key -out " + base + ".pem -days " + std::to_string(days) + " -subj '/CN=" + name +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    return base + ".pem";
}

// <folder>/<name>.pem: a leaf signed by the root made as `root`.
inline std::string MakeLeaf(const TempFolder& folder, const std::string& name,
                            const std::string& root)
{
    const std::string base = folder.Path() + "/" + name;
    const std::string ca = folder.Path() + "/" + root;
    RunTool("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base +
            ".key -out " + base + ".csr -subj '/CN=" + name + "'");
    RunTool("openssl x509 -req -in " + base + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -CAcreateserial -days 30 -out " + base + ".pem");
    return base + ".pem";
}

// The certificate's DER bytes.
inline std::string DerOf(const std::string& pem)
{
    return RunTool("openssl x509 -in " + pem + " -outform DER");
}

} // namespace qeltest
