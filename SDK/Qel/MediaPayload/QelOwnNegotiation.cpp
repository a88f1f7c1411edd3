#include "QelOwnNegotiation.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "QelMediaConnection.h"
#include "QelMediaPayloadLogInternal.h"
#include "QelOwnExtensionHeaders.h"
#include "QelOwnIdentity.h"
#include "SDK/Qel/Rtp/QelRtp.h"

namespace
{

struct OwnExtension
{
    const char* (*uri)();
    int32_t offeredId;
    QelRtpExtensionHeaderParserCallback parse;
    bool audioOnly;
};

// Indexed by kind (QEL_OWN_EXTENSION_...).
const OwnExtension kOwnExtensions[QEL_OWN_EXTENSION_KINDS] = {
    {QelTfrcExtensionHeaderGetUri, 6, QelTfrcExtensionHeaderParse, false},
    {QelSessionSequenceExtensionHeaderGetUri, 7, QelSessionSequenceExtensionHeaderParse, false},
    {QelEnergyExtensionHeaderGetUri, 8, QelEnergyExtensionHeaderParse, true},
};

constexpr QelSourceType kVideo = 0;
constexpr QelSourceType kAudio = 1;
constexpr uint32_t kFirstDynamic = 96;
constexpr uint32_t kLastDynamic = 127;
constexpr uint32_t kUnassigned = 255;

// The kind whose URI the header carries, or -1.
int OwnKind(const QelExtensionHeader* header)
{
    for (int kind = 0; kind < QEL_OWN_EXTENSION_KINDS; ++kind)
        if (QelStringEqualIgnoringCaseCStr(&header->uri, kOwnExtensions[kind].uri()))
            return kind;
    return -1;
}

bool ValidId(int64_t id)
{
    return id >= 1 && id <= 14;
}

bool IsH264(const char* name)
{
    return name && (strcasecmp(name, "H264-SVC") == 0 || strcasecmp(name, "H264") == 0 ||
                    strcasecmp(name, "H264-SVC-Draft02") == 0);
}

// Appends a message with the given parameter (name NULL: none); false when
// it cannot be built.
bool AppendMessage(QelVector_QelFeedbackMessage* messages, const char* name, const char* paramName,
                   const char* paramValue)
{
    QelFeedbackMessage message;
    if (!QelFeedbackMessageConstruct(&message, name, messages->allocator))
        return false;
    bool ok = true;
    if (paramName)
    {
        QelProperty param;
        ok = QelPropertyConstructCStr(&param, paramName, paramValue, messages->allocator);
        if (ok)
        {
            ok = QelVector_QelPropertyPushBack(&message.params, &param);
            QelPropertyDestruct(&param);
        }
    }
    ok = ok && QelVector_QelFeedbackMessagePushBack(messages, &message);
    QelFeedbackMessageDestruct(&message);
    return ok;
}

// A vector scope guard for the C-style vectors used here.
struct MessageList
{
    explicit MessageList(QelAllocator* allocator)
    {
        QelVector_QelFeedbackMessageConstructDefault(&v, allocator);
    }
    ~MessageList() { QelVector_QelFeedbackMessageDestruct(&v); }
    QelVector_QelFeedbackMessage v;
};

struct HeaderList
{
    explicit HeaderList(QelAllocator* allocator)
    {
        QelVector_QelExtensionHeaderConstructDefault(&v, allocator);
    }
    ~HeaderList() { QelVector_QelExtensionHeaderDestruct(&v); }
    QelVector_QelExtensionHeader v;
};

} // namespace

bool QelConnectionLevelZeltoExtensionHeadersGet(QelSourceType sourceType,
                                                QelVector_QelExtensionHeader* headers)
{
    for (const OwnExtension& own : kOwnExtensions)
    {
        if (own.audioOnly && sourceType != kAudio)
            continue;
        QelExtensionHeader header;
        if (!QelExtensionHeaderConstruct(&header, own.uri(), own.offeredId, headers->allocator))
            return false;
        QelExtensionHeaderSetDirection(&header, QEL_EXTENSION_HEADER_DIRECTION_SENDRECV);
        bool pushed = QelVector_QelExtensionHeaderPushBack(headers, &header);
        QelExtensionHeaderDestruct(&header);
        if (!pushed)
            return false;
    }
    return true;
}

