// The worker between the router's stack and the conference services.
#include "ConferenceRouter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Queues what the router's callbacks report as tasks and runs them one at a time, in arrival
// order, on a worker thread that calls ConferenceServices, whose sends go back out through
// RouterPeer. Create installs the callbacks and then starts the worker; Destroy takes them off,
// lets the worker finish the queue and joins it. The mutex guards work, busy and stopping, and one
// condition variable serves both the worker and Drain.
struct ConferenceRouter
{
    RouterPeer* router;
    ConferenceServices services;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    bool busy = false;
    bool stopping = false;
    std::thread worker;

    explicit ConferenceRouter(RouterPeer* r)
        : router(r),
          services(ConferenceServicesSends{
              [r](const std::string& to, const std::string& from, const std::string& dataId,
                  const std::string& content)
              {
                  // An empty sender, which the services pass for data of their own, reaches the
                  // router as null.
                  return RouterPeerSendConferenceData(r, to.c_str(),
                                                      from.empty() ? nullptr : from.c_str(),
                                                      dataId.c_str(), content.c_str());
              },
              [r](const std::string& to, const std::string& dataId, const std::string& data)
              { return RouterPeerSendParticipantData(r, to.c_str(), dataId.c_str(), data); }})
    {
    }

    void Post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(mutex);
        work.push_back(std::move(task));
        changed.notify_all();
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            // Stopping alone does not end the loop: tasks still queued are run first, and it
            // returns once the queue is empty.
            changed.wait(lock, [this] { return stopping || !work.empty(); });
            if (work.empty())
                return;
            std::function<void()> task = std::move(work.front());
            work.pop_front();
            // Set under the same lock as the pop, so Drain cannot see an empty queue and busy
            // false while this task is still to run.
            busy = true;
            lock.unlock();
            task();
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }
};

ConferenceRouter* ConferenceRouterCreate(RouterPeer* router)
{
    auto* c = new ConferenceRouter(router);
    ConferenceServices* s = &c->services;
    RouterConferenceHandler handler;
    // Each task copies its strings, because the references may be gone when the worker gets to it.
    handler.joined = [c, s](const std::string& uri) { c->Post([s, uri] { s->Joined(uri); }); };
    handler.left = [c, s](const std::string& uri) { c->Post([s, uri] { s->Left(uri); }); };
    handler.conferenceData = [c, s](const std::string& from, const std::string& to,
                                    const std::string& dataId, const std::string& content)
    { c->Post([=] { s->ConferenceData(from, to, dataId, content); }); };
    handler.participantData =
        [c, s](const std::string& from, const std::string& dataId, const std::string& data)
    { c->Post([=] { s->ParticipantData(from, dataId, data); }); };
    RouterPeerSetConferenceHandler(router, handler, {"Camera"});
    c->worker = std::thread([c] { c->Run(); });
    return c;
}

void ConferenceRouterDestroy(ConferenceRouter* c)
{
    // Taken off first so that no new task is posted behind the worker's last one; the remaining
    // tasks may still send through the router.
    RouterPeerSetConferenceHandler(c->router, RouterConferenceHandler(), {});
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->stopping = true;
        c->changed.notify_all();
    }
    c->worker.join();
    delete c;
}

ConferenceServices* ConferenceRouterServices(ConferenceRouter* c)
{
    return &c->services;
}

void ConferenceRouterDrain(ConferenceRouter* c)
{
    std::unique_lock<std::mutex> lock(c->mutex);
    // Must not be called from a task: busy stays true until that task returns, so the wait would
    // not end.
    c->changed.wait(lock, [c] { return c->work.empty() && !c->busy; });
}
