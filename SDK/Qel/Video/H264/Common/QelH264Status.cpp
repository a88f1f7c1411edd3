/*
 * Turns numeric H.264 status codes and SPS parsing results into fixed English text. Two constant
 * tables are indexed directly by code, and both public functions go through one bounds-checked
 * lookup that falls back to the general table. Nothing is allocated or modified: the returned
 * pointers refer to string literals, stay valid for the whole run and must not be freed.
 */
#include "QelH264Status.h"

#include <cstddef>

namespace
{
// The position is the code: entry 15 is the text of QEL_H264_STATUS_MissingReferenceFrame. A text
// inserted in the middle would shift the ones after it. The two adjacent literals about decoder
// threads have no comma between them and form the single entry 51.
const char* const kStatusTexts[] = {
    "Ok",
    "General invalid value",
    "General error",
    "Memory allocation error",
    "OutputBufferCallback memory allocation error",
    "Invalid codec",
    "Invalid spatial layer",
    "Invalid quality layer",
    "Invalid temporal layer",
    "Invalid spatial+quality layer",
    "SPS not assigned yet",
    "Data buffer size too small",
    "# of PPS data buffer is too small",
    "Invalid size",
    "Base and enhancement layer temporal modes do not match",
    "Missing a reference frame",
    "No more buffer available in the frame list for the reconstructed image",
    "Sequence parameter set changed",
    "No initial parameter",
    "Missing base layer",
    "Incomplete NAL unit",
    "Invalid NAL byte",
    "Unsupported NAL type",
    "Too many start code emulations",
    "Unsupported slice type",
    "Possible duplicate slice",
    "The slice header contains an invalid value",
    "Invalid Sequence Parameter Set ID",
    "Invalid Picture Parameter Set ID",
    "Unsupported Sequence Parameter Set",
    "Unsupported Picture Parameter Set",
    "Unsupported macroblock mode",
    "Unsupported prediction type",
    "Invalid bitstream",
    "Bitstream too large",
    "Invalid quantization parameter",
    "Illegal dependency",
    "Invalid temporal layering mode",
    "Unsupported rate control method",
    "Invalid search accuracy mode for motion estimation",
    "Invalid search range for motion estimation",
    "Invalid parameters for hierarchical motion estimation",
    "Unsupported spatial scalability type",
    "Cannot conceal",
    "Cannot conceal IDR",
    "No base image for single loop",
    "Invalid intra-refresh cycle",
    "Unsupported supplemental enhancement information",
    "SEI num too large",
    "Invalid bitstream for supplemental enhancement information",
    "Prefix NAL unit extension flag not supported",
    "Decoder is currently using all of its available threads; need to wait until a thread is "
    "available",
    "Unsupported resolution",
    "SPS can only change for IDR",
    "Decoder Error at Motion compensation; likely to be bitstream error",
    "Decoded image buffer is reset (possibly due to an error)",
    "No decoded image to output from the decoder",
    "Cannot conceal anymore",
    "Unsupported codec version",
    "Cannot conceal the enhancement layer of simulcast stream",
    "Unknown error",
    "Resolution in configuration does not match the input picture resolution",
};
// Codes run from 0 to 61. A lost comma would merge two texts and stop the build here, but two
// swapped texts would pass.
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == 62);

// Indexed by QelH264SpsStatus, whose numbers mean something else than in the general table: 1 is
// "Invalid SPS ID" here and "General invalid value" there.
const char* const kSpsStatusTexts[] = {
    "Ok",
    "Invalid SPS ID",
    "Unsupported chroma format",
    "Unsupported luma bit depth",
    "Unsupported chroma bit depth",
    "Transform bypass not supported",
    "Scaling matix not supported",
    "Maximum frame num is too large",
    "Field coding is not supported",
    "Unsupported profile",
    "Unsupported extended_spatial_scalability",
    "Unsupported additional_extension_2",
    "General error",
};
static_assert(sizeof kSpsStatusTexts / sizeof kSpsStatusTexts[0] == 13);

// N is deduced from the array, so the limit follows the table passed in. With the 13 SPS texts,
// status 12 gives "General error", while 13 and -1 (4294967295 as unsigned) give entry 60 of the
// general table.
template <std::size_t N> const char* Lookup(const char* const (&texts)[N], int32_t status)
{
    // One unsigned comparison also sends negative values to the fallback.
    return static_cast<uint32_t>(status) < N ? texts[status]
                                             : kStatusTexts[QEL_H264_STATUS_UnknownError];
}
} // namespace

const char* QelH264StatusGetString(int32_t status)
{
    return Lookup(kStatusTexts, status);
}

const char* QelH264SpsStatusGetString(int32_t status)
{
    // The SPS table has no "Unknown error" of its own, so out-of-range values borrow the general
    // one.
    return Lookup(kSpsStatusTexts, status);
}
