// Replays the saved fuzzing corpora (seeds and every crash found so far)
// through the fuzzers' checks, with every prefix of each payload input. With
// QEL_H264_PAYLOAD_CORPUS_OUT set, WriteSeeds writes the seeds that our own
// builders make there instead (Corpus/MakeCorpus.sh).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "PayloadFuzzChecks.h"
#include "PayloadTestFixture.h"

using namespace payloadtest;

namespace
{
// One test writes seed files, the other reads saved ones and runs them through the payloadfuzz
// checks. WriteSeeds gets its bytes from the STAP-A and FU-A builders and from headers packed by
// hand, and writes them below the folder named by an environment variable. SavedCorpora reads the
// Corpus folder of the source tree, so new seeds are replayed only once they are there. The two
// tests share nothing but the Payload and Tracker folder names and the .bin suffix, and neither
// depends on the other having run.
class QelH264PayloadFuzzReplayTest : public PayloadModuleTest
{
};

// A folder that can't be opened gives an empty list rather than an error; SavedCorpora catches
// that with its counts.
std::vector<std::string> Files(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            const std::string name = e->d_name;
            // The length test comes first because size() - 4 would wrap for a shorter name and
            // make compare throw. It also drops a file called just ".bin".
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
                names.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    // readdir returns entries in no fixed order, so sorting keeps the replay order the same from
    // run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string CorpusDir(const char* target)
{
    return std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/" + target;
}

// An ofstream creates no folders, so the target folder must exist before this is called.
void Write(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes Built(const std::vector<Bytes>& units)
{
    NalVector v(units);
    Buf out;
    QelH264RtpPacketBuildStapA(&v.v, &out.b, Allocator());
    return out.bytes();
}

// start and end are offsets into the whole unit, its header byte included. An end equal to the
// unit's size makes the last fragment.
Bytes Fragment(const Bytes& unit, uint64_t start, uint64_t end)
{
    Buf nal(unit);
    Buf out;
    QelH264RtpPacketBuildFuA(&nal.b, start, end, &out.b, Allocator());
    return out.bytes();
}

// Tracker steps: op, a, b, c (see PayloadFuzzChecks.h).
Bytes Step(uint8_t op, uint8_t tid, uint8_t did, bool i, bool s, bool e, uint8_t tl0Step,
           uint8_t c = 0)
{
    // The second byte holds tid in bits 0-2, did in bits 3-5, i in bit 6 and s in bit 7; the third
    // holds e in bit 0 and tl0Step from bit 3 up. For tid 2 with s and e set this gives 0x82,
    // 0x01. Nothing is masked, so a tid above 7 would spill into did.
    return {op, static_cast<uint8_t>(tid | did << 3 | i << 6 | s << 7),
            static_cast<uint8_t>(e | tl0Step << 3), c};
}
} // namespace

TEST_F(QelH264PayloadFuzzReplayTest, WriteSeeds)
{
    const char* out = std::getenv("QEL_H264_PAYLOAD_CORPUS_OUT");
    // An ordinary run skips here and so never writes files.
    if (out == nullptr)
        GTEST_SKIP() << "QEL_H264_PAYLOAD_CORPUS_OUT names the corpus folder to write";
    const std::string payloads = std::string(out) + "/Payload/";
    const Bytes pacsi = Concat({SvcHeaderBytes({.type = 30, .i = 1}), {0xC6, 0x05, 0x12, 0x34}});
    const Bytes prefix = SvcUnit({.type = 14, .i = 1, .did = 1}, 0);
    const Bytes slice = SvcUnit({.i = 1, .did = 1, .tid = 2}, 40);
    Write(payloads + "stap_svc.bin", Built({pacsi, prefix, slice}));
    Write(payloads + "stap_avc.bin", Built({{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE, 0x3C}}));
    Write(payloads + "fu_start.bin", Fragment(slice, 0, 20));
    // Continues where fu_start.bin stopped: the slice has 4 header and 40 payload bytes, so this
    // fragment covers offsets 20 to 44.
    Write(payloads + "fu_end.bin", Fragment(slice, 20, slice.size()));
    Write(payloads + "fu_idr.bin", Fragment(Bytes{0x65, 0x88, 0x84, 0x00, 0x33}, 0, 3));
    Write(payloads + "pacsi_donc.bin",
          Concat({SvcHeaderBytes({.type = 30}),
                  {0x62, 0x01, 0x00, 0x02, 0xDD, 0xDD, 0x00, 0x02, 0x06, 0x05}}));
    Write(payloads + "single_slice20.bin", slice);

    // A tracker seed is one leading byte and then four bytes per step, so the nine steps of
    // stream.bin make 37 bytes. Dropping or adding a single byte would shift all later steps.
    const std::string tracker = std::string(out) + "/Tracker/";
    // An IDR start with the scalability SEI, level-0 and higher packets,
    // losses, a late arrival, a duplicate and a jump.
    Write(tracker + "stream.bin", Concat({{0xF0},
                                          Step(0x08, 0, 0, true, true, false, 0),
                                          Step(0, 0, 1, true, false, true, 0),
                                          Step(0, 2, 0, false, true, true, 0),
                                          Step(2, 0, 0, false, true, false, 1, 2),
                                          Step(3, 1, 0, false, true, true, 0, 1),
                                          Step(4, 1, 0, false, true, true, 0),
                                          Step(0x21, 0, 0, false, true, true, 1),
                                          Step(5, 0, 0, false, false, false, 0, 9),
                                          Step(0x10, 0, 0, true, true, true, 0)}));
    Write(tracker + "midway.bin", Concat({{0x07},
                                          Step(0, 1, 0, false, false, false, 0),
                                          Step(3, 0, 0, false, true, true, 0),
                                          Step(0x08, 0, 0, true, true, true, 0, 0),
                                          Step(7, 2, 1, false, true, false, 0, 3)}));
}

TEST_F(QelH264PayloadFuzzReplayTest, SavedCorpora)
{
    size_t payloads = 0;
    for (const std::string& file : Files(CorpusDir("Payload")))
    {
        const Bytes input = ReadFile(file);
        // The bound is inclusive, so both the empty input and the whole file are checked: a 5-byte
        // file gives six runs.
        for (size_t n = 0; n <= input.size(); ++n)
            ASSERT_TRUE(payloadfuzz::CheckPayload(input.data(), n)) << file << " cut to " << n;
        ++payloads;
    }
    size_t trackers = 0;
    for (const std::string& file : Files(CorpusDir("Tracker")))
    {
        const Bytes input = ReadFile(file);
        ASSERT_TRUE(payloadfuzz::CheckTracker(input.data(), input.size())) << file;
        ++trackers;
    }
    // Without these counts a missing or empty corpus folder would let the test pass with nothing
    // replayed.
    EXPECT_NE(0u, payloads);
    EXPECT_NE(0u, trackers);
}
