/*
 * Translates a session's capability description between the signalling model and the records of
 * its XML binding, in both directions. The functions nest like the data: capabilities call
 * connections and sources, connections call SRTP, components and media, and so on down to
 * properties. The caller supplies raw storage, which a function constructs in place; on failure it
 * releases what it built and returns NULL or false, so the caller destructs a result only after
 * success. Writing mostly uses AppendEach and drops an item that cannot be expressed, while
 * reading mostly uses AppendAll, so that one bad item fails the record around it. Media formats
 * and transport addresses are the main exceptions on the reading side.
 */
#include "QelVuzuTranslation.h"

#include <cstring>

#include "QelVuzuInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelBase64.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

// Indexed by the model's component type.
const char* const componentTypeStr[] = {"RTP", "RTCP/AVPF"};

// The longest address text a description carries.
constexpr size_t kAddressTextSize = 256;

// The generated getters take their record mutable; reading a record handed
// over as const goes through them unchanged.
template <typename T> T* Mut(const T* record)
{
    // The cast is valid as long as nothing is written through the result, so use it with getters
    // only. Calling a setter on it would change a record the caller handed over as const.
    return const_cast<T*>(record);
}

// Builds one item per input with `build` and appends it; an item that cannot
// be built or appended is left out.
template <typename Out, typename OutVector, typename In, typename Build>
void AppendEach(OutVector* out, const In* begin, const In* end, Build build,
                bool (*push)(OutVector*, const Out*), void (*destruct)(Out*))
{
    // The item is destructed straight after the push, so the vector must hold a copy of its own by
    // then. This is also why build, push and destruct have to belong to the same record type.
    for (const In* in = begin; in != end; ++in)
    {
        // This is raw storage until build succeeds. When build returns NULL it has already cleaned
        // up after itself, so the item must not be destructed, and the loop moves on.
        Out item;
        if (build(&item, in) == nullptr)
            continue;
        push(out, &item);
        destruct(&item);
    }
}

// The same, all or nothing: false at the first item that cannot be built or
// appended (what was appended stays for the caller to release).
template <typename Out, typename OutVector, typename In, typename Build>
bool AppendAll(OutVector* out, const In* begin, const In* end, Build build,
               bool (*push)(OutVector*, const Out*), void (*destruct)(Out*))
{
    // An empty range skips the loop and counts as success. With three inputs of which the second
    // cannot be built, out keeps the first, the third is not tried, and the caller releases the
    // first by destructing the record that owns the vector.
    for (const In* in = begin; in != end; ++in)
    {
        Out item;
        if (build(&item, in) == nullptr)
            return false;
        const bool pushed = push(out, &item);
        // The item is released before the result of the push is tested, so both the success and
        // the failure path free it.
        destruct(&item);
        if (!pushed)
            return false;
    }
    return true;
}

// Model connection modes (1 act, 2 pass, 3 so) and the description's
// enumerators (0 Passive, 1 Active, 2 Simultaneous Open); false outside both.
bool ConnectionModeToVuzu(QelTransportAddressConnectionMode mode, QelVuzuConnectionMode* out)
{
    // The values are matched by name because the two numberings differ. The model's passive is 2
    // and becomes 0; a plain cast would turn it into 2, which is Simultaneous Open in the
    // description. On false, out is left untouched.
    switch (mode)
    {
    case QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active:
        *out = QELVUZUCONNECTIONMODE_Active;
        return true;
    case QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive:
        *out = QELVUZUCONNECTIONMODE_Passive;
        return true;
    case QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen:
        *out = QELVUZUCONNECTIONMODE_Simultaneous_Open;
        return true;
    default:
        return false;
    }
}

bool ConnectionModeFromVuzu(QelVuzuConnectionMode mode, QelTransportAddressConnectionMode* out)
{
    // The inverse mapping, for example 0 (Passive) back to the model's 2. An enumerator outside
    // the three ends in default, and the caller then gives up the whole address instead of
    // guessing a mode.
    switch (mode)
    {
    case QELVUZUCONNECTIONMODE_Active:
        *out = QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active;
        return true;
    case QELVUZUCONNECTIONMODE_Passive:
        *out = QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive;
        return true;
    case QELVUZUCONNECTIONMODE_Simultaneous_Open:
        *out = QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen;
        return true;
    default:
        return false;
    }
}

int32_t Direction(int64_t direction)
{
    // Values 0 to 3 pass through and anything else becomes 0, so 3 stays 3 while 4 and -1 both
    // give 0. The 64-bit parameter lets the range check run before the value is narrowed. Both
    // translation directions use it, so an out-of-range direction neither leaves nor enters the
    // model.
    return direction >= 0 && direction <= 3 ? static_cast<int32_t>(direction) : 0;
}

// Decodes base64 text into out; false when the text is not base64. The
// output has room for every byte the decoder may write: a group it rejects
// can already have written up to two bytes past the whole groups.
bool DecodeBase64(const QelString* text, QelString* out, QelAllocator* allocator)
{
    // Four characters decode to three bytes, and a partial group is rounded up to a whole one: 10
    // characters count as 3 groups and give room for 9 bytes.
    const size_t room = (QelStringGetLength(text) + 3) / 4 * 3;
    // The extra byte keeps the request above zero for empty text, where room is 0.
    auto* bytes = static_cast<uint8_t*>(QelAllocatorAllocate(allocator, room + 1));
    if (bytes == nullptr)
        return false;
    size_t length = 0;
    // Decoded bytes may contain zeros, so the string is assigned with an explicit length. The
    // assignment runs only after a successful decode, which leaves out unchanged when the text is
    // rejected.
    const bool ok = QelBase64Decode(QelStringGetCStr(text), bytes, &length) &&
                    QelStringAssignCStrLen(out, reinterpret_cast<const char*>(bytes), length);
    // The allocator is told the size again on release, so this has to be the same room + 1 as in
    // the allocation. The buffer is released on success and failure alike.
    QelAllocatorDeallocate(allocator, bytes, room + 1);
    return ok;
}

// The base64 text of a byte run, into out.
bool EncodeBase64(const QelString* bytes, size_t length, QelString* out, QelAllocator* allocator)
{
    // Three bytes become four characters, with a partial group padded to a full one, plus one for
    // the terminator. A 14-byte salt needs 4 * 5 + 1 = 21 characters and a 16-byte key 4 * 6 + 1 =
    // 25.
    const size_t size = 4 * ((length + 2) / 3) + 1;
    char* text = static_cast<char*>(QelAllocatorAllocate(allocator, size));
    if (text == nullptr)
        return false;
    // The count comes from the caller and not from the string, so bytes must hold at least length
    // bytes. The input is binary and may contain zeros.
    QelBase64Encode(QelStringGetCStr(bytes), length, text);
    // Base64 text contains no zero bytes, so a plain C string assignment is enough here, unlike in
    // DecodeBase64.
    const bool ok = QelStringAssignCStr(out, text) != nullptr;
    QelAllocatorDeallocate(allocator, text, size);
    return ok;
}

// Allocates a record from the allocator and builds it; NULL when either
// fails.
template <typename T, typename Build> T* AllocateBuilt(QelAllocator* allocator, Build build)
{
    // Used for the optional parts that a model record holds by pointer. The result goes straight
    // into the owner's field, and the owner is then responsible for it.
    T* record = static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T)));
    if (record == nullptr)
        return nullptr;
    if (build(record) == nullptr)
    {
        // Only the storage is returned here. A build function that fails has already released its
        // contents, so destructing the record as well would release them twice.
        QelAllocatorDeallocate(allocator, record, sizeof(T));
        return nullptr;
    }
    return record;
}

} // namespace

