#pragma once
// One audio device as a back end enumerates it, and the two switchable
// operating-system features of an audio device.
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelAudioDeviceInfo
{
    QelString name;
    QelString manufacturer;
    QelString id;
};

// NULL when a copy fails (what was copied is released).
QelAudioDeviceInfo* QelAudioDeviceInfoConstruct(QelAudioDeviceInfo* info, const QelString* name,
                                                const QelString* manufacturer, const QelString* id);
QelAudioDeviceInfo* QelAudioDeviceInfoConstructCopy(QelAudioDeviceInfo* info,
                                                    const QelAudioDeviceInfo* other);
QelAudioDeviceInfo* QelAudioDeviceInfoAssign(QelAudioDeviceInfo* info,
                                             const QelAudioDeviceInfo* other);
bool QelAudioDeviceInfoEqual(const QelAudioDeviceInfo* info, const QelAudioDeviceInfo* other);
void QelAudioDeviceInfoDestruct(QelAudioDeviceInfo* info);

QEL_VECTOR_DECLARE(QelAudioDeviceInfo)

enum QelAudioDeviceProperty
{
    QEL_AUDIO_DEVICE_PROPERTY_VOICE_PROCESSING = 0,
    QEL_AUDIO_DEVICE_PROPERTY_AUTO_GAIN_CONTROL = 1
};

// "Voice Processing", "Auto Gain Control"; NULL for another value.
const char* QelAudioDevicePropertyGetName(const QelAudioDeviceProperty* property);
