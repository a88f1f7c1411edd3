#pragma once
// One media connection as session signalling negotiates it: its transport
// components with their candidate addresses and SRTP cipher descriptions, the
// ICE credentials, the RTP profile, the payload formats this side receives,
// the agreed RTCP feedback messages and RTP header extensions, and the SRTP
// master keys.
//
// The SRTP description of a connection and the two descriptions of a
// component are owned: copies and assignments copy what they point to, and
// each is freed with the allocator it was allocated from. Every operation
// that copies reports allocation failure (NULL from constructors and Assign,
// false from setters); a constructor that fails leaves nothing behind.
#include <cstddef>
#include <cstdint>

#include "QelMedia.h"
#include "QelSource.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

// ---------------------------------------------------------------------------
// SRTP cipher and authentication of a component

struct QelEncryptDescription
{
    QelString method; // "AES"
    QelString mode;   // "CM"
    bool modePresent;
    int32_t keyLength; // bits
    QelAllocator* allocator;
};

// Mode empty and absent, key length 0.
QelEncryptDescription* QelEncryptDescriptionConstruct(QelEncryptDescription* d,
                                                      const QelString* method,
                                                      QelAllocator* allocator);
QelEncryptDescription* QelEncryptDescriptionConstructCStr(QelEncryptDescription* d,
                                                          const char* method,
                                                          QelAllocator* allocator);
QelEncryptDescription* QelEncryptDescriptionConstructCopy(QelEncryptDescription* d,
                                                          const QelEncryptDescription* other);
QelEncryptDescription* QelEncryptDescriptionAssign(QelEncryptDescription* d,
                                                   const QelEncryptDescription* other);
void QelEncryptDescriptionDestruct(QelEncryptDescription* d);
bool QelEncryptDescriptionSetMethod(QelEncryptDescription* d, const QelString* method);
bool QelEncryptDescriptionSetMethodCStr(QelEncryptDescription* d, const char* method);
// Sets the mode and marks it present.
bool QelEncryptDescriptionSetMode(QelEncryptDescription* d, const QelString* mode);
bool QelEncryptDescriptionSetModeCStr(QelEncryptDescription* d, const char* mode);
void QelEncryptDescriptionSetKeyLength(QelEncryptDescription* d, int32_t keyLength);
const QelString* QelEncryptDescriptionGetMethod(const QelEncryptDescription* d);
const char* QelEncryptDescriptionGetMethodCStr(const QelEncryptDescription* d);
// NULL while no mode was set.
const QelString* QelEncryptDescriptionGetMode(const QelEncryptDescription* d);
const char* QelEncryptDescriptionGetModeCStr(const QelEncryptDescription* d);
int32_t QelEncryptDescriptionGetKeyLength(const QelEncryptDescription* d);

struct QelAuthDescription
{
    QelString method;  // "HMAC"
    QelString mode;    // "SHA-1"
    int32_t keyLength; // bits
    int32_t tagLength; // bits
    bool modePresent;
    QelAllocator* allocator;
};

QelAuthDescription* QelAuthDescriptionConstruct(QelAuthDescription* d, const QelString* method,
                                                QelAllocator* allocator);
QelAuthDescription* QelAuthDescriptionConstructCStr(QelAuthDescription* d, const char* method,
                                                    QelAllocator* allocator);
QelAuthDescription* QelAuthDescriptionConstructCopy(QelAuthDescription* d,
                                                    const QelAuthDescription* other);
QelAuthDescription* QelAuthDescriptionAssign(QelAuthDescription* d,
                                             const QelAuthDescription* other);
void QelAuthDescriptionDestruct(QelAuthDescription* d);
bool QelAuthDescriptionSetMethod(QelAuthDescription* d, const QelString* method);
bool QelAuthDescriptionSetMethodCStr(QelAuthDescription* d, const char* method);
bool QelAuthDescriptionSetMode(QelAuthDescription* d, const QelString* mode);
bool QelAuthDescriptionSetModeCStr(QelAuthDescription* d, const char* mode);
void QelAuthDescriptionSetKeyLength(QelAuthDescription* d, int32_t keyLength);
void QelAuthDescriptionSetTagLength(QelAuthDescription* d, int32_t tagLength);
const QelString* QelAuthDescriptionGetMethod(const QelAuthDescription* d);
const char* QelAuthDescriptionGetMethodCStr(const QelAuthDescription* d);
// The mode whether or not one was set ("" when empty).
const QelString* QelAuthDescriptionGetMode(const QelAuthDescription* d);
const char* QelAuthDescriptionGetModeCStr(const QelAuthDescription* d);
int32_t QelAuthDescriptionGetKeyLength(const QelAuthDescription* d);
int32_t QelAuthDescriptionGetTagLength(const QelAuthDescription* d);

