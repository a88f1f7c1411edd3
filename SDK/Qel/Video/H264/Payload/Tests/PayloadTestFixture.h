#pragma once
#include <gtest/gtest.h>

#include "PayloadTestSupport.h"

namespace payloadtest
{
// Starts the payload module (and so its log categories) for each test.
class PayloadModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelH264PayloadInitialize()); }
    void TearDown() override { QelH264PayloadUninitialize(); }
};
} // namespace payloadtest
