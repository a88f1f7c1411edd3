/*
 * Checks the functions that turn H.264 status codes into texts. Two tables pin chosen codes,
 * including values outside the valid ranges, which must give the fallback "Unknown error". A
 * second test compares the general texts pairwise, so a slip in the text table shows up even for
 * codes the first table does not name.
 */
#include <gtest/gtest.h>

#include <string>

#include "QelH264Status.h"

TEST(QelH264Status, TextsAndOutOfRangeValues)
{
    const struct
    {
        int32_t status;
        const char* text;
    } cases[] = {
        {QEL_H264_STATUS_Success, "Ok"},
        {QEL_H264_STATUS_GeneralError, "General error"},
        {12, "# of PPS data buffer is too small"},
        {20, "Incomplete NAL unit"},
        {21, "Invalid NAL byte"},
        {34, "Bitstream too large"},
        {49, "Invalid bitstream for supplemental enhancement information"},
        {51, "Decoder is currently using all of its available threads; need to wait until a thread "
             "is available"},
        {60, "Unknown error"}, // code 60's own text is the fallback text
        {61, "Resolution in configuration does not match the input picture resolution"},
        {62, "Unknown error"},
        {-1, "Unknown error"},
        {INT32_MIN, "Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(QelH264StatusGetString(c.status), c.text) << c.status;

    // The SPS codes have their own, shorter range: 12 is the last with a text and 13 falls back.
    // The same number means different things in the two tables, as 12 shows.
    const struct
    {
        int32_t status;
        const char* text;
    } spsCases[] = {
        {0, "Ok"},
        {6, "Scaling matix not supported"},
        {10, "Unsupported extended_spatial_scalability"},
        {12, "General error"},
        {13, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const auto& c : spsCases)
        EXPECT_STREQ(QelH264SpsStatusGetString(c.status), c.text) << c.status;
}

TEST(QelH264Status, EveryCodeHasItsOwnText)
{
    // A missing or doubled entry would shift every later text.
    for (int32_t a = 0; a < 62; ++a)
    {
        // Starting at a + 1 compares each pair once. Stopping below 62 matters, since 62 yields
        // the fallback, which equals code 60's text.
        for (int32_t b = a + 1; b < 62; ++b)
            EXPECT_STRNE(QelH264StatusGetString(a), QelH264StatusGetString(b)) << a << " " << b;
    }
    // Distinct texts could still be in the wrong order, so two enumerators are tied to their exact
    // wording.
    EXPECT_STREQ(QelH264StatusGetString(QEL_H264_STATUS_UnsupportedCodecVersion),
                 "Unsupported codec version");
    EXPECT_STREQ(QelH264StatusGetString(QEL_H264_STATUS_CannotConcealSimulcastEnhancement),
                 "Cannot conceal the enhancement layer of simulcast stream");
}
