/*
 * Forwards calls on scenes, participants, streams and buttons to whichever implementation filled
 * their operation tables, and carries drawing reports the other way through a registered callback.
 * An implementation fills a table, constructs a base record that points at it, and from then on
 * the operations reach its slots through Dispatch. Reports are built as stream changes and slot
 * changes, and both kinds use SetParameters to decide whether a size and frame rate go along. The
 * records hold plain values and pointers they do not own, which is why the destruct functions have
 * nothing to do.
 */
#include "QelConferenceScene.h"

#include <utility>

#include "SDK/Qel/Utils/QelVectorT.h"

// These lines pair with the QEL_VECTOR_DECLARE lines at the end of the header and name the same
// types, so keep the two lists in step.
QEL_VECTOR_DEFINE(QelConferenceSceneStreamChange)
QEL_VECTOR_DEFINE(QelConferenceSceneSlotChange)

namespace
{

// Calls a slot when it is filled; an empty slot does nothing and yields the
// result type's zero.
template <typename Record, typename Slot, typename... Args>
auto Dispatch(Record* record, Slot slot, Args... args)
{
    using Result = decltype((record->plugIn->*slot)(record, args...));
    // The tests run in this order because each needs the pointer before it. For a slot that
    // returns nothing, Result() is a void expression, so one line serves both kinds of slot. Only
    // the record, its table and the slot are tested; a NULL argument goes on to the implementation
    // as it is.
    if (!record || !record->plugIn || !(record->plugIn->*slot))
        return Result();
    // The record is passed as the first argument because a slot is a plain function pointer with
    // no object bound to it. The other arguments were taken by value with the types of the call
    // site and convert to the slot's parameter types here.
    return (record->plugIn->*slot)(record, args...);
}

} // namespace

// ---------------------------------------------------------------- tables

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
    void (*selectStream)(QelConferenceScene*, QelConferenceSceneStream*))
{
    *table = {start,
              stop,
              stopGracefully,
              render,
              resize,
              update,
              reset,
              setOrientation,
              processKeyboardEvent,
              processMouseEvent,
              processTouch,
              setConferenceName,
              setConferenceState,
              createParticipant,
              setPreference,
              setNumPreferred,
              setMaxSlots,
              createButton,
              selectStream};
    // The braces above fill the table by position, so they must follow the order of the struct's
    // members. Stop, StopGracefully, Render, Update and Reset share one signature; exchanging two
    // of them would still compile and would call the wrong operation.
    return table;
}

// Releases nothing, as the table holds only function pointers and its storage stays with the
// caller. Records keep pointing at the table, so it has to outlive them.
void QelConferenceScenePlugInDestruct(QelConferenceScenePlugIn*) {}

// Takes three functions for a table of four slots. An implementation that wants audio buffer
// statistics has to set SetAudioBufferStats in the table itself, and only after this call, which
// overwrites the whole table.
QelConferenceSceneParticipantPlugIn* QelConferenceSceneParticipantPlugInConstruct(
    QelConferenceSceneParticipantPlugIn* table, void (*destroy)(QelConferenceSceneParticipant*),
    QelConferenceSceneStream* (*createStream)(QelConferenceSceneParticipant*, const char*, uint32_t,
                                              bool, bool, void*),
    void (*setName)(QelConferenceSceneParticipant*, const char*))
{
    *table = {destroy, createStream, setName, nullptr};
    return table;
}

void QelConferenceSceneParticipantPlugInDestruct(QelConferenceSceneParticipantPlugIn*) {}

// mirror and pin have the same signature, so passing them in the wrong order compiles and turns a
// pin request into a mirror request.
QelConferenceSceneStreamPlugIn* QelConferenceSceneStreamPlugInConstruct(
    QelConferenceSceneStreamPlugIn* table, void (*destroy)(QelConferenceSceneStream*),
    void (*render)(QelConferenceSceneStream*, const QelVideoFrame*),
    void (*mirror)(QelConferenceSceneStream*, bool),
    void (*setDelay)(QelConferenceSceneStream*, int64_t, int64_t),
    void (*pin)(QelConferenceSceneStream*, bool))
{
    *table = {destroy, render, mirror, setDelay, pin};
    return table;
}

void QelConferenceSceneStreamPlugInDestruct(QelConferenceSceneStreamPlugIn*) {}

