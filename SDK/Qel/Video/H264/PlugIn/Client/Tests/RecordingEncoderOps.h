#pragma once
// The real encoder behind the plug-in with every slice it delivers recorded:
// the stream it produced (Annex B, each intra frame led by the parameter
// sets of every layer) is the reference that the plug-in's payloads, once
// depacketised and decoded, must reproduce.
#include <cstdint>
#include <mutex>
#include <vector>

namespace svcenctest
{
class RecordingEncoder
{
  public:
    static RecordingEncoder& Get();
    // withPrefixUnits: a scalable stream, whose base-layer slices are
    // recorded behind the prefix units the plug-in sends with them.
    void Install(bool withPrefixUnits = false);
    void Uninstall();
    std::vector<uint8_t> Reference();
    // The same stream cut into access units, one per frame.
    std::vector<std::vector<uint8_t>> AccessUnits();
    uint32_t Frames();
    uint32_t IdrFrames();

    std::mutex mutex;
    bool scalable = false;
    std::vector<uint8_t> reference;
    std::vector<std::vector<uint8_t>> accessUnits;
    uint32_t frames = 0;    // encodes that delivered slices
    uint32_t idrFrames = 0; // of them with IDR slices
};
} // namespace svcenctest