bool QelConnectionAddZeltoExtensionHeaders(QelConnection* connection, QelAllocator* allocator)
{
    if (!QelConnectionIsUsingExtensionHeaders(connection))
        return true;
    HeaderList own(allocator);
    return QelConnectionLevelZeltoExtensionHeadersGet(QelConnectionGetSourceType(connection),
                                                      &own.v) &&
           QelConnectionSetExtensionHeaders(connection, &own.v);
}

bool QelConnectionLevelZeltoFeedbackMessagesGet(int32_t profile,
                                                QelVector_QelFeedbackMessage* messages)
{
    if (profile != QEL_PROFILE_AVPF)
        return true;
    for (const char* name : {"abafb", "albr"})
        if (!AppendMessage(messages, name, "app", QEL_OWN_FEEDBACK_APP_DOMAIN))
            QEL_LOG_WARNING(g_qelMediaConnectionLog, "Unable to offer feedback message %s", name);
    return true;
}

bool QelMediaLevelZeltoFeedbackMessagesGet(const char* encodingName,
                                           QelVector_QelFeedbackMessage* messages)
{
    if (!IsH264(encodingName))
        return true;
    for (const char* name : {"nack", "ccm fir"})
        if (!AppendMessage(messages, name, nullptr, nullptr))
            QEL_LOG_WARNING(g_qelMediaConnectionLog, "Unable to offer feedback message %s", name);
    return true;
}

bool QelConnectionAddZeltoFeedbackMessages(QelConnection* connection, QelAllocator* allocator)
{
    if (QelConnectionGetProfile(connection) != QEL_PROFILE_AVPF)
        return true;
    MessageList own(allocator);
    QelConnectionLevelZeltoFeedbackMessagesGet(QEL_PROFILE_AVPF, &own.v);
    if (!QelConnectionSetFeedbackMessages(connection, &own.v))
        QEL_LOG_WARNING(g_qelMediaConnectionLog,
                        "Unable to set the connection's feedback messages");

    QelVector_QelMedia* media = QelConnectionGetMedia(connection);
    if (QelConnectionGetSourceType(connection) != kVideo || !media)
        return true;
    QelVector_QelMedia updated;
    if (!QelVector_QelMediaConstructCopy(&updated, media))
        return true;
    for (QelMedia* m = updated.begin; m != updated.end; ++m)
    {
        if (!IsH264(QelMediaGetCodecMimeTypeCStr(m)))
            continue;
        MessageList messages(allocator);
        QelMediaLevelZeltoFeedbackMessagesGet(QelMediaGetCodecMimeTypeCStr(m), &messages.v);
        QelMediaSetFeedbackMessages(m, &messages.v);
    }
    QelConnectionSetMedia(connection, &updated);
    QelVector_QelMediaDestruct(&updated);
    return true;
}

bool QelConnectionBuildZeltoExtensionHeadersFromRemote_(QelConnection* local,
                                                        const QelConnection* remote)
{
    QelAllocator* allocator = QelConnectionGetAllocator(local);
    HeaderList result(allocator);
    const QelVector_QelExtensionHeader* offered = QelConnectionGetExtensionHeaders(remote);
    if (offered)
    {
        HeaderList own(allocator);
        if (!QelVector_QelExtensionHeaderAssign(&result.v, offered) ||
            !QelConnectionLevelZeltoExtensionHeadersGet(QelConnectionGetSourceType(remote), &own.v))
            return false;
        QelExtensionHeaderCompareAndMerge_(&result.v, &own.v);
    }
    return QelConnectionSetExtensionHeaders(local, &result.v);
}

QelMedia* FindCorrespondingMediaInList_(QelVector_QelMedia* list, const QelMedia* media)
{
    for (QelMedia* m = list->begin; m != list->end; ++m)
        if (QelMediaEqual(m, media))
            return m;
    return nullptr;
}

bool QelConnectionBuildZeltoFeedbackMessagesFromRemote_(QelConnection* local,
                                                        const QelConnection* remote)
{
    QelAllocator* allocator = QelConnectionGetAllocator(local);
    const QelVector_QelMedia* remoteMedia = QelConnectionGetMediaConst(remote);
    QelVector_QelMedia* localMedia = QelConnectionGetMedia(local);
    if (remoteMedia && localMedia)
    {
        for (const QelMedia* r = remoteMedia->begin; r != remoteMedia->end; ++r)
        {
            QelMedia* l = FindCorrespondingMediaInList_(localMedia, r);
            if (!l)
                continue;
            MessageList merged(allocator);
            if (!QelVector_QelFeedbackMessageAssign(&merged.v, QelMediaGetFeedbackMessagesConst(r)))
                return false;
            QelFeedbackMessageCompareAndMerge_(&merged.v, QelMediaGetFeedbackMessagesConst(l));
            if (!QelMediaSetFeedbackMessages(l, &merged.v))
                return false;
        }
    }
    MessageList result(allocator);
    const QelVector_QelFeedbackMessage* offered = QelConnectionGetFeedbackMessages(remote);
    if (offered)
    {
        MessageList own(allocator);
        QelConnectionLevelZeltoFeedbackMessagesGet(QelConnectionGetProfile(remote), &own.v);
        if (!QelVector_QelFeedbackMessageAssign(&result.v, offered))
            return false;
        QelFeedbackMessageCompareAndMerge_(&result.v, &own.v);
    }
    return QelConnectionSetFeedbackMessages(local, &result.v);
}

