// Repeated members of the built-in value types (int, long, unsignedLong,
// boolean, base64Binary) in records and as choice alternatives.
#include <gtest/gtest.h>

#include <string>

#include "QelXsdVectors.h"
#include "XmlTestSupport.h"

using xmltest::Allocator;

namespace
{

// Drives the generated QelXsdVectorsAll binding in both directions: XML text is parsed into
// vectors and checked item by item, and records are encoded and compared with exact text. Records
// also pass through copying and re-parsing, so a value that changes on the way shows up as a
// difference in the encoded string. This helper and Bytes turn library strings and buffers into
// std::string for those comparisons. The helper takes the tag form before the namespace flag,
// while the encoder it calls takes them the other way round. The last test leaves the record out
// and calls the vector encoders directly.
std::string EncodeRoot(const QelXsdVectorsAll* v, bool shortNames, bool withNamespace = false)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelXsdVectorsAllEncodeRoot(v, withNamespace, shortNames, &out));
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

// The length is passed explicitly because decoded data may hold zero bytes; building from a plain
// C string would cut AAH/ (00 01 ff) to nothing.
std::string Bytes(const QelDataBuffer* b)
{
    return std::string(reinterpret_cast<const char*>(QelDataBufferGetDataConst(b)),
                       QelDataBufferGetLength(b));
}

// Covers the edges of each type: both signed limits, the largest unsigned 64-bit value, an
// octal-looking number, an upper-case boolean and an empty blob. The trailing blobs elements
// select a choice alternative.
constexpr const char kLong[] = "<all><num>-2147483648</num><num>010</num><num>7</num>"
                               "<wide>-9223372036854775808</wide><wide>9223372036854775807</wide>"
                               "<huge>18446744073709551615</huge><huge>0</huge>"
                               "<flag>true</flag><flag>false</flag><flag>TRUE</flag>"
                               "<blob>YWJj</blob><blob></blob><blob>AAH/</blob>"
                               "<blobs>eA==</blobs><blobs>eXo=</blobs></all>";

