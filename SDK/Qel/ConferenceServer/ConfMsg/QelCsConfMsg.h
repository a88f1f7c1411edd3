#pragma once
// ConfMsg messages: the module (log category, version) and the builders and
// getters of the point-to-point messages conference members exchange as
// conference generic data: default camera control, VISCA camera bytes,
// text, block media and media off.
//
// A builder constructs a message in the caller's storage, holding the
// version and the caller's message number and exactly one alternative; it
// returns that storage (the caller destructs it) or NULL, leaving nothing
// constructed. A getter checks that a received message is of its kind and
// within the limits below before it writes its results; results that point
// into the message stay valid until the message is destroyed. Arguments
// that are NULL, and messages of another kind, are refused silently, so a
// caller can try one getter after another.
#include "QelCsConfMsgParser.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelString.h"

// ---------------------------------------------------------------- module
#define QELCSCONFMSG_VERSION "1.0.2"

// Camera start timeout (seconds): a builder given 0 writes the maximum.
#define QELCSCONFMSG_TIMEOUT_MAX 800u
// Source and preset numbers run from 0 to this.
#define QELCSCONFMSG_NUMBER_MAX 15u

bool QelCsConfMsgInitialize();
void QelCsConfMsgUninitialize();
QelLogCategory QelCsConfMsgGetLog();

const char* QelCsConfMsgGetVersion();
const QelString* QelCsConfMsgGetVersionStr();
void QelCsConfMsgGetVersionNums(QelUint* first, QelUint* second, QelUint* third, QelUint* fourth);
bool QelCsConfMsgVersionStrToNums(const QelString* version, QelUint* first, QelUint* second,
                                  QelUint* third, QelUint* fourth);
// True when the text's first two numbers are the module's.
bool QelCsConfMsgVersionCheck(const QelString* version);

// ---------------------------------------------------------------- messages
// A received message, released with QelCsConfMsgParserMessageDestroy; NULL
// for NULL text, zero length or text the binding rejects.
QelCsConfMsgParserMessage* QelCsConfMsgCreateFromXml(const char* text, size_t length);
// Constructs out (unconstructed storage) and writes the document into it;
// NULL (out left unconstructed) on failure.
QelString* QelCsConfMsgEncodeToXml(QelString* out, const QelCsConfMsgParserMessage* message);
const QelString* QelCsConfMsgGetMessageVersion(QelCsConfMsgParserMessage* message);
QelUint QelCsConfMsgGetId(QelCsConfMsgParserMessage* message);
// The selected alternative (QELCSCONFMSGPARSERMSG_*), 0 for none or NULL.
QelInt QelCsConfMsgGetType(QelCsConfMsgParserMessage* message);
const char* QelCsConfMsgGetTypeStr(QelInt type);

// ---------------------------------------------------------------- builders
// Start: each direction pointer may be NULL, but one must be given; a
// timeout of 0 is written as the maximum, one above it is refused.
QelCsConfMsgParserMessage* QelCsConfMsgConstructCameraStart(
    QelCsConfMsgParserMessage* message, QelUint messageId, const QelString* cameraId,
    const QelCsConfMsgParserCameraPanType* pan, const QelCsConfMsgParserCameraTiltType* tilt,
    const QelCsConfMsgParserCameraZoomType* zoom, const QelCsConfMsgParserCameraFocusType* focus,
    QelUint timeout);
QelCsConfMsgParserMessage* QelCsConfMsgConstructCameraContinue(QelCsConfMsgParserMessage* message,
                                                               QelUint messageId,
                                                               const QelString* cameraId);
QelCsConfMsgParserMessage* QelCsConfMsgConstructCameraStop(QelCsConfMsgParserMessage* message,
                                                           QelUint messageId,
                                                           const QelString* cameraId);
QelCsConfMsgParserMessage*
QelCsConfMsgConstructCameraSelectSource(QelCsConfMsgParserMessage* message, QelUint messageId,
                                        const QelString* cameraId, QelUint source);
QelCsConfMsgParserMessage*
QelCsConfMsgConstructCameraSourceSwitched(QelCsConfMsgParserMessage* message, QelUint messageId,
                                          const QelString* cameraId, QelUint source);
QelCsConfMsgParserMessage*
QelCsConfMsgConstructCameraStorePreset(QelCsConfMsgParserMessage* message, QelUint messageId,
                                       const QelString* cameraId, QelUint preset);
QelCsConfMsgParserMessage*
QelCsConfMsgConstructCameraActivatePreset(QelCsConfMsgParserMessage* message, QelUint messageId,
                                          const QelString* cameraId, QelUint preset);
// The bytes are shared with the message, not copied.
QelCsConfMsgParserMessage* QelCsConfMsgConstructVisca(QelCsConfMsgParserMessage* message,
                                                      QelUint messageId, const QelString* cameraId,
                                                      QelCsConfMsgParserViscaType type,
                                                      const QelDataBuffer* bytes);
QelCsConfMsgParserMessage* QelCsConfMsgConstructText(QelCsConfMsgParserMessage* message,
                                                     QelUint messageId, const QelString* text,
                                                     QelBool broadcast);
QelCsConfMsgParserMessage* QelCsConfMsgConstructBlockMedia(QelCsConfMsgParserMessage* message,
                                                           QelUint messageId,
                                                           QelCsConfMsgParserStreamType stream,
                                                           QelBool block, QelBool broadcast);
// The share stream cannot be turned off.
QelCsConfMsgParserMessage* QelCsConfMsgConstructMediaOff(QelCsConfMsgParserMessage* message,
                                                         QelUint messageId,
                                                         QelCsConfMsgParserStreamType stream,
                                                         QelBool off, QelBool broadcast);

// ---------------------------------------------------------------- getters
bool QelCsConfMsgGetCameraId(QelCsConfMsgParserMessage* message, const QelString** cameraId);
bool QelCsConfMsgGetCameraType(QelCsConfMsgParserMessage* message,
                               QelCsConfMsgParserCameraCommandType* command);
// The direction pointers are NULL for the directions not given.
bool QelCsConfMsgGetCameraStart(QelCsConfMsgParserMessage* message,
                                const QelCsConfMsgParserCameraPanType** pan,
                                const QelCsConfMsgParserCameraTiltType** tilt,
                                const QelCsConfMsgParserCameraZoomType** zoom,
                                const QelCsConfMsgParserCameraFocusType** focus, QelUint* timeout);
bool QelCsConfMsgGetCameraSelectSource(QelCsConfMsgParserMessage* message, QelUint* source);
bool QelCsConfMsgGetCameraSourceSwitched(QelCsConfMsgParserMessage* message, QelUint* source);
bool QelCsConfMsgGetCameraStorePreset(QelCsConfMsgParserMessage* message, QelUint* preset);
bool QelCsConfMsgGetCameraActivatePreset(QelCsConfMsgParserMessage* message, QelUint* preset);
bool QelCsConfMsgGetVisca(QelCsConfMsgParserMessage* message, const QelString** cameraId,
                          QelCsConfMsgParserViscaType* type, const QelDataBuffer** bytes);
bool QelCsConfMsgGetText(QelCsConfMsgParserMessage* message, const QelString** text,
                         QelBool* broadcast);
bool QelCsConfMsgGetBlockMedia(QelCsConfMsgParserMessage* message,
                               QelCsConfMsgParserStreamType* stream, QelBool* block,
                               QelBool* broadcast);
bool QelCsConfMsgGetMediaOff(QelCsConfMsgParserMessage* message,
                             QelCsConfMsgParserStreamType* stream, QelBool* off,
                             QelBool* broadcast);