// ---------------------------------------------------------------------------
// Profiles

QelVuzuProfile QelProfileToVuzu(int32_t profile)
{
    // There is no failure result: any value other than AVPF is written as AVP.
    return profile == QEL_PROFILE_AVPF ? QELVUZUPROFILE_AVPF : QELVUZUPROFILE_AVP;
}

int32_t QelProfileFromVuzu(QelVuzuProfile profile)
{
    // An enumerator other than AVPF, including an unknown one, is read as AVP, so a peer's
    // unfamiliar profile does not by itself fail the connection.
    return profile == QELVUZUPROFILE_AVPF ? QEL_PROFILE_AVPF : QEL_PROFILE_AVP;
}

// ---------------------------------------------------------------------------
// Properties and feedback messages

QelVuzuProperty* QelVuzuPropertyConstructFromGeneric(QelVuzuProperty* vuzu,
                                                     const QelProperty* property,
                                                     QelAllocator* allocator)
{
    return QelVuzuPropertyConstructWithString_(vuzu, &property->name, &property->value, allocator);
}

// Takes no allocator, which gives it the shape of a build function; the reading code passes it
// directly to AppendEach and AppendAll without a lambda.
QelProperty* QelPropertyConstructFromVuzu(QelProperty* property, const QelVuzuProperty* vuzu)
{
    return QelPropertyConstruct(property, &vuzu->name, &vuzu->value);
}

QelVuzuFeedbackMessage* QelVuzuFeedbackMessageConstructFromGeneric(
    QelVuzuFeedbackMessage* vuzu, const QelFeedbackMessage* message, QelAllocator* allocator)
{
    if (QelVuzuFeedbackMessageConstructWithString_(vuzu, &message->name, allocator) == nullptr)
        return nullptr;
    // The attributes are collected in a local vector first and handed over in one call. A
    // parameter that cannot be built is missing from the message, but the message itself is kept.
    QelVector_QelVuzuProperty attributes;
    QelVector_QelVuzuPropertyConstructDefault(&attributes, allocator);
    AppendEach(
        &attributes, message->params.begin, message->params.end,
        [&](QelVuzuProperty* p, const QelProperty* in)
        { return QelVuzuPropertyConstructFromGeneric(p, in, allocator); },
        QelVector_QelVuzuPropertyPushBack, QelVuzuPropertyDestruct);
    QelVuzuFeedbackMessageSetAttributes(vuzu, &attributes);
    // The setter does not take over the local vector, so it is destructed here after the
    // hand-over. The same collect, set and destruct sequence recurs for the other lists in the
    // writing functions.
    QelVector_QelVuzuPropertyDestruct(&attributes);
    return vuzu;
}

QelFeedbackMessage* QelFeedbackMessageConstructFromVuzu(QelFeedbackMessage* message,
                                                        const QelVuzuFeedbackMessage* vuzu,
                                                        QelAllocator* allocator)
{
    if (QelFeedbackMessageConstruct(message, QelVuzuFeedbackMessageGetName(vuzu), allocator) ==
        nullptr)
        return nullptr;
    if (const QelVector_QelVuzuProperty* attributes =
            QelVuzuFeedbackMessageGetAttributesConst(vuzu))
    {
        // Reading is strict: one attribute that cannot be built fails the message. What follows
        // depends on the caller, since a media format merely leaves the message out while a
        // connection fails with it.
        if (!AppendAll(&message->params, attributes->begin, attributes->end,
                       QelPropertyConstructFromVuzu, QelVector_QelPropertyPushBack,
                       QelPropertyDestruct))
        {
            // The message is already constructed at this point, and destructing it also releases
            // the parameters appended before the failure.
            QelFeedbackMessageDestruct(message);
            return nullptr;
        }
    }
    return message;
}

// ---------------------------------------------------------------------------
// Header extensions

QelVuzuRtpExtensionHeader* QelVuzuRtpExtensionHeaderConstructFromGeneric(
    QelVuzuRtpExtensionHeader* vuzu, const QelExtensionHeader* header, QelAllocator* allocator)
{
    if (QelVuzuRtpExtensionHeaderConstructWithString_(
            vuzu, &header->uri, static_cast<QelUint>(header->id), allocator) == nullptr)
        return nullptr;
    // The direction is written even when it is 0, so the description states it explicitly.
    QelVuzuRtpExtensionHeaderSetDirectionAttribute(vuzu, Direction(header->direction));
    return vuzu;
}

QelExtensionHeader* QelExtensionHeaderConstructFromVuzu(QelExtensionHeader* header,
                                                        const QelVuzuRtpExtensionHeader* vuzu,
                                                        QelAllocator* allocator)
{
    if (QelExtensionHeaderConstruct(header, QelVuzuRtpExtensionHeaderGetUri(vuzu),
                                    static_cast<int32_t>(vuzu->id), allocator) == nullptr)
        return nullptr;
    // An absent attribute leaves the direction the constructor gave, while a present one outside 0
    // to 3 is set to 0.
    if (const QelVuzuDirection* direction =
            QelVuzuRtpExtensionHeaderGetDirectionAttribute(Mut(vuzu)))
        QelExtensionHeaderSetDirection(header, Direction(*direction));
    return header;
}

// ---------------------------------------------------------------------------
// Media

QelVuzuMedia* QelVuzuMediaConstructFromGeneric(QelVuzuMedia* vuzu, const QelMedia* media,
                                               QelAllocator* allocator)
{
    // An RTP payload type has seven bits, so 127 is the highest. A larger number in the model is a
    // mistake of the calling code and is asserted; the reading function below returns NULL for
    // one, because there the number comes from a peer.
    QEL_ASSERT(media->payloadType < 128);
    if (QelVuzuMediaConstructWithString_(vuzu, media->payloadType, &media->codecMimeType,
                                         allocator) == nullptr)
        return nullptr;
    // A clock rate of 0 stands for not given, and the element is then left out.
    if (media->clockRate != 0)
        QelVuzuMediaSetClockRate(vuzu, static_cast<QelInt>(media->clockRate));

    QelVector_QelVuzuProperty properties;
    QelVector_QelVuzuPropertyConstructDefault(&properties, allocator);
    AppendEach(
        &properties, media->properties.begin, media->properties.end,
        [&](QelVuzuProperty* p, const QelProperty* in)
        { return QelVuzuPropertyConstructFromGeneric(p, in, allocator); },
        QelVector_QelVuzuPropertyPushBack, QelVuzuPropertyDestruct);
    QelVuzuMediaSetProperties(vuzu, &properties);
    QelVector_QelVuzuPropertyDestruct(&properties);

    // Feedback messages nest one level deeper than properties: each is built with its own
    // attribute list before it is appended here.
    QelVector_QelVuzuFeedbackMessage messages;
    QelVector_QelVuzuFeedbackMessageConstructDefault(&messages, allocator);
    AppendEach(
        &messages, media->feedbackMessages.begin, media->feedbackMessages.end,
        [&](QelVuzuFeedbackMessage* m, const QelFeedbackMessage* in)
        { return QelVuzuFeedbackMessageConstructFromGeneric(m, in, allocator); },
        QelVector_QelVuzuFeedbackMessagePushBack, QelVuzuFeedbackMessageDestruct);
    QelVuzuMediaSetFeedbackMessages(vuzu, &messages);
    QelVector_QelVuzuFeedbackMessageDestruct(&messages);

    // A flag decides and not the length of the list, so bindings that are present but empty are
    // handed over as well.
    if (media->bindingsPresent)
        QelVuzuMediaSetBindings(vuzu, &media->bindings);
    // Counts of 0 and 1 are left out, so only formats with two or more channels carry the element.
    // A stereo format writes 2; for a mono one the reader finds nothing and keeps the count its
    // constructor set.
    if (media->numberOfChannels >= 2)
        QelVuzuMediaSetChannels(vuzu, media->numberOfChannels);
    // The associated payload type has its own flag because 0 is a valid payload type and could not
    // double as "none".
    if (media->hasAssociatedPayloadType)
        QelVuzuMediaSetApt(vuzu, media->associatedPayloadType);
    return vuzu;
}

