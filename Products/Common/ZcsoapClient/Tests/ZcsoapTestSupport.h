/*
 * Builds constructed test records bottom up: wildcard items go into room modes, room modes into
 * entities, an error message into a detail and a detail into a fault, and MaximalDocument puts one
 * of these bodies into a test document. Each builder constructs its target first and then fills
 * it, reporting a failed step as false, so the caller destroys the target whatever the result.
 * Temporaries are destroyed by the function that made them, after the setter has run.
 * EncodeDocument then turns a finished document into text for comparison.
 */
#pragma once
// Maximal portal records (every optional member, three-item lists, a
// wildcard item in a foreign namespace, the test document's attribute) and
// their text, shared by the tests, the schema dump and the fuzzer.
#include <string>

#include "Zcsoap.h"
#include "ZcsoapTest.h"

namespace zcsoaptest
{

// The xml prefix is bound in every document, so this item stays in its
// namespace however it is re-encoded (the parser passes namespace
// declarations over, also inside wildcard items).
inline constexpr const char kForeignItem[] = "<xml:extra kind=\"other\">a &amp; b</xml:extra>";

// Takes the length from the string instead of searching for a terminator, so a zero byte inside
// the text would survive.
inline std::string Text(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// The temporary string is destroyed whether or not the push succeeded; a failed construction
// returns early, with nothing to destroy.
inline bool PushText(QelVector_QelString* vector, const char* text, QelAllocator* allocator)
{
    QelString s;
    if (QelStringConstructCStr(&s, text, allocator) == nullptr)
        return false;
    const bool ok = QelVector_QelStringPushBack(vector, &s);
    QelStringDestruct(&s);
    return ok;
}

// Constructs the vector before the first push, so the caller must destroy it even on false. A
// failed push ends the chain and leaves the items pushed so far.
inline bool WildcardItems(QelVector_QelString* items, QelAllocator* allocator)
{
    QelVector_QelStringConstructDefault(items, allocator);
    return PushText(items, kForeignItem, allocator) &&
           PushText(items, "<xml:note>two</xml:note>", allocator) &&
           PushText(items, "<xml:note>three</xml:note>", allocator);
}

// HasPIN and HasPin are two separate members and get opposite values, so mixing them up shows in
// the text. The moderator PIN holds an ampersand and angle brackets to exercise escaping.
inline bool MaximalRoomMode(ZcsoapRoomModeParam* mode, QelAllocator* allocator)
{
    ZcsoapRoomModeParamConstruct(mode, true, allocator);
    QelVector_QelString items;
    const bool ok = WildcardItems(&items, allocator) &&
                    ZcsoapRoomModeParamSetRoomURL(mode, "https://portal.example/room/7") &&
                    ZcsoapRoomModeParamSetHasPIN(mode, false) &&
                    ZcsoapRoomModeParamSetHasPin(mode, true) &&
                    ZcsoapRoomModeParamSetRoomPIN(mode, "1234") &&
                    ZcsoapRoomModeParamSetWebCastURL(mode, "https://portal.example/cast/7") &&
                    ZcsoapRoomModeParamSetHasWebCastPIN(mode, true) &&
                    ZcsoapRoomModeParamSetWebCastPIN(mode, "55") &&
                    ZcsoapRoomModeParamSetHasModeratorPIN(mode, true) &&
                    ZcsoapRoomModeParamSetModeratorPIN(mode, "9 & <9>") &&
                    ZcsoapRoomModeParamSetUnparsedWithString_(mode, &items);
    QelVector_QelStringDestruct(&items);
    return ok;
}

// Entity `n` of a list: every member present, texts told apart by n.
inline bool MaximalEntity(ZcsoapEntityParam* entity, int n, QelAllocator* allocator)
{
    const std::string id = "e" + std::to_string(n);
    ZcsoapEntityParamConstruct(entity, id.c_str(), "Member", ("Name \"" + id + "\"").c_str(),
                               ("10" + std::to_string(n)).c_str(), "desc", allocator);
    ZcsoapRoomModeParam mode;
    QelVector_QelString items;
    bool ok = MaximalRoomMode(&mode, allocator);
    // The call stands before ok on purpose: items must be constructed even when the room mode
    // failed, because both are destroyed below.
    ok = WildcardItems(&items, allocator) && ok;
    // Here ok comes first, so no setter runs once one of the temporaries could not be filled.
    ok = ok && ZcsoapEntityParamSetParticipantID(entity, ("p" + id).c_str()) &&
         ZcsoapEntityParamSetOwnerID(entity, "owner") &&
         ZcsoapEntityParamSetEmailAddress(entity, (id + "@example.org").c_str()) &&
         ZcsoapEntityParamSetTenant(entity, "tenant") &&
         ZcsoapEntityParamSetLanguage(entity, "en_GB") &&
         ZcsoapEntityParamSetMemberStatus(entity, "Online") &&
         ZcsoapEntityParamSetMemberMode(entity, "Available") &&
         ZcsoapEntityParamSetCanCallDirect(entity, true) &&
         ZcsoapEntityParamSetCanJoinMeeting(entity, false) &&
         ZcsoapEntityParamSetCanRecordMeeting(entity, true) &&
         ZcsoapEntityParamSetIsInMyContacts(entity, false) &&
         ZcsoapEntityParamSetRoomStatus(entity, "Occupied") &&
         ZcsoapEntityParamSetRoomMode(entity, &mode) &&
         ZcsoapEntityParamSetCanControl(entity, true) && ZcsoapEntityParamSetAudio(entity, false) &&
         ZcsoapEntityParamSetVideo(entity, true) && ZcsoapEntityParamSetAppshare(entity, false) &&
         ZcsoapEntityParamSetUnparsedWithString_(entity, &items);
    ZcsoapRoomModeParamDestruct(&mode);
    QelVector_QelStringDestruct(&items);
    return ok;
}

// The message is a temporary handed to the detail's setter and destroyed here on success and
// failure alike.
inline bool MaximalDetail(ZcsoapDetailParam* detail, QelAllocator* allocator)
{
    ZcsoapDetailParamConstructDefaultInternal_(detail, allocator);
    ZcsoapErrorMessageParam message;
    ZcsoapErrorMessageParamConstruct(&message, allocator);
    const bool ok =
        ZcsoapErrorMessageParamSetErrorMessage(&message, "PIN < 4 digits & \"wrong\"") &&
        ZcsoapDetailParamSetWrongPINFault(detail, &message);
    ZcsoapErrorMessageParamDestruct(&message);
    return ok;
}

inline bool MaximalFault(ZcsoapFaultResponseParam* fault, QelAllocator* allocator)
{
    ZcsoapDetailParam detail;
    bool ok = MaximalDetail(&detail, allocator);
    // The constructor runs even when the detail was not filled completely; ok is joined last, so
    // the earlier failure still reaches the caller.
    ok = ZcsoapFaultResponseParamConstruct(fault, "soap:Server", "WrongPINFault: the PIN is wrong",
                                           &detail, allocator) != nullptr &&
         ok;
    ZcsoapDetailParamDestruct(&detail);
    return ok;
}

// The test document's bodies, by selector.
enum Body
{
    // The values are the generated selectors themselves, so a selector can be passed as a body
    // without a translation table.
    kFault = ZCSOAPTESTBODY_fault,
    kDetail = ZCSOAPTESTBODY_detail,
    kRoomMode = ZCSOAPTESTBODY_roomMode,
    kEntities = ZCSOAPTESTBODY_entity,
};

// A document holding the maximal record of `body` (three entities for the
// list), a number, a level and the wildcard attribute.
inline bool MaximalDocument(ZcsoapTestDocument* doc, int body, QelAllocator* allocator)
{
    // Comes before anything that can fail: the caller destroys the document also when false is
    // returned.
    ZcsoapTestDocumentConstructDefaultInternal_(doc, allocator);
    bool ok = ZcsoapTestDocumentSetCount(doc, 16) &&
              ZcsoapTestDocumentSetLevel(doc, ZCSOAPTESTLEVEL_High) &&
              ZcsoapTestDocumentSetUnparsedAttrAttribute(doc, "a \"quoted\" & <odd> value");
    switch (body)
    {
    case kFault:
    {
        ZcsoapFaultResponseParam fault;
        // With ok last, the builder runs even after an earlier failure, so the destructor below
        // meets a constructed record. The other cases keep the same order.
        ok = MaximalFault(&fault, allocator) && ZcsoapTestDocumentSetFault(doc, &fault) && ok;
        ZcsoapFaultResponseParamDestruct(&fault);
        break;
    }
    case kDetail:
    {
        ZcsoapDetailParam detail;
        ok = MaximalDetail(&detail, allocator) && ZcsoapTestDocumentSetDetail(doc, &detail) && ok;
        ZcsoapDetailParamDestruct(&detail);
        break;
    }
    case kRoomMode:
    {
        ZcsoapRoomModeParam mode;
        ok = MaximalRoomMode(&mode, allocator) && ZcsoapTestDocumentSetRoomMode(doc, &mode) && ok;
        ZcsoapRoomModeParamDestruct(&mode);
        break;
    }
    // Takes kEntities and also any value without a case of its own, so an unknown selector yields
    // the entity list.
    default:
    {
        QelVector_ZcsoapEntityParam list;
        QelVector_ZcsoapEntityParamConstructDefault(&list, allocator);
        for (int n = 1; n <= 3; ++n)
        {
            ZcsoapEntityParam entity;
            // A failure does not stop the loop; ok carries it along, and each entity is still
            // built and destroyed in its own pass.
            ok = MaximalEntity(&entity, n, allocator) &&
                 QelVector_ZcsoapEntityParamPushBack(&list, &entity) && ok;
            ZcsoapEntityParamDestruct(&entity);
        }
        ok = ZcsoapTestDocumentSetEntity(doc, &list) && ok;
        QelVector_ZcsoapEntityParamDestruct(&list);
        break;
    }
    }
    return ok;
}

// `encode` appends to a string on `allocator`; the text, or "" when it failed.
template <typename Fn> std::string Encoded(QelAllocator* allocator, Fn encode)
{
    // The output string lives only inside this call, so its text is copied out before it is
    // destroyed. An encoder that succeeds without writing anything also gives "", which callers
    // cannot tell from a failure.
    QelString out;
    QelStringConstructDefault(&out, allocator);
    std::string text = encode(&out) ? Text(&out) : std::string();
    QelStringDestruct(&out);
    return text;
}

inline std::string EncodeDocument(const ZcsoapTestDocument* doc, QelAllocator* allocator,
                                  bool withNamespace = false)
{
    return Encoded(allocator, [&](QelString* out)
                   { return ZcsoapTestDocumentEncodeRoot(doc, withNamespace, false, out); });
}

} // namespace zcsoaptest
