/*
 * Fixes the contract between the code that drives a conference view and the code that draws it, in
 * plain structs and function pointers. Control runs downwards: a scene creates participants and
 * buttons, a participant creates streams, and later calls act on the records these return. Reports
 * run upwards: the drawing side builds stream changes and slot changes and passes both arrays to
 * QelConferenceSceneSetStreamParameters, which calls the one registered callback. An
 * implementation fills its tables first, then constructs its records over them, and keeps the
 * tables alive as long as the records.
 */
#pragma once
// The abstract view of a conference that the application renderer talks to:
// a scene showing participants, each with media streams, and optional
// buttons. It reports back at what size and frame rate it draws each stream
// and each router-managed video slot. Every record begins with a pointer to
// its operation table; the free functions dispatch through it, and an empty
// slot does nothing (returning 0, false or NULL).
#include <atomic>
#include <cstdint>

#include "SDK/Qel/Utils/QelVector.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

// Declared ahead because the callback type and the tables below mention these records before their
// definitions.
struct QelConferenceScene;
struct QelConferenceSceneParticipant;
struct QelConferenceSceneStream;
struct QelConferenceSceneButton;
struct QelConferenceSceneStreamChange;
struct QelConferenceSceneSlotChange;
// Stays incomplete in this header, which only passes pointers to it. Code that reads a mouse event
// has to include the definition itself.
struct QelWindowMouseEvent;

// Source types of streams, as the media session numbers them.
enum
{
    // The numbers are written out because they must agree with another component's numbering. A
    // new type takes its number from there and not simply the next free one.
    QEL_CONFERENCE_SCENE_SOURCE_VIDEO = 0,
    QEL_CONFERENCE_SCENE_SOURCE_AUDIO = 1,
    QEL_CONFERENCE_SCENE_SOURCE_WINDOW_SHARE = 2,
};

// States of a stream change.
enum
{
    // Also the value of a zeroed state member. A change built with it drops parameters that are
    // passed along.
    QEL_CONFERENCE_SCENE_STREAM_NOT_DISPLAYED = 0,
    QEL_CONFERENCE_SCENE_STREAM_DISPLAYED = 1, // with the given size
    // The stream change does not say which slot is meant, as it has no index member. The slot's
    // size is reported separately, by slot index.
    QEL_CONFERENCE_SCENE_STREAM_IN_SLOT = 2,   // its size travels in slot changes
};

// Allows the indices 0 to 31. The dispatching functions do not apply the limit:
// QelConferenceSceneSetMaxSlots forwards a larger count unchanged.
#define QEL_CONFERENCE_SCENE_MAX_SLOTS 32

// Both arrays come with their own count, and the last argument is the user data given to the scene
// at construction, not at registration. The function runs on the thread that reports, and its
// result is returned to the reporter.
typedef uint32_t (*QelConferenceSceneStreamParametersCallback)(
    QelConferenceScene* scene, const QelConferenceSceneStreamChange* streamChanges,
    uint32_t streamChangeCount, const QelConferenceSceneSlotChange* slotChanges,
    uint32_t slotChangeCount, void* userData);

// ---------------------------------------------------------------- tables