QelMedia* QelMediaConstructFromVuzu(QelMedia* media, const QelVuzuMedia* vuzu,
                                    QelAllocator* allocator)
{
    QelVuzuMedia* v = Mut(vuzu);
    const QelUint payloadType = *QelVuzuMediaGetIdAttribute(v);
    // Checked before anything is constructed, so there is nothing to release on this path.
    // QelConnectionConstructFromVuzu filters such formats out beforehand, so for its calls this
    // test does not trigger.
    if (payloadType >= 128)
        return nullptr;
    if (QelMediaConstruct(media, payloadType, QelVuzuMediaGetNameAttribute(v), allocator) ==
        nullptr)
        return nullptr;
    if (const QelInt* clockRate = QelVuzuMediaGetClockRate(v))
        QelMediaSetClockRate(media, static_cast<uint32_t>(*clockRate));
    // Properties and feedback messages that cannot be built are left out.
    if (const QelVector_QelVuzuProperty* properties = QelVuzuMediaGetPropertiesConst(v))
        AppendEach(&media->properties, properties->begin, properties->end,
                   QelPropertyConstructFromVuzu, QelVector_QelPropertyPushBack,
                   QelPropertyDestruct);
    // A message that fails in the strict function below is dropped here, and the format stays
    // usable without it.
    if (const QelVector_QelVuzuFeedbackMessage* messages = QelVuzuMediaGetFeedbackMessagesConst(v))
        AppendEach(
            &media->feedbackMessages, messages->begin, messages->end,
            [&](QelFeedbackMessage* m, const QelVuzuFeedbackMessage* in)
            { return QelFeedbackMessageConstructFromVuzu(m, in, allocator); },
            QelVector_QelFeedbackMessagePushBack, QelFeedbackMessageDestruct);
    // Bindings are treated more strictly than the two lists above: if they cannot be set, the
    // whole format is given up and what was built so far is released.
    if (const QelVector_QelUint* bindings = QelVuzuMediaGetBindingsConst(v))
    {
        if (!QelMediaSetBindings(media, bindings))
        {
            QelMediaDestruct(media);
            return nullptr;
        }
    }
    // Absent optional elements leave the constructor's values in place, both here and for the
    // associated payload type.
    if (const QelUint* channels = QelVuzuMediaGetChannels(v))
        QelMediaSetNumberOfChannels(media, *channels);
    if (const QelUint* apt = QelVuzuMediaGetApt(v))
        QelMediaSetAssociatedPayloadType(media, *apt);
    return media;
}

// ---------------------------------------------------------------------------
// Encryption and authentication

QelVuzuEncryption* QelVuzuEncryptionConstructFromGeneric(QelVuzuEncryption* vuzu,
                                                         const QelEncryptDescription* description,
                                                         QelAllocator* allocator)
{
    if (QelVuzuEncryptionConstructWithString_(vuzu, &description->method, allocator) == nullptr)
        return nullptr;
    // The mode is written only when the model says it has one. If it has one that cannot be
    // stored, the record fails as a whole, so a description does not go out with its mode silently
    // missing.
    if (description->modePresent &&
        QelVuzuEncryptionSetModeWithString_(vuzu, &description->mode) == nullptr)
    {
        QelVuzuEncryptionDestruct(vuzu);
        return nullptr;
    }
    // A key length of 0 stands for not given and is left out.
    if (description->keyLength != 0)
        QelVuzuEncryptionSetKeyLength(vuzu, static_cast<QelUint>(description->keyLength));
    return vuzu;
}

QelEncryptDescription* QelEncryptDescriptionConstructFromVuzu(QelEncryptDescription* description,
                                                              const QelVuzuEncryption* vuzu,
                                                              QelAllocator* allocator)
{
    QelVuzuEncryption* v = Mut(vuzu);
    if (QelEncryptDescriptionConstructCStr(description, QelVuzuEncryptionGetMethod(v), allocator) ==
        nullptr)
        return nullptr;
    // NULL means the description names no mode, and the model then keeps its constructed state. A
    // mode that is present but cannot be stored fails the record.
    if (const char* mode = QelVuzuEncryptionGetMode(v))
    {
        if (!QelEncryptDescriptionSetModeCStr(description, mode))
        {
            QelEncryptDescriptionDestruct(description);
            return nullptr;
        }
    }
    // When the element is absent, the key length stays as the constructor left it.
    if (const QelUint* keyLength = QelVuzuEncryptionGetKeyLength(v))
        QelEncryptDescriptionSetKeyLength(description, static_cast<int32_t>(*keyLength));
    return description;
}

// Follows the encryption translation above, with a tag length in addition.
QelVuzuAuthentication* QelVuzuAuthenticationConstructFromGeneric(
    QelVuzuAuthentication* vuzu, const QelAuthDescription* description, QelAllocator* allocator)
{
    if (QelVuzuAuthenticationConstructWithString_(vuzu, &description->method, allocator) == nullptr)
        return nullptr;
    if (description->modePresent &&
        QelVuzuAuthenticationSetModeWithString_(vuzu, &description->mode) == nullptr)
    {
        QelVuzuAuthenticationDestruct(vuzu);
        return nullptr;
    }
    // Both lengths treat 0 as not given, each on its own, so a description can carry a key length
    // without a tag length or the reverse.
    if (description->keyLength != 0)
        QelVuzuAuthenticationSetKeyLength(vuzu, static_cast<QelUint>(description->keyLength));
    if (description->tagLength != 0)
        QelVuzuAuthenticationSetTagLength(vuzu, static_cast<QelUint>(description->tagLength));
    return vuzu;
}

// The counterpart for reading. Method and mode can fail the record, while the two lengths are
// plain numbers that are set when present.
QelAuthDescription* QelAuthDescriptionConstructFromVuzu(QelAuthDescription* description,
                                                        const QelVuzuAuthentication* vuzu,
                                                        QelAllocator* allocator)
{
    QelVuzuAuthentication* v = Mut(vuzu);
    if (QelAuthDescriptionConstructCStr(description, QelVuzuAuthenticationGetMethod(v),
                                        allocator) == nullptr)
        return nullptr;
    if (const char* mode = QelVuzuAuthenticationGetMode(v))
    {
        if (!QelAuthDescriptionSetModeCStr(description, mode))
        {
            QelAuthDescriptionDestruct(description);
            return nullptr;
        }
    }
    if (const QelUint* keyLength = QelVuzuAuthenticationGetKeyLength(v))
        QelAuthDescriptionSetKeyLength(description, static_cast<int32_t>(*keyLength));
    if (const QelUint* tagLength = QelVuzuAuthenticationGetTagLength(v))
        QelAuthDescriptionSetTagLength(description, static_cast<int32_t>(*tagLength));
    return description;
}

// ---------------------------------------------------------------------------
// SRTP

