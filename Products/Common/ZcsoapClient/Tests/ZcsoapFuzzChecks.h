#pragma once
// The fuzzing check of the portal binding, shared by the libFuzzer target
// and the corpus replay: any text is parsed as a test document; a parsed
// document is read through every getter its body offers, encoded, and the
// encoding must parse again and encode to the same text.
#include <cstdint>
#include <cstring>
#include <string>

#include "SDK/Qel/Os/QelAllocator.h"
#include "ZcsoapReplyAlternatives.h"
#include "ZcsoapTestSupport.h"

namespace zcsoaptest
{

// Reads every member through its getter; the texts are walked so that a
// getter handing out a dangling pointer shows under the sanitizers.
inline size_t Touch(const char* text)
{
    size_t n = 0;
    while (text != nullptr && text[n] != '\0')
        ++n;
    return n;
}

inline size_t Touch(const QelBool* value)
{
    return value != nullptr ? static_cast<size_t>(*value != 0) : 0;
}

inline size_t Touch(const QelVector_QelString* items)
{
    size_t n = 0;
    for (const QelString* s = items != nullptr ? items->begin : nullptr;
         items != nullptr && s != items->end; ++s)
        n += Touch(QelStringGetCStr(s));
    return n;
}

inline size_t ReadRoomMode(ZcsoapRoomModeParam* m)
{
    return Touch(ZcsoapRoomModeParamGetRoomURL(m)) + Touch(ZcsoapRoomModeParamGetIsLocked(m)) +
           Touch(ZcsoapRoomModeParamGetHasPIN(m)) + Touch(ZcsoapRoomModeParamGetHasPin(m)) +
           Touch(ZcsoapRoomModeParamGetRoomPIN(m)) + Touch(ZcsoapRoomModeParamGetWebCastURL(m)) +
           Touch(ZcsoapRoomModeParamGetHasWebCastPIN(m)) +
           Touch(ZcsoapRoomModeParamGetWebCastPIN(m)) +
           Touch(ZcsoapRoomModeParamGetHasModeratorPIN(m)) +
           Touch(ZcsoapRoomModeParamGetModeratorPIN(m)) +
           Touch(ZcsoapRoomModeParamGetUnparsedConst(m));
}

inline size_t ReadEntity(ZcsoapEntityParam* e)
{
    size_t n =
        Touch(ZcsoapEntityParamGetEntityID(e)) + Touch(ZcsoapEntityParamGetParticipantID(e)) +
        Touch(ZcsoapEntityParamGetEntityType(e)) + Touch(ZcsoapEntityParamGetOwnerID(e)) +
        Touch(ZcsoapEntityParamGetDisplayName(e)) + Touch(ZcsoapEntityParamGetExtension(e)) +
        Touch(ZcsoapEntityParamGetEmailAddress(e)) + Touch(ZcsoapEntityParamGetTenant(e)) +
        Touch(ZcsoapEntityParamGetDescription(e)) + Touch(ZcsoapEntityParamGetLanguage(e)) +
        Touch(ZcsoapEntityParamGetMemberStatus(e)) + Touch(ZcsoapEntityParamGetMemberMode(e)) +
        Touch(ZcsoapEntityParamGetCanCallDirect(e)) + Touch(ZcsoapEntityParamGetCanJoinMeeting(e)) +
        Touch(ZcsoapEntityParamGetCanRecordMeeting(e)) +
        Touch(ZcsoapEntityParamGetIsInMyContacts(e)) + Touch(ZcsoapEntityParamGetRoomStatus(e)) +
        Touch(ZcsoapEntityParamGetCanControl(e)) + Touch(ZcsoapEntityParamGetAudio(e)) +
        Touch(ZcsoapEntityParamGetVideo(e)) + Touch(ZcsoapEntityParamGetAppshare(e)) +
        Touch(ZcsoapEntityParamGetUnparsedConst(e));
    if (ZcsoapRoomModeParam* mode = ZcsoapEntityParamGetRoomMode(e))
        n += ReadRoomMode(mode);
    return n;
}

inline size_t ReadDetail(ZcsoapDetailParam* d)
{
    using Get = ZcsoapErrorMessageParam* (*)(ZcsoapDetailParam*);
    const Get getters[] = {
        ZcsoapDetailParamGetInvalidArgumentFault,    ZcsoapDetailParamGetGeneralFault,
        ZcsoapDetailParamGetConferenceLockedFault,   ZcsoapDetailParamGetWrongPinFault,
        ZcsoapDetailParamGetWrongPINFault,           ZcsoapDetailParamGetResourceNotAvailableFault,
        ZcsoapDetailParamGetAccessRestrictedFault,   ZcsoapDetailParamGetEndpointNotBoundFault,
        ZcsoapDetailParamGetRoomIsFullFault,         ZcsoapDetailParamGetControlMeetingFault,
        ZcsoapDetailParamGetPrefixNotConfiguredFault};
    const QelInt selector = QelXsdChoiceZcsoapDetailParamGetSelector(ZcsoapDetailParamGetC0(d));
    size_t held = 0;
    for (Get get : getters)
        if (ZcsoapErrorMessageParam* value = get(d))
            held += 1 + Touch(ZcsoapErrorMessageParamGetErrorMessage(value));
    // Exactly one alternative answers for a held selector, none otherwise.
    const bool named =
        Touch(QelXsdChoiceZcsoapDetailParamEnumsToCStr(selector)) != strlen("Unknown enum");
    if ((held != 0) != (selector != 0) || named != (selector != 0))
        __builtin_trap();
    return held;
}

inline size_t ReadDocument(ZcsoapTestDocument* doc)
{
    size_t n = Touch(ZcsoapTestDocumentGetUnparsedAttrAttribute(doc));
    if (ZcsoapFaultResponseParam* fault = ZcsoapTestDocumentGetFault(doc))
        n += Touch(ZcsoapFaultResponseParamGetFaultcode(fault)) +
             Touch(ZcsoapFaultResponseParamGetFaultstring(fault)) +
             ReadDetail(ZcsoapFaultResponseParamGetDetail(fault));
    if (ZcsoapDetailParam* detail = ZcsoapTestDocumentGetDetail(doc))
        n += ReadDetail(detail);
    if (ZcsoapRoomModeParam* mode = ZcsoapTestDocumentGetRoomMode(doc))
        n += ReadRoomMode(mode);
    if (QelVector_ZcsoapEntityParam* list = ZcsoapTestDocumentGetEntity(doc))
        for (ZcsoapEntityParam* e = list->begin; e != list->end; ++e)
            n += ReadEntity(e);
    return n;
}

inline std::string EncodeEnvelope(const ZcsoapResponseBody* env, QelAllocator* allocator)
{
    return Encoded(allocator, [&](QelString* out)
                   { return ZcsoapResponseBodyEncodeRoot(env, true, false, out); });
}

// Reads what arrived in a reply: exactly the alternative of the selector
// answers its getter; its members are all read by encoding it.
inline void ReadReply(ZcsoapResponseBody* env)
{
    ZcsoapResponses* body = ZcsoapResponseBodyGetBody(env);
    const QelInt selector = QelXsdChoiceZcsoapResponsesGetSelector(ZcsoapResponsesGetC0(body));
    int held = 0;
#define ZCSOAP_READ(sel, alt, type)                                                                \
    if (ZcsoapResponsesGet##alt(body) != nullptr)                                                  \
        held += selector == (sel) ? 1 : 100;
    ZCSOAP_REPLY_ALTERNATIVES(ZCSOAP_READ)
#undef ZCSOAP_READ
    (void)Touch(ZcsoapResponseBodyGetHeader(env));
    (void)Touch(ZcsoapResponseBodyGetUnparsedAttrAttribute(env));
    if (held != (selector != 0 ? 1 : 0))
        __builtin_trap();
    if (ZcsoapFaultResponseParam* fault = ZcsoapResponsesGetFault(body))
        (void)ReadDetail(ZcsoapFaultResponseParamGetDetail(fault));
}

// False when a parsed text does not come back from its own encoding: parse,
// read, encode, parse and read that, encode again, and compare.
template <typename T, typename Create, typename Read, typename Encode, typename Destroy>
bool RoundTrip(const uint8_t* data, size_t size, QelAllocator* allocator, Create create, Read read,
               Encode encode, Destroy destroy)
{
    T* record = create(reinterpret_cast<const char*>(data), size, allocator);
    if (record == nullptr)
        return true;
    read(record);
    const std::string first = encode(record, allocator);
    destroy(record);
    if (first.empty())
        return false;
    T* again = create(first.data(), first.size(), allocator);
    if (again == nullptr)
        return false;
    read(again);
    const std::string second = encode(again, allocator);
    destroy(again);
    return second == first;
}

inline bool CheckDocument(const uint8_t* data, size_t size, QelAllocator* allocator)
{
    return RoundTrip<ZcsoapTestDocument>(
        data, size, allocator, ZcsoapTestDocumentCreateFromXmlWithLength,
        [](ZcsoapTestDocument* doc) { (void)ReadDocument(doc); },
        [](const ZcsoapTestDocument* doc, QelAllocator* a) { return EncodeDocument(doc, a); },
        ZcsoapTestDocumentDestroy);
}

inline bool CheckReply(const uint8_t* data, size_t size, QelAllocator* allocator)
{
    return RoundTrip<ZcsoapResponseBody>(data, size, allocator,
                                         ZcsoapResponseBodyCreateFromXmlWithLength, ReadReply,
                                         EncodeEnvelope, ZcsoapResponseBodyDestroy);
}

// A request body: whatever alternative it holds comes back from its own
// encoding, and the selector names an alternative of the table or none.
inline bool CheckRequest(const uint8_t* data, size_t size, QelAllocator* allocator)
{
    return RoundTrip<ZcsoapRequests>(
        data, size, allocator, ZcsoapRequestsCreateFromXmlWithLength,
        [](ZcsoapRequests* r)
        {
            const QelInt selector = QelXsdChoiceZcsoapRequestsGetSelector(ZcsoapRequestsGetC0(r));
            if (selector < 0 || selector == 2 || selector > 71)
                __builtin_trap();
        },
        [](const ZcsoapRequests* r, QelAllocator* a)
        {
            return Encoded(a, [&](QelString* out)
                           { return ZcsoapRequestsEncodeRoot(r, true, false, out); });
        },
        ZcsoapRequestsDestroy);
}

} // namespace zcsoaptest