struct QelConferenceScenePlugIn
{
    // The member order is part of the contract with QelConferenceScenePlugInConstruct, which fills
    // the table by position. A slot added here also needs a parameter and an initialiser at the
    // same place there, plus a dispatching function.
    bool (*Start)(QelConferenceScene* scene);
    void (*Stop)(QelConferenceScene* scene);
    void (*StopGracefully)(QelConferenceScene* scene);
    void (*Render)(QelConferenceScene* scene);
    // The size and the complete flag arrive together in one call, so an implementation can tell
    // the two kinds of resize apart without keeping state for it.
    void (*Resize)(QelConferenceScene* scene, uint32_t width, uint32_t height, bool complete);
    void (*Update)(QelConferenceScene* scene);
    void (*Reset)(QelConferenceScene* scene);
    // The orientation is a bare number with no constants in this header, so caller and
    // implementation have to share its meaning.
    void (*SetOrientation)(QelConferenceScene* scene, uint32_t orientation);
    // An untyped pointer: the compiler cannot check what it leads to, so both sides must agree on
    // the event type. The same holds for the touch argument and the button description.
    void (*ProcessKeyboardEvent)(QelConferenceScene* scene, const void* keyEvent);
    void (*ProcessMouseEvent)(QelConferenceScene* scene, const QelWindowMouseEvent* mouseEvent);
    void (*ProcessTouch)(QelConferenceScene* scene, const void* touch);
    void (*SetConferenceName)(QelConferenceScene* scene, const char* name);
    void (*SetConferenceState)(QelConferenceScene* scene, uint32_t state);
    // The implementation makes the record and returns it. It should pass the user data to the
    // participant's base constructor, or the getter will not give it back.
    QelConferenceSceneParticipant* (*CreateParticipant)(QelConferenceScene* scene, const char* name,
                                                        void* userData);
    void (*SetPreference)(QelConferenceScene* scene,
                          QelConferenceSceneParticipant* const* participants, uint32_t count);
    // Signed, unlike the count of SetMaxSlots, so an implementation has to be ready for a negative
    // number.
    void (*SetNumPreferred)(QelConferenceScene* scene, int32_t count);
    void (*SetMaxSlots)(QelConferenceScene* scene, uint32_t count);
    QelConferenceSceneButton* (*CreateButton)(QelConferenceScene* scene, const void* description);
    // Dispatch tests the scene but not the stream, so an implementation has to handle a NULL
    // stream itself if its callers may pass one.
    void (*SelectStream)(QelConferenceScene* scene, QelConferenceSceneStream* stream);
};

// Operations on one participant. Streams are created here and not on the scene, so a participant
// has to exist before its first stream.
struct QelConferenceSceneParticipantPlugIn
{
    void (*Destroy)(QelConferenceSceneParticipant* participant);
    QelConferenceSceneStream* (*CreateStream)(QelConferenceSceneParticipant* participant,
                                              const char* name, uint32_t sourceType, bool remote,
                                              bool dynamic, void* userData);
    void (*SetName)(QelConferenceSceneParticipant* participant, const char* name);
    // Comes last and has no parameter in the table's constructor, which sets it to NULL. It can be
    // assigned directly once the table is constructed.
    void (*SetAudioBufferStats)(QelConferenceSceneParticipant* participant, const void* stats);
};

// Operations on one stream. The Render slot here takes the frame to show, while the scene's Render
// slot takes none, so handing over a picture and drawing the scene are separate calls.
struct QelConferenceSceneStreamPlugIn
{
    void (*Destroy)(QelConferenceSceneStream* stream);
    void (*Render)(QelConferenceSceneStream* stream, const QelVideoFrame* frame);
    void (*Mirror)(QelConferenceSceneStream* stream, bool on);
    // Minimum first, then maximum. Both have the same type, so the compiler does not notice when
    // they are exchanged.
    void (*SetDelay)(QelConferenceSceneStream* stream, int64_t minimumNs, int64_t maximumNs);
    void (*Pin)(QelConferenceSceneStream* stream, bool on);
};

// Operations on one button. Clicks are not among them: they go from the drawing side to the
// callback in the button's record.
struct QelConferenceSceneButtonPlugIn
{
    void (*Destroy)(QelConferenceSceneButton* button);
    void (*SetIcon)(QelConferenceSceneButton* button, const void* icon);
    void (*Show)(QelConferenceSceneButton* button, bool show);
};

// Writes all slots of the caller's storage and returns the same pointer. Pass NULL for an
// operation that the implementation does not support; callers then get the zero result.
QelConferenceScenePlugIn* QelConferenceScenePlugInConstruct(
    QelConferenceScenePlugIn* table, bool (*start)(QelConferenceScene*),
    void (*stop)(QelConferenceScene*), void (*stopGracefully)(QelConferenceScene*),
    void (*render)(QelConferenceScene*),
    void (*resize)(QelConferenceScene*, uint32_t, uint32_t, bool),
    void (*update)(QelConferenceScene*), void (*reset)(QelConferenceScene*),
    void (*setOrientation)(QelConferenceScene*, uint32_t),
    void (*processKeyboardEvent)(QelConferenceScene*, const void*),
    void (*processMouseEvent)(QelConferenceScene*, const QelWindowMouseEvent*),
    void (*processTouch)(QelConferenceScene*, const void*),
    void (*setConferenceName)(QelConferenceScene*, const char*),
    void (*setConferenceState)(QelConferenceScene*, uint32_t),
    QelConferenceSceneParticipant* (*createParticipant)(QelConferenceScene*, const char*, void*),
    void (*setPreference)(QelConferenceScene*, QelConferenceSceneParticipant* const*, uint32_t),
    void (*setNumPreferred)(QelConferenceScene*, int32_t),
    void (*setMaxSlots)(QelConferenceScene*, uint32_t),
    QelConferenceSceneButton* (*createButton)(QelConferenceScene*, const void*),
    void (*selectStream)(QelConferenceScene*, QelConferenceSceneStream*));
