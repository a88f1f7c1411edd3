// The generated direct-index CAVLC tables against a second transcription of
// the standard's code tables, typed separately from the generator's input
// and decoded here bit by bit: every 16-bit pattern, so every code, every
// pattern no code starts and the nine-zero total_zeros pattern included. And
// the committed tables are what the generator makes today.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QelCavlcInternal.h"

namespace
{
// Each table: "value:code" items; coeff_token values are TotalCoeff.T1.
// coeff_token, 0 <= nC < 2
const char* const kToken0 =
    "0.0:1 1.0:000101 1.1:01 2.0:00000111 2.1:000100 2.2:001 3.0:000000111 3.1:00000110 "
    "3.2:0000101 3.3:00011 4.0:0000000111 4.1:000000110 4.2:00000101 4.3:000011 "
    "5.0:00000000111 5.1:0000000110 5.2:000000101 5.3:0000100 6.0:0000000001111 "
    "6.1:00000000110 6.2:0000000101 6.3:00000100 7.0:0000000001011 7.1:0000000001110 "
    "7.2:00000000101 7.3:000000100 8.0:0000000001000 8.1:0000000001010 8.2:0000000001101 "
    "8.3:0000000100 9.0:00000000001111 9.1:00000000001110 9.2:0000000001001 9.3:00000000100 "
    "10.0:00000000001011 10.1:00000000001010 10.2:00000000001101 10.3:0000000001100 "
    "11.0:000000000001111 11.1:000000000001110 11.2:00000000001001 11.3:00000000001100 "
    "12.0:000000000001011 12.1:000000000001010 12.2:000000000001101 12.3:00000000001000 "
    "13.0:0000000000001111 13.1:000000000000001 13.2:000000000001001 13.3:000000000001100 "
    "14.0:0000000000001011 14.1:0000000000001110 14.2:0000000000001101 14.3:000000000001000 "
    "15.0:0000000000000111 15.1:0000000000001010 15.2:0000000000001001 15.3:0000000000001100 "
    "16.0:0000000000000100 16.1:0000000000000110 16.2:0000000000000101 16.3:0000000000001000";
// 2 <= nC < 4
const char* const kToken1 =
    "0.0:11 1.0:001011 1.1:10 2.0:000111 2.1:00111 2.2:011 3.0:0000111 3.1:001010 3.2:001001 "
    "3.3:0101 4.0:00000111 4.1:000110 4.2:000101 4.3:0100 5.0:00000100 5.1:0000110 "
    "5.2:0000101 5.3:00110 6.0:000000111 6.1:00000110 6.2:00000101 6.3:001000 "
    "7.0:00000001111 7.1:000000110 7.2:000000101 7.3:000100 8.0:00000001011 8.1:00000001110 "
    "8.2:00000001101 8.3:0000100 9.0:000000001111 9.1:00000001010 9.2:00000001001 "
    "9.3:000000100 10.0:000000001011 10.1:000000001110 10.2:000000001101 10.3:00000001100 "
    "11.0:000000001000 11.1:000000001010 11.2:000000001001 11.3:00000001000 "
    "12.0:0000000001111 12.1:0000000001110 12.2:0000000001101 12.3:000000001100 "
    "13.0:0000000001011 13.1:0000000001010 13.2:0000000001001 13.3:0000000001100 "
    "14.0:0000000000111 14.1:00000000001011 14.2:0000000000110 14.3:0000000001000 "
    "15.0:00000000001001 15.1:00000000001000 15.2:00000000001010 15.3:0000000000001 "
    "16.0:00000000000111 16.1:00000000000110 16.2:00000000000101 16.3:00000000000100";
// 4 <= nC < 8
const char* const kToken2 =
    "0.0:1111 1.0:001111 1.1:1110 2.0:001011 2.1:01111 2.2:1101 3.0:001000 3.1:01100 "
    "3.2:01110 3.3:1100 4.0:0001111 4.1:01010 4.2:01011 4.3:1011 5.0:0001011 5.1:01000 "
    "5.2:01001 5.3:1010 6.0:0001001 6.1:001110 6.2:001101 6.3:1001 7.0:0001000 7.1:001010 "
    "7.2:001001 7.3:1000 8.0:00001111 8.1:0001110 8.2:0001101 8.3:01101 9.0:00001011 "
    "9.1:00001110 9.2:0001010 9.3:001100 10.0:000001111 10.1:00001010 10.2:00001101 "
    "10.3:0001100 11.0:000001011 11.1:000001110 11.2:00001001 11.3:00001100 12.0:000001000 "
    "12.1:000001010 12.2:000001101 12.3:00001000 13.0:0000001101 13.1:000000111 "
    "13.2:000001001 13.3:000001100 14.0:0000001001 14.1:0000001100 14.2:0000001011 "
    "14.3:0000001010 15.0:0000000101 15.1:0000001000 15.2:0000000111 15.3:0000000110 "
    "16.0:0000000001 16.1:0000000100 16.2:0000000011 16.3:0000000010";
// nC = -1
const char* const kToken4 =
    "0.0:01 1.0:000111 1.1:1 2.0:000100 2.1:000110 2.2:001 3.0:000011 3.1:0000011 "
    "3.2:0000010 3.3:000101 4.0:000010 4.1:00000011 4.2:00000010 4.3:0000000";

// total_zeros of 4x4 blocks, TotalCoeff 1..15 (value: total_zeros).
const char* const kZeros[16] = {
    "",
    "0:1 1:011 2:010 3:0011 4:0010 5:00011 6:00010 7:000011 8:000010 9:0000011 10:0000010 "
    "11:00000011 12:00000010 13:000000011 14:000000010 15:000000001",
    "0:111 1:110 2:101 3:100 4:011 5:0101 6:0100 7:0011 8:0010 9:00011 10:00010 11:000011 "
    "12:000010 13:000001 14:000000",
    "0:0101 1:111 2:110 3:101 4:0100 5:0011 6:100 7:011 8:0010 9:00011 10:00010 11:000001 "
    "12:00001 13:000000",
    "0:00011 1:111 2:0101 3:0100 4:110 5:101 6:100 7:0011 8:011 9:0010 10:00010 11:00001 "
    "12:00000",
    "0:0101 1:0100 2:0011 3:111 4:110 5:101 6:100 7:011 8:0010 9:00001 10:0001 11:00000",
    "0:000001 1:00001 2:111 3:110 4:101 5:100 6:011 7:010 8:0001 9:001 10:000000",
    "0:000001 1:00001 2:101 3:100 4:011 5:11 6:010 7:0001 8:001 9:000000",
    "0:000001 1:0001 2:00001 3:011 4:11 5:10 6:010 7:001 8:000000",
    "0:000001 1:000000 2:0001 3:11 4:10 5:001 6:01 7:00001",
    "0:00001 1:00000 2:001 3:11 4:10 5:01 6:0001",
    "0:0000 1:0001 2:001 3:010 4:1 5:011",
    "0:0000 1:0001 2:01 3:1 4:001",
    "0:000 1:001 2:1 3:01",
    "0:00 1:01 2:1",
    "0:0 1:1",
};
// total_zeros of chroma DC, TotalCoeff 1..3.
const char* const kZerosDc[4] = {"", "0:1 1:01 2:001 3:000", "0:1 1:01 2:00", "0:1 1:0"};
// run_before, zerosLeft 1..6 and above 6.
const char* const kRuns[8] = {
    "",
    "0:1 1:0",
    "0:1 1:01 2:00",
    "0:11 1:10 2:01 3:00",
    "0:11 1:10 2:01 3:001 4:000",
    "0:11 1:10 2:011 3:010 4:001 5:000",
    "0:11 1:000 2:001 3:011 4:010 5:101 6:100",
    "0:111 1:110 2:101 3:100 4:011 5:010 6:001 7:0001 8:00001 9:000001 10:0000001 "
    "11:00000001 12:000000001 13:0000000001 14:00000000001",
};

// A binary trie of one transcribed table, decoded one bit at a time.
struct Trie
{
    // The first node is the root, and each path of bits down from it spells one code.
    struct Node
    {
        // Indices into nodes, with -1 where no code continues with that bit. Indices stay valid
        // when the vector grows and moves its elements, which pointers would not.
        int child[2] = {-1, -1};
        int value = -1; // TotalCoeff * 4 + T1, or the plain value
        // Bits in the code that ends here; 0 marks a node that is only part of longer codes. No
        // listed code is empty, so 0 can't be mistaken for a real length.
        int length = 0;
    };
    std::vector<Node> nodes{Node{}};

