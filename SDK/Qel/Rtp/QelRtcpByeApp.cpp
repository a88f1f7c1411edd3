/*
 * Builds, edits, writes and reads the bodies of RTCP BYE and APP subpackets. The full constructors
 * check the limits of the format before they construct anything, and the slot functions work on a
 * body held inside a QelRtcpSubpacket. Writing computes the whole length first, lets the header
 * writer grow the string by that much, then fills the new octets through a cursor. Reading takes a
 * body that is already constructed, so the generated construct-from-buffer slot default-constructs
 * one first and destructs it if decoding fails.
 */
#include "QelRtcpByeApp.h"

#include "QelRtcpCodecInternal.h"
#include "QelRtpLogInternal.h"

// ---------------------------------------------------------------- BYE

namespace
{

// The count goes into a five-bit header field, so 31 is the largest that fits; an empty list is
// refused as well.
bool ByeSourceCountValid(size_t count)
{
    if (count >= 1 && count <= 31)
        return true;
    QEL_LOG_ERROR(g_qelRtcpLog, "Number of sources for bye subpacket is not in the range 1 -- 31.");
    return false;
}

// A single length octet precedes the reason on the wire, which limits it to 255 octets.
bool ByeReasonValid(const QelString* reason)
{
    if (reason->length < 256)
        return true;
    QEL_LOG_ERROR(g_qelRtcpLog, "Length of bye subpacket reason is greater than 255");
    return false;
}

} // namespace

// The source list starts empty, so the body cannot be written until sources are set or decoded.
QelRtcpBye* QelRtcpByeConstructDefault(QelRtcpBye* bye, QelAllocator* allocator)
{
    bye->type = QEL_RTCP_BYE;
    QelVector_QelRtpSourceIdConstructDefault(&bye->sources, allocator);
    QelStringConstructDefault(&bye->reason, allocator);
    return bye;
}

QelRtcpBye* QelRtcpByeConstructFull(QelRtcpBye* bye, const QelVector_QelRtpSourceId* sources,
                                    const QelString* reason, QelAllocator* allocator)
{
    // Checked before anything is constructed, so a refusal leaves nothing to destruct.
    if (!ByeSourceCountValid(QelVector_QelRtpSourceIdSize(sources)) || !ByeReasonValid(reason))
        return nullptr;
    QelRtcpByeConstructDefault(bye, allocator);
    if (!QelVector_QelRtpSourceIdAssign(&bye->sources, sources) ||
        !QelStringAssign(&bye->reason, reason))
    {
        // Both members were default-constructed above, so both can be destructed whichever
        // assignment failed.
        QelRtcpByeDestruct(bye);
        return nullptr;
    }
    return bye;
}

QelRtcpBye* QelRtcpByeConstructCopy(QelRtcpBye* dst, const QelRtcpBye* src)
{
    if (!QelVector_QelRtpSourceIdConstructCopy(&dst->sources, &src->sources))
        return nullptr;
    // dst was raw storage, so the source list built above has to be released here; the caller must
    // not destruct dst after a null return.
    if (!QelStringConstructCopy(&dst->reason, &src->reason))
    {
        QelVector_QelRtpSourceIdDestruct(&dst->sources);
        return nullptr;
    }
    dst->type = QEL_RTCP_BYE;
    return dst;
}

// Both bodies must already be constructed, which is why type is not copied. After a null return
// dst may already hold the new sources.
QelRtcpBye* QelRtcpByeAssign(QelRtcpBye* dst, const QelRtcpBye* src)
{
    if (!QelVector_QelRtpSourceIdAssign(&dst->sources, &src->sources) ||
        !QelStringAssign(&dst->reason, &src->reason))
        return nullptr;
    return dst;
}

void QelRtcpByeDestruct(QelRtcpBye* bye)
{
    QelVector_QelRtpSourceIdDestruct(&bye->sources);
    QelStringDestruct(&bye->reason);
}

// Replaces the whole list; a count outside 1..31 is logged and leaves the stored one as it was.
bool QelRtcpByeSetSources(QelRtcpBye* bye, const QelVector_QelRtpSourceId* sources)
{
    return ByeSourceCountValid(QelVector_QelRtpSourceIdSize(sources)) &&
           QelVector_QelRtpSourceIdAssign(&bye->sources, sources) != nullptr;
}

bool QelRtcpByeSetReason(QelRtcpBye* bye, const QelString* reason)
{
    return ByeReasonValid(reason) && QelStringAssign(&bye->reason, reason) != nullptr;
}

// Generates the copy, destruct, assign, allocator and construct-from-buffer slots; the length,
// write and read slots they go with are written by hand below.
QEL_RTCP_DEFINE_GENERIC_SLOTS_(QelRtcpBye, bye, QEL_RTCP_BYE)

size_t QelRtcpByeGetPacketLength(const QelRtcpSubpacket* sub)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_BYE);
    const size_t sources = QelVector_QelRtpSourceIdSize(&sub->bye.sources);
    // Zero tells the write function that the body cannot be encoded, as with a default-constructed
    // one.
    if (!ByeSourceCountValid(sources))
        return 0;
    // Two sources and a reason of 5 octets give 4 + 8 + 8 = 20: the length octet and the text make
    // 6, rounded up to 8. An empty reason adds nothing, not even its length octet.
    size_t length = QEL_RTCP_HEADER_LENGTH + 4 * sources;
    if (sub->bye.reason.length != 0)
        length += QelRtcpRoundUp4_(1 + sub->bye.reason.length);
    return length;
}

