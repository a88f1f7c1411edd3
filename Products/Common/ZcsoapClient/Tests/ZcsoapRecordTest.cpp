// Record and choice operations of the portal binding: selector names,
// setting and assigning alternatives, copying entities, byte-wise
// comparisons, encoding; and every allocation of a parse or a copy failed in
// turn, which must give NULL or a complete record and never a leak.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "ZcsoapTestSupport.h"

using zcsoaptest::Encoded;

namespace
{

// Builds a message record in storage the caller provides and returns that same pointer. With null
// text the ErrorMessage stays unset. The caller has to destruct the record, also when setting the
// text failed, since that is reported without stopping the test.
ZcsoapErrorMessageParam* Message(ZcsoapErrorMessageParam* m, const char* text, QelAllocator* a)
{
    ZcsoapErrorMessageParamConstruct(m, a);
    if (text != nullptr)
    {
        EXPECT_NE(ZcsoapErrorMessageParamSetErrorMessage(m, text), nullptr);
    }
    return m;
}

TEST(ZcsoapRecords, DetailSelectorNamesSkipTheReservedPositions)
{
    // Positions 2 and 5 lie between named alternatives and still give "Unknown enum", just like 0,
    // -1 and 14 outside the range. The names also keep wrongPinFault and wrongPINFault apart by
    // case.
    const struct
    {
        QelInt selector;
        const char* name;
    } cases[] = {
        {-1, "Unknown enum"},
        {0, "Unknown enum"},
        {1, "QELXSDCHOICEZCSOAPDETAILPARAM_invalidArgumentFault"},
        {2, "Unknown enum"},
        {3, "QELXSDCHOICEZCSOAPDETAILPARAM_generalFault"},
        {5, "Unknown enum"},
        {6, "QELXSDCHOICEZCSOAPDETAILPARAM_wrongPinFault"},
        {7, "QELXSDCHOICEZCSOAPDETAILPARAM_wrongPINFault"},
        {13, "QELXSDCHOICEZCSOAPDETAILPARAM_prefixNotConfiguredFault"},
        {14, "Unknown enum"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(QelXsdChoiceZcsoapDetailParamEnumsToCStr(c.selector), c.name) << c.selector;
}

TEST(ZcsoapRecords, NumberedConstructorsBuildTheAlternativeOneAboveTheirNumber)
{
    QelTestAllocator allocator;
    ZcsoapErrorMessageParam m;
    Message(&m, "x", allocator.Get());
    using Construct =
        QelXsdChoiceZcsoapDetailParam* (*)(QelXsdChoiceZcsoapDetailParam*,
                                           const ZcsoapErrorMessageParam*, QelAllocator*);
    // The constructors count from 0, but selector 0 means that nothing is held, so each number is
    // shifted by one: Construct0 gives 1, Construct5 gives 6 and Construct12 gives 13.
    const struct
    {
        Construct construct;
        QelInt selector;
    } cases[] = {
        {QelXsdChoiceZcsoapDetailParamConstruct0, 1},
        {QelXsdChoiceZcsoapDetailParamConstruct2, 3},
        {QelXsdChoiceZcsoapDetailParamConstruct3, 4},
        {QelXsdChoiceZcsoapDetailParamConstruct5, 6},
        {QelXsdChoiceZcsoapDetailParamConstruct6, 7},
        {QelXsdChoiceZcsoapDetailParamConstruct12, 13},
    };
    for (const auto& c : cases)
    {
        // The storage is deliberately left uninitialised, since these functions construct and must
        // not rely on an earlier state.
        QelXsdChoiceZcsoapDetailParam choice;
        ASSERT_NE(c.construct(&choice, &m, allocator.Get()), nullptr);
        EXPECT_EQ(QelXsdChoiceZcsoapDetailParamGetSelector(&choice), c.selector);
        EXPECT_EQ(choice.allocator, allocator.Get());
        // Each choice is released before the next turn, while m stays usable as the source for all
        // of them.
        QelXsdChoiceZcsoapDetailParamDestruct(&choice);
    }
    ZcsoapErrorMessageParamDestruct(&m);
}

TEST(ZcsoapRecords, SettingAndAssigningAlternatives)
{
    // Two allocators make it visible whose allocator a record holds after an assignment. They are
    // declared before the records, so they outlive everything allocated from them.
    QelTestAllocator allocator, other;
    ZcsoapErrorMessageParam general, pin;
    Message(&general, "general", allocator.Get());
    Message(&pin, "pin", other.Get());
    ZcsoapDetailParam a, b;
    ZcsoapDetailParamConstructDefaultInternal_(&a, allocator.Get());
    ZcsoapDetailParamConstructDefaultInternal_(&b, other.Get());
    // A default-constructed choice already holds its allocator.
    EXPECT_EQ(a.C0.allocator, allocator.Get());
    EXPECT_EQ(ZcsoapDetailParamGetGeneralFault(&a), nullptr);
    ASSERT_NE(ZcsoapDetailParamSetGeneralFault(&a, &general), nullptr);
    ASSERT_NE(ZcsoapDetailParamSetWrongPINFault(&b, &pin), nullptr);
    // Another alternative replaces the held one.
    ASSERT_NE(ZcsoapDetailParamSetWrongPinFault(&a, &general), nullptr);
    // The choice went from generalFault to selector 6, so the getter of the old alternative must
    // return null again.
    EXPECT_EQ(QelXsdChoiceZcsoapDetailParamGetSelector(&a.C0), 6);
    EXPECT_EQ(ZcsoapDetailParamGetGeneralFault(&a), nullptr);
    // Different selectors: the destination becomes a copy with the source's allocator.
    ASSERT_NE(ZcsoapDetailParamAssign(&a, &b), nullptr);
    // The selector moved from 6 to 7 along with the value, and the allocator moved from the first
    // one to b's.
    EXPECT_EQ(QelXsdChoiceZcsoapDetailParamGetSelector(&a.C0), 7);
    EXPECT_EQ(a.C0.allocator, other.Get());
    // b is released before a is read, so the "pin" found in a must be a's own copy.
    ZcsoapDetailParamDestruct(&b);
    EXPECT_STREQ(ZcsoapErrorMessageParamGetErrorMessage(ZcsoapDetailParamGetWrongPINFault(&a)),
                 "pin");
    // Same selector: the value is assigned and the destination keeps its allocator.
    ZcsoapDetailParamConstructDefaultInternal_(&b, allocator.Get());
    // b now holds the same alternative as a, selector 7, but with the text "general". That leads
    // the next assignment into the branch for equal selectors, and the text shows whether the
    // value was replaced.
    ASSERT_NE(ZcsoapDetailParamSetWrongPINFault(&b, &general), nullptr);
    ASSERT_NE(QelXsdChoiceZcsoapDetailParamAssign(&b.C0, &a.C0), nullptr);
    EXPECT_EQ(b.C0.allocator, allocator.Get());
    EXPECT_STREQ(ZcsoapErrorMessageParamGetErrorMessage(ZcsoapDetailParamGetWrongPINFault(&b)),
                 "pin");
    // a was built with the first allocator but now holds the second one, so both must still exist
    // here.
    ZcsoapDetailParamDestruct(&a);
    ZcsoapDetailParamDestruct(&b);
    ZcsoapErrorMessageParamDestruct(&general);
    ZcsoapErrorMessageParamDestruct(&pin);
}

TEST(ZcsoapRecords, AFailedSetLeavesNoAlternativeNamed)
{
    QelTestAllocator allocator;
    ZcsoapErrorMessageParam value;
    // The text is long so that copying it has to allocate; a short one might fit inside the string
    // itself and the failure would never happen.
    Message(&value, "a message long enough to need storage", allocator.Get());
    ZcsoapDetailParam detail;
    ZcsoapDetailParamConstructDefaultInternal_(&detail, allocator.Get());
    // An alternative is held before the failure, to show what becomes of the old value when its
    // replacement cannot be built.
    ASSERT_NE(ZcsoapDetailParamSetGeneralFault(&detail, &value), nullptr);
    allocator.FailAlways();
    // The old alternative is gone by the time the new one fails, so a failed set does not restore
    // it: the selector goes from 3 to 0, and both getters below return null.
    EXPECT_EQ(ZcsoapDetailParamSetRoomIsFullFault(&detail, &value), nullptr);
    EXPECT_EQ(QelXsdChoiceZcsoapDetailParamGetSelector(&detail.C0), 0);
    EXPECT_EQ(ZcsoapDetailParamGetRoomIsFullFault(&detail), nullptr);
    EXPECT_EQ(ZcsoapDetailParamGetGeneralFault(&detail), nullptr);
    QelXsdChoiceZcsoapDetailParam built;
    EXPECT_EQ(QelXsdChoiceZcsoapDetailParamConstruct10(&built, &value, allocator.Get()), nullptr);
    // A failed constructor still writes selector 0, so the storage can be asked for its state.
    // There is no value in it to destruct.
    EXPECT_EQ(QelXsdChoiceZcsoapDetailParamGetSelector(&built), 0);
    // From here on allocations succeed again. The detail record remains valid with selector 0 and
    // is destructed like any other.
    allocator.Heal();
    ZcsoapDetailParamDestruct(&detail);
    ZcsoapErrorMessageParamDestruct(&value);
}

TEST(ZcsoapRecords, EncodingFaultsAndEntities)
{
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    ZcsoapFaultResponseParam fault;
    ZcsoapFaultResponseParamConstructDefaultInternal_(&fault, a);
    ZcsoapEntityParam entity;
    // The description is empty but required, so it is written as an empty element; the optional
    // members that were not set do not appear at all.
    ZcsoapEntityParamConstruct(&entity, "1", "Room", "R & D", "100", "", a);
    QelVector_ZcsoapEntityParam none;
    QelVector_ZcsoapEntityParamConstructDefault(&none, a);
    // The encoders run while this table is being filled, so the records must stay alive until
    // then; the loop below only compares finished strings.
    const struct
    {
        std::string encoded;
        const char* expected;
    } cases[] = {
        {Encoded(a, [&](QelString* o)
                 { return ZcsoapFaultResponseParamEncode(&fault, "Fault", "", "", false, o); }),
         "<Fault><faultcode></faultcode><faultstring></faultstring><detail></detail></Fault>"},
        {Encoded(a, [&](QelString* o)
                 { return ZcsoapEntityParamEncode(&entity, "Entity", "", "", false, o); }),
         "<Entity><entityID>1</entityID><EntityType>Room</EntityType><displayName>R &amp; "
         "D</displayName>"
         "<extension>100</extension><description></description></Entity>"},
        {Encoded(a,
                 [&](QelString* o)
                 {
                     // An empty list writes nothing, which alone would look the same as an encoder
                     // that failed. The dash is added only after the encoder reports success, so
                     // "-" proves both.
                     return QelVectorZcsoapEntityParamEncode(&none, "Entity", "", "", false, o) &&
                            QelStringAppendCStr(o, "-") != nullptr;
                 }),
         "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.encoded, c.expected);
    QelVector_ZcsoapEntityParamDestruct(&none);
    ZcsoapEntityParamDestruct(&entity);
    ZcsoapFaultResponseParamDestruct(&fault);
}

TEST(ZcsoapRecords, EntityCopiesOwnTheirRoomModeAndAssignmentDropsIt)
{
    QelTestAllocator allocator;
    ZcsoapEntityParam source, copy, plain;
    ASSERT_TRUE(zcsoaptest::MaximalEntity(&source, 1, allocator.Get()));
    ASSERT_NE(ZcsoapEntityParamConstructCopy(&copy, &source), nullptr);
    // The source is released before the copy is read, so a room mode shared between the two would
    // show up here.
    ZcsoapEntityParamDestruct(&source);
    ZcsoapRoomModeParam* mode = ZcsoapEntityParamGetRoomMode(&copy);
    ASSERT_NE(mode, nullptr);
    EXPECT_STREQ(ZcsoapRoomModeParamGetModeratorPIN(mode), "9 & <9>");
    // This entity has no room mode and no wildcard list, so assigning it must clear both in the
    // destination and not merely overwrite the required texts.
    ZcsoapEntityParamConstruct(&plain, "2", "Member", "M", "200", "d", allocator.Get());
    ASSERT_NE(ZcsoapEntityParamAssign(&copy, &plain), nullptr);
    EXPECT_EQ(ZcsoapEntityParamGetRoomMode(&copy), nullptr);
    EXPECT_EQ(ZcsoapEntityParamGetUnparsed(&copy), nullptr);
    EXPECT_STREQ(ZcsoapEntityParamGetEntityID(&copy), "2");
    ZcsoapEntityParamDestruct(&copy);
    ZcsoapEntityParamDestruct(&plain);
}

TEST(ZcsoapRecords, EntityComparisonsSeeStorageNotGarbage)
{
    // Records built in storage holding different garbage compare equal:
    // construction leaves no byte (padding included) undefined.
    QelTestAllocator allocator;
    // Raw bytes with the record's alignment let the test choose what the storage contains before
    // construction.
    alignas(ZcsoapEntityParam) unsigned char one[sizeof(ZcsoapEntityParam)];
    alignas(ZcsoapEntityParam) unsigned char two[sizeof(ZcsoapEntityParam)];
    // 0xAA and 0x55 differ in every bit, so any byte that construction leaves alone differs
    // between the two records and breaks the comparison.
    memset(one, 0xAA, sizeof one);
    memset(two, 0x55, sizeof two);
    auto* a = reinterpret_cast<ZcsoapEntityParam*>(one);
    auto* b = reinterpret_cast<ZcsoapEntityParam*>(two);
    ZcsoapEntityParamConstructDefaultInternal_(a, allocator.Get());
    ZcsoapEntityParamConstructDefaultInternal_(b, allocator.Get());
    EXPECT_TRUE(ZcsoapEntityParamEqual(a, b));
    EXPECT_FALSE(ZcsoapEntityParamLess(a, b));
    // Setting one optional member on b alone is enough to make the records unequal.
    ZcsoapEntityParamSetCanCallDirect(b, true);
    EXPECT_FALSE(ZcsoapEntityParamEqual(a, b));
    // Exactly one of the two directions may hold for unequal records. Which one is left open,
    // because it depends on the stored bytes.
    EXPECT_NE(ZcsoapEntityParamLess(a, b), ZcsoapEntityParamLess(b, a));
    EXPECT_TRUE(ZcsoapEntityParamEqual(b, b));
    ZcsoapEntityParamDestruct(a);
    ZcsoapEntityParamDestruct(b);
}

// ---------------------------------------------------------------- memory

// Every allocation of the parse failed in turn: each parse gives NULL or a
// record that encodes to exactly what a clean parse gives, and nothing
// stays allocated once it is destroyed.
void EveryAllocationFails(const std::string& text)
{
    QelTestAllocator allocator;
    ZcsoapTestDocument* clean = ZcsoapTestDocumentCreateFromXml(text.c_str(), allocator.Get());
    ASSERT_NE(clean, nullptr);
    // The text of an undisturbed parse is the reference for every later round.
    const std::string expected = zcsoaptest::EncodeDocument(clean, allocator.Get());
    ZcsoapTestDocumentDestroy(clean);
    // The count must start from zero, otherwise the check at the end of each round could not tell
    // a leak from blocks that were there before.
    ASSERT_EQ(allocator.LiveBlocks(), 0u);
    size_t failures = 0;
    // There is no upper limit because the number of allocations is not known. If a parse makes
    // three, rounds 1 to 3 each hit one, round 4 runs without a failure and ends the loop.
    for (size_t n = 1;; ++n)
    {
        allocator.FailOnCall(n);
        ZcsoapTestDocument* doc = ZcsoapTestDocumentCreateFromXml(text.c_str(), allocator.Get());
        // The failure count is cumulative, so only a rise since the last round shows that call n
        // was actually reached.
        const bool failed = allocator.Failures() > failures;
        failures = allocator.Failures();
        // The allocator must work again before the encoding below, which uses it too and would
        // otherwise run into the armed failure itself.
        allocator.Heal();
        if (doc != nullptr)
        {
            // A document may survive a failed allocation, but then nothing may be missing from it.
            EXPECT_EQ(zcsoaptest::EncodeDocument(doc, allocator.Get()), expected)
                << "allocation " << n;
            ZcsoapTestDocumentDestroy(doc);
        }
        ASSERT_EQ(allocator.LiveBlocks(), 0u) << "allocation " << n;
        if (!failed)
            break; // the parse needed fewer than n allocations
    }
}

TEST(ZcsoapRecords, FailedAllocationsGiveNoRecordOrACompleteOne)
{
    // The helper uses an allocator of its own, so the blocks of the document built here do not
    // enter its leak count.
    QelTestAllocator allocator;
    for (int body : {zcsoaptest::kFault, zcsoaptest::kEntities})
    {
        SCOPED_TRACE(body);
        ZcsoapTestDocument doc;
        ASSERT_TRUE(zcsoaptest::MaximalDocument(&doc, body, allocator.Get()));
        const std::string text = zcsoaptest::EncodeDocument(&doc, allocator.Get());
        ZcsoapTestDocumentDestruct(&doc);
        // A fatal check inside the helper returns only from the helper, so the loop still goes on
        // to the next body.
        EveryAllocationFails(text);
    }
}

TEST(ZcsoapRecords, FailedAllocationsInACopyGiveNoRecord)
{
    QelTestAllocator allocator;
    ZcsoapEntityParam source;
    ASSERT_TRUE(zcsoaptest::MaximalEntity(&source, 1, allocator.Get()));
    // Encoded once before any failure is armed; source stays unchanged and serves every round.
    const std::string expected =
        Encoded(allocator.Get(),
                [&](QelString* o) { return ZcsoapEntityParamEncode(&source, "E", "", "", 0, o); });
    for (size_t n = 1;; ++n)
    {
        // The count is taken anew in each round, before the failure is armed, so a rise can only
        // come from this copy.
        const size_t failures = allocator.Failures();
        allocator.FailOnCall(n);
        ZcsoapEntityParam copy;
        ZcsoapEntityParam* made = ZcsoapEntityParamConstructCopy(&copy, &source);
        const bool failed = allocator.Failures() > failures;
        allocator.Heal();
        // When the copy reports null there is no record, so it is neither encoded nor destructed.
        if (made != nullptr)
        {
            EXPECT_EQ(Encoded(allocator.Get(), [&](QelString* o)
                              { return ZcsoapEntityParamEncode(made, "E", "", "", 0, o); }),
                      expected);
            ZcsoapEntityParamDestruct(made);
        }
        // As with the parse, the first round without a failure has passed the copy's last
        // allocation, and its complete record has been compared as well.
        if (!failed)
            break;
    }
    ZcsoapEntityParamDestruct(&source);
}

} // namespace