    // Reads the blank-separated items one by one and adds a path for each code. The text is used
    // only during construction, so the caller's string need not outlive it.
    explicit Trie(const char* items, bool token)
    {
        std::istringstream in(items);
        std::string item;
        while (in >> item)
        {
            const size_t colon = item.find(':');
            int value;
            if (token)
            {
                // The item "3.2:0000101" gives total 3 and ones 2, so value 3 * 4 + 2 = 14. T1 is
                // at most 3, so the pairs never collide.
                int total = 0, ones = 0;
                sscanf(item.c_str(), "%d.%d", &total, &ones);
                value = total * 4 + ones;
            }
            else
                value = std::stoi(item.substr(0, colon));
            const std::string code = item.substr(colon + 1);
            int at = 0;
            for (char bit : code)
            {
                // Codes share the nodes of their common prefix. For "1", "01" and "00" the new
                // nodes are 1, 2, 3 and 4, and "00" reuses node 2 for its first zero.
                if (nodes[at].child[bit - '0'] < 0)
                {
                    // The size before the append is the index the new node gets, so the link has
                    // to be written before emplace_back.
                    nodes[at].child[bit - '0'] = static_cast<int>(nodes.size());
                    nodes.emplace_back();
                }
                at = nodes[at].child[bit - '0'];
            }
            // The walk has stopped at the code's last bit, so only this node becomes an end; the
            // nodes passed on the way keep length 0.
            nodes[at].value = value;
            nodes[at].length = static_cast<int>(code.size());
        }
    }
    // (length, value) of the code the 16 bits start, length 0 if none.
    std::pair<int, int> Decode(uint32_t bits16) const
    {
        int at = 0;
        // Bit 15 is the first bit of the code, as in the top half of the window the table lookup
        // takes.
        for (int i = 15; i >= 0; --i)
        {
            // With the run_before codes for zerosLeft 2, the pattern 0x4000 goes 0, then 1, and
            // ends at "01": length 2, value 1.
            at = nodes[at].child[(bits16 >> i) & 1];
            if (at < 0)
                return {0, 0};
            // The first end reached is the answer, because no code is the beginning of another.
            // The remaining bits are not looked at.
            if (nodes[at].length != 0)
                return {nodes[at].length, nodes[at].value};
        }
        // Needed for a path still open after 16 bits; the codes listed here have at most 16, so
        // their walks end inside the loop.
        return {0, 0};
    }
};

// Looks up each 16-bit pattern in the generated table and in the trie and expects the same length
// and value. The token flag must match the one the trie was built with, since it selects how the
// value is packed.
void ExpectSame(const QelCavlcVlc& table, const Trie& trie, bool token, const std::string& name)
{
    // Counts failing patterns so that a wrong table stops after five messages instead of printing
    // up to 65536.
    int mismatches = 0;
    for (uint32_t bits = 0; bits < 65536 && mismatches < 5; ++bits)
    {
        // The bits after the 16 must not matter: ones behind them.
        const uint32_t entry = QelCavlcLookup(&table, bits << 16 | 0xFFFF);
        const auto [length, value] = trie.Decode(bits);
        int ours = int(QelCavlcValue(entry));
        // The table entry holds TotalCoeff and T1 separately; this packs them the way the trie
        // does, so one comparison covers both.
        if (token)
            ours = ours * 4 + int(QelCavlcTrailingOnes(entry));
        // When both lengths are 0 no code starts the pattern, and the entry's value is then left
        // out of the comparison.
        const bool same = int(QelCavlcLength(entry)) == length && (length == 0 || ours == value);
        if (!same)
            ++mismatches;
        EXPECT_TRUE(same) << name << " pattern " << bits << ": table length "
                          << QelCavlcLength(entry) << " value " << ours << ", transcription length "
                          << length << " value " << value;
    }
}

TEST(QelCavlcTablesTest, EveryPatternEqualsTheSecondTranscription)
{
    // The index is the table's index in tblAVC9_5Dec. Slot 3 stays null because its codes are
    // computed below, and it must not reach the Trie constructor.
    const char* const tokens[5] = {kToken0, kToken1, kToken2, nullptr, kToken4};
    // 8 <= nC: the 6-bit fixed-length code, (TotalCoeff - 1) * 4 + T1, and
    // 000011 for no coefficient.
    std::string flc = "0.0:000011";
    // T1 can't exceed TotalCoeff, so for one coefficient ones stops at 1. That leaves code 3,
    // which would be total 1 with ones 3, free for the 000011 entry above.
    for (int total = 1; total <= 16; ++total)
        for (int ones = 0; ones < 4 && ones <= total; ++ones)
        {
            // Total 5 with ones 2 gives 4 * 4 + 2 = 18, written 010010; the largest, total 16 with
            // ones 3, gives 63, which just fits six bits.
            const int code = (total - 1) * 4 + ones;
            std::string bits;
            for (int i = 5; i >= 0; --i)
                bits += char('0' + ((code >> i) & 1));
            // The leading blank separates the items, since the string already holds the entry for
            // no coefficient.
            flc += " " + std::to_string(total) + "." + std::to_string(ones) + ":" + bits;
        }
    // A skipped combination such as total 2 with ones 3, code 000111, has no path in the trie, so
    // the generated table must report length 0 there as well.
    for (int c = 0; c < 5; ++c)
        ExpectSame(tblAVC9_5Dec[c], Trie(c == 3 ? flc.c_str() : tokens[c], true), true,
                   "coeff_token " + std::to_string(c));
    // Index 0 is an empty placeholder in the transcription, so the loop starts at 1 and the index
    // equals TotalCoeff.
    for (int t = 1; t < 16; ++t)
        ExpectSame(tblAVC9_7Dec[t], Trie(kZeros[t], false), false,
                   "total_zeros " + std::to_string(t));
    for (int t = 1; t < 4; ++t)
        ExpectSame(tblAVC9_9aDec[t], Trie(kZerosDc[t], false), false,
                   "chroma DC total_zeros " + std::to_string(t));
    // Index 7 stands for every zerosLeft above 6.
    for (int z = 1; z < 8; ++z)
        ExpectSame(tblAVC9_10Dec[z], Trie(kRuns[z], false), false,
                   "run_before " + std::to_string(z));
    // Nine zero bits have no total_zeros code for one coefficient.
    EXPECT_EQ(QelCavlcLength(QelCavlcLookup(&tblAVC9_7Dec[1], 0x007FFFFF)), 0u);
    // Here the bits after the first 16 are zeros too; ExpectSame always fills them with ones.
    EXPECT_EQ(QelCavlcLength(QelCavlcLookup(&tblAVC9_7Dec[1], 0)), 0u);
}

// The residual reader's run_before without the table walk gives what the
// generated tables give, for every zerosLeft a block can have and every
// 16-bit pattern, whatever follows.
TEST(QelCavlcTablesTest, DirectRunBeforeEqualsTheTables)
{
    // A block of 16 coefficients with at least one nonzero has at most 15 zeros left.
    for (uint32_t zerosLeft = 1; zerosLeft <= 15; ++zerosLeft)
    {
        // From 7 on one table serves all, so it also holds runs longer than zerosLeft, such as
        // 00001 for a run of 8 when 7 are left. The direct function must return the same for
        // those.
        const QelCavlcVlc& table = tblAVC9_10Dec[zerosLeft > 6 ? 7 : zerosLeft];
        int mismatches = 0;
        for (uint32_t bits = 0; bits < 65536 && mismatches < 5; ++bits)
            for (const uint32_t tail : {0x0000u, 0xFFFFu})
            {
                // The pattern fills the top half and the tail the bottom half, so a result that
                // depends on bits after the code shows up with one of the two tails.
                const uint32_t window = bits << 16 | tail;
                const uint32_t entry = QelCavlcLookup(&table, window);
                // The result packs the length above a 4-bit run. For zerosLeft 3, a window
                // starting with 10 has length 2 and run 1, so 2 * 16 + 1 = 33. The longest run,
                // 14, fits the four bits.
                const uint32_t code = QelCavlcRunBefore(zerosLeft, window);
                const uint32_t length = QelCavlcLength(entry);
                const bool same =
                    (code >> 4) == length && (length == 0 || (code & 15) == QelCavlcValue(entry));
                // The limit is tested once per pattern, after both tails, so the count can pass
                // five by one.
                mismatches += !same;
                EXPECT_TRUE(same) << "zerosLeft " << zerosLeft << " pattern " << window
                                  << ": direct " << code << ", table length " << length << " value "
                                  << QelCavlcValue(entry);
            }
    }
}

// The residual reader's direct-index coeff_token and total_zeros tables give
// what the generated tables give, for every 16-bit pattern (every code is
// shorter), whatever follows.
TEST(QelCavlcTablesTest, DirectTablesEqualTheTables)
{
    // One set of tables serves both checks below; the index c or the pair of dc and coded selects
    // the part used.
    const QelCavlcDirect& direct = QelCavlcDirectTables();
    // Shared by all the tables. One pattern makes 46 comparisons, 23 for each tail, and the limit
    // is only tested between patterns, so a broken table can print more than five messages.
    int mismatches = 0;
    for (uint32_t bits = 0; bits < 65536 && mismatches < 5; ++bits)
        for (const uint32_t tail : {0x0000u, 0xFFFFu})
        {
            const uint32_t window = bits << 16 | tail;
            for (uint32_t c = 0; c < 5; ++c)
            {
                const uint32_t entry = QelCavlcLookup(&tblAVC9_5Dec[c], window);
                // A direct token has the same layout as a generated entry, so valid ones are
                // compared whole: length, TotalCoeff and T1 together. Without a code only the zero
                // length has to agree.
                const uint32_t fast = QelCavlcDirectToken(direct, c, window);
                const bool same =
                    QelCavlcLength(entry) == 0 ? QelCavlcLength(fast) == 0 : fast == entry;
                mismatches += !same;
                EXPECT_TRUE(same) << "coeff_token " << c << " pattern " << window;
            }
            for (uint32_t coded = 1; coded < 16; ++coded)
                for (const bool dc : {false, true})
                {
                    // Chroma DC has total_zeros tables only for 1 to 3 coefficients; going on
                    // would index past the ones tested above.
                    if (dc && coded > 3)
                        continue;
                    const uint32_t entry =
                        QelCavlcLookup(dc ? &tblAVC9_9aDec[coded] : &tblAVC9_7Dec[coded], window);
                    // Unlike the token, this is packed as length * 16 + total_zeros, with exactly
                    // 0 for no code. One coefficient and bits 0011 give 4 * 16 + 3 = 67. A real
                    // code has a nonzero length, so even total_zeros 0 can't look like a missing
                    // one.
                    const uint32_t fast = QelCavlcDirectTotalZeros(direct, dc, coded, window);
                    const bool same = QelCavlcLength(entry) == 0
                                          ? fast == 0
                                          : (fast >> 4) == QelCavlcLength(entry) &&
                                                (fast & 15) == QelCavlcValue(entry);
                    mismatches += !same;
                    EXPECT_TRUE(same) << (dc ? "chroma DC " : "") << "total_zeros " << coded
                                      << " pattern " << window;
                }
        }
}

// Runs the generator and compares its output byte for byte with the source file in the tree, so a
// hand edit of the tables, or a generator change without regenerating, fails here. It needs
// python3 on the path.
TEST(QelCavlcTablesTest, CommittedTablesAreGenerated)
{
    const std::string source = QEL_TEST_SOURCE_DIR;
    // Seven levels up from the Tests directory: Decoder, Codec, H264, Video, Qel, SDK, and then
    // the directory that holds SDK and Tools.
    const std::string root = source + "/../../../../../../..";
    const std::string command = "python3 " + root + "/Tools/CavlcTableGen/cavlctablegen.py --cpp -";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string generated;
    char buffer[4096];
    size_t n;
    // Reads to the end of the output before pclose, so the generator can't block on a full pipe or
    // be cut off. Appending n bytes also handles a short last block.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        generated.append(buffer, n);
    // A missing interpreter or a failing script gives a nonzero status and stops the test here,
    // before its partial output could be reported as outdated tables.
    ASSERT_EQ(0, pclose(pipe));
    // If the file can't be opened, text stays empty and the comparison fails against whatever the
    // generator printed.
    std::ifstream committed(source + "/../QelCavlcTables.cpp");
    std::stringstream text;
    text << committed.rdbuf();
    // Comparing inside EXPECT_TRUE keeps both long texts out of the failure message, which then
    // shows just the command to run.
    EXPECT_TRUE(generated == text.str())
        << "regenerate: python3 Tools/CavlcTableGen/cavlctablegen.py --cpp "
           "SDK/Qel/Video/H264/Codec/Decoder/QelCavlcTables.cpp";
}
} // namespace
