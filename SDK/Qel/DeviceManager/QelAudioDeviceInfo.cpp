/*
 * Builds, copies, compares and destroys device descriptions that own three strings, and maps the
 * two device properties to display names.
 */
#include "QelAudioDeviceInfo.h"

#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelAudioDeviceInfo)

QelAudioDeviceInfo* QelAudioDeviceInfoConstruct(QelAudioDeviceInfo* info, const QelString* name,
                                                const QelString* manufacturer, const QelString* id)
{
    // The strings are built in a fixed order, and a failure destroys those already built in
    // reverse. After a null result the info holds nothing and must not be destructed.
    if (!QelStringConstructCopy(&info->name, name))
        return nullptr;
    if (!QelStringConstructCopy(&info->manufacturer, manufacturer))
    {
        QelStringDestruct(&info->name);
        return nullptr;
    }
    if (!QelStringConstructCopy(&info->id, id))
    {
        QelStringDestruct(&info->manufacturer);
        QelStringDestruct(&info->name);
        return nullptr;
    }
    return info;
}

QelAudioDeviceInfo* QelAudioDeviceInfoConstructCopy(QelAudioDeviceInfo* info,
                                                    const QelAudioDeviceInfo* other)
{
    return QelAudioDeviceInfoConstruct(info, &other->name, &other->manufacturer, &other->id);
}

QelAudioDeviceInfo* QelAudioDeviceInfoAssign(QelAudioDeviceInfo* info,
                                             const QelAudioDeviceInfo* other)
{
    // Stops at the first failure: if the manufacturer cannot be assigned, the name already has its
    // new value while the id keeps its old one.
    if (!QelStringAssign(&info->name, &other->name) ||
        !QelStringAssign(&info->manufacturer, &other->manufacturer) ||
        !QelStringAssign(&info->id, &other->id))
        return nullptr;
    return info;
}

bool QelAudioDeviceInfoEqual(const QelAudioDeviceInfo* info, const QelAudioDeviceInfo* other)
{
    // The id alone does not decide: a device that keeps its id but changes its name compares as
    // different.
    return QelStringEqual(&info->name, &other->name) &&
           QelStringEqual(&info->manufacturer, &other->manufacturer) &&
           QelStringEqual(&info->id, &other->id);
}

void QelAudioDeviceInfoDestruct(QelAudioDeviceInfo* info)
{
    QelStringDestruct(&info->id);
    QelStringDestruct(&info->manufacturer);
    QelStringDestruct(&info->name);
}

const char* QelAudioDevicePropertyGetName(const QelAudioDeviceProperty* property)
{
    switch (*property)
    {
    case QEL_AUDIO_DEVICE_PROPERTY_VOICE_PROCESSING:
        return "Voice Processing";
    case QEL_AUDIO_DEVICE_PROPERTY_AUTO_GAIN_CONTROL:
        return "Auto Gain Control";
    }
    // Reached for a value outside the enum, so a caller must be ready for null before printing the
    // name.
    return nullptr;
}
