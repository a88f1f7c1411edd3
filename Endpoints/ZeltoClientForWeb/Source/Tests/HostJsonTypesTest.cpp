// The type rows against the client library's record headers: every code a
// row names is the enumerator of that name in the enumeration its kind
// belongs to, and no code is mapped twice. The headers are read as text, so
// a row that spelt a code or its name on its own would show here.
#include "HostDispatch.h"
#include "HostInEvent.h"
#include "HostOutEvents.h"
#include "HostPrivateOutEvent.h"
#include "HostRequest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

struct Enumerator
{
    std::string enumeration;
    long long value;
};

// Every enumerator of every `typedef enum <Name> { ... } <Name>;` block.
std::map<std::string, Enumerator> ReadEnumerations(const std::vector<std::string>& headers)
{
    std::map<std::string, Enumerator> found;
    const std::regex block(R"(typedef enum (\w+)\s*\{([^}]*)\}\s*\1;)");
    const std::regex item(R"((\w+)\s*=\s*(-?\d+))");
    for (const std::string& header : headers)
    {
        std::ifstream file(header);
        EXPECT_TRUE(file.good()) << header;
        std::stringstream text;
        text << file.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator b(source.begin(), source.end(), block), end; b != end; ++b)
        {
            const std::string body = (*b)[2];
            for (std::sregex_iterator i(body.begin(), body.end(), item); i != end; ++i)
                found[(*i)[1]] = {(*b)[1], std::stoll((*i)[2])};
        }
    }
    return found;
}

const char* ExpectedEnumeration(const HostJsonType& row)
{
    switch (row.kind)
    {
    case HOST_JSON_REQUEST:
        return row.flags & HOST_JSON_PRIVATE ? "ZeltoClientPrivateRequest_" : "ZeltoClientRequest_";
    case HOST_JSON_IN_EVENT:
        return "ZeltoClientInEvent_";
    case HOST_JSON_OUT_EVENT:
        return "ZeltoClientOutEvent_";
    case HOST_JSON_PRIVATE_OUT_EVENT:
        return "ZeltoClientPrivateOutEvent_";
    }
    return "";
}

std::vector<std::span<const HostJsonType>> AllTables()
{
    return {HostRequestRows(), HostInEventRows(), HostOutEventRows(), HostPrivateOutEventRows()};
}

TEST(HostJsonTypes, EveryCodeAppearsOnceAndIsTheRecordHeadersEnumerator)
{
    const std::string folder =
        std::string(QEL_TEST_SOURCE_DIR) + "/../../../../Products/Client/ClientLib/";
    const auto enumerators =
        ReadEnumerations({folder + "ZeltoClientRecords.h", folder + "ZeltoClientOutEvents.h"});
    ASSERT_GT(enumerators.size(), 150u);

    std::set<std::string> seen;
    size_t coded = 0;
    for (std::span<const HostJsonType> table : AllTables())
    {
        for (const HostJsonType& row : table)
        {
            SCOPED_TRACE(std::string(row.type ? row.type : "") + " " + row.codeName);
            if (row.code == 0)
            {
                // Only the page's own types go without a code, answered by their hook.
                EXPECT_STREQ("", row.codeName);
                EXPECT_NE(nullptr, row.prepare);
                EXPECT_TRUE(row.kind == HOST_JSON_REQUEST || row.kind == HOST_JSON_IN_EVENT);
                continue;
            }
            ++coded;
            auto it = enumerators.find(row.codeName);
            ASSERT_NE(it, enumerators.end());
            EXPECT_EQ(ExpectedEnumeration(row), it->second.enumeration);
            EXPECT_EQ(row.code, it->second.value);
            EXPECT_TRUE(seen.insert(it->second.enumeration + "." + row.codeName).second)
                << "mapped twice";
        }
    }
    EXPECT_GT(coded, 150u);
}

TEST(HostJsonTypes, PageTypesAreNamedOnceAndFoundExactly)
{
    std::set<std::string> names;
    for (std::span<const HostJsonType> table : {HostRequestRows(), HostInEventRows()})
    {
        for (const HostJsonType& row : table)
        {
            ASSERT_NE(nullptr, row.type);
            EXPECT_TRUE(names.insert(row.type).second) << row.type;
            EXPECT_EQ(&row, HostDispatchFind(row.type)) << row.type;
        }
    }
    EXPECT_EQ(95u, names.size()); // the page's whole type table
    for (std::span<const HostJsonType> table : {HostOutEventRows(), HostPrivateOutEventRows()})
        for (const HostJsonType& row : table)
            EXPECT_EQ(nullptr, row.type) << row.codeName;
    EXPECT_EQ(nullptr, HostDispatchFind("requestgetversion"));
    EXPECT_EQ(nullptr, HostDispatchFind("RequestGetVersion "));
    EXPECT_EQ(nullptr, HostDispatchFind(""));
}

} // namespace