// ---------------------------------------------------------------------------
// Components

enum
{
    QEL_COMPONENT_RTP = 0,
    QEL_COMPONENT_RTCP = 1,
};

struct QelComponent
{
    int32_t type;                            // QEL_COMPONENT_RTP or QEL_COMPONENT_RTCP
    QelAuthDescription* authentication;      // owned, or NULL
    QelEncryptDescription* encryption;       // owned, or NULL
    QelVector_QelTransportAddress addresses; // the candidate addresses
    QelAllocator* allocator;                 // the descriptions are allocated from it
};

// Copies the addresses when given; no descriptions.
QelComponent* QelComponentConstruct(QelComponent* component, int32_t type,
                                    const QelVector_QelTransportAddress* addresses,
                                    QelAllocator* allocator);
QelComponent* QelComponentConstructCopy(QelComponent* component, const QelComponent* other);
// Takes the source's allocator, type, addresses and descriptions.
QelComponent* QelComponentAssign(QelComponent* component, const QelComponent* other);
void QelComponentDestruct(QelComponent* component);
bool QelComponentSwap(QelComponent* a, QelComponent* b);
// Types equal and the candidate addresses equal one by one: same transport,
// same text form and the same candidate parts. The descriptions are not
// compared.
bool QelComponentEqual(const QelComponent* a, const QelComponent* b);
// Components have no order: always false.
bool QelComponentLess(const QelComponent* a, const QelComponent* b);
inline void QelComponentDump(const QelComponent*) {}

int32_t QelComponentGetType(const QelComponent* component);
void QelComponentSetType(QelComponent* component, int32_t type);
const QelVector_QelTransportAddress* QelComponentGetAddressList(const QelComponent* component);
bool QelComponentSetAddressList(QelComponent* component,
                                const QelVector_QelTransportAddress* addresses);
bool QelComponentAddAddress(QelComponent* component, const QelTransportAddress* address);
// NULL when there is none.
const QelTransportAddress* QelComponentGetFirstAddress(const QelComponent* component);

// Creates the description with the method, or replaces the method of the
// existing one; a mode (NULL leaves the old one) replaces the mode and marks
// it present; the key length is always set. False when the method or the
// mode could not be stored.
bool QelComponentSetEncryption(QelComponent* component, const QelString* method,
                               const QelString* mode, int32_t keyLength);
bool QelComponentSetEncryptionCStr(QelComponent* component, const char* method, const char* mode,
                                   int32_t keyLength);
bool QelComponentSetAuthentication(QelComponent* component, const QelString* method,
                                   const QelString* mode, int32_t keyLength, int32_t tagLength);
bool QelComponentSetAuthenticationCStr(QelComponent* component, const char* method,
                                       const char* mode, int32_t keyLength, int32_t tagLength);

// NULL (0 for lengths) when the component has no such description.
const QelEncryptDescription* QelComponentGetEncryptDescription(const QelComponent* component);
const QelString* QelComponentGetEncryptionMethod(const QelComponent* component);
const char* QelComponentGetEncryptionMethodCStr(const QelComponent* component);
// NULL also while the description has no mode.
const QelString* QelComponentGetEncryptionMode(const QelComponent* component);
const char* QelComponentGetEncryptionModeCStr(const QelComponent* component);
int32_t QelComponentGetEncryptionKeyLength(const QelComponent* component);
const QelAuthDescription* QelComponentGetAuthDescription(const QelComponent* component);
const QelString* QelComponentGetAuthenticationMethod(const QelComponent* component);
const char* QelComponentGetAuthenticationMethodCStr(const QelComponent* component);
// The mode ("" when empty) whenever a description exists.
const QelString* QelComponentGetAuthenticationMode(const QelComponent* component);
const char* QelComponentGetAuthenticationModeCStr(const QelComponent* component);
int32_t QelComponentGetAuthenticationKeyLength(const QelComponent* component);
int32_t QelComponentGetAuthenticationTagLength(const QelComponent* component);

QEL_VECTOR_DECLARE(QelComponent)

// ---------------------------------------------------------------------------
// SRTP master keys

struct QelMasterKey
{
    QelString salt; // raw bytes
    size_t saltLength;
    QelString key; // raw bytes
    size_t keyLength;
    int32_t keyDerivationRate;
    bool mkiPresent;
    QelString mki;      // the master key identifier
    uint32_t mkiLength; // the length value that travels with the identifier
    int32_t replayWindowSize;
    int32_t lifetime;
    QelAllocator* allocator;
};

