#pragma once
// Test hook of the audio settings: the renderer's speaker hand-over, which
// the renderer itself never refuses, replaced to show the retry after a
// refused one.
#include <cstdint>

struct QelAppRenderer;
struct QelAudioPlaybackDevice;

typedef bool (*AppSpeakerHandOverFn)(QelAppRenderer* renderer, QelAudioPlaybackDevice* device,
                                     bool deviceGone, uint32_t mode);
// NULL puts the renderer's own call back.
void AppAudioSetSpeakerHandOverForTesting(AppSpeakerHandOverFn handOver);