// All members are replaced at once, so a table filled a second time keeps nothing of the first. A
// NULL function turns that button operation into one without effect.
QelConferenceSceneButtonPlugIn*
QelConferenceSceneButtonPlugInConstruct(QelConferenceSceneButtonPlugIn* table,
                                        void (*destroy)(QelConferenceSceneButton*),
                                        void (*setIcon)(QelConferenceSceneButton*, const void*),
                                        void (*show)(QelConferenceSceneButton*, bool))
{
    *table = {destroy, setIcon, show};
    return table;
}

void QelConferenceSceneButtonPlugInDestruct(QelConferenceSceneButtonPlugIn*) {}

// ---------------------------------------------------------------- base records

QelConferenceScene* QelConferenceSceneConstructBase(QelConferenceScene* scene,
                                                    const QelConferenceScenePlugIn* table,
                                                    void* userData)
{
    // Only the address is kept, so one table can serve many scenes, and a slot changed in it later
    // takes effect for all of them.
    scene->plugIn = table;
    // The members are set one by one because std::atomic has no copy assignment, so the brace form
    // used for the other records would not compile here. Starting from NULL makes reports return 0
    // until an owner registers a callback.
    scene->streamParametersCallback.store(nullptr);
    scene->userData = userData;
    return scene;
}

// Calls no slot, not even Stop. A scene that has to be stopped needs its own
// QelConferenceSceneStop call beforehand.
void QelConferenceSceneDestruct(QelConferenceScene*) {}

QelConferenceSceneParticipant*
QelConferenceSceneParticipantConstructBase(QelConferenceSceneParticipant* participant,
                                           const QelConferenceSceneParticipantPlugIn* table,
                                           void* userData)
{
    *participant = {table, userData};
    return participant;
}

// Not the same as QelConferenceSceneParticipantDestroy, which goes through the table. This one
// concerns the base part alone and calls no slot.
void QelConferenceSceneParticipantDestruct(QelConferenceSceneParticipant*) {}

// remote and dynamic arrive as bool and are stored as bytes holding 0 or 1, while sourceType is
// stored without a range check. No function here alters the three afterwards.
QelConferenceSceneStream* QelConferenceSceneStreamConstructBase(
    QelConferenceSceneStream* stream, const QelConferenceSceneStreamPlugIn* table,
    uint32_t sourceType, bool remote, bool dynamic, void* userData)
{
    *stream = {table, sourceType, remote, dynamic, userData};
    return stream;
}

void QelConferenceSceneStreamDestruct(QelConferenceSceneStream*) {}

// clickCallback may be NULL, and a click then yields 0. Unlike the scene's report callback it has
// no registration function, so it is chosen at construction.
QelConferenceSceneButton* QelConferenceSceneButtonConstructBase(
    QelConferenceSceneButton* button, const QelConferenceSceneButtonPlugIn* table,
    QelConferenceSceneButtonClickCallback clickCallback, void* userData)
{
    *button = {table, clickCallback, userData};
    return button;
}

void QelConferenceSceneButtonDestruct(QelConferenceSceneButton*) {}

// ---------------------------------------------------------------- scene operations