void QelConferenceScenePlugInDestruct(QelConferenceScenePlugIn* table);

// The audio-buffer statistics slot stays empty.
QelConferenceSceneParticipantPlugIn* QelConferenceSceneParticipantPlugInConstruct(
    QelConferenceSceneParticipantPlugIn* table, void (*destroy)(QelConferenceSceneParticipant*),
    QelConferenceSceneStream* (*createStream)(QelConferenceSceneParticipant*, const char*, uint32_t,
                                              bool, bool, void*),
    void (*setName)(QelConferenceSceneParticipant*, const char*));
void QelConferenceSceneParticipantPlugInDestruct(QelConferenceSceneParticipantPlugIn* table);

// Each argument may be NULL. A stream without a Render function, for example, accepts frames and
// ignores them.
QelConferenceSceneStreamPlugIn* QelConferenceSceneStreamPlugInConstruct(
    QelConferenceSceneStreamPlugIn* table, void (*destroy)(QelConferenceSceneStream*),
    void (*render)(QelConferenceSceneStream*, const QelVideoFrame*),
    void (*mirror)(QelConferenceSceneStream*, bool),
    void (*setDelay)(QelConferenceSceneStream*, int64_t, int64_t),
    void (*pin)(QelConferenceSceneStream*, bool));
void QelConferenceSceneStreamPlugInDestruct(QelConferenceSceneStreamPlugIn* table);

QelConferenceSceneButtonPlugIn*
QelConferenceSceneButtonPlugInConstruct(QelConferenceSceneButtonPlugIn* table,
                                        void (*destroy)(QelConferenceSceneButton*),
                                        void (*setIcon)(QelConferenceSceneButton*, const void*),
                                        void (*show)(QelConferenceSceneButton*, bool));
void QelConferenceSceneButtonPlugInDestruct(QelConferenceSceneButtonPlugIn* table);

// ---------------------------------------------------------------- base records

struct QelConferenceScene
{
    // A slot receives only the pointer to this record. An implementation with more state can put
    // this record first in a larger one and convert the pointer back, or keep its state elsewhere
    // and look it up.
    const QelConferenceScenePlugIn* plugIn;
    // An owner may register it while the scene's thread reports.
    std::atomic<QelConferenceSceneStreamParametersCallback> streamParametersCallback;
    // Handed to the report callback as its last argument. It is a plain member, unlike the
    // callback, so it should not be changed while another thread may report.
    void* userData;
};

// Holds no name, no scene and no list of streams. An implementation that needs these has to keep
// them in its own part.
struct QelConferenceSceneParticipant
{
    const QelConferenceSceneParticipantPlugIn* plugIn;
    void* userData;
};

// What the drawing side and the driving side both need to know about a stream. It has no pointer
// back to its participant.
struct QelConferenceSceneStream
{
    const QelConferenceSceneStreamPlugIn* plugIn;
    // One of the QEL_CONFERENCE_SCENE_SOURCE values.
    uint32_t sourceType;
    // A byte and not a bool; the getter turns a non-zero value into true.
    uint8_t remote;
    uint8_t dynamic; // the router's loudest-speaker selection chooses the content
    void* userData;
};

// Takes no user data, unlike the report callback, because the button passed in already gives
// access to it.
typedef uint32_t (*QelConferenceSceneButtonClickCallback)(QelConferenceSceneButton* button,
                                                          const void* click);

// Carries its click callback beside the table, so buttons that share one table can still react
// differently.
struct QelConferenceSceneButton
{
    const QelConferenceSceneButtonPlugIn* plugIn;
    QelConferenceSceneButtonClickCallback clickCallback;
    void* userData;
};

// For implementations, which call it on the base part of their own scene record. The table may
// still be incomplete, since slots are looked up at each call.
QelConferenceScene* QelConferenceSceneConstructBase(QelConferenceScene* scene,
                                                    const QelConferenceScenePlugIn* table,
                                                    void* userData);
