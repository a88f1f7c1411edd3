/*
 * Pins the generator to known outputs for fixed seeds, then checks that the simulator turns the
 * same sequence into bytes.
 */
#include "QelPseudoRandom.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(QelPseudoRandom, KnownSequences)
{
    QelPseudoRandomGenerator g;
    QelPseudoRandomGeneratorConstruct(&g, 0);
    // A result is the top 32 bits of the 48-bit state, taken before it advances. From seed 0 the
    // next state is just 11, so the second result is also 0.
    EXPECT_EQ(QelPseudoRandomGeneratorGetUint32(&g), 0u);
    EXPECT_EQ(QelPseudoRandomGeneratorGetUint32(&g), 0u);
    EXPECT_EQ(QelPseudoRandomGeneratorGetUint32(&g), 0x40942Du);
    EXPECT_EQ(QelPseudoRandomGeneratorGetUint32(&g), 0xAA8544Eu);

    // The seed is cut to 48 bits.
    QelPseudoRandomGeneratorConstruct(&g, 0xFFFF123456789ABCULL);
    EXPECT_EQ(QelPseudoRandomGeneratorGetUint32(&g), 0x12345678u);
    EXPECT_EQ(QelPseudoRandomGeneratorGetUint32(&g), 0x1902D9AEu);
    EXPECT_EQ(QelPseudoRandomGeneratorGetUint32(&g), 0x689EF830u);

    // Same recurrence as java.util.Random / drand48: check a copy continues it.
    QelPseudoRandomGenerator copy;
    QelPseudoRandomGeneratorConstructCopy(&copy, &g);
    EXPECT_EQ(QelPseudoRandomGeneratorGetUint32(&copy), QelPseudoRandomGeneratorGetUint32(&g));
}

TEST(QelPseudoRandom, SimulatorFillsWordsThenLowBytes)
{
    QelPseudoRandomSimulator sim;
    QelPseudoRandomSimulatorConstruct(&sim, 0x123456789ABCULL);
    uint8_t out[7];
    const QelPseudoRandomSimulatorOps** base = QelPseudoRandomSimulatorGetBase(&sim);
    ASSERT_TRUE((*base)->generateBytes(base, out, sizeof out));
    uint32_t first;
    memcpy(&first, out, 4);
    EXPECT_EQ(first, 0x12345678u);
    // The three bytes left over come from the second word, 0x1902D9AE, lowest byte first; its top
    // byte 0x19 is dropped.
    EXPECT_EQ(out[4], 0xAE);
    EXPECT_EQ(out[5], 0xD9);
    EXPECT_EQ(out[6], 0x02);
}

} // namespace
