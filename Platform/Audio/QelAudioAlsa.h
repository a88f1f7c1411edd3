#pragma once
// The ALSA half of the Linux sound layer, used where no PulseAudio server
// answers: the PCMs ALSA names (a card's "plughw" devices and PCMs of the
// configuration that carry a hint), capture and playback through them on a
// thread per stream, and volume through the card's simple mixer. Device ids
// are handed out per PCM name for the life of the process, from
// kQelAudioAlsaFirstId up, so they never meet the server's.
#include <cstddef>
#include <cstdint>

#include "QelAudio.h"

constexpr uint32_t kQelAudioAlsaFirstId = 0x40000000u;

bool QelAudioAlsaListDevices(QelAudioDirection direction, QelAudioDeviceEntry* entries,
                             size_t capacity, size_t* count);
// The first listed device of the direction: ALSA's own default is a PCM of
// the configuration, not a device.
bool QelAudioAlsaGetDefaultDevice(QelAudioDirection direction, uint32_t* id);
// A text that changes when the listed devices change.
void QelAudioAlsaDescribeDevices(char* text, size_t size);
// NULL when the id names no listed PCM of the direction. The stream runs in
// the wanted format (the plug layer converts).
void* QelAudioAlsaOpen(uint32_t deviceId, bool capture, const QelAudioStreamFormat* wanted,
                       QelAudioStreamFormat* actual, QelAudioCaptureFn captureFn,
                       QelAudioRenderFn renderFn, void* context);
bool QelAudioAlsaStart(void* stream);
void QelAudioAlsaStop(void* stream);
void QelAudioAlsaClose(void* stream);
bool QelAudioAlsaGetVolume(uint32_t deviceId, QelAudioDirection direction, uint32_t element,
                           uint32_t* percent);
bool QelAudioAlsaSetVolume(uint32_t deviceId, QelAudioDirection direction, uint32_t element,
                           uint32_t percent);
