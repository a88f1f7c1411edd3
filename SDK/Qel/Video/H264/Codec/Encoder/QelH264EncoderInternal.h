#pragma once
// What the encoder's own files share: zeroed record arrays from an
// allocator, and the steps of the layer coder that tests drive on their own.
#include <cstring>

#include "QelH264Encoder.h"

// count zeroed records into p; false (p NULL) when the allocator refuses.
template <typename T> bool QelH264EncAllocZeroed_(QelAllocator* a, T*& p, size_t count)
{
    p = static_cast<T*>(QelAllocatorAllocate(a, sizeof(T) * count));
    if (p != nullptr)
        memset(static_cast<void*>(p), 0, sizeof(T) * count);
    return p != nullptr;
}

// Frees what QelH264EncAllocZeroed_ gave (nothing for NULL) and clears p.
template <typename T> void QelH264EncFree_(QelAllocator* a, T*& p, size_t count)
{
    if (p != nullptr)
        QelAllocatorDeallocate(a, p, sizeof(T) * count);
    p = nullptr;
}

// Moves half a macroblock row from the slowest region to the fastest one
// for the next frame (by each region's `elapsed`), within the share limit
// of the thread count.
void QelH264EncoderBalanceRegions_(QelH264EncSLyrData* sqLyrData, uint32_t numThreads);
// The overhead bits of the layer's packets when no callback gives them.
uint32_t QelCalculatePacketOverhead_(const QelH264Encoder* encoder,
                                     const QelH264EncSLyrData* sqLyrData, uint32_t numThreads);

// Every slice of every layer to the standard-order (noErr) or the
// error-tolerant inverse 4x4 transform; remembered for later rebuilds.
void QelH264EncoderSelectInvTrans4x4_(QelH264Encoder* encoder, bool noErr);
// Releases the threads' records, the layers and the frame-size buffers.
void QelH264EncoderTearDownLayers_(QelH264Encoder* encoder);
// Builds them again for the current configuration copy (sizes, buffers,
// layers, threads, inverse transform); on failure nothing stays built.
QelH264Status QelH264EncoderBuildLayers_(QelH264Encoder* encoder);
// The 8x8 transform spatial layer s codes with at numMbs macroblocks: its
// selection on the top layer from 900 macroblocks on, else none. Its picture
// parameter sets announce the transform from construction on by the same
// rule, so that what one PPS id says never changes while the layers live.
uint32_t QelH264EncTransform8x8Mode_(const QelH264Encoder* encoder, uint32_t s, uint32_t numMbs);
// The frame driver's first step: the frame rate, stream rate and layer
// rates the unlocked setters stored.
void QelH264EncoderTakeRuntimeSettings_(QelH264Encoder* encoder);