bool QelConferenceSceneStart(QelConferenceScene* s)
{
    // False has two meanings for the caller: the implementation's Start returned it, or there was
    // no Start to call.
    return Dispatch(s, &QelConferenceScenePlugIn::Start);
}
void QelConferenceSceneStop(QelConferenceScene* s)
{
    Dispatch(s, &QelConferenceScenePlugIn::Stop);
}
void QelConferenceSceneStopGracefully(QelConferenceScene* s)
{
    // An empty StopGracefully slot does not fall back to Stop, so a caller that needs the scene
    // stopped in either case has to call Stop itself.
    Dispatch(s, &QelConferenceScenePlugIn::StopGracefully);
}
void QelConferenceSceneRender(QelConferenceScene* s)
{
    Dispatch(s, &QelConferenceScenePlugIn::Render);
}
void QelConferenceSceneResize(QelConferenceScene* s, uint32_t width, uint32_t height, bool complete)
{
    // No size is remembered here. An implementation that needs the last width and height later has
    // to keep them.
    Dispatch(s, &QelConferenceScenePlugIn::Resize, width, height, complete);
}
void QelConferenceSceneUpdate(QelConferenceScene* s)
{
    Dispatch(s, &QelConferenceScenePlugIn::Update);
}
void QelConferenceSceneReset(QelConferenceScene* s)
{
    Dispatch(s, &QelConferenceScenePlugIn::Reset);
}
void QelConferenceSceneSetOrientation(QelConferenceScene* s, uint32_t orientation)
{
    Dispatch(s, &QelConferenceScenePlugIn::SetOrientation, orientation);
}
void QelConferenceSceneProcessKeyboardEvent(QelConferenceScene* s, const void* keyEvent)
{
    Dispatch(s, &QelConferenceScenePlugIn::ProcessKeyboardEvent, keyEvent);
}
void QelConferenceSceneProcessMouseEvent(QelConferenceScene* s,
                                         const QelWindowMouseEvent* mouseEvent)
{
    Dispatch(s, &QelConferenceScenePlugIn::ProcessMouseEvent, mouseEvent);
}
void QelConferenceSceneProcessTouch(QelConferenceScene* s, const void* touch)
{
    Dispatch(s, &QelConferenceScenePlugIn::ProcessTouch, touch);
}
void QelConferenceSceneSetConferenceName(QelConferenceScene* s, const char* name)
{
    Dispatch(s, &QelConferenceScenePlugIn::SetConferenceName, name);
}
void QelConferenceSceneSetConferenceState(QelConferenceScene* s, uint32_t state)
{
    Dispatch(s, &QelConferenceScenePlugIn::SetConferenceState, state);
}
QelConferenceSceneParticipant* QelConferenceSceneCreateParticipant(QelConferenceScene* s,
                                                                   const char* name, void* userData)
{
    // The user data goes to the implementation's slot, not into a record.
    // QelConferenceSceneParticipantGetUserData returns it later only if the implementation hands
    // it on to QelConferenceSceneParticipantConstructBase.
    return Dispatch(s, &QelConferenceScenePlugIn::CreateParticipant, name, userData);
}
void QelConferenceSceneSetPreference(QelConferenceScene* s,
                                     QelConferenceSceneParticipant* const* participants,
                                     uint32_t count)
{
    // The array is passed by address and not inspected. Since entries may be NULL, a NULL does not
    // end the list; count alone does.
    Dispatch(s, &QelConferenceScenePlugIn::SetPreference, participants, count);
}
void QelConferenceSceneSetNumPreferred(QelConferenceScene* s, int32_t count)
{
    // The count is signed and is passed on unclamped, so a negative value reaches the
    // implementation.
    Dispatch(s, &QelConferenceScenePlugIn::SetNumPreferred, count);
}
void QelConferenceSceneSetMaxSlots(QelConferenceScene* s, uint32_t count)
{
    Dispatch(s, &QelConferenceScenePlugIn::SetMaxSlots, count);
}
QelConferenceSceneButton* QelConferenceSceneCreateButton(QelConferenceScene* s,
                                                         const void* description)
{
    // The result is NULL when the slot is empty. Destroy, SetIcon and Show accept that NULL
    // through Dispatch, but QelConferenceSceneButtonGetUserData and
    // QelConferenceSceneButtonProcessClick read the record directly and need a real button.
    return Dispatch(s, &QelConferenceScenePlugIn::CreateButton, description);
}
void QelConferenceSceneSelectStream(QelConferenceScene* s, QelConferenceSceneStream* stream)
{
    Dispatch(s, &QelConferenceScenePlugIn::SelectStream, stream);
}

void QelConferenceSceneRegisterStreamParametersCallback(
    QelConferenceScene* scene, QelConferenceSceneStreamParametersCallback callback)
{
    // A report that loaded the old callback just before this store still calls it. Whatever the
    // old callback uses must therefore stay valid until that report has returned.
    scene->streamParametersCallback.store(callback);
}

uint32_t QelConferenceSceneSetStreamParameters(QelConferenceScene* scene,
                                               const QelConferenceSceneStreamChange* streamChanges,
                                               uint32_t streamChangeCount,
                                               const QelConferenceSceneSlotChange* slotChanges,
                                               uint32_t slotChangeCount)
{
    // Loaded once into a local so that the test and the call use the same pointer. Reading the
    // member twice would allow a NULL registered in between to be called.
    const QelConferenceSceneStreamParametersCallback callback =
        scene->streamParametersCallback.load();
    if (!callback)
        return 0;
    // The callback runs on the calling thread, before this function returns. The arrays are passed
    // by address without a copy, so a callback that needs the changes later has to copy them.
    return callback(scene, streamChanges, streamChangeCount, slotChanges, slotChangeCount,
                    scene->userData);
}

