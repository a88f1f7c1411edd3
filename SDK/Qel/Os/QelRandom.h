#pragma once
// The process-wide source of unpredictable bytes. Every module that needs
// random bytes calls QelRandomGetBytes, which draws from the security
// module's generator through a 500-byte pool under a mutex.
//
// The generator lives in the security library, which sits above this one, so
// the security library registers itself here as the random source when the
// program is loaded (QelRandomSetSource). Without a registered source
// QelRandomInitialize fails.
#include <cstdint>
#include "QelTypes.h"

enum
{
    QEL_RANDOM_POOL_SIZE = 500
};

// What the random pool needs of a generator. open starts the source (for the
// security module: a reference on the module and a freshly constructed
// generator) and close undoes it; generate fills at most
// QEL_RANDOM_POOL_SIZE bytes. All three are called under the pool's mutex.
struct QelRandomSourceOps
{
    QelBool (*open)();
    void (*close)();
    QelBool (*generate)(uint8_t* buffer, QelSizeT length);
};

// Registers the source (NULL removes it); returns the previous one. Meant to
// be called before QelRandomInitialize, by the security library's load-time
// initialisation or by a test.
const QelRandomSourceOps* QelRandomSetSource(const QelRandomSourceOps* ops);

QelBool QelRandomInitialize();
void QelRandomUninitialize();
QelBool QelRandomGetBytes(void* buffer, QelSizeT length);

// A generic random-bytes interface over QelRandomGetBytes.
struct QelRandomSimulator;
struct QelRandomSimulatorOps
{
    QelBool (*generateBytes)(QelRandomSimulator* object, void* buffer, QelSizeT length);
};
struct QelRandomSimulator
{
    const QelRandomSimulatorOps* ops;
};

QelRandomSimulator* QelRandomSimulatorConstruct(QelRandomSimulator* object);
QelBool QelRandomSimulatorGenerateBytes(QelRandomSimulator* object, void* buffer, QelSizeT length);
void QelRandomSimulatorDestruct(QelRandomSimulator* object);
QelRandomSimulator* QelRandomSimulatorGetBase(QelRandomSimulator* object);