// Copies both byte runs; no identifier, derivation rate, replay window and
// lifetime 0.
QelMasterKey* QelMasterKeyConstruct(QelMasterKey* key, const uint8_t* salt, size_t saltLength,
                                    const uint8_t* keyBytes, size_t keyLength,
                                    QelAllocator* allocator);
QelMasterKey* QelMasterKeyConstructCopy(QelMasterKey* key, const QelMasterKey* other);
QelMasterKey* QelMasterKeyAssign(QelMasterKey* key, const QelMasterKey* other);
void QelMasterKeyDestruct(QelMasterKey* key);
bool QelMasterKeySwap(QelMasterKey* a, QelMasterKey* b);
// Salts and keys equal.
bool QelMasterKeyEqual(const QelMasterKey* a, const QelMasterKey* b);
// Master keys have no order: always false.
bool QelMasterKeyLess(const QelMasterKey* a, const QelMasterKey* b);
inline void QelMasterKeyDump(const QelMasterKey*) {}

// Replace the bytes; the recorded length follows them, so that a reader
// never takes more bytes than the key holds.
bool QelMasterKeySetSalt(QelMasterKey* key, const uint8_t* bytes, size_t length);
bool QelMasterKeySetKey(QelMasterKey* key, const uint8_t* bytes, size_t length);
// The bytes (an empty run when there are none) and their count.
const uint8_t* QelMasterKeyGetSalt(const QelMasterKey* key);
const uint8_t* QelMasterKeyGetKey(const QelMasterKey* key);
size_t QelMasterKeyGetSaltLength(const QelMasterKey* key);
size_t QelMasterKeyGetKeyLength(const QelMasterKey* key);
// Sets the identifier and its length and marks it present; false when the
// text cannot be stored.
bool QelMasterKeySetMkiData(QelMasterKey* key, const char* mki, uint32_t mkiLength);
// NULL, NULL and 0 while no identifier is present.
const QelString* QelMasterKeyGetMki(const QelMasterKey* key);
const char* QelMasterKeyGetMkiCStr(const QelMasterKey* key);
uint32_t QelMasterKeyGetMkiLength(const QelMasterKey* key);
void QelMasterKeySetLifeTime(QelMasterKey* key, int32_t lifetime);
int32_t QelMasterKeyGetLifeTime(const QelMasterKey* key);
void QelMasterKeySetKeyDerivationRate(QelMasterKey* key, int32_t rate);
int32_t QelMasterKeyGetKeyDerivationRate(const QelMasterKey* key);
void QelMasterKeySetReplayWindowSize(QelMasterKey* key, int32_t size);
int32_t QelMasterKeyGetReplayWindowSize(const QelMasterKey* key);

QEL_VECTOR_DECLARE(QelMasterKey)

struct QelSrtp
{
    QelVector_QelMasterKey keys;
    QelAllocator* allocator;
};

QelSrtp* QelSrtpConstruct(QelSrtp* srtp, QelAllocator* allocator);
QelSrtp* QelSrtpConstructCopy(QelSrtp* srtp, const QelSrtp* other);
QelSrtp* QelSrtpAssign(QelSrtp* srtp, const QelSrtp* other);
void QelSrtpDestruct(QelSrtp* srtp);
// Appends a copy; false when that fails.
bool QelSrtpInsertMasterKey(QelSrtp* srtp, const QelMasterKey* key);
const QelVector_QelMasterKey* QelSrtpGetMasterKeys(const QelSrtp* srtp);
// index below QelSrtpGetMasterKeyListSize.
const QelMasterKey* QelSrtpGetMasterKeyAtIndex(const QelSrtp* srtp, size_t index);
size_t QelSrtpGetMasterKeyListSize(const QelSrtp* srtp);

// ---------------------------------------------------------------------------
// Connections

// RTP profiles, numbered as the RTCP session numbers them.
enum
{
    QEL_PROFILE_AVP = 1,
    QEL_PROFILE_AVPF = 2,
};

