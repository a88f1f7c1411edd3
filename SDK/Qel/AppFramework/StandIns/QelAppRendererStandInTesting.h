#pragma once
// What the stand-in for the renderer's size-report handling was given.
#include <vector>

#include "SDK/Qel/Ui/QelConferenceScene.h"

struct QelAppRendererRecordedParameters
{
    void* renderer;
    std::vector<QelConferenceSceneStreamChange> streams;
    std::vector<QelConferenceSceneSlotChange> slots;
};

std::vector<QelAppRendererRecordedParameters> QelAppRendererStreamParametersForTesting();
void QelAppRendererClearStreamParametersForTesting();
