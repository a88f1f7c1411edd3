#pragma once
// Requests of the page, answered synchronously on the caller's thread: 0 or
// a non-zero result code.
#include <cstdint>

#include "Products/Client/ClientLib/ZeltoClientRecords.h"

struct AppLogic;

int32_t AppLogicOnGuiRequest(int32_t request, void* data, uint32_t size, AppLogic* logic);
// The client-API request 199999 (ZELTO_CLIENT_REQUEST_PRIVATE).
int32_t OnGuiPrivateRequest(AppLogic* logic, ZeltoClientRequestPrivate_* request);

// The speaker volume scale of the volume requests: the playback device works
// in percent (above 100 a boost range reaching the scale's top, 200, or 150
// for the boost-limited model whose name holds "Chat 50"), the page in
// 0..65535.
uint32_t AppSpeakerVolumeScale(const char* deviceName);
// Device percent to request value.
uint32_t AppSpeakerPercentToVolume(uint32_t percent, uint32_t scale);
// Request value to device percent, rounded to the nearest.
uint32_t AppSpeakerVolumeToPercent(uint32_t value, uint32_t scale);