bool QelRtcpByeWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    const size_t length = QelRtcpByeGetPacketLength(sub);
    // A reason set past the setter's check would not fit its length octet.
    if (length == 0 || sub->bye.reason.length > 255)
        return false;
    const QelVector_QelRtpSourceId* sources = &sub->bye.sources;
    // The cursor writes below are not bounds-checked; they rely on length covering the sources and
    // the reason. The new octets start as zero, so the padding after the reason needs no write.
    uint8_t* p = QelRtcpWriteSubpacketHeader_(
        bytes, static_cast<unsigned>(QelVector_QelRtpSourceIdSize(sources)), QEL_RTCP_BYE, length);
    if (p == nullptr)
        return false;
    for (const QelRtpSourceId* s = sources->begin; s != sources->end; ++s)
        QelWriteUint32(&p, *s);
    if (sub->bye.reason.length != 0)
    {
        QelWriteUint8(&p, static_cast<uint8_t>(sub->bye.reason.length));
        QelRtcpWriteString_(&p, &sub->bye.reason);
    }
    return true;
}

// Decodes the octets after the header, with count as the number of sources. On failure the body
// may hold part of the new sources but can still be destructed.
bool QelRtcpByeAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                size_t end, int, int count)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_BYE);
    if (count == 0)
        return false;
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpBye* bye = &sub->bye;
    // The body may be reused from an earlier packet, and the loop only appends.
    QelVector_QelRtpSourceIdClear(&bye->sources);
    for (int i = 0; i < count; ++i)
    {
        QelRtpSourceId source;
        if (!reader.Read32(&source) || !QelVector_QelRtpSourceIdPushBack(&bye->sources, &source))
            return false;
    }
    // No octets left means no reason was sent, so one kept from an earlier decode must be emptied.
    if (reader.AtEnd())
        return QelStringResize(&bye->reason, 0, nullptr);
    uint8_t length;
    // The reason and its padding must fill the rest exactly. For length 5, RoundUp4(6) - 1 = 7
    // octets must remain: 5 of text and 2 of padding, whose values are not examined.
    if (!reader.Read8(&length) || reader.Remaining() != QelRtcpRoundUp4_(1 + length) - 1)
        return false;
    return reader.ReadString(length, &bye->reason);
}

// ---------------------------------------------------------------- APP

QelRtcpApp* QelRtcpAppConstructDefault(QelRtcpApp* app, QelAllocator* allocator)
{
    app->type = QEL_RTCP_APP;
    app->source = 0;
    QelStringConstructDefault(&app->name, allocator);
    QelStringConstructDefault(&app->data, allocator);
    return app;
}

// The name is checked before construction, and a failed assignment destructs both strings, so a
// null return leaves nothing constructed.
QelRtcpApp* QelRtcpAppConstructFull(QelRtcpApp* app, uint32_t source, const QelString* name,
                                    const QelString* data, QelAllocator* allocator)
{
    if (name->length != 4)
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Length of application name is not equal to 4");
        return nullptr;
    }
    QelRtcpAppConstructDefault(app, allocator);
    if (!QelStringAssign(&app->name, name) || !QelStringAssign(&app->data, data))
    {
        QelRtcpAppDestruct(app);
        return nullptr;
    }
    app->source = source;
    return app;
}

QelRtcpApp* QelRtcpAppConstructCopy(QelRtcpApp* dst, const QelRtcpApp* src)
{
    if (!QelStringConstructCopy(&dst->name, &src->name))
        return nullptr;
    if (!QelStringConstructCopy(&dst->data, &src->data))
    {
        // Only the name exists at this point, so it alone is released.
        QelStringDestruct(&dst->name);
        return nullptr;
    }
    dst->type = QEL_RTCP_APP;
    dst->source = src->source;
    return dst;
}

QelRtcpApp* QelRtcpAppAssign(QelRtcpApp* dst, const QelRtcpApp* src)
{
    // source is copied last, so a failed string assignment leaves the old one in place.
    if (!QelStringAssign(&dst->name, &src->name) || !QelStringAssign(&dst->data, &src->data))
        return nullptr;
    dst->source = src->source;
    return dst;
}

void QelRtcpAppDestruct(QelRtcpApp* app)
{
    QelStringDestruct(&app->name);
    QelStringDestruct(&app->data);
}

// Unlike the full constructor, this refuses a wrong length without logging.
bool QelRtcpAppSetName(QelRtcpApp* app, const QelString* name)
{
    return name->length == 4 && QelStringAssign(&app->name, name) != nullptr;
}

bool QelRtcpAppSetData(QelRtcpApp* app, const QelString* data)
{
    return QelStringAssign(&app->data, data) != nullptr;
}

QEL_RTCP_DEFINE_GENERIC_SLOTS_(QelRtcpApp, app, QEL_RTCP_APP)

size_t QelRtcpAppGetPacketLength(const QelRtcpSubpacket* sub)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_APP);
    // The 8 covers the header and the source. A name of 4 and data of 5 octets make 17, rounded up
    // to 20.
    return QelRtcpRoundUp4_(8 + sub->app.name.length + sub->app.data.length);
}

bool QelRtcpAppWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    uint8_t* p =
        QelRtcpWriteSubpacketHeader_(bytes, 0, QEL_RTCP_APP, QelRtcpAppGetPacketLength(sub));
    if (p == nullptr)
        return false;
    QelWriteUint32(&p, sub->app.source);
    QelRtcpWriteString_(&p, &sub->app.name);
    QelRtcpWriteString_(&p, &sub->app.data);
    return true;
}

bool QelRtcpAppAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                size_t end, int, int)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_APP);
    QelRtcpReader_ reader(bytes, begin, end);
    // The data takes everything after the name, including any padding: 5 octets padded to 8 by the
    // write function read back as 8.
    return reader.Read32(&sub->app.source) && reader.ReadString(4, &sub->app.name) &&
           reader.ReadString(reader.Remaining(), &sub->app.data);
}