// ---------------------------------------------------------------- participants, streams, buttons

void QelConferenceSceneParticipantDestroy(QelConferenceSceneParticipant* p)
{
    // The participant's streams are not visited, because the base record keeps no list of them.
    // Ending them is left to the implementation or the caller.
    Dispatch(p, &QelConferenceSceneParticipantPlugIn::Destroy);
}
QelConferenceSceneStream*
QelConferenceSceneParticipantCreateStream(QelConferenceSceneParticipant* p, const char* name,
                                          uint32_t sourceType, bool remote, bool dynamic,
                                          void* userData)
{
    // remote and dynamic are neighbouring bools, so the compiler would not notice an exchange;
    // their order has to match the slot's declaration.
    return Dispatch(p, &QelConferenceSceneParticipantPlugIn::CreateStream, name, sourceType, remote,
                    dynamic, userData);
}
void QelConferenceSceneParticipantSetName(QelConferenceSceneParticipant* p, const char* name)
{
    Dispatch(p, &QelConferenceSceneParticipantPlugIn::SetName, name);
}
void QelConferenceSceneParticipantSetAudioBufferStats(QelConferenceSceneParticipant* p,
                                                      const void* stats)
{
    Dispatch(p, &QelConferenceSceneParticipantPlugIn::SetAudioBufferStats, stats);
}
void* QelConferenceSceneParticipantGetUserData(const QelConferenceSceneParticipant* p)
{
    // Reads the record directly, so p must not be NULL here, unlike in the dispatched operations
    // above.
    return p->userData;
}

void QelConferenceSceneStreamDestroy(QelConferenceSceneStream* s)
{
    Dispatch(s, &QelConferenceSceneStreamPlugIn::Destroy);
}
void QelConferenceSceneStreamRender(QelConferenceSceneStream* s, const QelVideoFrame* frame)
{
    // The frame goes straight to the stream's implementation on the calling thread; nothing is
    // queued or kept here.
    Dispatch(s, &QelConferenceSceneStreamPlugIn::Render, frame);
}
void QelConferenceSceneStreamMirror(QelConferenceSceneStream* s, bool on)
{
    Dispatch(s, &QelConferenceSceneStreamPlugIn::Mirror, on);
}
void QelConferenceSceneStreamSetDelay(QelConferenceSceneStream* s, int64_t minimumNs,
                                      int64_t maximumNs)
{
    // Both limits are in nanoseconds and are not compared with each other. A range of 20 to 80
    // milliseconds is passed as 20000000 and 80000000.
    Dispatch(s, &QelConferenceSceneStreamPlugIn::SetDelay, minimumNs, maximumNs);
}
void QelConferenceSceneStreamPin(QelConferenceSceneStream* s, bool on)
{
    Dispatch(s, &QelConferenceSceneStreamPlugIn::Pin, on);
}
uint32_t QelConferenceSceneStreamGetSourceType(const QelConferenceSceneStream* s)
{
    // Answered from the base record without a slot call, so the result is what the implementation
    // gave to QelConferenceSceneStreamConstructBase.
    return s->sourceType;
}
bool QelConferenceSceneStreamIsRemote(const QelConferenceSceneStream* s)
{
    return s->remote != 0;
}
bool QelConferenceSceneStreamIsDynamic(const QelConferenceSceneStream* s)
{
    return s->dynamic != 0;
}
void* QelConferenceSceneStreamGetUserData(const QelConferenceSceneStream* s)
{
    return s->userData;
}

void QelConferenceSceneButtonDestroy(QelConferenceSceneButton* b)
{
    Dispatch(b, &QelConferenceSceneButtonPlugIn::Destroy);
}
void QelConferenceSceneButtonSetIcon(QelConferenceSceneButton* b, const void* icon)
{
    Dispatch(b, &QelConferenceSceneButtonPlugIn::SetIcon, icon);
}
void QelConferenceSceneButtonShow(QelConferenceSceneButton* b, bool show)
{
    Dispatch(b, &QelConferenceSceneButtonPlugIn::Show, show);
}
void* QelConferenceSceneButtonGetUserData(const QelConferenceSceneButton* b)
{
    return b->userData;
}
uint32_t QelConferenceSceneButtonProcessClick(QelConferenceSceneButton* b, const void* click)
{
    // The callback receives no user data argument and can fetch it with
    // QelConferenceSceneButtonGetUserData. Only the callback is tested, so b itself must not be
    // NULL.
    return b->clickCallback ? b->clickCallback(b, click) : 0;
}