QelVuzuMasterKey* QelVuzuMasterKeyConstructFromGeneric(QelVuzuMasterKey* vuzu,
                                                       const QelMasterKey* key,
                                                       QelAllocator* allocator)
{
    // The model keeps salt and key as raw bytes with separate lengths, while the description
    // carries base64 text. These two strings hold that text and are constructed before anything
    // can fail, so both can be destructed unconditionally below.
    QelString salt, bytes;
    QelStringConstructDefault(&salt, allocator);
    QelStringConstructDefault(&bytes, allocator);
    // The chain stops at the first failure and constructs vuzu as its last step. When encoded is
    // false, vuzu therefore does not exist and the early return must not destruct it. A 16-byte
    // key gives 24 characters of text and a 14-byte salt gives 20.
    const bool encoded = EncodeBase64(&key->salt, key->saltLength, &salt, allocator) &&
                         EncodeBase64(&key->key, key->keyLength, &bytes, allocator) &&
                         QelVuzuMasterKeyConstructWithString_(vuzu, &salt, &bytes, allocator);
    QelStringDestruct(&bytes);
    QelStringDestruct(&salt);
    if (!encoded)
        return nullptr;
    // Lifetime, key derivation rate and replay window are left out when 0; the reading function
    // turns their absence back into 0, so the values survive a round trip.
    if (key->lifetime != 0)
        QelVuzuMasterKeySetLifeTime(vuzu, static_cast<QelUint>(key->lifetime));
    // The key identifier is built as a local record together with its length. From here on vuzu is
    // constructed, so both failure paths destruct it.
    if (key->mkiPresent)
    {
        QelVuzuMkiData mki;
        if (QelVuzuMkiDataConstructWithString_(&mki, &key->mki, key->mkiLength, allocator) ==
            nullptr)
        {
            QelVuzuMasterKeyDestruct(vuzu);
            return nullptr;
        }
        const bool set = QelVuzuMasterKeySetMkiData(vuzu, &mki) != nullptr;
        // Released before the result is looked at, so that the local record is freed whether or
        // not it was stored.
        QelVuzuMkiDataDestruct(&mki);
        if (!set)
        {
            QelVuzuMasterKeyDestruct(vuzu);
            return nullptr;
        }
    }
    if (key->keyDerivationRate != 0)
        QelVuzuMasterKeySetKeyDerivationRate(vuzu, static_cast<QelUint>(key->keyDerivationRate));
    if (key->replayWindowSize != 0)
        QelVuzuMasterKeySetReplayWindowSize(vuzu, static_cast<QelUint>(key->replayWindowSize));
    return vuzu;
}

QelMasterKey* QelMasterKeyConstructFromVuzu(QelMasterKey* key, const QelVuzuMasterKey* vuzu,
                                            QelAllocator* allocator)
{
    QelVuzuMasterKey* v = Mut(vuzu);
    QelString salt, bytes;
    QelStringConstructDefault(&salt, allocator);
    QelStringConstructDefault(&bytes, allocator);
    // The order matters: both texts are decoded before the key is constructed from them, and a
    // text that is not base64 stops the chain with key still unconstructed. The lengths come from
    // the decoded strings, because key bytes may include zeros and cannot be measured as C
    // strings.
    const bool decoded =
        DecodeBase64(&v->salt, &salt, allocator) && DecodeBase64(&v->key, &bytes, allocator) &&
        QelMasterKeyConstruct(key, reinterpret_cast<const uint8_t*>(QelStringGetCStr(&salt)),
                              QelStringGetLength(&salt),
                              reinterpret_cast<const uint8_t*>(QelStringGetCStr(&bytes)),
                              QelStringGetLength(&bytes), allocator) != nullptr;
    // The decoded bytes go away here, so key must have its own copy by now. These lines run on
    // both paths, ahead of the test.
    QelStringDestruct(&bytes);
    QelStringDestruct(&salt);
    if (!decoded)
        return nullptr;
    if (QelVuzuMkiData* mki = QelVuzuMasterKeyGetMkiData(v))
    {
        // The identifier is passed on with the length stated in the description. If it cannot be
        // stored, the key is given up as a whole.
        if (!QelMasterKeySetMkiData(key, QelVuzuMkiDataGetMki(mki), *QelVuzuMkiDataGetLength(mki)))
        {
            QelMasterKeyDestruct(key);
            return nullptr;
        }
    }
    // Absent elements are set to 0 explicitly, which matches the writer leaving out values of 0.
    const QelUint* rate = QelVuzuMasterKeyGetKeyDerivationRate(v);
    const QelUint* window = QelVuzuMasterKeyGetReplayWindowSize(v);
    const QelUint* lifetime = QelVuzuMasterKeyGetLifeTime(v);
    QelMasterKeySetKeyDerivationRate(key, rate != nullptr ? static_cast<int32_t>(*rate) : 0);
    QelMasterKeySetReplayWindowSize(key, window != nullptr ? static_cast<int32_t>(*window) : 0);
    QelMasterKeySetLifeTime(key, lifetime != nullptr ? static_cast<int32_t>(*lifetime) : 0);
    return key;
}

QelVuzuSrtp* QelVuzuSrtpConstructFromGeneric(QelVuzuSrtp* vuzu, const QelSrtp* srtp,
                                             QelAllocator* allocator)
{
    // This function has no failing path and returns vuzu in every case, so the connection code
    // calls it without testing the result.
    QelVuzuSrtpConstruct(vuzu, allocator);
    QelVector_QelVuzuMasterKey keys;
    QelVector_QelVuzuMasterKeyConstructDefault(&keys, allocator);
    // A key that cannot be encoded is left out, and the remaining keys are still offered.
    AppendEach(
        &keys, srtp->keys.begin, srtp->keys.end,
        [&](QelVuzuMasterKey* k, const QelMasterKey* in)
        { return QelVuzuMasterKeyConstructFromGeneric(k, in, allocator); },
        QelVector_QelVuzuMasterKeyPushBack, QelVuzuMasterKeyDestruct);
    QelVuzuSrtpSetKeys(vuzu, &keys);
    QelVector_QelVuzuMasterKeyDestruct(&keys);
    return vuzu;
}

QelSrtp* QelSrtpConstructFromVuzu(QelSrtp* srtp, const QelVuzuSrtp* vuzu, QelAllocator* allocator)
{
    QelSrtpConstruct(srtp, allocator);
    if (const QelVector_QelVuzuMasterKey* keys = QelVuzuSrtpGetKeysConst(vuzu))
    {
        // One unreadable key fails the SRTP record. The failure travels up through AllocateBuilt
        // to the connection and from there to the whole description, so a session does not start
        // with part of its keys missing.
        if (!AppendAll(
                &srtp->keys, keys->begin, keys->end,
                [&](QelMasterKey* k, const QelVuzuMasterKey* in)
                { return QelMasterKeyConstructFromVuzu(k, in, allocator); },
                QelVector_QelMasterKeyPushBack, QelMasterKeyDestruct))
        {
            QelSrtpDestruct(srtp);
            return nullptr;
        }
    }
    return srtp;
}

// ---------------------------------------------------------------------------
// Addresses

