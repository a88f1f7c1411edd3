#pragma once
// What the microphone and speaker lists share over the sound layer
// (Platform/Audio): the enumeration of one direction as device infos, the
// id text of the direction's default device, and the change processor.
//
// The change processor is a thread that polls a change flag every 10 ms;
// when the flag is raised it runs one change pass and then rests 250 ms, so
// a burst of notifications costs one pass, and whatever arrives during a
// pass or its rest one more pass right after the rest. The sound layer has
// one change listener; the processors subscribe to it here, so every list
// hears every change.
#include <atomic>
#include <cstdint>

#include "Platform/Audio/QelAudio.h"
#include "QelAudioDeviceInfo.h"
#include "SDK/Qel/Os/QelInterruptableSleeper.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelThread.h"

// Appends the direction's devices in the layer's order, each id written as
// "%lu", an empty manufacturer as "[Unknown]"; the aggregate device the
// system builds for voice processing is left out, and so is the built-in
// output among inputs. False (logged) when the layer cannot list.
bool QelAudioDeviceListEnumerate(QelAudioDirection direction, QelVector_QelAudioDeviceInfo* list,
                                 QelAllocator* allocator, QelLogCategory log);

#define QEL_AUDIO_DEVICE_ID_TEXT_SIZE 24

// The id text of the direction's default device; false when there is none.
bool QelAudioDeviceListDefaultId(QelAudioDirection direction,
                                 char (&text)[QEL_AUDIO_DEVICE_ID_TEXT_SIZE]);

struct QelAudioDeviceChangeProcessor
{
    std::atomic<bool> running;
    std::atomic<int32_t> changePending; // 1: a change waits for a pass
    std::atomic<int64_t> raisedAt;      // when the waiting change was raised
    std::atomic<uint64_t> passes;       // completed since construction
    QelThread thread;
    QelInterruptableSleeper sleeper; // cut short by Raise and Destruct
    void (*process)(void* context);
    void* context;
};

// Constructs and starts the thread (maximum priority); false after logging
// ERROR "Failed to construct device operation thread" or "Failed to start
// device operation thread".
bool QelAudioDeviceChangeProcessorConstruct(QelAudioDeviceChangeProcessor* processor,
                                            const char* threadName, void (*process)(void* context),
                                            void* context, QelLogCategory log);
// Ends and joins the thread; it must be unsubscribed.
void QelAudioDeviceChangeProcessorDestruct(QelAudioDeviceChangeProcessor* processor);
// Raises the change flag (the next poll runs a pass).
void QelAudioDeviceChangeProcessorRaise(QelAudioDeviceChangeProcessor* processor);
// Raises the flag once and has every change of the sound layer raise it
// from now on, until Unsubscribe, after which no signal reaches it.
void QelAudioDeviceChangeProcessorSubscribe(QelAudioDeviceChangeProcessor* processor);
void QelAudioDeviceChangeProcessorUnsubscribe(QelAudioDeviceChangeProcessor* processor);

// What both audio kinds of the list engine (QelDeviceManagerT.h) share: the
// enumeration they compare against and their virtual entry.
struct QelAudioDeviceListKind
{
    typedef QelAudioDeviceInfo Info;
    typedef QelVector_QelAudioDeviceInfo InfoVector;
    static constexpr bool kHasVirtualEntry = true;

    static bool InfoVectorConstruct(InfoVector* v, QelAllocator* a)
    {
        return QelVector_QelAudioDeviceInfoConstructDefault(v, a) != nullptr;
    }
    static void InfoVectorDestruct(InfoVector* v) { QelVector_QelAudioDeviceInfoDestruct(v); }
    static size_t InfoCount(const InfoVector* v) { return QelVector_QelAudioDeviceInfoSize(v); }
    static const Info* InfoAt(const InfoVector* v, size_t i)
    {
        return QelVector_QelAudioDeviceInfoBeginConst(v) + i;
    }

    // Builds a device from a listed info, or the virtual "Same as system"
    // entry when info is NULL, with construct(device, name, id,
    // manufacturer, isVirtual) returning NULL on failure; logs INFO "<kind>
    // Device added: name (id)" or WARNING "Unable to add <kind> Device: name
    // (id)".
    template <class Device, class Construct>
    static Device* Build(QelAllocator* allocator, const Info* info, QelLogCategory log,
                         const char* kind, Construct construct)
    {
        QelString name, id, manufacturer;
        QelStringConstructCStr(&name, info ? QelStringGetCStr(&info->name) : "Same as system",
                               allocator);
        QelStringConstructCStr(&id, info ? QelStringGetCStr(&info->id) : "0", allocator);
        QelStringConstructCStr(&manufacturer,
                               info ? QelStringGetCStr(&info->manufacturer) : "Default OS device",
                               allocator);
        auto* d = static_cast<Device*>(QelAllocatorAllocate(allocator, sizeof(Device)));
        if (d != nullptr && construct(d, &name, &id, &manufacturer, info == nullptr) == nullptr)
        {
            QelAllocatorDeallocate(allocator, d, sizeof(Device));
            d = nullptr;
        }
        if (d != nullptr)
            QEL_LOG_INFO(log, "%s Device added: %s (%s)", kind, QelStringGetCStr(&name),
                         QelStringGetCStr(&id));
        else
            QEL_LOG_WARNING(log, "Unable to add %s Device: %s (%s)", kind, QelStringGetCStr(&name),
                            QelStringGetCStr(&id));
        QelStringDestruct(&manufacturer);
        QelStringDestruct(&id);
        QelStringDestruct(&name);
        return d;
    }
};