// ---------------------------------------------------------------- stream parameters

QelConferenceSceneStreamParameters*
QelConferenceSceneStreamParametersConstruct(QelConferenceSceneStreamParameters* p, uint32_t width,
                                            uint32_t height, uint32_t frameRate)
{
    *p = {width, height, frameRate};
    // Zeros are accepted like other values. A zero size is therefore no sign of missing
    // parameters; the hasParameters flag of a change is.
    return p;
}
QelConferenceSceneStreamParameters*
QelConferenceSceneStreamParametersConstructCopy(QelConferenceSceneStreamParameters* p,
                                                const QelConferenceSceneStreamParameters* other)
{
    *p = *other;
    return p;
}
QelConferenceSceneStreamParameters*
QelConferenceSceneStreamParametersAssign(QelConferenceSceneStreamParameters* p,
                                         const QelConferenceSceneStreamParameters* other)
{
    *p = *other;
    return p;
}
void QelConferenceSceneStreamParametersDestruct(QelConferenceSceneStreamParameters*) {}
bool QelConferenceSceneStreamParametersEqual(const QelConferenceSceneStreamParameters* a,
                                             const QelConferenceSceneStreamParameters* b)
{
    // The three numbers must match exactly: 640 by 360 at 30 differs from 640 by 360 at 15.
    return a->width == b->width && a->height == b->height && a->frameRate == b->frameRate;
}
uint32_t QelConferenceSceneStreamParametersGetWidth(const QelConferenceSceneStreamParameters* p)
{
    return p->width;
}
uint32_t QelConferenceSceneStreamParametersGetHeight(const QelConferenceSceneStreamParameters* p)
{
    return p->height;
}
uint32_t QelConferenceSceneStreamParametersGetFrameRate(const QelConferenceSceneStreamParameters* p)
{
    return p->frameRate;
}

// ---------------------------------------------------------------- stream changes

namespace
{

// Parameters travel only with the flag; without it they read as zeros.
void SetParameters(uint8_t* flag, QelConferenceSceneStreamParameters* to, bool keep,
                   const QelConferenceSceneStreamParameters* from)
{
    *flag = keep && from;
    // The flag is 1 only if the caller wants parameters kept and also passed some, so a NULL
    // source is not read. The zeros in the other branch overwrite whatever the destination held,
    // which matters when the record's storage is new or reused.
    if (*flag)
        *to = *from;
    else
        *to = {0, 0, 0};
}

} // namespace

QelConferenceSceneStreamChange*
QelConferenceSceneStreamChangeConstruct(QelConferenceSceneStreamChange* change,
                                        QelConferenceSceneStream* stream, uint32_t state,
                                        const QelConferenceSceneStreamParameters* parameters)
{
    change->stream = stream;
    change->state = state;
    // The state is stored whatever it is, but only the displayed state carries a size. Displayed
    // with 640, 360 and 30 stores flag 1 and those numbers; the in-slot state with the same
    // pointer stores flag 0 and three zeros.
    SetParameters(&change->hasParameters, &change->parameters,
                  state == QEL_CONFERENCE_SCENE_STREAM_DISPLAYED, parameters);
    return change;
}
QelConferenceSceneStreamChange*
QelConferenceSceneStreamChangeConstructCopy(QelConferenceSceneStreamChange* change,
                                            const QelConferenceSceneStreamChange* other)
{
    change->stream = other->stream;
    change->state = other->state;
    // The source's flag decides here, not its state. The address of its parameters cannot be NULL,
    // so the outcome of SetParameters depends on the flag alone.
    SetParameters(&change->hasParameters, &change->parameters, other->hasParameters,
                  &other->parameters);
    return change;
}
// Copies the members as they stand, whereas the copy constructor writes zeros when the source's
// flag is 0. For records made by the constructors both give the same result.
QelConferenceSceneStreamChange*
QelConferenceSceneStreamChangeAssign(QelConferenceSceneStreamChange* change,
                                     const QelConferenceSceneStreamChange* other)
{
    *change = *other;
    return change;
}
void QelConferenceSceneStreamChangeDestruct(QelConferenceSceneStreamChange*) {}
bool QelConferenceSceneStreamChangeSwap(QelConferenceSceneStreamChange* a,
                                        QelConferenceSceneStreamChange* b)
{
    // The contents change places, not the records. A pointer taken earlier from GetParameters
    // stays with its record and then shows the other change's numbers.
    std::swap(*a, *b);
    return true;
}
// Even a record compared with itself gives false, so a search based on this finds nothing. Code
// that looks for a stream's change has to compare the results of GetStream.
bool QelConferenceSceneStreamChangeEqual(const QelConferenceSceneStreamChange*,
                                         const QelConferenceSceneStreamChange*)
{
    return false;
}
// False in both directions makes all records equivalent in order, so a stable sort based on it
// leaves the sequence of the changes as it was.
bool QelConferenceSceneStreamChangeLess(const QelConferenceSceneStreamChange*,
                                        const QelConferenceSceneStreamChange*)
{
    return false;
}
QelConferenceSceneStream*
QelConferenceSceneStreamChangeGetStream(const QelConferenceSceneStreamChange* change)
{
    return change->stream;
}
uint32_t QelConferenceSceneStreamChangeGetState(const QelConferenceSceneStreamChange* change)
{
    return change->state;
}
const QelConferenceSceneStreamParameters*
QelConferenceSceneStreamChangeGetParameters(const QelConferenceSceneStreamChange* change)
{
    // The pointer leads into the change itself, so it is not to be freed and lasts no longer than
    // the record.
    return change->hasParameters ? &change->parameters : nullptr;
}