bool QelVuzuTranslateTransportAddress(QelVuzuAddress* vuzu, const QelTransportAddress* address,
                                      QelAllocator* allocator)
{
    // The checks that can reject the address without touching vuzu come first, so the early
    // returns up to the construction have nothing to release.
    char text[kAddressTextSize];
    // A returned length of 256 or more means the text did not fit, so 255 characters is the
    // longest address accepted. A cut-off address is refused instead of being sent.
    if (QelTransportAddressGetAddressAsStr(address, text, sizeof text) >= sizeof text)
        return false;
    char related[kAddressTextSize] = "";
    // The related address is optional. When there is none, the buffer stays empty and the
    // attribute is not written further down.
    const QelSocketAddress* relatedAddress = QelTransportAddressGetRelatedAddress(address);
    if (relatedAddress != nullptr &&
        QelSocketAddressAsStr(relatedAddress, related, sizeof related) >= sizeof related)
        return false;
    const QelTransportAddressConnectionMode* mode = QelTransportAddressGetConnectionMode(address);
    // The converted mode is used below only when mode is not NULL, so the UNKNOWN value does not
    // reach the description.
    QelVuzuConnectionMode vuzuMode = QELVUZUCONNECTIONMODE_UNKNOWN;
    if (mode != nullptr && !ConnectionModeToVuzu(*mode, &vuzuMode))
        return false;
    // The type is checked against the first and last known value here, so that its name is looked
    // up below only for a type in that range.
    const QelTransportAddressType* type = QelTransportAddressGetType(address);
    if (type != nullptr &&
        (*type < QEL_TRANSPORT_ADDRESS_TYPE_Host || *type > QEL_TRANSPORT_ADDRESS_TYPE_Relayed))
        return false;

    if (QelVuzuAddressConstruct(vuzu, text, allocator) == nullptr)
        return false;
    // From here on vuzu exists, and failures are collected in ok instead of returning. Once ok is
    // false, the text setters that follow are skipped by the && and the single test at the end
    // releases the record.
    bool ok = QelVuzuAddressSetTransportAttribute(
                  vuzu, QelTransportGetName(QelTransportAddressGetTransport(address))) != nullptr;
    if (const QelString* foundation = QelTransportAddressGetFoundation(address))
        ok = ok && QelVuzuAddressSetFoundationAttributeWithString_(vuzu, foundation) != nullptr;
    if (const uint32_t* priority = QelTransportAddressGetPriority(address))
        QelVuzuAddressSetPriorityAttribute(vuzu, *priority);
    if (type != nullptr)
        ok = ok && QelVuzuAddressSetTypeAttribute(vuzu, QelTransportAddressTypeGetString(*type)) !=
                       nullptr;
    if (relatedAddress != nullptr)
        ok = ok && QelVuzuAddressSetRelatedAttribute(vuzu, related) != nullptr;
    if (mode != nullptr)
        QelVuzuAddressSetConnectionModeAttribute(vuzu, vuzuMode);
    // The attribute is written only for the default address; the others carry nothing.
    if (QelTransportAddressGetDefault(address))
        QelVuzuAddressSetDefaultAddrAttribute(vuzu, true);
    // The one cleanup point after construction. On false the caller must not destruct vuzu.
    if (!ok)
        QelVuzuAddressDestruct(vuzu);
    return ok;
}

bool QelVuzuTranslateToTransportAddress(QelTransportAddress* address, const QelVuzuAddress* vuzu,
                                        QelTransportManager* transports, QelAllocator* allocator)
{
    QelVuzuAddress* v = Mut(vuzu);
    // The transport is looked up by name in the session's transport manager. An address without a
    // name, or with one the manager does not find, is refused before anything is constructed.
    const char* name = QelVuzuAddressGetTransportAttribute(v);
    if (name == nullptr)
        return false;
    QelTransport* transport = QelTransportManagerGetTransport(transports, name);
    if (transport == nullptr)
        return false;
    if (QelTransportAddressConstructFromString(address, transport, QelStringGetCStr(&v->value),
                                               QelStringGetLength(&v->value)) == nullptr)
        return false;
    // As in the writing direction, failures after construction are gathered in ok and handled once
    // at the end.
    bool ok = true;
    if (const char* foundation = QelVuzuAddressGetFoundationAttribute(v))
        ok = QelTransportAddressSetFoundation(address, foundation, allocator);
    if (const QelUint* priority = QelVuzuAddressGetPriorityAttribute(v))
        QelTransportAddressSetPriority(address, *priority);
    if (const char* typeText = QelVuzuAddressGetTypeAttribute(v))
    {
        // The type is read only if parsing succeeded, since the && stops before the setter
        // otherwise. An unknown type text therefore fails the address without the uninitialised
        // value being used.
        QelTransportAddressType type;
        ok = ok && QelTransportAddressTypeParseString(typeText, &type) &&
             QelTransportAddressSetType(address, type);
    }
    if (const char* relatedText = QelVuzuAddressGetRelatedAttribute(v))
    {
        QelSocketAddress related;
        ok = ok && QelSocketAddressConstructCStr(&related, relatedText) != nullptr &&
             QelTransportAddressSetRelatedAddress(address, &related);
    }
    if (const QelVuzuConnectionMode* vuzuMode = QelVuzuAddressGetConnectionModeAttribute(v))
    {
        // Set by ConnectionModeFromVuzu only when it returns true, and the && keeps the setter
        // from running in the other case.
        QelTransportAddressConnectionMode mode;
        ok = ok && ConnectionModeFromVuzu(*vuzuMode, &mode) &&
             QelTransportAddressSetConnectionMode(address, mode);
    }
    if (const QelBool* isDefault = QelVuzuAddressGetDefaultAddrAttribute(v))
        QelTransportAddressSetDefault(address, *isDefault);
    // Only this one address is lost: QelComponentConstructFromVuzu skips it and goes on with the
    // next.
    if (!ok)
        QelTransportAddressDestruct(address);
    return ok;
}

// ---------------------------------------------------------------------------
// Components

