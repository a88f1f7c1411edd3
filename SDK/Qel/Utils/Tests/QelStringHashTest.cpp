// The string hash over the keys the system really uses: the log category
// names, the XML element and attribute names of the schemas and the JSON
// member names the code reads, all taken from the source tree. Each set must
// hash without a 64-bit collision and spread over the buckets of the map
// that holds it about as evenly as random values would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "QelPrimes.h"
#include "QelString.h"
#include "QelTestAllocator.h"

namespace
{

namespace fs = std::filesystem;

// The repository root: three levels above this folder (SDK/Qel/Utils/Tests).
fs::path Root()
{
    return fs::path(QEL_TEST_SOURCE_DIR).parent_path().parent_path().parent_path().parent_path();
}

bool IsNameByte(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

// Every name in text that follows `prefix` and is followed by `suffix`.
void Names(const std::string& text, const std::string& prefix, const std::string& suffix,
           std::set<std::string>* keys)
{
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    {
        const size_t begin = at + prefix.size();
        size_t end = begin;
        while (end < text.size() && IsNameByte(text[end]))
            ++end;
        if (end > begin && text.compare(end, suffix.size(), suffix) == 0)
            keys->insert(text.substr(begin, end - begin));
    }
}

struct KeySet
{
    const char* what;
    std::set<std::string> keys;
    size_t atLeast; // the set is the one the tree holds, not a stray few
};

// One walk over the source folders (build trees skipped): the log
// categories the code registers, the element, attribute and root names of
// the schema files, the JSON members the code reads by name.
std::vector<KeySet> KeySets()
{
    std::vector<KeySet> sets = {
        {"log categories", {}, 30}, {"XML names", {}, 100}, {"JSON member names", {}, 30}};
    for (const char* folder : {"SDK", "Products", "Endpoints", "Platform", "Tests"})
    {
        const fs::path top = Root() / folder;
        if (!fs::exists(top))
            continue;
        for (auto it = fs::recursive_directory_iterator(top); it != fs::end(it); ++it)
        {
            if (it->is_directory() && it->path().filename().string().rfind("build", 0) == 0)
            {
                it.disable_recursion_pending();
                continue;
            }
            const std::string ext = it->path().extension().string();
            if (!it->is_regular_file() || (ext != ".cpp" && ext != ".xsdgen"))
                continue;
            std::ifstream in(it->path());
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (ext == ".cpp")
            {
                Names(text, "QelLogRegisterCategory(\"", "\"", &sets[0].keys);
                Names(text, "[\"", "\"]", &sets[2].keys);
            }
            else
                for (const char* kind : {"\n    element ", "\n    attribute ", "\nroot "})
                    Names(text, kind, " ", &sets[1].keys);
        }
    }
    return sets;
}

uint64_t Hash(QelString* s, const std::string& key)
{
    EXPECT_TRUE(QelStringAssignCStrLen(s, key.data(), key.size()));
    return QelStringHash(s);
}

TEST(QelStringHashTest, RealKeySetsSpreadOverTheBuckets)
{
    QelTestAllocator test;
    QelString s;
    QelStringConstructDefault(&s, test.Get());
    for (const KeySet& set : KeySets())
    {
        SCOPED_TRACE(set.what);
        ASSERT_GE(set.keys.size(), set.atLeast);
        std::set<uint64_t> hashes;
        for (const std::string& key : set.keys)
            hashes.insert(Hash(&s, key));
        EXPECT_EQ(set.keys.size(), hashes.size()) << "64-bit collisions";

        // The bucket count of a map holding the set, and the one above it (a
        // map that grew past it): colliding pairs against the n(n-1)/2m of
        // random values.
        const size_t n = set.keys.size();
        for (QelUint64 buckets : {QelPrimesAtLeast(n), QelPrimesAtLeast(2 * n + 1)})
        {
            std::vector<size_t> load(buckets);
            for (uint64_t h : hashes)
                ++load[h % buckets];
            double pairs = 0;
            size_t longest = 0;
            for (size_t l : load)
            {
                pairs += double(l) * double(l - (l > 0)) / 2;
                longest = std::max(longest, l);
            }
            const double expected = double(n) * double(n - 1) / (2.0 * double(buckets));
            EXPECT_LE(pairs, 1.5 * expected + 4) << n << " keys in " << buckets << " buckets";
            EXPECT_LE(longest, 6u) << n << " keys in " << buckets << " buckets";
        }
    }
    QelStringDestruct(&s);
}

} // namespace