void QelConferenceSceneDestruct(QelConferenceScene* scene);
QelConferenceSceneParticipant*
QelConferenceSceneParticipantConstructBase(QelConferenceSceneParticipant* participant,
                                           const QelConferenceSceneParticipantPlugIn* table,
                                           void* userData);
void QelConferenceSceneParticipantDestruct(QelConferenceSceneParticipant* participant);
// Called by an implementation's CreateStream with the arguments it received, so that the getters
// below report them correctly.
QelConferenceSceneStream* QelConferenceSceneStreamConstructBase(
    QelConferenceSceneStream* stream, const QelConferenceSceneStreamPlugIn* table,
    uint32_t sourceType, bool remote, bool dynamic, void* userData);
void QelConferenceSceneStreamDestruct(QelConferenceSceneStream* stream);
// CreateButton has no parameters for a callback or user data, so the implementation has to obtain
// both in another way, for instance from the description.
QelConferenceSceneButton* QelConferenceSceneButtonConstructBase(
    QelConferenceSceneButton* button, const QelConferenceSceneButtonPlugIn* table,
    QelConferenceSceneButtonClickCallback clickCallback, void* userData);
void QelConferenceSceneButtonDestruct(QelConferenceSceneButton* button);

// ---------------------------------------------------------------- scene operations

bool QelConferenceSceneStart(QelConferenceScene* scene);
// Returns nothing, so a caller cannot tell whether the implementation has a Stop function. The
// same holds for the other operations without a result.
void QelConferenceSceneStop(QelConferenceScene* scene);
void QelConferenceSceneStopGracefully(QelConferenceScene* scene);
void QelConferenceSceneRender(QelConferenceScene* scene);
void QelConferenceSceneResize(QelConferenceScene* scene, uint32_t width, uint32_t height,
                              bool complete);
void QelConferenceSceneUpdate(QelConferenceScene* scene);
void QelConferenceSceneReset(QelConferenceScene* scene);
void QelConferenceSceneSetOrientation(QelConferenceScene* scene, uint32_t orientation);
void QelConferenceSceneProcessKeyboardEvent(QelConferenceScene* scene, const void* keyEvent);
void QelConferenceSceneProcessMouseEvent(QelConferenceScene* scene,
                                         const QelWindowMouseEvent* mouseEvent);
void QelConferenceSceneProcessTouch(QelConferenceScene* scene, const void* touch);
void QelConferenceSceneSetConferenceName(QelConferenceScene* scene, const char* name);
void QelConferenceSceneSetConferenceState(QelConferenceScene* scene, uint32_t state);
QelConferenceSceneParticipant*
QelConferenceSceneCreateParticipant(QelConferenceScene* scene, const char* name, void* userData);
// The participants in order of preference (entries may be NULL).
void QelConferenceSceneSetPreference(QelConferenceScene* scene,
                                     QelConferenceSceneParticipant* const* participants,
                                     uint32_t count);
// Independent of QelConferenceSceneSetPreference: that call gives the order, this one a number,
// and neither is checked against the other.
void QelConferenceSceneSetNumPreferred(QelConferenceScene* scene, int32_t count);
void QelConferenceSceneSetMaxSlots(QelConferenceScene* scene, uint32_t count);
QelConferenceSceneButton* QelConferenceSceneCreateButton(QelConferenceScene* scene,
                                                         const void* description);
void QelConferenceSceneSelectStream(QelConferenceScene* scene, QelConferenceSceneStream* stream);

// A scene has one callback, so registering replaces the earlier one, and NULL ends the reports.
// The callback takes the user data of the scene, so its owner has to agree with whoever
// constructed the scene.
void QelConferenceSceneRegisterStreamParametersCallback(
    QelConferenceScene* scene, QelConferenceSceneStreamParametersCallback callback);
// The registered callback's result with the scene's user data; 0 without one.
uint32_t QelConferenceSceneSetStreamParameters(QelConferenceScene* scene,
                                               const QelConferenceSceneStreamChange* streamChanges,
                                               uint32_t streamChangeCount,
                                               const QelConferenceSceneSlotChange* slotChanges,
                                               uint32_t slotChangeCount);

// ---------------------------------------------------------------- participants, streams, buttons

void QelConferenceSceneParticipantDestroy(QelConferenceSceneParticipant* participant);
// Pass one of the source type constants. The result is NULL when the implementation cannot create
// streams, and the stream getters must not be given that NULL.
QelConferenceSceneStream*
QelConferenceSceneParticipantCreateStream(QelConferenceSceneParticipant* participant,
                                          const char* name, uint32_t sourceType, bool remote,
                                          bool dynamic, void* userData);