QelVuzuComponent* QelVuzuComponentConstructFromGeneric(QelVuzuComponent* vuzu,
                                                       const QelComponent* component,
                                                       QelAllocator* allocator)
{
    // This test also protects the lookup below, because componentTypeStr has just two entries and
    // is indexed by the type.
    if (component->type != QEL_COMPONENT_RTP && component->type != QEL_COMPONENT_RTCP)
        return nullptr;
    if (QelVuzuComponentConstruct(vuzu, componentTypeStr[component->type], allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (component->authentication != nullptr)
    {
        QelVuzuAuthentication authentication;
        ok = QelVuzuAuthenticationConstructFromGeneric(&authentication, component->authentication,
                                                       allocator) != nullptr;
        // The local record is destructed only if it was built. After a successful build it is
        // released whether or not the component accepted it.
        if (ok)
        {
            ok = QelVuzuComponentSetAuthentication(vuzu, &authentication) != nullptr;
            QelVuzuAuthenticationDestruct(&authentication);
        }
    }
    // Skipped when the authentication failed, so the first failure decides and the component is
    // released once below.
    if (ok && component->encryption != nullptr)
    {
        QelVuzuEncryption encryption;
        ok = QelVuzuEncryptionConstructFromGeneric(&encryption, component->encryption, allocator) !=
             nullptr;
        if (ok)
        {
            ok = QelVuzuComponentSetEncryption(vuzu, &encryption) != nullptr;
            QelVuzuEncryptionDestruct(&encryption);
        }
    }
    // Authentication and encryption are the parts a component must not lose: if one that the model
    // has cannot be written, the component is withheld instead of being described without it.
    if (!ok)
    {
        QelVuzuComponentDestruct(vuzu);
        return nullptr;
    }
    QelVector_QelVuzuAddress addresses;
    QelVector_QelVuzuAddressConstructDefault(&addresses, allocator);
    // The loop is written out because the address function reports with a bool, while AppendEach
    // compares the result of build with NULL. The effect is the same: an address that cannot be
    // expressed is skipped.
    for (const QelTransportAddress* a = component->addresses.begin; a != component->addresses.end;
         ++a)
    {
        QelVuzuAddress address;
        if (!QelVuzuTranslateTransportAddress(&address, a, allocator))
            continue;
        QelVector_QelVuzuAddressPushBack(&addresses, &address);
        QelVuzuAddressDestruct(&address);
    }
    QelVuzuComponentSetAddress(vuzu, &addresses);
    QelVector_QelVuzuAddressDestruct(&addresses);
    return vuzu;
}

QelComponent* QelComponentConstructFromVuzu(QelComponent* component, const QelVuzuComponent* vuzu,
                                            QelTransportManager* transports,
                                            QelAllocator* allocator)
{
    QelVuzuComponent* v = Mut(vuzu);
    const char* typeText = QelVuzuComponentGetTypeAttribute(v);
    int32_t type;
    // The comparison is exact, including case, so "rtp" does not match. A type that is neither
    // "RTP" nor "RTCP/AVPF" makes this function return NULL, and the connection that holds the
    // component then fails too.
    if (strcmp(typeText, componentTypeStr[QEL_COMPONENT_RTP]) == 0)
        type = QEL_COMPONENT_RTP;
    else if (strcmp(typeText, componentTypeStr[QEL_COMPONENT_RTCP]) == 0)
        type = QEL_COMPONENT_RTCP;
    else
        return nullptr;
    if (QelComponentConstruct(component, type, nullptr, allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (const QelVuzuAuthentication* authentication = QelVuzuComponentGetAuthentication(v))
    {
        // The record is stored in the component at once, and ok distinguishes a failed build from
        // an element that was absent; the pointer is NULL in both cases.
        component->authentication = AllocateBuilt<QelAuthDescription>(
            allocator, [&](QelAuthDescription* d)
            { return QelAuthDescriptionConstructFromVuzu(d, authentication, allocator); });
        ok = component->authentication != nullptr;
    }
    // The getter runs first and the condition after it, so encryption is looked at only if the
    // authentication succeeded.
    if (const QelVuzuEncryption* encryption = QelVuzuComponentGetEncryption(v); ok && encryption)
    {
        component->encryption = AllocateBuilt<QelEncryptDescription>(
            allocator, [&](QelEncryptDescription* d)
            { return QelEncryptDescriptionConstructFromVuzu(d, encryption, allocator); });
        ok = component->encryption != nullptr;
    }
    if (!ok)
    {
        QelComponentDestruct(component);
        return nullptr;
    }
    // An address that does not translate is left out; the component stays.
    if (const QelVector_QelVuzuAddress* addresses = QelVuzuComponentGetAddressConst(v))
    {
        for (const QelVuzuAddress* a = addresses->begin; a != addresses->end; ++a)
        {
            QelTransportAddress address;
            // A peer may list addresses for a transport this side does not have. Skipping these
            // keeps the component usable with the addresses that do translate.
            if (!QelVuzuTranslateToTransportAddress(&address, a, transports, allocator))
                continue;
            // The local address is destructed right after it has been added, so the component has
            // to keep its own copy.
            QelComponentAddAddress(component, &address);
            QelTransportAddressDestruct(&address);
        }
    }
    return component;
}

// ---------------------------------------------------------------------------
// Connections

QelVuzuConnection* QelVuzuConnectionConstructFromGeneric(QelVuzuConnection* vuzu,
                                                         const QelConnection* connection,
                                                         QelAllocator* allocator)
{
    // The range check comes before QelSourceTypeToStr, so a number outside the known types is not
    // turned into text.
    if (connection->sourceType < 0 || connection->sourceType >= QEL_SOURCETYPE_MAX)
        return nullptr;
    if (QelVuzuConnectionConstruct(vuzu, connection->id, QelSourceTypeToStr(connection->sourceType),
                                   QelProfileToVuzu(connection->profile), allocator) == nullptr)
        return nullptr;
    // If the model has SRTP data that cannot be stored, the connection is given up, so it is not
    // described as one without SRTP.
    if (connection->srtp != nullptr)
    {
        QelVuzuSrtp srtp;
        QelVuzuSrtpConstructFromGeneric(&srtp, connection->srtp, allocator);
        const bool set = QelVuzuConnectionSetSrtp(vuzu, &srtp) != nullptr;
        QelVuzuSrtpDestruct(&srtp);
        if (!set)
        {
            QelVuzuConnectionDestruct(vuzu);
            return nullptr;
        }
    }

    // The component list has no presence flag in the model and is handed over in each case, even
    // when empty. A component that could not be built is missing from it.
    QelVector_QelVuzuComponent components;
    QelVector_QelVuzuComponentConstructDefault(&components, allocator);
    AppendEach(
        &components, connection->components.begin, connection->components.end,
        [&](QelVuzuComponent* c, const QelComponent* in)
        { return QelVuzuComponentConstructFromGeneric(c, in, allocator); },
        QelVector_QelVuzuComponentPushBack, QelVuzuComponentDestruct);
    QelVuzuConnectionSetComponent(vuzu, &components);
    QelVector_QelVuzuComponentDestruct(&components);

    // Media, feedback messages and extension headers each have a flag that separates "not stated"
    // from "stated as empty". With the flag clear the setter is not called; with it set an empty
    // list is still passed on.
    if (connection->mediaSet)
    {
        QelVector_QelVuzuMedia media;
        QelVector_QelVuzuMediaConstructDefault(&media, allocator);
        AppendEach(
            &media, connection->media.begin, connection->media.end,
            [&](QelVuzuMedia* m, const QelMedia* in)
            { return QelVuzuMediaConstructFromGeneric(m, in, allocator); },
            QelVector_QelVuzuMediaPushBack, QelVuzuMediaDestruct);
        QelVuzuConnectionSetReceiveMedia(vuzu, &media);
        QelVector_QelVuzuMediaDestruct(&media);
    }
    if (connection->feedbackMessagesSet)
    {
        QelVector_QelVuzuFeedbackMessage messages;
        QelVector_QelVuzuFeedbackMessageConstructDefault(&messages, allocator);
        AppendEach(
            &messages, connection->feedbackMessages.begin, connection->feedbackMessages.end,
            [&](QelVuzuFeedbackMessage* m, const QelFeedbackMessage* in)
            { return QelVuzuFeedbackMessageConstructFromGeneric(m, in, allocator); },
            QelVector_QelVuzuFeedbackMessagePushBack, QelVuzuFeedbackMessageDestruct);
        QelVuzuConnectionSetFeedbackMessages(vuzu, &messages);
        QelVector_QelVuzuFeedbackMessageDestruct(&messages);
    }
    // Extension headers follow the same pattern as the two lists above, and a header that cannot
    // be built is left out of the list.
    if (connection->extensionHeadersSet)
    {
        QelVector_QelVuzuRtpExtensionHeader headers;
        QelVector_QelVuzuRtpExtensionHeaderConstructDefault(&headers, allocator);
        AppendEach(
            &headers, connection->extensionHeaders.begin, connection->extensionHeaders.end,
            [&](QelVuzuRtpExtensionHeader* h, const QelExtensionHeader* in)
            { return QelVuzuRtpExtensionHeaderConstructFromGeneric(h, in, allocator); },
            QelVector_QelVuzuRtpExtensionHeaderPushBack, QelVuzuRtpExtensionHeaderDestruct);
        QelVuzuConnectionSetExtHeaders(vuzu, &headers);
        QelVector_QelVuzuRtpExtensionHeaderDestruct(&headers);
    }
    // User name and password are flagged separately, so one can be described without the other.
    if (connection->usernameSet)
        QelVuzuConnectionSetUsernameWithString_(vuzu, &connection->username);
    if (connection->passwordSet)
        QelVuzuConnectionSetPasswordWithString_(vuzu, &connection->password);
    return vuzu;
}

QelConnection* QelConnectionConstructFromVuzu(QelConnection* connection,
                                              const QelVuzuConnection* vuzu,
                                              QelTransportManager* transports,
                                              QelAllocator* allocator)
{
    QelVuzuConnection* v = Mut(vuzu);
    QelSourceType type;
    // A type text that is not recognised fails the connection, and through AppendAll in the
    // capabilities function the whole description.
    if (!QelSourceTypeGetFromCStr(QelVuzuConnectionGetTypeAttribute(v), &type, allocator))
        return nullptr;
    if (QelConnectionConstruct(connection, *QelVuzuConnectionGetIdAttribute(v), type,
                               QelProfileFromVuzu(*QelVuzuConnectionGetProfileAttribute(v)),
                               allocator) == nullptr)
        return nullptr;
    // After the construction the steps share ok: each runs only while it is still true, and the
    // test at the end releases the partly filled connection. The parts are stored directly in the
    // connection, so there is nothing else to free.
    bool ok = true;
    if (const QelVuzuSrtp* srtp = QelVuzuConnectionGetSrtp(v))
    {
        // The result goes into the connection before it is tested. A NULL here means the SRTP
        // element was present but unreadable, which fails the connection instead of treating it as
        // having none.
        connection->srtp = AllocateBuilt<QelSrtp>(
            allocator, [&](QelSrtp* s) { return QelSrtpConstructFromVuzu(s, srtp, allocator); });
        ok = connection->srtp != nullptr;
    }
    if (const QelVector_QelVuzuComponent* components = QelVuzuConnectionGetComponentConst(v); ok)
    {
        // No component list at all counts as success. If there is one, every component in it has
        // to translate.
        ok = components == nullptr ||
             AppendAll(
                 &connection->components, components->begin, components->end,
                 [&](QelComponent* c, const QelVuzuComponent* in)
                 { return QelComponentConstructFromVuzu(c, in, transports, allocator); },
                 QelVector_QelComponentPushBack, QelComponentDestruct);
    }
    if (const QelVector_QelVuzuMedia* media = QelVuzuConnectionGetReceiveMediaConst(v);
        ok && media != nullptr)
    {
        // Written as a loop because there are three outcomes: append the format, skip it for its
        // payload type, or fail the connection. With payload types 96, 200 and 0, the formats 96
        // and 0 are kept.
        for (const QelVuzuMedia* m = media->begin; ok && m != media->end; ++m)
        {
            // A payload type the RTP header cannot carry comes from a broken
            // or hostile peer: that format is left out, the rest is usable.
            const QelUint payloadType = m->attributes.id;
            // Without this test the translation below would return NULL for the same number, and
            // one such format would take the whole connection down.
            if (payloadType >= 128)
            {
                QEL_LOG_WARNING(QelVuzuGetLogCategory(),
                                "Connection %u: leaving out media \"%s\" with payload type %u",
                                connection->id, QelStringGetCStr(&m->attributes.name), payloadType);
                continue;
            }
            QelMedia item;
            ok = QelMediaConstructFromVuzu(&item, m, allocator) != nullptr;
            if (ok)
            {
                ok = QelVector_QelMediaPushBack(&connection->media, &item);
                QelMediaDestruct(&item);
            }
        }
        // Set because the list was present, even if each format in it was left out; the model then
        // holds a stated but empty list.
        connection->mediaSet = true;
    }
    if (const QelVector_QelVuzuFeedbackMessage* messages =
            QelVuzuConnectionGetFeedbackMessagesConst(v);
        ok && messages != nullptr)
    {
        connection->feedbackMessagesSet = true;
        // Here a feedback message that cannot be built fails the connection, whereas the same
        // failure inside a media format only drops the message.
        ok = AppendAll(
            &connection->feedbackMessages, messages->begin, messages->end,
            [&](QelFeedbackMessage* m, const QelVuzuFeedbackMessage* in)
            { return QelFeedbackMessageConstructFromVuzu(m, in, allocator); },
            QelVector_QelFeedbackMessagePushBack, QelFeedbackMessageDestruct);
    }
    if (const QelVector_QelVuzuRtpExtensionHeader* headers = QelVuzuConnectionGetExtHeadersConst(v);
        ok && headers != nullptr)
    {
        connection->extensionHeadersSet = true;
        QelConnectionUseExtensionHeaders(connection);
        // The headers are all or nothing as well. An out-of-range direction is no reason to fail,
        // since the header function replaces it with 0.
        ok = AppendAll(
            &connection->extensionHeaders, headers->begin, headers->end,
            [&](QelExtensionHeader* h, const QelVuzuRtpExtensionHeader* in)
            { return QelExtensionHeaderConstructFromVuzu(h, in, allocator); },
            QelVector_QelExtensionHeaderPushBack, QelExtensionHeaderDestruct);
    }
    // The test is for NULL and not for length, so a name that is present but empty is still passed
    // to the setter. The password is handled in the same way.
    if (const char* username = QelVuzuConnectionGetUsername(v); ok && username != nullptr)
        ok = QelConnectionSetUsername(connection, username);
    if (const char* password = QelVuzuConnectionGetPassword(v); ok && password != nullptr)
        ok = QelConnectionSetPassword(connection, password);
    if (!ok)
    {
        // Releases what the steps above stored, including lists that were filled only in part when
        // AppendAll stopped.
        QelConnectionDestruct(connection);
        return nullptr;
    }
    return connection;
}

// ---------------------------------------------------------------------------
// Sources

QelVuzuSource* QelVuzuSourceConstructFromGeneric(QelVuzuSource* vuzu, const QelSource* source,
                                                 QelAllocator* allocator)
{
    // The same range check as for connections, made before the type is turned into its text.
    if (source->type < 0 || source->type >= QEL_SOURCETYPE_MAX)
        return nullptr;
    if (QelVuzuSourceConstruct(vuzu, source->id, QelSourceTypeToStr(source->type), allocator) ==
        nullptr)
        return nullptr;
    // The name is written without a test for being empty, and a failure to store it fails the
    // source.
    if (QelVuzuSourceSetNameAttributeWithString_(vuzu, &source->name) == nullptr)
    {
        QelVuzuSourceDestruct(vuzu);
        return nullptr;
    }
    if (source->hasSecondaryId)
        QelVuzuSourceSetSecondaryIdAttribute(vuzu, source->secondaryId);
    // The element is written only for an enabled source. For a disabled one the reader finds
    // nothing and keeps the state its constructor set.
    if (source->enabled)
        QelVuzuSourceSetEnabled(vuzu, true);
    QelVector_QelVuzuProperty properties;
    QelVector_QelVuzuPropertyConstructDefault(&properties, allocator);
    AppendEach(
        &properties, source->properties.begin, source->properties.end,
        [&](QelVuzuProperty* p, const QelProperty* in)
        { return QelVuzuPropertyConstructFromGeneric(p, in, allocator); },
        QelVector_QelVuzuPropertyPushBack, QelVuzuPropertyDestruct);
    QelVuzuSourceSetProperties(vuzu, &properties);
    QelVector_QelVuzuPropertyDestruct(&properties);
    return vuzu;
}

QelSource* QelSourceConstructFromVuzu(QelSource* source, const QelVuzuSource* vuzu,
                                      QelAllocator* allocator)
{
    QelVuzuSource* v = Mut(vuzu);
    QelSourceType type;
    if (!QelSourceTypeGetFromCStr(QelVuzuSourceGetTypeAttribute(v), &type, allocator))
        return nullptr;
    // Mind the order of arguments: the model's constructor takes the type before the id, the
    // description's takes the id before the type.
    if (QelSourceConstruct(source, type, *QelVuzuSourceGetIdAttribute(v), allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (const char* name = QelVuzuSourceGetNameAttribute(v))
        ok = QelSourceSetNameCStr(source, name);
    if (const QelUint* secondaryId = QelVuzuSourceGetSecondaryIdAttribute(v))
        QelSourceSetSecondaryId(source, *secondaryId);
    if (const QelBool* enabled = QelVuzuSourceGetEnabled(v))
        QelSourceSetMode(source, *enabled);
    // A source without a property list is complete; one with a list needs all of its properties to
    // translate.
    if (const QelVector_QelVuzuProperty* properties = QelVuzuSourceGetPropertiesConst(v); ok)
        ok = properties == nullptr || AppendAll(&source->properties, properties->begin,
                                                properties->end, QelPropertyConstructFromVuzu,
                                                QelVector_QelPropertyPushBack, QelPropertyDestruct);
    if (!ok)
    {
        QelSourceDestruct(source);
        return nullptr;
    }
    return source;
}

// ---------------------------------------------------------------------------
// Whole descriptions

QelVuzuCapabilities* QelVuzuCapabilitiesConstructFromGeneric(QelVuzuCapabilities* vuzu,
                                                             const QelSessionCapabilities* caps,
                                                             QelAllocator* allocator)
{
    if (QelVuzuCapabilitiesConstruct(vuzu, allocator) == nullptr)
        return nullptr;
    // Connections, sources and extensions are written only if the model marks them as present.
    // Within a present list, an entry that cannot be built is left out and the others are kept.
    if (caps->connectionsPresent)
    {
        QelVector_QelVuzuConnection connections;
        QelVector_QelVuzuConnectionConstructDefault(&connections, allocator);
        AppendEach(
            &connections, caps->connections.begin, caps->connections.end,
            [&](QelVuzuConnection* c, const QelConnection* in)
            { return QelVuzuConnectionConstructFromGeneric(c, in, allocator); },
            QelVector_QelVuzuConnectionPushBack, QelVuzuConnectionDestruct);
        QelVuzuCapabilitiesSetConnections(vuzu, &connections);
        QelVector_QelVuzuConnectionDestruct(&connections);
    }
    if (caps->sourcesPresent)
    {
        QelVector_QelVuzuSource sources;
        QelVector_QelVuzuSourceConstructDefault(&sources, allocator);
        AppendEach(
            &sources, caps->sources.begin, caps->sources.end,
            [&](QelVuzuSource* s, const QelSource* in)
            { return QelVuzuSourceConstructFromGeneric(s, in, allocator); },
            QelVector_QelVuzuSourcePushBack, QelVuzuSourceDestruct);
        QelVuzuCapabilitiesSetSources(vuzu, &sources);
        QelVector_QelVuzuSourceDestruct(&sources);
    }
    if (caps->extensionsPresent)
    {
        // One body entry per application-data id, with the command "info".
        QelVector_QelVuzuCategory entries;
        QelVector_QelVuzuCategoryConstructDefault(&entries, allocator);
        AppendEach(
            &entries, caps->extensions.begin, caps->extensions.end,
            [&](QelVuzuCategory* entry, const QelString* name) -> QelVuzuCategory*
            {
                // The body is a temporary that goes into the entry and is released on both
                // outcomes. Returning built, which may be NULL, lets AppendEach drop the entry if
                // it could not be made.
                QelVuzuBody body;
                if (QelVuzuBodyConstruct(&body, "info", QelStringGetCStr(name), allocator) ==
                    nullptr)
                    return nullptr;
                QelVuzuCategory* built = QelVuzuCategoryConstructBody(entry, &body, allocator);
                QelVuzuBodyDestruct(&body);
                return built;
            },
            QelVector_QelVuzuCategoryPushBack, QelVuzuCategoryDestruct);
        QelVuzuExtension extension;
        // The extension is optional to the result: if it cannot be constructed, the description
        // goes out without it. The entries are local in either case and are released after this
        // block.
        if (QelVuzuExtensionConstruct(&extension, &entries, allocator) != nullptr)
        {
            QelVuzuCapabilitiesSetExtensions(vuzu, &extension);
            QelVuzuExtensionDestruct(&extension);
        }
        QelVector_QelVuzuCategoryDestruct(&entries);
    }
    // Written without a test, so a bandwidth of 0 is sent as 0. A value of -1 travels as
    // 4294967295, which the reader's cast turns back into -1.
    QelVuzuCapabilitiesSetBandwidth(vuzu, static_cast<QelUint>(caps->bandwidth));
    return vuzu;
}

QelSessionCapabilities* QelSessionCapabilitiesConstructFromVuzu(QelSessionCapabilities* caps,
                                                                const QelVuzuCapabilities* vuzu,
                                                                QelTransportManager* transports,
                                                                QelAllocator* allocator)
{
    QelVuzuCapabilities* v = Mut(vuzu);
    QelSessionCapabilitiesConstructDefault(caps, allocator);
    bool ok = true;
    // NULL means the description has no connection list, and connectionsPresent then keeps its
    // default. A list that is present has to translate completely.
    if (const QelVector_QelVuzuConnection* connections = QelVuzuCapabilitiesGetConnectionsConst(v))
    {
        ok = AppendAll(
            &caps->connections, connections->begin, connections->end,
            [&](QelConnection* c, const QelVuzuConnection* in)
            { return QelConnectionConstructFromVuzu(c, in, transports, allocator); },
            QelVector_QelConnectionPushBack, QelConnectionDestruct);
        caps->connectionsPresent = true;
    }
    // The sources are read from the record directly and not through an optional getter. A
    // description without sources therefore gives an empty list that is still marked as present,
    // so the flag does not survive a round trip when it was clear.
    ok = ok && AppendAll(
                   &caps->sources, v->sources.begin, v->sources.end,
                   [&](QelSource* s, const QelVuzuSource* in)
                   { return QelSourceConstructFromVuzu(s, in, allocator); },
                   QelVector_QelSourcePushBack, QelSourceDestruct);
    caps->sourcesPresent = true;
    if (const QelVuzuExtension* extension = QelVuzuCapabilitiesGetExtensions(v); ok && extension)
    {
        // Only body entries name an application-data id; the other kinds of
        // entry carry nothing the model holds.
        for (const QelVuzuCategory* entry = extension->category.begin;
             ok && entry != extension->category.end; ++entry)
        {
            // The id is taken from any body entry; its command is not compared with the "info"
            // that the writing function puts there.
            if (const QelVuzuBody* body = QelVuzuCategoryGetBody(Mut(entry)))
                ok = QelVector_QelStringPushBack(&caps->extensions, &body->attributes.id);
        }
        caps->extensionsPresent = true;
    }
    if (const QelUint* bandwidth = QelVuzuCapabilitiesGetBandwidth(v))
        caps->bandwidth = static_cast<int32_t>(*bandwidth);
    // The description has no counterpart for these two, so they are set to the same fixed values
    // for each description read.
    caps->maxSources = -1;
    caps->sourceSelection = true;
    if (!ok)
    {
        // Releases the connections, sources and extension ids gathered before the failure, so the
        // caller gets either a complete result or nothing to destruct.
        QelSessionCapabilitiesDestruct(caps);
        return nullptr;
    }
    return caps;
}
