#pragma once
// Fuzz support of the audio decoder plug-ins, shared by the libFuzzer
// programs and the corpus replay of the test runs: an input becomes a stream
// of received RTP packets through one new decoder behind the recording
// receiver stand-in, and every frame the decoder delivers is checked.
//
// An input is one byte choosing the negotiated format, then records of
//   sequence step (signed byte), timestamp step (signed byte, x 40),
//   payload length (16 bits, big endian; cut at the end of the input),
//   payload bytes.
// The stream starts just before both the sequence and timestamp wrap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Client/StandIns/QelClientReceiverTesting.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Signaling/QelMedia.h"
#include "SDK/Qel/Signaling/QelSource.h"

namespace qelaudiofuzz
{

struct Format
{
    uint32_t clockRate;
    uint32_t channels;
};

struct Codec
{
    const QelDecoderPlugIn* plugIn;
    const char* name;
    uint32_t payloadType;
    std::vector<Format> formats;
    std::vector<uint32_t> bindings; // RED's inner payload types
    uint32_t maxFrameMs;            // the longest frame a decoder may deliver
    void (*prepare)();              // scripts the receiver after each reset
};

struct Packet
{
    int8_t sequenceStep;
    int8_t timestampStep; // x 40 samples
    std::vector<uint8_t> payload;
};

// The fuzz input of a stream of packets.
inline std::vector<uint8_t> MakeInput(uint8_t formatIndex, const std::vector<Packet>& packets)
{
    std::vector<uint8_t> input = {formatIndex};
    for (const Packet& p : packets)
    {
        input.push_back(static_cast<uint8_t>(p.sequenceStep));
        input.push_back(static_cast<uint8_t>(p.timestampStep));
        input.push_back(static_cast<uint8_t>(p.payload.size() >> 8));
        input.push_back(static_cast<uint8_t>(p.payload.size()));
        input.insert(input.end(), p.payload.begin(), p.payload.end());
    }
    return input;
}

// Six consecutive packets (timestamps `step` x 40 apart) as received with
// the third one late: 0, 1, 3, 4, 2, 5.
inline std::vector<Packet> LateThirdPacket(const std::vector<std::vector<uint8_t>>& packets,
                                           int8_t step)
{
    const struct
    {
        size_t index;
        int8_t sequenceStep;
        int8_t timestampSteps;
    } order[] = {{0, 1, 0}, {1, 1, 1}, {3, 2, 2}, {4, 1, 1}, {2, -2, -2}, {5, 3, 3}};
    std::vector<Packet> out;
    for (const auto& o : order)
        if (o.index < packets.size())
            out.push_back(
                {o.sequenceStep, static_cast<int8_t>(o.timestampSteps * step), packets[o.index]});
    return out;
}

[[noreturn]] inline void Broken(const char* what, size_t value)
{
    fprintf(stderr, "decoded frame breaks a property: %s (%zu)\n", what, value);
    abort();
}

// Every delivered frame is "*PCM" of the negotiated rate and channels, whole
// sample frames, and no longer than the codec allows.
inline void CheckFrame(QelMediaFrame* frame, const Codec& codec, const Format& format)
{
    QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(frame);
    if (audio == NULL)
        Broken("not an audio frame", 0);
    const auto* pcm = static_cast<const QelPcmFrame*>(QelAudioFrameGetFrame(audio));
    if (pcm == NULL)
        Broken("not a PCM frame", 0);
    const size_t samples = QelPcmFrameGetNumberOfSamples(pcm);
    if (QelPcmFrameGetSampleFrequency(pcm) != format.clockRate)
        Broken("sample rate", QelPcmFrameGetSampleFrequency(pcm));
    if (QelPcmFrameGetNumberOfChannels(pcm) != format.channels)
        Broken("channels", QelPcmFrameGetNumberOfChannels(pcm));
    if (samples == 0 || samples % format.channels != 0)
        Broken("sample count", samples);
    if (samples > static_cast<size_t>(format.clockRate) * format.channels * codec.maxFrameMs / 1000)
        Broken("frame length", samples);
    const int16_t* data = QelPcmFrameGetSamplesConst(pcm);
    volatile int sum = 0; // every sample is readable
    for (size_t i = 0; i < samples; ++i)
        sum = sum + data[i];
}

// The frames the decoder delivered for the last input.
inline size_t& DeliveredFrames()
{
    static size_t count = 0;
    return count;
}

// Runs one input; always 0 (a broken property aborts).
inline int Decode(const Codec& codec, const uint8_t* data, size_t size)
{
    if (size < 1 || codec.formats.empty())
        return 0;
    const Format format = codec.formats[data[0] % codec.formats.size()];
    DeliveredFrames() = 0;
    QelClientReceiverResetForTesting();
    if (codec.prepare != nullptr)
        codec.prepare();
    QelClientReceiverSetFrameHookForTesting(
        [&codec, format](QelMediaFrame* frame)
        {
            CheckFrame(frame, codec, format);
            ++DeliveredFrames();
            return true;
        });
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    QelSource source;
    QelSourceConstruct(&source, 1, 0xABCD, allocator);
    QelMedia media;
    QelMediaConstruct(&media, codec.payloadType, codec.name, allocator);
    media.clockRate = format.clockRate;
    media.numberOfChannels = format.channels;
    if (!codec.bindings.empty())
    {
        QelVector_QelUint bindings;
        QelVector_QelUintConstructDefault(&bindings, allocator);
        for (uint32_t b : codec.bindings)
            QelVector_QelUintPushBack(&bindings, &b);
        QelMediaSetBindings(&media, &bindings);
        QelVector_QelUintDestruct(&bindings);
    }
    auto* receiver = reinterpret_cast<QelClientReceiver*>(0xEC5);
    QelDecoder* decoder =
        QelDecoderCreate(codec.plugIn, &source, &media, receiver, nullptr, allocator);
    QelMediaDestruct(&media);
    if (decoder != NULL)
    {
        uint16_t sequence = 0xFFFC;
        uint32_t timestamp = 0xFFFFF000u;
        size_t at = 1;
        while (at + 4 <= size)
        {
            sequence = static_cast<uint16_t>(sequence + static_cast<int8_t>(data[at]));
            timestamp +=
                static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[at + 1])) * 40);
            size_t length = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
            at += 4;
            if (length > size - at)
                length = size - at;
            QelRtpHeader header;
            QelRtpHeaderConstruct(&header, allocator);
            header.sequenceNumber = sequence;
            header.timestamp = timestamp;
            header.payloadType = static_cast<uint8_t>(codec.payloadType);
            QelMediaPayload payload;
            QelMediaPayloadConstructDefault(&payload, allocator);
            QelMediaDescription description;
            QelMediaDescriptionConstructFromBuffer(
                &description, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET), data + at,
                length, allocator);
            QelMediaPayloadInsertMediaDescriptionByFormat(&payload, description.type, &description);
            QelMediaDescriptionDestruct(&description);
            QelDecoderDecode(decoder, &header, &payload);
            QelMediaPayloadDestruct(&payload);
            QelRtpHeaderDestruct(&header);
            at += length;
        }
        QelDecoderRemoveReference(decoder);
    }
    QelSourceDestruct(&source);
    QelClientReceiverResetForTesting();
    return 0;
}

// Runs every file under the folder (a corpus: seeds and what fuzzing found)
// through the entry point, so that every input ever found keeps passing; the
// number of files.
inline size_t ReplayCorpus(const std::filesystem::path& folder,
                           int (*entry)(const uint8_t*, size_t))
{
    size_t count = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(folder))
    {
        if (!file.is_regular_file())
            continue;
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        entry(bytes.data(), bytes.size());
        ++count;
    }
    return count;
}

// Writes a seed input to $QEL_FUZZ_SEED_DIR/<name> when that is set (how the
// committed seeds were made); nothing otherwise.
inline void WriteSeed(const std::string& name, const std::vector<uint8_t>& input)
{
    const char* folder = getenv("QEL_FUZZ_SEED_DIR");
    if (folder == nullptr)
        return;
    std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()),
              static_cast<std::streamsize>(input.size()));
}

} // namespace qelaudiofuzz
