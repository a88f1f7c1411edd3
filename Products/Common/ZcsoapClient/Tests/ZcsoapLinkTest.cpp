// Every operation the portal's callers and tables name exists under that
// name: a table of addresses that only links when each one is there.
#include <gtest/gtest.h>

#include "Zcsoap.h"

namespace
{

// Builds one table row from a single identifier: the # operator spells it as text and & takes its
// address, so label and symbol cannot drift apart. It takes functions and data tables alike,
// because either address converts to const void*. An undeclared name stops the compile, and a
// declared name without a definition stops the link.
#define ZCSOAP_NAME(fn)                                                                            \
    {                                                                                              \
#fn, reinterpret_cast < const void*>(&fn)                                                  \
    }

// One row of the link table. The address is what forces the linker to resolve the symbol; the text
// only serves to say which row failed.
struct Named
{
    const char* name;
    // Typed as const void* so that functions of differing signatures and the const type tables fit
    // in one array. It is compared with null and never called or read through.
    const void* address;
};

// The grouping and order of rows carry no meaning, since the test visits each row on its own.
// Removing a row drops the guarantee that its symbol is defined, even when no other test uses that
// symbol.
const Named kNames[] = {
    // The fault, as the portal client reads it.
    ZCSOAP_NAME(ZcsoapFaultResponseParamGetDetail),
    ZCSOAP_NAME(ZcsoapFaultResponseParamGetFaultstring),
    ZCSOAP_NAME(ZcsoapFaultResponseParamGetFaultcode),
    ZCSOAP_NAME(ZcsoapFaultResponseParamGetFaultcodeWithString_),
    ZCSOAP_NAME(ZcsoapFaultResponseParamGetFaultstringWithString_),
    ZCSOAP_NAME(ZcsoapFaultResponseParamSetFaultcode),
    ZCSOAP_NAME(ZcsoapFaultResponseParamSetFaultstring),
    ZCSOAP_NAME(ZcsoapFaultResponseParamSetFaultcodeWithString_),
    ZCSOAP_NAME(ZcsoapFaultResponseParamSetFaultstringWithString_),
    ZCSOAP_NAME(ZcsoapFaultResponseParamSetDetail),
    ZCSOAP_NAME(ZcsoapFaultResponseParamConstruct),
    ZCSOAP_NAME(ZcsoapFaultResponseParamConstructWithString_),
    ZCSOAP_NAME(ZcsoapFaultResponseParamConstructDefaultInternal_),
    ZCSOAP_NAME(ZcsoapFaultResponseParamConstructCopy),
    ZCSOAP_NAME(ZcsoapFaultResponseParamAssign),
    ZCSOAP_NAME(ZcsoapFaultResponseParamAssignNoAttrs_),
    ZCSOAP_NAME(ZcsoapFaultResponseParamDestruct),
    ZCSOAP_NAME(ZcsoapFaultResponseParamEncode),
    ZCSOAP_NAME(ZcsoapDetailParamGetC0),
    ZCSOAP_NAME(ZcsoapDetailParamSetC0),
    ZCSOAP_NAME(ZcsoapDetailParamConstruct),
    ZCSOAP_NAME(ZcsoapDetailParamGetWrongPinFault),
    ZCSOAP_NAME(ZcsoapDetailParamGetWrongPINFault),
    ZCSOAP_NAME(ZcsoapDetailParamSetRoomIsFullFault),
    ZCSOAP_NAME(ZcsoapDetailParamGetPrefixNotConfiguredFault),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamGetSelector),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamEnumsToCStr),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamGetWrongPINFault),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamSetWrongPINFault),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstructWrongPINFault),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstruct0),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstruct2),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstruct3),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstruct5),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstruct6),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstruct12),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstructDefaultInternal_),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamConstructCopy),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamAssign),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamDestruct),
    ZCSOAP_NAME(QelXsdChoiceZcsoapDetailParamEncode),
    ZCSOAP_NAME(ZcsoapErrorMessageParamConstruct),
    ZCSOAP_NAME(ZcsoapErrorMessageParamGetErrorMessage),
    ZCSOAP_NAME(ZcsoapErrorMessageParamGetErrorMessageWithString_),
    ZCSOAP_NAME(ZcsoapErrorMessageParamSetErrorMessage),
    ZCSOAP_NAME(ZcsoapErrorMessageParamSetErrorMessageWithString_),
    // The entity and its room mode, as the portal client reads them.
    ZCSOAP_NAME(ZcsoapEntityParamGetEntityID),
    ZCSOAP_NAME(ZcsoapEntityParamGetEntityIDWithString_),
    ZCSOAP_NAME(ZcsoapEntityParamSetEntityID),
    ZCSOAP_NAME(ZcsoapEntityParamGetParticipantID),
    ZCSOAP_NAME(ZcsoapEntityParamGetEntityType),
    ZCSOAP_NAME(ZcsoapEntityParamGetOwnerID),
    ZCSOAP_NAME(ZcsoapEntityParamGetDisplayName),
    ZCSOAP_NAME(ZcsoapEntityParamGetExtension),
    ZCSOAP_NAME(ZcsoapEntityParamGetEmailAddress),
    ZCSOAP_NAME(ZcsoapEntityParamGetTenant),
    ZCSOAP_NAME(ZcsoapEntityParamGetLanguage),
    ZCSOAP_NAME(ZcsoapEntityParamGetMemberStatus),
    ZCSOAP_NAME(ZcsoapEntityParamGetMemberMode),
    ZCSOAP_NAME(ZcsoapEntityParamGetCanCallDirect),
    ZCSOAP_NAME(ZcsoapEntityParamGetCanJoinMeeting),
    ZCSOAP_NAME(ZcsoapEntityParamGetRoomStatus),
    ZCSOAP_NAME(ZcsoapEntityParamGetRoomMode),
    ZCSOAP_NAME(ZcsoapEntityParamSetRoomMode),
    ZCSOAP_NAME(ZcsoapEntityParamGetCanControl),
    ZCSOAP_NAME(ZcsoapEntityParamGetAudio),
    ZCSOAP_NAME(ZcsoapEntityParamGetVideo),
    ZCSOAP_NAME(ZcsoapEntityParamGetAppshare),
    ZCSOAP_NAME(ZcsoapEntityParamGetUnparsed),
    ZCSOAP_NAME(ZcsoapEntityParamGetUnparsedConst),
    ZCSOAP_NAME(ZcsoapEntityParamGetUnparsedWithVector_),
    ZCSOAP_NAME(ZcsoapEntityParamSetUnparsedWithString_),
    ZCSOAP_NAME(ZcsoapEntityParamConstruct),
    ZCSOAP_NAME(ZcsoapEntityParamConstructWithString_),
    ZCSOAP_NAME(ZcsoapEntityParamEqual),
    ZCSOAP_NAME(ZcsoapEntityParamLess),
    ZCSOAP_NAME(ZcsoapEntityParamEncode),
    ZCSOAP_NAME(QelVectorZcsoapEntityParamEncode),
    ZCSOAP_NAME(QelVector_ZcsoapEntityParamConstructCopy),
    ZCSOAP_NAME(QelVector_ZcsoapEntityParamAssign),
    ZCSOAP_NAME(QelVector_ZcsoapEntityParamDestruct),
    ZCSOAP_NAME(QelVector_ZcsoapEntityParamClear),
    ZCSOAP_NAME(QelVector_ZcsoapEntityParamReserve),
    ZCSOAP_NAME(ZcsoapRoomModeParamConstruct),
    ZCSOAP_NAME(ZcsoapRoomModeParamGetRoomURL),
    ZCSOAP_NAME(ZcsoapRoomModeParamGetIsLocked),
    ZCSOAP_NAME(ZcsoapRoomModeParamGetHasPIN),
    ZCSOAP_NAME(ZcsoapRoomModeParamGetHasPin),
    ZCSOAP_NAME(ZcsoapRoomModeParamSetHasPIN),
    ZCSOAP_NAME(ZcsoapRoomModeParamSetHasPin),
    ZCSOAP_NAME(ZcsoapRoomModeParamGetRoomPIN),
    ZCSOAP_NAME(ZcsoapRoomModeParamGetHasModeratorPIN),
    ZCSOAP_NAME(ZcsoapRoomModeParamGetModeratorPIN),
    ZCSOAP_NAME(ZcsoapRoomModeParamEncode),
    // The tables the parser walks.
    ZCSOAP_NAME(TypeInfo_ZcsoapFaultResponseParam),
    ZCSOAP_NAME(TypeInfo_ZcsoapDetailParam),
    ZCSOAP_NAME(TypeInfo_ZcsoapErrorMessageParam),
    ZCSOAP_NAME(TypeInfo_ZcsoapEntityParam),
    ZCSOAP_NAME(TypeInfo_ZcsoapRoomModeParam),
    ZCSOAP_NAME(TypeInfoAlternatives_QelXsdChoiceZcsoapDetailParam),
    ZCSOAP_NAME(TypeInfo_xsinteger),
};

