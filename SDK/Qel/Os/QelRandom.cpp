#include "QelRandom.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace
{

std::atomic<const QelRandomSourceOps*> g_source{nullptr};

// Module state. The source used by the open module is remembered so that a
// later registration cannot pull the generator out from under it.
struct RandomState
{
    std::recursive_mutex mutex;
    const QelRandomSourceOps* source = nullptr; // non-NULL while initialised
    uint8_t pool[QEL_RANDOM_POOL_SIZE] = {};
    QelSizeT readPos = QEL_RANDOM_POOL_SIZE; // the pool starts empty
};

RandomState& State()
{
    static RandomState state;
    return state;
}

void WipePool(RandomState& s)
{
    explicit_bzero(s.pool, sizeof(s.pool));
    s.readPos = QEL_RANDOM_POOL_SIZE;
}

const QelRandomSimulatorOps kSimulatorOps = {QelRandomSimulatorGenerateBytes};

} // namespace

const QelRandomSourceOps* QelRandomSetSource(const QelRandomSourceOps* ops)
{
    return g_source.exchange(ops);
}

QelBool QelRandomInitialize()
{
    RandomState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.source != nullptr)
        return true; // already open; the Os init table counts the references
    const QelRandomSourceOps* source = g_source.load();
    if (source == nullptr || source->open == nullptr || source->generate == nullptr ||
        !source->open())
        return false;
    s.source = source;
    WipePool(s);
    return true;
}

void QelRandomUninitialize()
{
    RandomState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.source == nullptr)
        return;
    if (s.source->close != nullptr)
        s.source->close();
    s.source = nullptr;
    // Bytes left in the pool must not outlive the generator they came from.
    WipePool(s);
}

QelBool QelRandomGetBytes(void* buffer, QelSizeT length)
{
    RandomState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (length == 0)
        return true;
    if (s.source == nullptr || buffer == nullptr)
        return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Large requests go straight into the caller's buffer, one generator
    // call per 500 bytes.
    while (length > QEL_RANDOM_POOL_SIZE)
    {
        if (!s.source->generate(out, QEL_RANDOM_POOL_SIZE))
            return false;
        out += QEL_RANDOM_POOL_SIZE;
        length -= QEL_RANDOM_POOL_SIZE;
    }
    if (QEL_RANDOM_POOL_SIZE - s.readPos < length)
    {
        if (!s.source->generate(s.pool, QEL_RANDOM_POOL_SIZE))
        {
            WipePool(s);
            return false;
        }
        s.readPos = 0;
    }
    memcpy(out, s.pool + s.readPos, length);
    // Handed-out bytes are cleared so that they exist only in the caller's
    // buffer.
    explicit_bzero(s.pool + s.readPos, length);
    s.readPos += length;
    return true;
}

QelRandomSimulator* QelRandomSimulatorConstruct(QelRandomSimulator* object)
{
    object->ops = &kSimulatorOps;
    return object;
}

QelBool QelRandomSimulatorGenerateBytes(QelRandomSimulator*, void* buffer, QelSizeT length)
{
    return QelRandomGetBytes(buffer, length);
}

void QelRandomSimulatorDestruct(QelRandomSimulator*) {}

QelRandomSimulator* QelRandomSimulatorGetBase(QelRandomSimulator* object)
{
    return object;
}
