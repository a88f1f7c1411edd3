/*
 * Maps a payload type to a plug-in and the format negotiated for it. A look-up takes no lock, so
 * the caller holds its own mutex around it.
 */
#pragma once
// The payload-type registry the sender and receiver stand-ins answer plug-in
// look-ups from.
#include <cstdint>
#include <map>
#include <string>

#include "SDK/Qel/Signaling/QelMedia.h"

template <typename PlugIn> struct QelCodecStandInEntry
{
    const PlugIn* plugIn;
    std::string codecName;
    uint32_t clockRate;
    uint32_t channels;
    void* userData;
};

// Assigns the registered format into media (with media's allocator).
template <typename PlugIn>
const PlugIn* QelCodecStandInLookUp(const std::map<uint32_t, QelCodecStandInEntry<PlugIn>>& entries,
                                    uint32_t payloadType, QelMedia* media, void** userData)
{
    auto found = entries.find(payloadType);
    if (found == entries.end())
        return NULL;
    // The format is built apart from media, so an unknown payload type or a failed construction
    // leaves media and userData untouched.
    QelMedia format;
    if (QelMediaConstruct(&format, payloadType, found->second.codecName.c_str(),
                          media->allocator) == NULL)
        return NULL;
    format.clockRate = found->second.clockRate;
    format.numberOfChannels = found->second.channels;
    const bool assigned = QelMediaAssign(media, &format) != NULL;
    // Destructed before the result is tested, so the temporary is released on both paths. userData
    // is written only on success.
    QelMediaDestruct(&format);
    if (!assigned)
        return NULL;
    *userData = found->second.userData;
    return found->second.plugIn;
}
