// qel_svc_stream_writer <in.264> <out.264> <layers>: adds the upper layers
// described by <layers> (see QelSvcStreamRecipeParse) to an Annex B stream.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "SDK/Qel/Video/H264/Codec/Tools/SvcStreamWriter/QelSvcStreamWriter.h"

// Reads the whole input into memory, parses the layer text, builds the scalable stream in a second
// buffer and only then opens the output file. A bad recipe or a refused stream therefore leaves an
// existing output file as it was. The exit status is 2 for wrong usage and 1 for a failure.
int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s <in.264> <out.264> <layers>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
    {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<uint8_t> avc((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    QelSvcStreamRecipe recipe;
    std::string error;
    std::vector<uint8_t> svc;
    if (!QelSvcStreamRecipeParse(argv[3], &recipe, &error) ||
        !QelSvcStreamWrite(avc, recipe, &svc, &error))
    {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(svc.data()), std::streamsize(svc.size()));
    return out ? 0 : 1;
}
