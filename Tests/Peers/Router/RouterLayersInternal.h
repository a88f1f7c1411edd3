#pragma once
// What a scalable video router sends one receiver of one sender's stream:
// only the spatial layers that fit the window the receiver asked for. The
// scalability message of each intra picture is followed by a
// layers-not-present message naming the layers left out: the receiver's
// decoder then expects no more layers than come, and its packet tracker
// takes the sequence numbers of the packets left out, which lie past the
// end of each picture's last layer sent, for packets it does not need (no
// NACKs, no intra requests). The sequence numbers stay the sender's, so
// loss, reordering and retransmissions read as they would without the cut.
//
// The layer choice changes only at an intra picture that carries the
// scalability message: that is where the layer sizes are known and where a
// receiver can start on another set of layers.
#include <cstddef>
#include <cstdint>
#include <vector>

// One receiver's cut of one sender's stream.
struct RouterLayerCut
{
    // The window the receiver asked for (0 x 0: every layer).
    uint32_t windowWidth = 0;
    uint32_t windowHeight = 0;
    // The highest dependency id sent since the last switch (7: all), and
    // the layer sizes (by dependency id) the last scalability message gave.
    uint8_t maxDid = 7;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    // The window changed what fits: the sender is to be asked for an intra
    // picture, where the cut can switch.
    bool wantIntra = false;
    // The dependency id of the NAL unit the current FU-A sequence carries.
    uint8_t fragmentDid = 0;
};

// The largest layer that fits in a window of width x height (both sides no
// larger), from the layer sizes (dependency id -> width, height) the
// scalability message announced; the lowest layer when none fits, every
// layer for a 0 x 0 window.
uint8_t RouterLayerChoose(const std::vector<std::pair<uint32_t, uint32_t>>& sizes, uint32_t width,
                          uint32_t height);

// The layer sizes (by dependency id) the scalability message of an RTP
// packet announces; false when it carries none.
bool RouterLayerSizes(const uint8_t* packet, size_t length,
                      std::vector<std::pair<uint32_t, uint32_t>>* sizes);

// A new window; asks for an intra picture when it changes the layers sent
// (or when the layers are not known yet).
void RouterLayerCutSetWindow(RouterLayerCut* cut, uint32_t width, uint32_t height);

// One RTP packet (H.264 SVC payload) of the sender's stream: false when the
// receiver is not to get it, else *out holds what it gets (NAL units of the
// layers left out removed, a layers-not-present message added to the
// scalability message).
bool RouterLayerCutPacket(RouterLayerCut* cut, const uint8_t* packet, size_t length,
                          std::vector<uint8_t>* out);
