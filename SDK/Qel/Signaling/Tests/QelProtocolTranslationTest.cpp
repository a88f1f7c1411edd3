// Show parameters and identity lists between the model and the protocol
// types.
#include <gtest/gtest.h>

#include "QelProtocolTranslation.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Checks that show parameters and identity lists survive the trip from the model types to the
// protocol types and back. For parameters, cases are built by starting from Empty() and setting
// items; each is converted, some of its items are looked up in the protocol form, and the record
// converted back is compared with the model. For identities, one list goes through the append
// functions in both directions and has to come back equal. Protocol objects and lists are built on
// a QelTestAllocator and destructed before it leaves scope.
QelShowParameters Empty()
{
    QelShowParameters p;
    QelShowParametersConstruct(&p);
    return p;
}

// Each item on its own, all of them, and none: to the protocol form and back
// gives the same bits and values, and the protocol form holds exactly the
// items that were present.
TEST(QelShowParametersTranslationTest, ItemsTravelOnlyWithTheirBits)
{
    std::vector<QelShowParameters> cases;
    cases.push_back(Empty());
    QelShowParameters p = Empty();
    QelShowParametersSetWindowSize(&p, 1280, 720);
    cases.push_back(p);
    p = Empty();
    QelShowParametersSetPreference(&p, 1);
    cases.push_back(p);
    p = Empty();
    // The largest 32-bit unsigned width has to come back from the protocol form unchanged.
    QelShowParametersSetMinWindowSize(&p, 4294967295u, 1);
    cases.push_back(p);
    p = Empty();
    QelShowParametersSetFrameRate(&p, 30);
    QelShowParametersSetPixelRate(&p, 2);
    QelShowParametersSetBandwidth(&p, 3);
    QelShowParametersSetMinFrameRate(&p, 4);
    QelShowParametersSetMinPixelRate(&p, 5);
    QelShowParametersSetMinBandwidth(&p, 6);
    // A present item with the value zero: the bit, not the value, has to decide whether it
    // travels.
    QelShowParametersSetTemporalSpatialTradeoff(&p, 0);
    QelShowParametersSetWindowSize(&p, 640, 360);
    QelShowParametersSetMinWindowSize(&p, 160, 90);
    QelShowParametersSetPreference(&p, 9);
    cases.push_back(p);

    for (const QelShowParameters& model : cases)
    {
        QelTestAllocator test;
        QelProtocolShowParameters protocol;
        ASSERT_EQ(&protocol,
                  QelProtocolShowParametersConstructFromGeneric(&protocol, &model, test.Get()));
        // A null getter result stands for an absent item, so it has to agree with the model's
        // presence bit. Items not looked up here, such as the frame rate, are covered by the
        // comparison after the way back.
        EXPECT_EQ(QelShowParametersHasWindowSize(&model),
                  QelProtocolShowParametersGetWindowSize(&protocol) != nullptr);
        EXPECT_EQ(QelShowParametersHasMinWindowSize(&model),
                  QelProtocolShowParametersGetMinWindowSize(&protocol) != nullptr);
        EXPECT_EQ(QelShowParametersHasPreference(&model),
                  QelProtocolShowParametersGetPreference(&protocol) != nullptr);
        EXPECT_EQ(QelShowParametersHasTemporalSpatialTradeoff(&model),
                  QelProtocolShowParametersGetTemporalSpatialTradeoff(&protocol) != nullptr);
        if (QelShowParametersHasWindowSize(&model))
        {
            QelProtocolResolution* size = QelProtocolShowParametersGetWindowSize(&protocol);
            EXPECT_EQ(static_cast<QelInt>(model.windowWidth), *QelProtocolResolutionGetWidth(size));
            EXPECT_EQ(static_cast<QelInt>(model.windowHeight),
                      *QelProtocolResolutionGetHeight(size));
        }

        QelShowParameters back = Empty();
        // With all bits set beforehand, a bit that the conversion left standing would make the
        // presence comparison below fail, even for the empty case.
        back.presence = ~0u; // cleared first
        ASSERT_EQ(&back, QelShowParametersConstructFromProtocol(&back, &protocol));
        EXPECT_EQ(model.presence, back.presence);
        EXPECT_TRUE(QelShowParametersEqual(&model, &back));
        QelProtocolShowParametersDestruct(&protocol);
    }
}

TEST(QelIdentityTranslationTest, ListsKeepNamesVersionsAndOrder)
{
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    QelVector_QelIdentity model;
    QelVector_QelIdentityConstructDefault(&model, a);
    // Two entries share a name but differ in version, and one version is empty, so merging by
    // name, sorting or dropping entries without a version would be noticed.
    for (auto [name, version] : {std::pair{"Zelto", "4.2"}, {"Engine", ""}, {"Zelto", "4.1"}})
    {
        QelIdentity identity;
        QelIdentityConstruct(&identity, name, version, a);
        QelVector_QelIdentityPushBack(&model, &identity);
        QelIdentityDestruct(&identity);
    }

    QelVector_QelProtocolIdentity protocol;
    QelVector_QelProtocolIdentityConstructDefault(&protocol, a);
    // A null source gives null and adds nothing: the size after the next call is exactly 3.
    EXPECT_EQ(nullptr, QelProtocolIdentityListAppendFromGeneric(&protocol, nullptr));
    ASSERT_EQ(&protocol, QelProtocolIdentityListAppendFromGeneric(&protocol, &model));
    ASSERT_EQ(3u, QelVector_QelProtocolIdentitySize(&protocol));
    EXPECT_STREQ("Engine", QelProtocolIdentityGetName(&protocol.begin[1]));

    QelVector_QelIdentity back;
    QelVector_QelIdentityConstructDefault(&back, a);
    EXPECT_EQ(nullptr, QelIdentityListAppendFromProtocol(&back, nullptr));
    ASSERT_EQ(&back, QelIdentityListAppendFromProtocol(&back, &protocol));
    EXPECT_TRUE(QelVector_QelIdentityEqual(&model, &back));

    // Appending keeps what the list held.
    ASSERT_EQ(&back, QelIdentityListAppendFromProtocol(&back, &protocol));
    // The three entries from the first append plus three more.
    EXPECT_EQ(6u, QelVector_QelIdentitySize(&back));

    QelVector_QelIdentityDestruct(&back);
    QelVector_QelProtocolIdentityDestruct(&protocol);
    QelVector_QelIdentityDestruct(&model);
}

} // namespace
