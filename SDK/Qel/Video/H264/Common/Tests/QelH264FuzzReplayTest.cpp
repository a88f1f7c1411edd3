// Replays the saved fuzzing corpus (seeds and every crash found so far), the
// ffmpeg fixtures and a fixed set of deterministic mutations of them through
// the fuzzer's checks. With QEL_H264_CORPUS_OUT set, SeedsFromOurWriters
// writes the seeds that our own writers make there instead
// (Corpus/MakeCorpus.sh).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "H264FuzzChecks.h"
#include "H264Records.h"
#include "H264TestSupport.h"
#include "SDK/Qel/Utils/QelPseudoRandom.h"

using namespace h264test;

namespace
{
// Gives the full paths of the names in dir that end in suffix. readdir returns entries in no fixed
// order, so the sort is what lets DeterministicMutations pick the same file for the same random
// number on each run. A directory that cannot be opened gives an empty list, not an error.
std::vector<std::string> Files(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            const std::string name = e->d_name;
            // The size test comes first because the subtraction in compare would wrap for a name
            // shorter than the suffix. It is strict, so a file called just ".bin" is skipped.
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Brings both sources into the one format Check takes, where the first byte is the mode and the
// rest is the stream. The .bin files already carry that byte; the raw .h264 fixtures get a 1 put
// in front. The order, corpus before fixtures, also decides which input a mutation index selects.
std::vector<Bytes> Corpus()
{
    std::vector<Bytes> inputs;
    for (const std::string& f : Files(SourceDir() + "/Corpus", ".bin"))
        inputs.push_back(ReadFile(f));
    for (const std::string& f : Files(SourceDir() + "/Fixtures", ".h264"))
    {
        Bytes input = ReadFile(f);
        input.insert(input.begin(), 1); // Annex B
        inputs.push_back(input);
    }
    return inputs;
}

bool Check(const Bytes& input)
{
    return h264fuzz::CheckSyntax(input.data(), input.size());
}

// One unit: mode byte (no Annex B), header byte, payload.
Bytes Seed(uint8_t type, const Bytes& payload)
{
    // 0x60 leaves the top bit clear and sets nal_ref_idc to 3; type fills the low five bits. Type
    // 7 gives 0x67, type 15 gives 0x6F and type 20 gives 0x74.
    Bytes seed = {0, static_cast<uint8_t>(0x60 | type)};
    seed.insert(seed.end(), payload.begin(), payload.end());
    return seed;
}

// Lends the writer a zeroed 8192-byte buffer and returns only the part it wrote. A seed that
// outgrows the buffer needs a larger size here. The qualified call reaches the helper from the
// test support, not this template.
template <typename Writer> Bytes Written(Writer write)
{
    Bytes buffer(8192);
    QelBitstream bs = Over(buffer);
    write(&bs);
    return h264test::Written(bs);
}
} // namespace

TEST(QelH264FuzzReplay, SavedCorpus)
{
    const std::vector<Bytes> inputs = Corpus();
    // Files returns nothing for a directory it cannot open, and the loop below would then pass
    // without checking a single input.
    ASSERT_GT(inputs.size(), 20u);
    for (const Bytes& input : inputs)
        EXPECT_TRUE(Check(input)) << Hex(input);
}

// Each round copies one corpus input, makes one to four random edits and checks the result. The
// generator's seed is fixed, so a failure comes back on the next run; adding a corpus file changes
// which inputs and edits are drawn.
TEST(QelH264FuzzReplay, DeterministicMutations)
{
    const std::vector<Bytes> inputs = Corpus();
    QelPseudoRandomGenerator rng;
    QelPseudoRandomGeneratorConstruct(&rng, 0x264);
    // Gives a value from 0 to n - 1, so n must not be zero.
    auto next = [&](uint32_t n) { return QelPseudoRandomGeneratorGetUint32(&rng) % n; };
    const Bytes tokens[] = {{0, 0, 1},    {0, 0, 0, 1}, {0, 0, 3}, {0, 0, 2}, {0xFF},
                            {0xFF, 0xFF}, {0x80},       {0},       {0x67},    {0x6F, 0x53},
                            {0x06, 0x18}, {0x06, 0x05}, {0x74},    {0x6E}};
    for (int i = 0; i < 1500; ++i)
    {
        Bytes input = inputs[next(static_cast<uint32_t>(inputs.size()))];
        const int edits = 1 + static_cast<int>(next(4));
        for (int e = 0; e < edits; ++e)
        {
            // Position 0 holds the mode byte, so edits start at 1. With 5 bytes this gives 1 to 4.
            // With only the mode byte left, at is 1, one past the end, which is why the cases
            // below compare it with the size.
            const size_t at =
                input.size() <= 1 ? 1 : 1 + next(static_cast<uint32_t>(input.size() - 1));
            switch (next(4))
            {
            case 0:
                // Removes one to eight bytes, clipped at the end: with 10 bytes, at 7 and a draw
                // of 5, the end is min(10, 13) and three bytes go.
                if (at < input.size())
                    input.erase(input.begin() + static_cast<long>(at),
                                input.begin() +
                                    static_cast<long>(std::min(input.size(), at + 1 + next(8))));
                break;
            case 1:
            {
                const Bytes& t = tokens[next(sizeof tokens / sizeof tokens[0])];
                input.insert(input.begin() + static_cast<long>(std::min(at, input.size())),
                             t.begin(), t.end());
                break;
            }
            case 2:
                if (at < input.size())
                    input[at] ^= static_cast<uint8_t>(1u << next(8));
                break;
            default:
                // Keeps the first at bytes, so the mode byte survives. The min stops resize from
                // growing the input.
                input.resize(std::min(input.size(), at)); // cut
            }
        }
        ASSERT_TRUE(Check(input)) << Hex(input);
    }
}

// Builds each seed in memory first, then either writes them out or compares them with the saved
// files. A change in a writer's output therefore fails here until the corpus is made again.
TEST(QelH264FuzzReplay, SeedsFromOurWriters)
{
    std::vector<std::pair<std::string, Bytes>> seeds;
    // Parameter sets with every part present.
    QelH264Sps sps;
    QelInitSps(&sps, 83, 2, false, 1280, 720, 80, 45, 2, 30);
    sps.vui_parameters_present_flag = true;
    FillVui(&sps.vui);
    sps.seq_tcoeff_level_prediction_flag = true;
    sps.svc_vui_parameters_present_flag = true;
    // The count is stored minus one: 1 means two entries, the two filled next.
    sps.svcVui.vui_ext_num_entries_minus1 = 1;
    FillExtLyr(&sps.svcVuiEntries[0], 0, true);
    FillExtLyr(&sps.svcVuiEntries[1], 1, false);
    seeds.emplace_back("subset_sps",
                       Seed(15, Written([&](QelBitstream* bs) { QelPutSpsRbsp(bs, &sps); })));
    // The struct can be reused because the bytes of subset_sps were already copied into seeds.
    QelInitSps(&sps, 100, 1, false, 1920, 1080, 120, 68, 4, 60);
    sps.vui_parameters_present_flag = true;
    FillVui(&sps.vui);
    seeds.emplace_back("sps_vui",
                       Seed(7, Written([&](QelBitstream* bs) { QelPutSpsRbsp(bs, &sps); })));
    // This seed has no NAL header, only the mode byte and the bare VUI bits. The loop appends to
    // seeds.back(), so no other seed may be added in between.
    seeds.emplace_back("vui", Bytes{0});
    for (uint8_t b : Written([&](QelBitstream* bs) { QelH264VuiParamsPut(&sps.vui, bs); }))
        seeds.back().second.push_back(b);

    // SVC header extensions.
    QelH264NalUnitHeader h{1, 20, 1, 5, 0, 7, 10, 1, 1, 1, 1};
    seeds.emplace_back(
        "svc_header", Seed(20, Written([&](QelBitstream* bs) { QelPutNalUnitHeaderSvc(bs, &h); })));

    // SEI units: scalability information with every layer part, layers not
    // present, nesting, TL0 index and user data, one after the other.
    QelH264SvcScalabilityInfoSei ssei;
    QelH264SvcScalabilityInfoSeiConstruct(&ssei, 3, Allocator());
    ssei.priority_layer_info_present_flag = ssei.priority_id_setting_flag = true;
    std::strcpy(ssei.priority_id_setting_uri, "urn:x");
    QelH264SvcScalabilityInfoSeiLyrCfg* c = ssei.layers[1];
    for (bool* f :
         {&c->sub_pic_layer_flag, &c->sub_region_layer_flag, &c->iroi_division_info_present_flag,
          &c->profile_level_info_present_flag, &c->bitrate_info_present_flag,
          &c->frm_rate_info_present_flag, &c->frm_size_info_present_flag,
          &c->layer_dependency_info_present_flag, &c->parameter_sets_info_present_flag,
          &c->bitstream_restriction_info_present_flag, &c->layer_conversion_flag})
        *f = true;
    c->num_directly_dependent_layers = 1;
    c->rewriting_info_flag[1] = true;
    ssei.layers[2]->layer_dependency_info_src_layer_id_delta = 1;
    const uint16_t absent[] = {1, 2};
    QelH264SvcScalabilityInfoLyrsNotPresentSei lnp;
    QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(&lnp, 2, absent);
    const uint8_t d[] = {1}, q[] = {2};
    QelH264ScalableNestingSei nesting;
    QelH264ScalableNestingSeiConstruct(&nesting, false, 1, d, q, 3);
    QelH264Tl0PicIdxSei tl0{5};
    const uint8_t text[] = "2:1.2.3.4";
    QelH264UserDataUnregisteredSei user;
    // The length 9 covers the characters of text without its terminating zero.
    QelH264UserDataUnregisteredSeiConstruct(&user, QEL_H264_CODEC_VERSION_SEI_UUID, text, 9,
                                            Allocator());
    const Bytes sei = Written(
        [&](QelBitstream* bs)
        {
            // Each message opens with its payload type in one byte. Only the nesting message also
            // gets its size, 2, written by hand before its body. One set of trailing bits closes
            // the whole sequence.
            QelPutBits(bs, 24, 8);
            QelH264SvcScalabilityInfoSeiSetRbsp(bs, &ssei);
            QelPutBits(bs, 28, 8);
            QelH264SvcScalabilityInfoLyrsNotPresentSeiSetRbsp(bs, &lnp);
            QelPutBits(bs, 30, 8);
            QelPutBits(bs, 2, 8);
            QelH264ScalableNestingSeiSetRbsp(&nesting, bs);
            QelPutBits(bs, 34, 8);
            QelH264Tl0PicIdxSeiSetRbsp(bs, &tl0);
            QelPutBits(bs, 5, 8);
            QelH264UserDataUnregisteredSeiSetRbsp(&user, bs);
            QelPutTrailingBits(bs);
        });
    seeds.emplace_back("sei_all", Seed(6, sei));
    // The same messages without a NAL header: sei_all starts 00 66 18, this one 00 18.
    Bytes rawSei = {0};
    rawSei.insert(rawSei.end(), sei.begin(), sei.end());
    seeds.emplace_back("sei_rbsp", rawSei);
    // Both objects were built with an allocator and may be released only now, after their contents
    // went into sei.
    QelH264SvcScalabilityInfoSeiDestruct(&ssei);
    QelH264UserDataUnregisteredSeiDestruct(&user);

    // Emulation prevention material.
    seeds.emplace_back("zeros", Bytes{3, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0});

    // In this mode the test returns before any check. The directory must already exist, since
    // ofstream creates files but no directories.
    if (const char* out = std::getenv("QEL_H264_CORPUS_OUT"))
    {
        for (const auto& [name, bytes] : seeds)
        {
            std::ofstream f(std::string(out) + "/" + name + ".bin", std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
        }
        return;
    }
    for (const auto& [name, bytes] : seeds)
    {
        EXPECT_TRUE(Check(bytes)) << name;
        EXPECT_EQ(Hex(bytes), Hex(ReadFile(SourceDir() + "/Corpus/" + name + ".bin"))) << name;
    }
}