int32_t QelConnectionGetAbaFeedbackType(const QelConnection* connection)
{
    const QelVector_QelFeedbackMessage* messages = QelConnectionGetFeedbackMessages(connection);
    if (!messages)
        return 1;
    for (const QelFeedbackMessage* m = messages->begin; m != messages->end; ++m)
    {
        if (strcmp(QelFeedbackMessageGetName(m), "abafb") == 0)
            return 1;
        if (strcmp(QelFeedbackMessageGetName(m), "albr") == 0)
            return 2;
    }
    return 1;
}

// ---------------------------------------------------------------- media connection

uint8_t QelMediaConnectionGetTxRtpExtension(const QelMediaConnection* mc, uint32_t kind)
{
    return kind < QEL_OWN_EXTENSION_KINDS ? mc->txExtensionIds[kind] : QEL_OWN_EXTENSION_ID_NONE;
}

bool QelMediaConnectionSetTxRtpExtension(QelMediaConnection* mc, uint32_t kind, uint32_t id)
{
    if (kind >= QEL_OWN_EXTENSION_KINDS || !ValidId(id))
        return false;
    mc->txExtensionIds[kind] = static_cast<uint8_t>(id);
    return true;
}

bool QelMediaConnectionIsTxRtpExtensionSet(const QelMediaConnection* mc, uint32_t kind)
{
    return kind < QEL_OWN_EXTENSION_KINDS && mc->txExtensionIds[kind] < QEL_OWN_EXTENSION_ID_NONE;
}

bool QelMediaConnectionBindOwnExtensionParsers_(QelMediaConnection* mc)
{
    QelRtpExtensionHeaderParserConstruct(&mc->extensionHeaderParser);
    const QelVector_QelExtensionHeader* headers =
        QelConnectionGetExtensionHeaders(&mc->localConnection);
    if (!headers)
        return true;
    for (const QelExtensionHeader* h = headers->begin; h != headers->end; ++h)
    {
        int kind = OwnKind(h);
        if (kind < 0)
            continue;
        if (!ValidId(h->id))
        {
            QEL_LOG_ERROR(g_qelMediaConnectionLog, "Invalid ID %d for header extension %s",
                          static_cast<int>(h->id), QelExtensionHeaderGetUriCStr(h));
            return false;
        }
        QelRtpExtensionHeaderParserSetCallbackForId(&mc->extensionHeaderParser,
                                                    static_cast<unsigned>(h->id),
                                                    kOwnExtensions[kind].parse, nullptr);
    }
    return true;
}

void QelMediaConnectionChooseTxRtpExtensions_(QelMediaConnection* mc)
{
    const QelConnection* remote = mc->remoteConnection;
    if (!remote || QelConnectionGetProfile(remote) != QEL_PROFILE_AVPF)
        return;
    const QelVector_QelExtensionHeader* headers = QelConnectionGetExtensionHeaders(remote);
    if (!headers)
        return;
    for (const QelExtensionHeader* h = headers->begin; h != headers->end; ++h)
    {
        int kind = OwnKind(h);
        if (kind >= 0 && ValidId(h->id))
            mc->txExtensionIds[kind] = static_cast<uint8_t>(h->id);
    }
}

bool QelMediaConnectionSetLocalReceiveMedia(QelMediaConnection* mc, const QelVector_QelMedia* media)
{
    if (!QelConnectionSetMedia(&mc->localConnection, media))
        return false;
    QelMediaConnectionUpdateReceiveMedia_(mc);
    return true;
}

