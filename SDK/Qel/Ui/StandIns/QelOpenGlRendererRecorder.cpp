// The recording renderer of the window tests: through the renderer's test
// hooks, each draw is recorded instead of drawn.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "SDK/Qel/Ui/QelOpenGlRenderer.h"
#include "SDK/Qel/Ui/QelUiTesting.h"
#include "SDK/Qel/Ui/StandIns/QelOpenGlRendererTesting.h"

namespace
{

// State shared between the render threads, which enter through Render, and the test thread, which
// scripts and inspects it; the mutex guards every field. One condition variable serves opened
// gates, arrivals at the gate and new draws, so changes are announced with notify_all: waking a
// single waiter could pick one whose condition is still false.
struct Recorder
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QelOpenGlRendererDraw> draws;
    size_t constructions = 0;
    int32_t result = QEL_OPENGL_RENDERER_DRAWN;
    bool failConstruction = false;
    bool gateOpen = true;
    std::vector<QelWindow*> atGate; // windows whose draw waits at the gate
};

Recorder& GetRecorder()
{
    static Recorder recorder;
    return recorder;
}

// A scripted failure returns before the counter, so only successful constructions are counted.
QelOpenGlRenderer* Construct(QelOpenGlRenderer* renderer, QelWindow* window,
                             QelAllocator* allocator)
{
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.failConstruction)
        return nullptr;
    ++r.constructions;
    renderer->window = window;
    renderer->allocator = allocator;
    return renderer;
}

// Nothing to release, since Construct only fills in fields; QelWindowDestroy_ frees the renderer's
// memory itself.
void Destruct(QelOpenGlRenderer*) {}

int32_t Render(QelOpenGlRenderer* renderer, const QelYuv420Image* image,
               const QelRectangle* rectangle)
{
    Recorder& r = GetRecorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (!r.gateOpen)
    {
        // The arrival is announced before waiting, so a test can learn that the draw is held. The
        // wait releases the mutex, which lets the test take it to open the gate.
        r.atGate.push_back(renderer->window);
        r.changed.notify_all();
        r.changed.wait(lock, [&] { return r.gateOpen; });
    }
    QelOpenGlRendererDraw draw{};
    draw.window = renderer->window;
    draw.width = static_cast<uint32_t>(QelYuv420ImageGetWidth(image));
    draw.height = static_cast<uint32_t>(QelYuv420ImageGetHeight(image));
    draw.rectangle = *rectangle;
    // An empty picture keeps the zeroed fields, because it has no pixel to read.
    if (draw.width && draw.height)
    {
        draw.luma = QelYuv420ImageGetStartPixelY(image);
        draw.firstLumaByte = *draw.luma;
        // Last pixel of the first row: for a width of 320 this is index 319.
        draw.lastLumaByte = QelYuv420ImageGetStartPixelY(image)[draw.width - 1];
    }
    r.draws.push_back(draw);
    r.changed.notify_all();
    // Read after the gate, so a result scripted while the draw was held applies to that draw.
    return r.result;
}

// Filled by position, so the order must match the fields of QelOpenGlRendererHooks.
const QelOpenGlRendererHooks kRecorder = {Construct, Destruct, Render};

} // namespace

void QelOpenGlRendererResetForTesting()
{
    QelOpenGlRendererSetHooksForTesting(&kRecorder);
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.draws.clear();
    r.constructions = 0;
    r.result = QEL_OPENGL_RENDERER_DRAWN;
    r.failConstruction = false;
    r.gateOpen = true;
    r.atGate.clear();
    r.changed.notify_all();
}

// Returns a copy made under the lock, which later draws do not change.
std::vector<QelOpenGlRendererDraw> QelOpenGlRendererDrawsForTesting()
{
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.draws;
}

size_t QelOpenGlRendererConstructionsForTesting()
{
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.constructions;
}

void QelOpenGlRendererSetResultForTesting(int32_t result)
{
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.result = result;
}

void QelOpenGlRendererFailConstructionForTesting(bool fail)
{
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failConstruction = fail;
}

void QelOpenGlRendererSetGateForTesting(bool open)
{
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.gateOpen = open;
    // Forgetting the arrivals makes a later wait at the gate need a new draw, not one already let
    // through.
    if (open)
        r.atGate.clear();
    r.changed.notify_all();
}

// Counts all draws since the last reset, not since this call: with two recorded, n = 3 waits for
// one more and n = 2 returns at once. The timeout is in nanoseconds, and false means it ran out
// first.
bool QelOpenGlRendererWaitForDrawsForTesting(size_t n, QelTime timeout)
{
    Recorder& r = GetRecorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.changed.wait_for(lock, std::chrono::nanoseconds(timeout),
                              [&] { return r.draws.size() >= n; });
}

bool QelOpenGlRendererWaitAtGateForTesting(QelWindow* window, QelTime timeout)
{
    Recorder& r = GetRecorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.changed.wait_for(
        lock, std::chrono::nanoseconds(timeout),
        [&] { return std::find(r.atGate.begin(), r.atGate.end(), window) != r.atGate.end(); });
}