TEST(QelXsdVectors, RepeatedLeavesReadInOrder)
{
    QelXsdVectorsAll* v = QelXsdVectorsAllCreateFromXml(kLong, Allocator());
    ASSERT_NE(v, nullptr);
    const QelVector_QelInt* num = QelXsdVectorsAllGetNumConst(v);
    ASSERT_NE(num, nullptr);
    // The size is asserted before indexing, so a short vector ends the test here instead of being
    // read past its end.
    ASSERT_EQ(QelVector_QelIntSize(num), 3u);
    EXPECT_EQ(*QelVector_QelIntAtConst(num, 0), INT32_MIN);
    EXPECT_EQ(*QelVector_QelIntAtConst(num, 1), 8); // leading zero: octal, as for single ints
    EXPECT_EQ(*QelVector_QelIntAtConst(num, 2), 7);
    const QelVector_QelInt64* wide = QelXsdVectorsAllGetWideConst(v);
    ASSERT_EQ(QelVector_QelInt64Size(wide), 2u);
    EXPECT_EQ(*QelVector_QelInt64AtConst(wide, 0), INT64_MIN);
    EXPECT_EQ(*QelVector_QelInt64AtConst(wide, 1), INT64_MAX);
    const QelVector_QelUint64* huge = QelXsdVectorsAllGetHugeConst(v);
    ASSERT_EQ(QelVector_QelUint64Size(huge), 2u);
    EXPECT_EQ(*QelVector_QelUint64AtConst(huge, 0), UINT64_MAX);
    EXPECT_EQ(*QelVector_QelUint64AtConst(huge, 1), 0u);
    const QelVector_QelBool* flag = QelXsdVectorsAllGetFlagConst(v);
    ASSERT_EQ(QelVector_QelBoolSize(flag), 3u);
    EXPECT_TRUE(*QelVector_QelBoolAtConst(flag, 0));
    EXPECT_FALSE(*QelVector_QelBoolAtConst(flag, 1));
    // The input spells this one TRUE, so the reader has to accept upper case; the encoder later
    // writes it as true.
    EXPECT_TRUE(*QelVector_QelBoolAtConst(flag, 2));
    const QelVector_QelDataBuffer* blob = QelXsdVectorsAllGetBlobConst(v);
    ASSERT_EQ(QelVector_QelDataBufferSize(blob), 3u);
    EXPECT_EQ(Bytes(QelVector_QelDataBufferAtConst(blob, 0)), "abc");
    EXPECT_EQ(Bytes(QelVector_QelDataBufferAtConst(blob, 1)), "");
    // The explicit count of 3 keeps the leading zero byte in the expected string.
    EXPECT_EQ(Bytes(QelVector_QelDataBufferAtConst(blob, 2)), std::string("\x00\x01\xff", 3));
    QelXsdVectorsPick* pick = QelXsdVectorsAllGetPick(v);
    ASSERT_NE(pick, nullptr);
    // The selector tells which alternative the choice holds: 2 for blobs here, 1 for flags in the
    // next test.
    EXPECT_EQ(QelXsdVectorsPickGetSelector(pick), 2);
    const QelVector_QelDataBuffer* blobs = QelXsdVectorsPickGetBlobs(pick);
    ASSERT_NE(blobs, nullptr);
    ASSERT_EQ(QelVector_QelDataBufferSize(blobs), 2u);
    EXPECT_EQ(Bytes(QelVector_QelDataBufferAtConst(blobs, 1)), "yz");

    // Canonical forms on the way out: numbers in decimal, booleans as words.
    const std::string encoded = EncodeRoot(v, false);
    // Differs from the input in two places: 010 comes back as 8 and TRUE as true. The empty blob
    // keeps its element, so the item count survives a round trip.
    EXPECT_EQ(encoded, "<all><num>-2147483648</num><num>8</num><num>7</num>"
                       "<wide>-9223372036854775808</wide><wide>9223372036854775807</wide>"
                       "<huge>18446744073709551615</huge><huge>0</huge>"
                       "<flag>true</flag><flag>false</flag><flag>true</flag>"
                       "<blob>YWJj</blob><blob></blob><blob>AAH/</blob>"
                       "<blobs>eA==</blobs><blobs>eXo=</blobs></all>");

    // Copy, then parse -> encode -> parse with long and with short tags.
    QelXsdVectorsAll copy;
    // The copy lives on the stack and is paired with Destruct, while records from CreateFromXml
    // are paired with Destroy. The original is encoded again after the copy is gone, so the two
    // must not share storage that the copy releases.
    ASSERT_NE(QelXsdVectorsAllConstructCopy(&copy, v), nullptr);
    EXPECT_EQ(EncodeRoot(&copy, true), EncodeRoot(v, true));
    QelXsdVectorsAllDestruct(&copy);
    for (bool shortNames : {false, true})
    {
        // The flag is passed twice, so the long form is written without a namespace and the short
        // form with one.
        const std::string text = EncodeRoot(v, shortNames, shortNames);
        QelXsdVectorsAll* again = QelXsdVectorsAllCreateFromXml(text.c_str(), Allocator());
        ASSERT_NE(again, nullptr) << text;
        // Comparing in the long form, whichever form was parsed, shows that both carry the same
        // values.
        EXPECT_EQ(EncodeRoot(again, false), encoded);
        // The tag differs per pass so that each writes its own file for xmllint; an empty result
        // means the document is well-formed.
        EXPECT_EQ(xmltest::XmlLint({text}, shortNames ? "vectors_s" : "vectors_l"), "");
        QelXsdVectorsAllDestroy(again);
    }
    // Checks the short tags on a prefix: 36 characters reach just past the third number. The root
    // keeps its name all.
    EXPECT_EQ(EncodeRoot(v, true).substr(0, 36), "<all><i>-2147483648</i><i>8</i><i>7<");
    QelXsdVectorsAllDestroy(v);
}

