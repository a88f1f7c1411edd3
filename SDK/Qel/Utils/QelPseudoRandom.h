#pragma once
// A fast 48-bit linear congruential generator for randomness that needs no
// secrecy (report timing), and a random-byte source built on it that can
// stand where a random-byte plug-in is expected.
#include "SDK/Qel/Os/QelTypes.h"

struct QelPseudoRandomGenerator
{
    uint64_t state; // only the low 48 bits are used
};

QelPseudoRandomGenerator* QelPseudoRandomGeneratorConstruct(QelPseudoRandomGenerator* generator,
                                                            uint64_t seed);
QelPseudoRandomGenerator*
QelPseudoRandomGeneratorConstructCopy(QelPseudoRandomGenerator* generator,
                                      const QelPseudoRandomGenerator* other);
QelPseudoRandomGenerator* QelPseudoRandomGeneratorAssign(QelPseudoRandomGenerator* generator,
                                                         const QelPseudoRandomGenerator* other);
void QelPseudoRandomGeneratorDestruct(QelPseudoRandomGenerator* generator);
// Bits 16..47 of the current state; then the state advances.
uint32_t QelPseudoRandomGeneratorGetUint32(QelPseudoRandomGenerator* generator);

// One-entry operation table of a random-byte source: generate bytes.
struct QelPseudoRandomSimulatorOps
{
    bool (*generateBytes)(void* object, void* out, size_t count);
};

struct QelPseudoRandomSimulator
{
    const QelPseudoRandomSimulatorOps* ops; // first, so the object is its own interface
    QelPseudoRandomGenerator generator;
};

QelPseudoRandomSimulator* QelPseudoRandomSimulatorConstruct(QelPseudoRandomSimulator* simulator,
                                                            uint64_t seed);
void QelPseudoRandomSimulatorDestruct(QelPseudoRandomSimulator* simulator);
// The object seen through its operation table.
const QelPseudoRandomSimulatorOps**
QelPseudoRandomSimulatorGetBase(QelPseudoRandomSimulator* simulator);
bool QelPseudoRandomSimulatorGenerateBytes(QelPseudoRandomSimulator* simulator, void* out,
                                           size_t count);