namespace
{

// The new number of an old payload type: the first old format with that
// number, found again in the new list. False when there is no such pair.
bool Remap(const QelVector_QelMedia* before, QelVector_QelMedia* after, uint32_t oldType,
           uint32_t* newType)
{
    for (const QelMedia* m = before->begin; m != before->end; ++m)
    {
        if (QelMediaGetPayloadType(m) != oldType)
            continue;
        const QelMedia* moved = FindCorrespondingMediaInList_(after, m);
        if (!moved)
            return false;
        *newType = QelMediaGetPayloadType(moved);
        return true;
    }
    return false;
}

void MarkUsed(uint32_t* used, uint32_t payloadType)
{
    if (payloadType >= kFirstDynamic && payloadType <= kLastDynamic)
        *used |= 1u << (payloadType - kFirstDynamic);
}

} // namespace

void QelMediaConnectionUpdateReceiveMedia_(QelMediaConnection* mc)
{
    const QelVector_QelMedia* before = QelConnectionGetMediaConst(&mc->localConnection);
    if (!before || QelVector_QelMediaEmpty(before))
        return;
    QelVector_QelMedia after;
    if (!QelVector_QelMediaConstructCopy(&after, before))
    {
        QEL_LOG_ERROR(g_qelMediaConnectionLog, "Unable to copy the local media list");
        return;
    }
    uint32_t used = 0;
    bool assigned = false;
    const QelVector_QelMedia* remote =
        mc->remoteConnection ? QelConnectionGetMediaConst(mc->remoteConnection) : nullptr;
    bool allFound = false;
    if (remote && !QelVector_QelMediaEmpty(remote))
    {
        allFound = true;
        for (QelMedia* m = after.begin; m != after.end; ++m)
        {
            const QelMedia* match =
                FindCorrespondingMediaInList_(const_cast<QelVector_QelMedia*>(remote), m);
            uint32_t type = match ? QelMediaGetPayloadType(match) : kUnassigned;
            QelMediaSetPayloadType(m, type);
            MarkUsed(&used, type);
            allFound = allFound && match;
            assigned = true;
        }
    }
    if (!allFound)
    {
        // A format that keeps its own number holds it: a free number handed
        // to another format must not collide with it.
        for (const QelMedia* m = after.begin; m != after.end; ++m)
            MarkUsed(&used, QelMediaGetPayloadType(m));
        for (QelMedia* m = after.begin; m != after.end;)
        {
            if (QelMediaGetPayloadType(m) != kUnassigned)
            {
                ++m;
                continue;
            }
            int type = QelRtpGetStaticPayloadType(QelMediaGetCodecMimeTypeCStr(m),
                                                  QelMediaGetClockRate(m), 1);
            if (type < 0)
            {
                for (uint32_t t = kFirstDynamic; t <= kLastDynamic && type < 0; ++t)
                    if (!(used & (1u << (t - kFirstDynamic))))
                        type = static_cast<int>(t);
            }
            if (type < 0)
            {
                QEL_LOG_WARNING(g_qelMediaConnectionLog,
                                "No free dynamic payload type for %s/%u: format left out",
                                QelMediaGetCodecMimeTypeCStr(m), QelMediaGetClockRate(m));
                m = QelVector_QelMediaErase(&after, m);
                assigned = true; // the list changed all the same
                continue;
            }
            QelMediaSetPayloadType(m, static_cast<uint32_t>(type));
            MarkUsed(&used, static_cast<uint32_t>(type));
            assigned = true;
            ++m;
        }
    }
    if (!assigned)
    {
        QelVector_QelMediaDestruct(&after);
        return;
    }

    for (QelMedia* m = after.begin; m != after.end; ++m)
    {
        const QelVector_QelUint* bindings = QelMediaGetBindings(m);
        if (bindings)
        {
            QelVector_QelUint rebuilt;
            QelVector_QelUintConstructDefault(&rebuilt, m->allocator);
            for (const QelUint* b = bindings->begin; b != bindings->end; ++b)
            {
                uint32_t type;
                if (Remap(before, &after, *b, &type))
                    QelVector_QelUintPushBack(&rebuilt, &type);
            }
            QelMediaSetBindings(m, &rebuilt);
            QelVector_QelUintDestruct(&rebuilt);
        }
        uint32_t type;
        if (QelMediaHasAssociatedPayloadType(m) &&
            Remap(before, &after, QelMediaGetAssociatedPayloadType(m), &type))
            QelMediaSetAssociatedPayloadType(m, type);
    }
    if (!QelConnectionSetMedia(&mc->localConnection, &after))
        QEL_LOG_ERROR(g_qelMediaConnectionLog, "Unable to store the renumbered media list");
    QelVector_QelMediaDestruct(&after);
}