void QelConferenceSceneParticipantSetName(QelConferenceSceneParticipant* participant,
                                          const char* name);
void QelConferenceSceneParticipantSetAudioBufferStats(QelConferenceSceneParticipant* participant,
                                                      const void* stats);
// Needs a valid participant, since it reads the record and does not go through the table.
void* QelConferenceSceneParticipantGetUserData(const QelConferenceSceneParticipant* participant);

void QelConferenceSceneStreamDestroy(QelConferenceSceneStream* stream);
void QelConferenceSceneStreamRender(QelConferenceSceneStream* stream, const QelVideoFrame* frame);
void QelConferenceSceneStreamMirror(QelConferenceSceneStream* stream, bool on);
void QelConferenceSceneStreamSetDelay(QelConferenceSceneStream* stream, int64_t minimumNs,
                                      int64_t maximumNs);
void QelConferenceSceneStreamPin(QelConferenceSceneStream* stream, bool on);
// The getters on a stream read its base record and do not call the implementation, so they work
// even with an empty table.
uint32_t QelConferenceSceneStreamGetSourceType(const QelConferenceSceneStream* stream);
bool QelConferenceSceneStreamIsRemote(const QelConferenceSceneStream* stream);
bool QelConferenceSceneStreamIsDynamic(const QelConferenceSceneStream* stream);
void* QelConferenceSceneStreamGetUserData(const QelConferenceSceneStream* stream);

void QelConferenceSceneButtonDestroy(QelConferenceSceneButton* button);
void QelConferenceSceneButtonSetIcon(QelConferenceSceneButton* button, const void* icon);
void QelConferenceSceneButtonShow(QelConferenceSceneButton* button, bool show);
void* QelConferenceSceneButtonGetUserData(const QelConferenceSceneButton* button);
// The click callback's result; 0 without one.
uint32_t QelConferenceSceneButtonProcessClick(QelConferenceSceneButton* button, const void* click);

// ---------------------------------------------------------------- reports

struct QelConferenceSceneStreamParameters
{
    // Plain numbers without a validity mark of their own. Whether they mean something is told by
    // the hasParameters flag of the change that contains them.
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
};

QelConferenceSceneStreamParameters*
QelConferenceSceneStreamParametersConstruct(QelConferenceSceneStreamParameters* p, uint32_t width,
                                            uint32_t height, uint32_t frameRate);
QelConferenceSceneStreamParameters*
QelConferenceSceneStreamParametersConstructCopy(QelConferenceSceneStreamParameters* p,
                                                const QelConferenceSceneStreamParameters* other);
// Does the same as the copy constructor, because there is no earlier content to release.
QelConferenceSceneStreamParameters*
QelConferenceSceneStreamParametersAssign(QelConferenceSceneStreamParameters* p,
                                         const QelConferenceSceneStreamParameters* other);
void QelConferenceSceneStreamParametersDestruct(QelConferenceSceneStreamParameters* p);
bool QelConferenceSceneStreamParametersEqual(const QelConferenceSceneStreamParameters* a,
                                             const QelConferenceSceneStreamParameters* b);
uint32_t QelConferenceSceneStreamParametersGetWidth(const QelConferenceSceneStreamParameters* p);
uint32_t QelConferenceSceneStreamParametersGetHeight(const QelConferenceSceneStreamParameters* p);
uint32_t
QelConferenceSceneStreamParametersGetFrameRate(const QelConferenceSceneStreamParameters* p);

// One stream's part of a report: how it is shown now and, if displayed directly, at what size and
// rate.
struct QelConferenceSceneStreamChange
{
    // Not owned. The change does not keep the stream alive, so the stream must not be destroyed
    // while a report about it is in use.
    QelConferenceSceneStream* stream;
    uint32_t state;
    // Separates a change without parameters from one whose parameters are really zero. Read
    // through the getter, which takes the flag into account.
    uint8_t hasParameters;
    QelConferenceSceneStreamParameters parameters; // all 0 when absent
};

// Parameters are kept only with state 1.
QelConferenceSceneStreamChange*
QelConferenceSceneStreamChangeConstruct(QelConferenceSceneStreamChange* change,
                                        QelConferenceSceneStream* stream, uint32_t state,
                                        const QelConferenceSceneStreamParameters* parameters);