// ---------------------------------------------------------------- slot changes

QelConferenceSceneSlotChange*
QelConferenceSceneSlotChangeConstruct(QelConferenceSceneSlotChange* change, uint32_t slotIndex,
                                      bool enabled,
                                      const QelConferenceSceneStreamParameters* parameters)
{
    // The index is stored as given; keeping it below QEL_CONFERENCE_SCENE_MAX_SLOTS is up to the
    // caller.
    change->slotIndex = slotIndex;
    change->enabled = enabled;
    // enabled plays the part that the displayed state plays for streams. Slot 3 enabled with 1280,
    // 720 and 30 keeps the numbers; slot 3 disabled with the same pointer holds zeros. An enabled
    // slot given NULL stays enabled but has no parameters.
    SetParameters(&change->hasParameters, &change->parameters, enabled, parameters);
    return change;
}
QelConferenceSceneSlotChange*
QelConferenceSceneSlotChangeConstructCopy(QelConferenceSceneSlotChange* change,
                                          const QelConferenceSceneSlotChange* other)
{
    change->slotIndex = other->slotIndex;
    change->enabled = other->enabled;
    // SetParameters stores a truth value and not the source byte, so a non-zero flag comes out as
    // 1.
    SetParameters(&change->hasParameters, &change->parameters, other->hasParameters,
                  &other->parameters);
    return change;
}
QelConferenceSceneSlotChange*
QelConferenceSceneSlotChangeAssign(QelConferenceSceneSlotChange* change,
                                   const QelConferenceSceneSlotChange* other)
{
    *change = *other;
    return change;
}
void QelConferenceSceneSlotChangeDestruct(QelConferenceSceneSlotChange*) {}
bool QelConferenceSceneSlotChangeSwap(QelConferenceSceneSlotChange* a,
                                      QelConferenceSceneSlotChange* b)
{
    std::swap(*a, *b);
    return true;
}
// Two reports about the same slot do not compare equal, so equality cannot remove duplicates;
// compare GetSlotIndex for that.
bool QelConferenceSceneSlotChangeEqual(const QelConferenceSceneSlotChange*,
                                       const QelConferenceSceneSlotChange*)
{
    return false;
}
bool QelConferenceSceneSlotChangeLess(const QelConferenceSceneSlotChange*,
                                      const QelConferenceSceneSlotChange*)
{
    return false;
}
uint32_t QelConferenceSceneSlotChangeGetSlotIndex(const QelConferenceSceneSlotChange* change)
{
    return change->slotIndex;
}
bool QelConferenceSceneSlotChangeGetEnabled(const QelConferenceSceneSlotChange* change)
{
    return change->enabled != 0;
}
const QelConferenceSceneStreamParameters*
QelConferenceSceneSlotChangeGetParameters(const QelConferenceSceneSlotChange* change)
{
    // NULL alone does not mean that the slot is disabled, because an enabled slot built without
    // parameters gives NULL as well. Read the enabled flag separately.
    return change->hasParameters ? &change->parameters : nullptr;
}
