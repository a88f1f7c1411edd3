#pragma once
// What a scalable video router sends one receiver of one sender's stream:
// only the spatial layers that fit the window the receiver asked for. The
// layers left out never reach the receiver, so what it gets must still read
// as a whole stream: the sequence numbers close the gaps the left-out
// packets leave (a gap would read as loss and draw NACKs and intra
// requests), the scalability message of each intra picture is followed by a
// layers-not-present message naming the layers left out (the receiver's
// decoder and packet tracker then expect no more than what comes), and the
// NACKs the receiver sends name the sender's own sequence numbers again.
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
    // Sequence numbers: each packet seen is kept or left out once, the
    // decision kept for a window of recent numbers (retransmissions get the
    // number they had), and the sender's number for each number sent.
    bool started = false;
    uint16_t newest = 0;  // the newest sequence number seen
    uint16_t skipped = 0; // packets left out so far, up to the newest
    static constexpr size_t kWindow = 1024;
    struct Slot
    {
        uint16_t seq;
        uint16_t out;
        uint8_t state; // 0 unseen, 1 sent as out, 2 left out
    };
    std::vector<Slot> slots = std::vector<Slot>(kWindow);
    std::vector<uint16_t> senderSeq = std::vector<uint16_t>(kWindow); // by our number
    std::vector<uint8_t> senderSeqKnown = std::vector<uint8_t>(kWindow);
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
// receiver is not to get it, else *out holds what it gets (sequence number
// renumbered, NAL units of the layers left out removed, a layers-not-present
// message added to the scalability message).
bool RouterLayerCutPacket(RouterLayerCut* cut, const uint8_t* packet, size_t length,
                          std::vector<uint8_t>* out);

// Rewrites the generic NACKs (RTCP feedback 205, format 1) of a compound
// RTCP packet in place: the receiver's numbers become the sender's. Only the
// feedback about mediaSsrc (as the packet names it) is rewritten.
void RouterLayerCutNacks(const RouterLayerCut* cut, uint32_t mediaSsrc, uint8_t* packet,
                         size_t length);
