#pragma once
// The renderer's conference scene: every displayed stream is a "slab", one
// video screen of a scene laid out as a tile by the layout maker, with an
// optional name label. The scene's frame callback re-lays the tiles only
// when something changed, and tells the owner through the stream-parameters
// callback at what size each stream and each router-managed video slot is
// now drawn.
//
// Locks: slabsMutex guards every field below. The frame callback runs on the
// scene's thread inside the scene's back-end lock and takes slabsMutex; so
// nothing that holds slabsMutex waits for the scene's thread or its back-end
// lock (stopping the scene and picking happen after slabsMutex is left), and
// the stream-parameters callback is called after slabsMutex is left, on the
// scene's thread, in frame order. A report may therefore name a stream that
// was destroyed meanwhile: the owner matches reported streams by identity
// against the streams it still holds and reads nothing through the others.
#include <cstdint>

#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Ui/QelConferenceScene.h"
#include "SDK/Qel/Ui/QelScene.h"
#include "SDK/Qel/Ui/QelSceneItem.h"
#include "SDK/Qel/Ui/QelSceneLabel.h"
#include "SDK/Qel/Ui/QelText.h"
#include "SDK/Qel/Ui/QelVideoScreen.h"
#include "SDK/Qel/Ui/QelWindow.h"
#include "SDK/Qel/Utils/QelLayoutMaker.h"
#include "SDK/Qel/Utils/QelVector.h"

#define QEL_SLABS_NOT_DISPLAYED 9999u

// Preview modes given by the renderer.
enum
{
    QEL_SLABS_PREVIEW_TILE = 0,
    QEL_SLABS_PREVIEW_PIP = 1, // picture in picture
};

struct QelSlabs;

struct QelSlabsParticipant
{
    QelConferenceSceneParticipant base;
    QelText nameText;
    uint32_t rank;  // preference generation that ranked it last (0: never)
    uint32_t order; // position within that preference
    QelSlabs* slabs;
};

struct QelSlabsStream
{
    QelConferenceSceneStream base;
    uint32_t lastState;
    uint32_t lastWidth;
    uint32_t lastHeight;
    uint32_t lastFrameRate;
    QelSlabsParticipant* participant;
    QelSlabsStream* previous; // the slabs' stream list, in creation order
    QelSlabsStream* next;
    uint32_t displayIndex; // QEL_SLABS_NOT_DISPLAYED when not displayed
    uint32_t layoutIndex;
    uint8_t shown;
};

// One tile: a video screen with its name label.
struct QelSlabsScreen
{
    QelVideoScreen screen;
    QelSceneLabel label;
};

// Read-back settings copied into the scene.
struct QelSlabsReadBack
{
    void* buffer;
    uint32_t bufferSize;
    void* data;
    QelSceneReadBufferCallback callback;
};

struct QelSlabs
{
    QelConferenceScene base; // user data: the owner
    QelMutex slabsMutex;
    QelScene scene;
    QelSlabsStream streams;       // sentinel of the circular stream list
    QelVector_QelVoidPtr screens; // QelSlabsScreen*, index i shows display position i
    QelLayoutMaker layoutMaker;
    uint32_t width;
    uint32_t height;
    uint32_t aspectWidth;
    uint32_t aspectHeight;
    QelConferenceSceneStreamParameters slotParams[QEL_CONFERENCE_SCENE_MAX_SLOTS];
    uint8_t slotEnabled[QEL_CONFERENCE_SCENE_MAX_SLOTS];
    QelVector_QelConferenceSceneStreamChange streamChanges;
    QelVector_QelConferenceSceneSlotChange slotChanges;
    uint32_t numStreams;
    int32_t numPreferred; // -1: automatic
    uint32_t preferenceGeneration;
    uint32_t maxSlots;
    uint32_t appliedMaxSlots;
    uint8_t dirty;
    uint8_t labelsRequested;
    uint8_t labelsShown;
    uint8_t offScreen;
    uint32_t previewMode;
    uint32_t previewPipPosition; // 0 top left, 1 top right, 2 bottom left, 3 bottom right
    uint8_t externalRendering;
    uint8_t screenColor[3];
    uint8_t nameTextColor[3];
    uint8_t labelColor[3];
    QelViewpoint viewpoint;
    QelSceneGroup screenGroup;
    QelAllocator* allocator;
};

// window NULL: no window (the options then normally ask for off-screen
// drawing). readBack may be NULL.
QelSlabs* QelSlabsConstruct(QelSlabs* slabs, QelWindow* window, uint32_t width, uint32_t height,
                            const QelSceneRendererProperties* options,
                            const QelSlabsReadBack* readBack, void* owner, QelAllocator* allocator);
void QelSlabsDestruct(QelSlabs* slabs);
QelConferenceScene* QelSlabsGetConferenceScene(QelSlabs* slabs);

void QelSlabsEnableLabels(QelSlabs* slabs, bool on);
void QelSlabsSetRenderMode(QelSlabs* slabs, bool external);
void QelSlabsSetPreviewMode(QelSlabs* slabs, uint32_t mode);
void QelSlabsSetPreviewPipPosition(QelSlabs* slabs, uint32_t position);

// Nothing when the stream is not displayed.
void QelSlabsStreamClearImage(QelConferenceSceneStream* stream);
void QelSlabsStreamSetImageScalling(QelConferenceSceneStream* stream, uint32_t mode);
// The stream's display index, or -1 when it is not displayed (or NULL).
int32_t getConferenceSceneLayoutIndex(QelConferenceSceneStream* stream);

// The frame callback: re-lays the tiles when something changed.
void QelSlabsRenderFrame(QelScene* scene, uint32_t frameNumber, void* slabs);