TEST(QelXsdVectors, SettersAndTheBooleanAlternative)
{
    QelVector_QelInt64 wide;
    QelVector_QelInt64ConstructDefault(&wide, Allocator());
    const QelInt64 w = -5;
    ASSERT_TRUE(QelVector_QelInt64PushBack(&wide, &w));
    QelXsdVectorsAll v;
    ASSERT_NE(QelXsdVectorsAllConstruct(&v, &wide, Allocator()), nullptr);
    // The local vector is destructed before the record is encoded, so the record must hold its own
    // elements for -5 to appear below.
    QelVector_QelInt64Destruct(&wide);
    EXPECT_EQ(QelXsdVectorsAllGetNumConst(&v), nullptr); // absent until set
    EXPECT_EQ(EncodeRoot(&v, false), "<all><wide>-5</wide></all>");

    QelVector_QelBool flags;
    QelVector_QelBoolConstructDefault(&flags, Allocator());
    for (QelBool b : {false, true, false})
        ASSERT_TRUE(QelVector_QelBoolPushBack(&flags, &b));
    // Set on the record itself, yet it fills the choice: after re-parsing, the selector is 1 and
    // the pick holds the three flags.
    ASSERT_NE(QelXsdVectorsAllSetFlags(&v, &flags), nullptr);
    QelVector_QelUint64 huge;
    QelVector_QelUint64ConstructDefault(&huge, Allocator());
    // 2^63 is one more than the largest signed 64-bit value, so formatting it as signed would
    // print a negative number.
    const QelUint64 h = 1ull << 63;
    ASSERT_TRUE(QelVector_QelUint64PushBack(&huge, &h));
    ASSERT_NE(QelXsdVectorsAllSetHuge(&v, &huge), nullptr);
    QelVector_QelUint64Destruct(&huge);
    QelVector_QelBoolDestruct(&flags);
    const std::string text = EncodeRoot(&v, true);
    // The huge value precedes the flags although it was set after them: output follows the
    // record's element order, not the order of the setter calls.
    EXPECT_EQ(
        text,
        "<all><l>-5</l><u>9223372036854775808</u><fs>false</fs><fs>true</fs><fs>false</fs></all>");
    QelXsdVectorsAll* again = QelXsdVectorsAllCreateFromXml(text.c_str(), Allocator());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(QelXsdVectorsPickGetSelector(QelXsdVectorsAllGetPick(again)), 1);
    EXPECT_EQ(QelVector_QelBoolSize(QelXsdVectorsPickGetFlags(QelXsdVectorsAllGetPick(again))), 3u);
    EXPECT_EQ(EncodeRoot(again, true), text);
    QelXsdVectorsAllDestroy(again);
    QelXsdVectorsAllDestruct(&v);
}

TEST(QelXsdVectors, VectorEncodersWriteEachItem)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    QelVector_QelInt ints;
    QelVector_QelIntConstructDefault(&ints, Allocator());
    for (QelInt i : {1, -1})
        ASSERT_TRUE(QelVector_QelIntPushBack(&ints, &i));
    QelVector_QelBool bools;
    QelVector_QelBoolConstructDefault(&bools, Allocator());
    const QelBool t = true;
    ASSERT_TRUE(QelVector_QelBoolPushBack(&bools, &t));
    QelVector_QelInt64 empty;
    QelVector_QelInt64ConstructDefault(&empty, Allocator());
    // The three calls share one output string and each appends to it, with the tag name supplied
    // by the caller.
    EXPECT_TRUE(QelVectorQelIntEncode(&ints, "i", "", "", false, &out));
    EXPECT_TRUE(QelVectorQelInt64Encode(&empty, "l", "", "", false, &out));
    EXPECT_TRUE(QelVectorQelBoolEncode(&bools, "b", "", "", false, &out));
    // No l element appears: an empty vector encodes successfully and writes nothing.
    EXPECT_STREQ(QelStringGetCStr(&out), "<i>1</i><i>-1</i><b>true</b>");
    QelVector_QelInt64Destruct(&empty);
    QelVector_QelBoolDestruct(&bools);
    QelVector_QelIntDestruct(&ints);
    QelStringDestruct(&out);
}

} // namespace
