#pragma once
// The logic's side of the device lists (AppDeviceLogic.h) on the logic
// record: the lists are checked once the library has started, and a device
// manager's index of the chosen device (30 for none).
#include <cstdint>

#include "AppDeviceLogic.h"

struct AppLogic;

void AppLogicValidateDeviceList(AppLogic* logic);
uint32_t LogicSelectDevice(AppLogic* logic, uint32_t kind);
