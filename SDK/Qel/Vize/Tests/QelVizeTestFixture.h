#pragma once
// The fixture and the parsed-document holders the document tests share.
#include <gtest/gtest.h>

#include <string>

#include "QelVizeTestSupport.h"
#include "SDK/Qel/Vuzu/QelVuzuInit.h"

namespace vizetest
{

// The documents hold the capability description's types; its module starts
// the runtime they are read with.
class Fixture : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelVuzuInitialize()); }
    void TearDown() override { QelVuzuUninitialize(); }
};

// A document read from text, destroyed with the holder; doc is NULL when the
// text does not parse.
template <class T, T* (*Create)(const char*, size_t, QelAllocator*), void (*Destroy)(T*)>
struct Parsed
{
    T* doc;
    explicit Parsed(const std::string& text)
        : doc(Create(text.data(), text.size(), xmltest::Allocator()))
    {
    }
    ~Parsed() { Destroy(doc); }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};
using Commands =
    Parsed<QelVizeCommands, QelVizeCommandsCreateFromXmlWithLength, QelVizeCommandsDestroy>;
using Replies =
    Parsed<QelVizeReplies, QelVizeRepliesCreateFromXmlWithLength, QelVizeRepliesDestroy>;
using Participants =
    Parsed<QelPartPkgParticipantPackage, QelPartPkgParticipantPackageCreateFromXmlWithLength,
           QelPartPkgParticipantPackageDestroy>;
using Selection = Parsed<QelSelPartPkgSelectedParticipantPackage,
                         QelSelPartPkgSelectedParticipantPackageCreateFromXmlWithLength,
                         QelSelPartPkgSelectedParticipantPackageDestroy>;
using Meshes = Parsed<QelMeshPkgMeshPackage, QelMeshPkgMeshPackageCreateFromXmlWithLength,
                      QelMeshPkgMeshPackageDestroy>;

} // namespace vizetest
