/*
 * Reads a cmd element whose children have types from the QelXsdSample vocabulary, checks them with
 * the getters of both vocabularies, and encodes the record again. The getters point into the
 * record, so it is destroyed last.
 */
#include <gtest/gtest.h>

#include <string>

#include "QelXsdImport.h"
#include "XmlTestSupport.h"

TEST(QelXsdImport, TypesOfAnotherVocabularyReadAndWrite)
{
    const std::string doc = "<cmd isFocus=\"true\"><dialogId><local>x</local></dialogId><label "
                            "lang=\"en\">L</label><label>M</label>"
                            "<n>note</n><login>GUEST</login><login>bogus</login></cmd>";
    QelXsdImportCmd* c = QelXsdImportCmdCreateFromXml(doc.c_str(), xmltest::Allocator());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(*QelXsdImportCmdGetIsFocusAttribute(c));
    ASSERT_NE(QelXsdImportCmdGetLabel(c), nullptr);
    EXPECT_EQ(QelVector_QelXsdSampleLabelSize(QelXsdImportCmdGetLabel(c)), 2u);
    EXPECT_STREQ(QelXsdSampleBodyGetNote(QelXsdImportCmdGetBody(c)), "note");
    const QelVector_QelXsdSampleLoginType* logins = QelXsdImportCmdGetLoginConst(c);
    ASSERT_NE(logins, nullptr);
    ASSERT_EQ(QelVector_QelXsdSampleLoginTypeSize(logins), 2u);
    EXPECT_EQ(*QelVector_QelXsdSampleLoginTypeAtConst(logins, 0), QELXSDSAMPLELOGINTYPE_GUEST);
    // An unmatched text is not dropped: bogus keeps its place in the vector as -1, so the size
    // stays 2, and it is written below as an empty login element.
    EXPECT_EQ(*QelVector_QelXsdSampleLoginTypeAtConst(logins, 1), -1);
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    // Short tags are requested, which is why the note is expected as n.
    ASSERT_TRUE(QelXsdImportCmdEncodeRoot(c, false, true, &out));
    EXPECT_STREQ(
        QelStringGetCStr(&out),
        "<cmd isFocus=\"true\"><dialogId><local>x</local></dialogId><label lang=\"en\">L</label>"
        "<label>M</label><n>note</n><login>GUEST</login><login></login></cmd>");
    QelStringDestruct(&out);
    QelXsdImportCmdDestroy(c);
}
