#pragma once
// Records what encoders deliver, for the tests of codec plug-ins: installed
// as an encoder's packet-ready and get-bit-rate delegates, it keeps every
// packet with its metadata in place of the client sender.
#include <cstdint>
#include <mutex>
#include <vector>

#include "SDK/Qel/Client/QelEncoderPlugIn.h"

namespace clienttest
{

struct RecordedPacket
{
    QelEncoder* encoder;
    std::vector<uint8_t> bytes;
    QelEncoderPacketMetaData metaData;
    void* userData;
    bool flag;
};

class PacketRecorder
{
  public:
    // Packets of the encoder go to the recorder from now on; NULL passes.
    static QelEncoder* Record(QelEncoder* encoder)
    {
        if (encoder != nullptr)
        {
            QelEncoderSetPacketReadyDelegate(encoder, &OnPacket);
            QelEncoderSetGetBitRateDelegate(encoder, &OnGetBitRate);
        }
        return encoder;
    }
    static std::vector<RecordedPacket> Packets()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().packets;
    }
    static void Reset()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().packets.clear();
    }

  private:
    struct Shared
    {
        std::mutex mutex;
        std::vector<RecordedPacket> packets;
    };
    static Shared& State()
    {
        static Shared shared;
        return shared;
    }
    static uint32_t OnPacket(QelEncoder* encoder, QelDataBuffer* packet,
                             const QelEncoderPacketMetaData* metaData, void* userData, bool flag)
    {
        const uint8_t* bytes = QelDataBufferGetDataConst(packet);
        const QelSizeT length = QelDataBufferGetLength(packet);
        std::lock_guard<std::mutex> lock(State().mutex);
        State().packets.push_back(
            {encoder, std::vector<uint8_t>(bytes, bytes + length), *metaData, userData, flag});
        return static_cast<uint32_t>(length);
    }
    static uint32_t OnGetBitRate(QelEncoder*, void*) { return 0; }
};

} // namespace clienttest
