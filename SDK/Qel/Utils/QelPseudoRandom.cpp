/*
 * Steps a 48-bit state and turns it into 32-bit numbers and runs of bytes. A call through the
 * operation table reaches the thunk, then the byte generator, which draws one number for each
 * started group of four bytes. The seed fixes the whole sequence, so the same seed and the same
 * request sizes repeat the same bytes. The state is updated without a lock, so threads sharing one
 * object must take turns.
 */
#include "QelPseudoRandom.h"

#include <cstring>

namespace
{

constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

bool GenerateBytesThunk(void* object, void* out, size_t count)
{
    // object must be the address of the simulator; ops is its first member, so the pointer from
    // GetBase has that same address.
    return QelPseudoRandomSimulatorGenerateBytes(static_cast<QelPseudoRandomSimulator*>(object),
                                                 out, count);
}

constexpr QelPseudoRandomSimulatorOps kSimulatorOps = {GenerateBytesThunk};

} // namespace

QelPseudoRandomGenerator* QelPseudoRandomGeneratorConstruct(QelPseudoRandomGenerator* generator,
                                                            uint64_t seed)
{
    // Seeds that differ only above bit 47 give the same sequence.
    generator->state = seed & kMask48;
    return generator;
}

QelPseudoRandomGenerator*
QelPseudoRandomGeneratorConstructCopy(QelPseudoRandomGenerator* generator,
                                      const QelPseudoRandomGenerator* other)
{
    generator->state = other->state;
    return generator;
}

QelPseudoRandomGenerator* QelPseudoRandomGeneratorAssign(QelPseudoRandomGenerator* generator,
                                                         const QelPseudoRandomGenerator* other)
{
    generator->state = other->state;
    return generator;
}

void QelPseudoRandomGeneratorDestruct(QelPseudoRandomGenerator*) {}

uint32_t QelPseudoRandomGeneratorGetUint32(QelPseudoRandomGenerator* generator)
{
    // Read before the step, so the first result comes straight from the seed: 0x10000 gives 1.
    const uint32_t value = static_cast<uint32_t>(generator->state >> 16);
    // The product may wrap at 64 bits without harm, as the low 48 bits stay exact. The mask keeps
    // the next shifted state within 32 bits.
    generator->state = (generator->state * 0x5DEECE66DULL + 11) & kMask48;
    return value;
}

QelPseudoRandomSimulator* QelPseudoRandomSimulatorConstruct(QelPseudoRandomSimulator* simulator,
                                                            uint64_t seed)
{
    simulator->ops = &kSimulatorOps;
    QelPseudoRandomGeneratorConstruct(&simulator->generator, seed);
    return simulator;
}

void QelPseudoRandomSimulatorDestruct(QelPseudoRandomSimulator*) {}

const QelPseudoRandomSimulatorOps**
QelPseudoRandomSimulatorGetBase(QelPseudoRandomSimulator* simulator)
{
    return &simulator->ops;
}

bool QelPseudoRandomSimulatorGenerateBytes(QelPseudoRandomSimulator* simulator, void* out,
                                           size_t count)
{
    auto* o = static_cast<uint8_t*>(out);
    while (count >= 4)
    {
        const uint32_t value = QelPseudoRandomGeneratorGetUint32(&simulator->generator);
        // memcpy because out may have any alignment; the bytes land in the machine's own order.
        memcpy(o, &value, 4);
        o += 4;
        count -= 4;
    }
    if (count > 0)
    {
        // A tail of 1 to 3 bytes uses up a whole number, lowest byte first. Requests of 5 and then
        // 3 bytes therefore draw three numbers, while one request of 8 draws two.
        uint32_t value = QelPseudoRandomGeneratorGetUint32(&simulator->generator);
        for (size_t i = 0; i < count; ++i, value >>= 8)
            o[i] = static_cast<uint8_t>(value);
    }
    return true;
}
