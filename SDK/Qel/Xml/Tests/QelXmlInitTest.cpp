/*
 * Initialises the XML library twice, checks that both log categories can be found by name, then
 * uninitialises once for each initialisation.
 */
#include <gtest/gtest.h>

#include "SDK/Qel/Os/QelLog.h"
#include "QelXmlParser.h"
#include "QelXsdParser.h"

TEST(QelXmlInit, RegistersBothLogCategoriesAndNests)
{
    ASSERT_TRUE(QelXmlInitialize());
    ASSERT_TRUE(QelXmlInitialize());
    EXPECT_NE(QelLogGetCategoryByName("QelXmlParser"), QEL_LOG_CATEGORY_INVALID);
    EXPECT_NE(QelLogGetCategoryByName("QelXsdParser"), QEL_LOG_CATEGORY_INVALID);
    QelXmlUninitialize();
    QelXmlUninitialize();
}
