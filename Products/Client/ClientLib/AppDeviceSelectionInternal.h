#pragma once
// Shared inside the device selection code: the process-wide list records and
// the one way to take their locks in order.
#include "AppDeviceSelection.h"

// The record of a kind (1 speaker, 2 microphone, 3 camera), NULL for other
// kinds. The record and its lock live for the process; `created` says
// whether the list exists.
CurrentDeviceList* DeviceSelectionCurrentListRecord(uint32_t kind);

// Takes the named list locks in the one order (microphone, speaker,
// camera) and releases them in reverse.
class DeviceSelectionListsLocker
{
  public:
    DeviceSelectionListsLocker(bool microphone, bool speaker, bool camera);
    ~DeviceSelectionListsLocker();
    DeviceSelectionListsLocker(const DeviceSelectionListsLocker&) = delete;
    DeviceSelectionListsLocker& operator=(const DeviceSelectionListsLocker&) = delete;
    // Both audio lists for an audio kind, the camera list for a camera.
    static DeviceSelectionListsLocker ForKind(uint32_t kind);

  private:
    bool microphone_;
    bool speaker_;
    bool camera_;
};

// The configuration record, NULL when none is set.
AppConfiguration* DeviceSelectionConfiguration();
uint32_t DeviceSelectionMethodFromConfiguration();