// Node functions are reached through their table nodes only.
struct NodeFunction
{
    // A label for failure messages only; nothing looks the function up by this text, so it has to
    // be kept in step with the node and slot by hand.
    const char* name;
    // The type whose sequence is the root of the search, so the node id has to occur in that tree.
    const QelXsdTypeInfo* type;
    uint64_t node;
    char slot; // C, M, I, D, A or X (IDel)
};

// A row reads as a path. For MWrapper70 the search starts at the sequence of
// TypeInfo_ZcsoapDetailParam, stops at the particle with nodeId 70 and expects its modify pointer
// to be set. One node may have several rows, as 189 does for createItem, append and destroyItem.
const NodeFunction kNodeFunctions[] = {
    {"CWrapper83", &TypeInfo_ZcsoapFaultResponseParam, 83, 'C'},
    {"MWrapper83", &TypeInfo_ZcsoapFaultResponseParam, 83, 'M'},
    {"DWrapper83", &TypeInfo_ZcsoapFaultResponseParam, 83, 'D'},
    {"CWrapper64", &TypeInfo_ZcsoapDetailParam, 64, 'C'},
    {"MWrapper64", &TypeInfo_ZcsoapDetailParam, 64, 'M'},
    {"MWrapper70", &TypeInfo_ZcsoapDetailParam, 70, 'M'},
    {"MWrapper71", &TypeInfo_ZcsoapDetailParam, 71, 'M'},
    {"CWrapper65", &TypeInfo_ZcsoapDetailParam, 65, 'C'},
    {"MWrapper61", &TypeInfo_ZcsoapErrorMessageParam, 61, 'M'},
    {"CWrapper167", &TypeInfo_ZcsoapEntityParam, 167, 'C'},
    {"CWrapper184", &TypeInfo_ZcsoapEntityParam, 184, 'C'},
    {"MWrapper184", &TypeInfo_ZcsoapEntityParam, 184, 'M'},
    {"IWrapper189", &TypeInfo_ZcsoapEntityParam, 189, 'I'},
    {"AWrapper189", &TypeInfo_ZcsoapEntityParam, 189, 'A'},
    {"IDelWrapper189", &TypeInfo_ZcsoapEntityParam, 189, 'X'},
    {"IWrapper163", &TypeInfo_ZcsoapRoomModeParam, 163, 'I'},
    {"AWrapper163", &TypeInfo_ZcsoapRoomModeParam, 163, 'A'},
    {"IDelWrapper163", &TypeInfo_ZcsoapRoomModeParam, 163, 'X'},
};

