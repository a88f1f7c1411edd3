#pragma once
// Shared by the media-control sources of the logic.
#include <cstdint>

struct AppLogic;
struct QelLocalParticipant;

// The conference's local participant, NULL outside a conference.
QelLocalParticipant* AppLocalParticipant(AppLogic* logic);
