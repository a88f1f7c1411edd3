// The string hashes over the keys the system really uses: the log category
// names, the XML element and attribute names of the schemas and the JSON
// member names the code reads, all taken from the source tree. Each set must
// hash without a 64-bit collision and spread over the buckets of the map
// that holds it about as evenly as random values would. The maps' key hash
// must also let every byte of a key, its length included, change the result.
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

typedef uint64_t (*HashFunction)(const QelString*);

uint64_t KeyHash(const QelString* s)
{
    return QelStringKeyHash(s);
}

const struct
{
    const char* name;
    HashFunction hash;
} kHashes[] = {{"QelStringHash", QelStringHash}, {"QelStringKeyHash", KeyHash}};

uint64_t Hash(HashFunction hash, QelString* s, const std::string& key)
{
    EXPECT_TRUE(QelStringAssignCStrLen(s, key.data(), key.size()));
    return hash(s);
}

TEST(QelStringHashTest, RealKeySetsSpreadOverTheBuckets)
{
    QelTestAllocator test;
    QelString s;
    QelStringConstructDefault(&s, test.Get());
    const std::vector<KeySet> sets = KeySets();
    for (const auto& function : kHashes)
        for (const KeySet& set : sets)
        {
            SCOPED_TRACE(std::string(function.name) + ", " + set.what);
            ASSERT_GE(set.keys.size(), set.atLeast);
            std::set<uint64_t> hashes;
            for (const std::string& key : set.keys)
                hashes.insert(Hash(function.hash, &s, key));
            EXPECT_EQ(set.keys.size(), hashes.size()) << "64-bit collisions";

            // The bucket count of a map holding the set, and the one above it
            // (a map that grew past it): colliding pairs against the
            // n(n-1)/2m of random values.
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

// Every single-bit change of a key of 0 to 70 bytes (the short forms, the
// 16-byte boundary and several long steps), and every change of its length
// over the same bytes, gives another value; and about half the result's bits
// flip for each, so that the low bits a bucket index uses are as good as the
// high ones.
TEST(QelStringHashTest, KeyHashSeesEveryBitAndTheLength)
{
    QelTestAllocator test;
    QelString s;
    QelStringConstructDefault(&s, test.Get());
    std::string bytes(70, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i * 7 % 26);
    std::set<uint64_t> byLength;
    double flipped = 0, changes = 0;
    for (size_t n = 0; n <= bytes.size(); ++n)
    {
        std::string key = bytes.substr(0, n);
        const uint64_t base = Hash(KeyHash, &s, key);
        byLength.insert(base);
        for (size_t i = 0; i < n; ++i)
            for (int bit = 0; bit < 8; ++bit)
            {
                key[i] = static_cast<char>(key[i] ^ (1 << bit));
                const uint64_t h = Hash(KeyHash, &s, key);
                key[i] = static_cast<char>(key[i] ^ (1 << bit));
                ASSERT_NE(base, h) << n << " bytes, byte " << i << " bit " << bit;
                flipped += __builtin_popcountll(base ^ h);
                ++changes;
            }
    }
    EXPECT_EQ(bytes.size() + 1, byLength.size());
    EXPECT_NEAR(32.0, flipped / changes, 1.0);
    // Keys of zero bytes differ only in their length.
    std::set<uint64_t> zeros;
    for (size_t n = 0; n <= 40; ++n)
        zeros.insert(Hash(KeyHash, &s, std::string(n, '\0')));
    EXPECT_EQ(41u, zeros.size());
    QelStringDestruct(&s);
}

} // namespace