// Searches the particle tree depth first, a parent before its parts and the parts in order, so the
// first match in that order wins. The starting particle must not be null, because its id is read
// at once.
const QelXsdParticle* FindNode(const QelXsdParticle* p, uint64_t node)
{
    if (p->nodeId == node)
        return p;
    // A particle with partCount 0 skips the loop, which ends the recursion at the leaves. A hit in
    // one branch returns straight away and leaves the later parts unvisited.
    for (int32_t i = 0; i < p->partCount; ++i)
        if (const QelXsdParticle* found = FindNode(p->parts[i], node))
            return found;
    // Null tells the caller one level up to go on with its next part; from the outermost call it
    // means the id is nowhere in the tree.
    return nullptr;
}

// Returns the chosen function pointer as a plain address, so that members of different function
// types can share one null check. The particle must not be null.
const void* Slot(const QelXsdParticle* p, char slot)
{
    switch (slot)
    {
    case 'C':
        return reinterpret_cast<const void*>(p->create);
    case 'M':
        return reinterpret_cast<const void*>(p->modify);
    case 'I':
        return reinterpret_cast<const void*>(p->createItem);
    case 'D':
        return reinterpret_cast<const void*>(p->destroy);
    case 'A':
        return reinterpret_cast<const void*>(p->append);
    // Takes X, and also any letter not listed above, so a mistyped slot in the table would be
    // checked against destroyItem instead of being reported.
    default:
        return reinterpret_cast<const void*>(p->destroyItem);
    }
}

// The main check happens before this runs, since the program does not link unless each symbol in
// the table is defined. The loop puts the table to use, so its references are not dropped as
// unused data.
TEST(ZcsoapLink, EveryNamedOperationAndTableExists)
{
    for (const Named& n : kNames)
        EXPECT_NE(n.address, nullptr) << n.name;
}

// Checks the node functions through the type tables instead of by symbol: a row passes when its
// node is found and the slot there is filled, whichever function fills it.
TEST(ZcsoapLink, EveryNamedNodeFunctionSitsInItsNode)
{
    for (const NodeFunction& f : kNodeFunctions)
    {
        const QelXsdParticle* node = FindNode(f.type->sequence, f.node);
        // An ASSERT, because Slot reads through the node on the next line. A missing node
        // therefore ends the whole test and leaves the later rows unchecked, while an empty slot
        // is only recorded and the loop goes on.
        ASSERT_NE(node, nullptr) << f.name;
        EXPECT_NE(Slot(node, f.slot), nullptr) << f.name;
    }
}

} // namespace
