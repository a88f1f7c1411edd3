#pragma once
// libx264 behind the encoder stand-in, for the AVC tests (and a scalable
// stream of the base layer alone, x264's slices behind prefix units): one
// slice thread, one spatial layer, slices kept within the packet budget, the
// parameter sets in the encoder record, and the raw stream x264 produced
// kept as the reference.
#include <cstdint>
#include <vector>

namespace svcenctest
{
class X264Encoder
{
  public:
    static X264Encoder& Get();
    void Install();
    void Uninstall();
    // Every unit x264 produced (Annex B), parameter sets first.
    std::vector<uint8_t> reference;
    uint32_t frames = 0;
    uint32_t idrFrames = 0;
};
} // namespace svcenctest