QelConferenceSceneStreamChange*
QelConferenceSceneStreamChangeConstructCopy(QelConferenceSceneStreamChange* change,
                                            const QelConferenceSceneStreamChange* other);
// Replaces the whole target, flag included, so parameters that the target had before do not
// survive.
QelConferenceSceneStreamChange*
QelConferenceSceneStreamChangeAssign(QelConferenceSceneStreamChange* change,
                                     const QelConferenceSceneStreamChange* other);
void QelConferenceSceneStreamChangeDestruct(QelConferenceSceneStreamChange* change);
// The result is true in each case and says nothing about whether the two differed.
bool QelConferenceSceneStreamChangeSwap(QelConferenceSceneStreamChange* a,
                                        QelConferenceSceneStreamChange* b);
// Reports are never the same: always false.
bool QelConferenceSceneStreamChangeEqual(const QelConferenceSceneStreamChange* a,
                                         const QelConferenceSceneStreamChange* b);
bool QelConferenceSceneStreamChangeLess(const QelConferenceSceneStreamChange* a,
                                        const QelConferenceSceneStreamChange* b);
// Accepts a change and prints nothing; it is inline so that it needs no definition in the source
// file.
inline void QelConferenceSceneStreamChangeDump(const QelConferenceSceneStreamChange*) {}
QelConferenceSceneStream*
QelConferenceSceneStreamChangeGetStream(const QelConferenceSceneStreamChange* change);
uint32_t QelConferenceSceneStreamChangeGetState(const QelConferenceSceneStreamChange* change);
// NULL without parameters.
const QelConferenceSceneStreamParameters*
QelConferenceSceneStreamChangeGetParameters(const QelConferenceSceneStreamChange* change);

// One slot's part of a report. It names a slot and no stream, as the content of such a slot can
// change while its size stays the same.
struct QelConferenceSceneSlotChange
{
    uint32_t slotIndex; // 0 to 31
    // Separate from hasParameters, because an enabled slot may come without a size. The reverse
    // does not arise from the constructor, which drops the parameters of a disabled slot.
    uint8_t enabled;
    uint8_t hasParameters;
    QelConferenceSceneStreamParameters parameters; // all 0 when absent
};

// Parameters are kept only for an enabled slot.
QelConferenceSceneSlotChange*
QelConferenceSceneSlotChangeConstruct(QelConferenceSceneSlotChange* change, uint32_t slotIndex,
                                      bool enabled,
                                      const QelConferenceSceneStreamParameters* parameters);
QelConferenceSceneSlotChange*
QelConferenceSceneSlotChangeConstructCopy(QelConferenceSceneSlotChange* change,
                                          const QelConferenceSceneSlotChange* other);
// Copies the index too, so the target then describes the source's slot.
QelConferenceSceneSlotChange*
QelConferenceSceneSlotChangeAssign(QelConferenceSceneSlotChange* change,
                                   const QelConferenceSceneSlotChange* other);
void QelConferenceSceneSlotChangeDestruct(QelConferenceSceneSlotChange* change);
bool QelConferenceSceneSlotChangeSwap(QelConferenceSceneSlotChange* a,
                                      QelConferenceSceneSlotChange* b);
bool QelConferenceSceneSlotChangeEqual(const QelConferenceSceneSlotChange* a,
                                       const QelConferenceSceneSlotChange* b);
// Gives no order by slot index; to sort by slot, compare the indices themselves.
bool QelConferenceSceneSlotChangeLess(const QelConferenceSceneSlotChange* a,
                                      const QelConferenceSceneSlotChange* b);
inline void QelConferenceSceneSlotChangeDump(const QelConferenceSceneSlotChange*) {}
uint32_t QelConferenceSceneSlotChangeGetSlotIndex(const QelConferenceSceneSlotChange* change);
// Test this before using the parameters, since a missing size can belong to an enabled slot as
// well.
bool QelConferenceSceneSlotChangeGetEnabled(const QelConferenceSceneSlotChange* change);
const QelConferenceSceneStreamParameters*
QelConferenceSceneSlotChangeGetParameters(const QelConferenceSceneSlotChange* change);

// Placed after both records because the vectors hold them, and matched by the QEL_VECTOR_DEFINE
// lines in the source file.
QEL_VECTOR_DECLARE(QelConferenceSceneStreamChange)
QEL_VECTOR_DECLARE(QelConferenceSceneSlotChange)