struct QelConnection
{
    uint32_t id;
    QelSourceType sourceType; // the kind of media carried
    QelString username;       // ICE user fragment
    QelString password;       // ICE password
    bool lite;                // ICE lite
    int32_t profile;          // QEL_PROFILE_AVP or QEL_PROFILE_AVPF
    QelVector_QelComponent components;
    QelVector_QelMedia media; // the payload formats this side receives
    QelVector_QelFeedbackMessage feedbackMessages;
    QelVector_QelExtensionHeader extensionHeaders;
    QelSrtp* srtp;              // owned; NULL when the connection is not encrypted
    bool useOldAbaFeedback;     // the older form of the own bandwidth feedback
    bool usingExtensionHeaders; // false: the media sessions add none of their own
    bool extensionHeadersSet;
    bool feedbackMessagesSet;
    bool mediaSet;
    bool usernameSet;
    bool passwordSet;
    QelAllocator* allocator;
};

QelConnection* QelConnectionConstruct(QelConnection* connection, uint32_t id,
                                      QelSourceType sourceType, int32_t profile,
                                      QelAllocator* allocator);
QelConnection* QelConnectionConstructCopy(QelConnection* connection, const QelConnection* other);
// Creates, replaces or frees the target's SRTP description to match.
QelConnection* QelConnectionAssign(QelConnection* connection, const QelConnection* other);
void QelConnectionDestruct(QelConnection* connection);
bool QelConnectionSwap(QelConnection* a, QelConnection* b);
// Every member but the SRTP keys. Feedback messages and header extensions
// never compare equal, so connections carrying any never do.
bool QelConnectionEqual(const QelConnection* a, const QelConnection* b);
// Connections have no order: always false.
bool QelConnectionLess(const QelConnection* a, const QelConnection* b);
inline void QelConnectionDump(const QelConnection*) {}

uint32_t QelConnectionGetId(const QelConnection* connection);
void QelConnectionSetId(QelConnection* connection, uint32_t id);
QelSourceType QelConnectionGetSourceType(const QelConnection* connection);
const char* QelConnectionGetSourceTypeCStr(const QelConnection* connection);
int32_t QelConnectionGetProfile(const QelConnection* connection);
bool QelConnectionGetLite(const QelConnection* connection);
void QelConnectionSetLite(QelConnection* connection, bool lite);
QelAllocator* QelConnectionGetAllocator(const QelConnection* connection);

// The texts ("" when empty), NULL while never set.
bool QelConnectionSetUsername(QelConnection* connection, const char* username);
bool QelConnectionSetPassword(QelConnection* connection, const char* password);
const char* QelConnectionGetUsername(const QelConnection* connection);
const char* QelConnectionGetPassword(const QelConnection* connection);

const QelVector_QelComponent* QelConnectionGetComponentList(const QelConnection* connection);
bool QelConnectionSetComponentList(QelConnection* connection,
                                   const QelVector_QelComponent* components);
bool QelConnectionAddComponent(QelConnection* connection, const QelComponent* component);
bool QelConnectionClearComponents(QelConnection* connection);
// The first component of the type, or NULL.
const QelComponent* QelConnectionGetComponentByType(const QelConnection* connection, int32_t type);

// Each setter assigns a copy and marks the list set (an empty one too); the
// getters answer NULL while the list was never set.
bool QelConnectionSetMedia(QelConnection* connection, const QelVector_QelMedia* media);
QelVector_QelMedia* QelConnectionGetMedia(QelConnection* connection);
const QelVector_QelMedia* QelConnectionGetMediaConst(const QelConnection* connection);
bool QelConnectionSetFeedbackMessages(QelConnection* connection,
                                      const QelVector_QelFeedbackMessage* messages);
const QelVector_QelFeedbackMessage*
QelConnectionGetFeedbackMessages(const QelConnection* connection);
bool QelConnectionSetExtensionHeaders(QelConnection* connection,
                                      const QelVector_QelExtensionHeader* headers);
const QelVector_QelExtensionHeader*
QelConnectionGetExtensionHeaders(const QelConnection* connection);

// Assigns the keys into the existing description, or allocates one holding a
// copy.
bool QelConnectionSetSrtp(QelConnection* connection, const QelSrtp* srtp);
const QelSrtp* QelConnectionGetSrtp(const QelConnection* connection);

bool QelConnectionUseOldAbaFeedback(QelConnection* connection);
bool QelConnectionGetUseOldAbaFeedback(const QelConnection* connection);
bool QelConnectionUseExtensionHeaders(QelConnection* connection);
bool QelConnectionDontUseExtensionHeaders(QelConnection* connection);
bool QelConnectionIsUsingExtensionHeaders(const QelConnection* connection);

// 1 and 2 unchanged, every other value 1 (AVP).
int32_t QelProfileFromRtcpSessionProfile(int32_t value);
int32_t QelProfileToRtcpSessionProfile(int32_t value);

QEL_VECTOR_DECLARE(QelConnection)
