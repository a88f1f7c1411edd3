#pragma once
// Keeps the media object, its participant and the statistics record alive
// while a request uses them. Requests run on the caller's threads while the
// event, join and cleanup threads build and destroy these objects; a lock
// held across a destruction would deadlock (destruction waits on the main
// loop and on callbacks into the host, which may be serving a request).
//
// A request takes a hold on first use; the hold ends with the request. A
// thread that changes the objects (builds or destroys the media object or
// its participant, destroys the statistics record) closes the gate: new
// holds are refused (the request sees no media object) and the thread waits
// until every other thread's hold has ended. A request that destroys the
// objects itself waits only for the others. No thread ever waits to take a
// hold, so a request served from the thread that is destroying, or from one
// the destroyer waits on, cannot deadlock.
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct AppLogic;
struct QelApp_;
struct QelAppParticipant;

struct AppMediaGate
{
    std::mutex lock;
    std::condition_variable released;
    int32_t holders = 0; // threads holding the objects now
    int32_t closers = 0; // changes under way
};

// One request on this thread: the scope of its hold. Scopes nest; the
// outermost one for a logic owns the hold.
struct AppMediaHold
{
    AppLogic* logic;
    int32_t state;
    QelApp_* media;
    QelAppParticipant* participant;
};

class AppMediaScope
{
  public:
    explicit AppMediaScope(AppLogic* logic);
    ~AppMediaScope();
    AppMediaScope(const AppMediaScope&) = delete;
    AppMediaScope& operator=(const AppMediaScope&) = delete;

  private:
    AppMediaHold previous_; // the enclosing scope's, for another logic
    bool outer_;
};

// Takes the hold of this thread's request scope if it has none yet. False
// when a change is under way (the request must then leave the objects
// alone). Outside a request scope: true, no hold (the logic's own threads
// are ordered with the changes by the logic itself).
bool AppMediaGateHold(AppLogic* logic);

// The media object and its participant as a request may use them: as the
// hold found them, NULL when there was none or the hold was refused.
// Outside a request scope: the logic's own.
QelApp_* AppMediaGateMedia(AppLogic* logic);
QelAppParticipant* AppMediaGateParticipant(AppLogic* logic);

// Around every change of logic->media, of its participant and of the
// statistics record. Close waits for the other threads' holds; pairs nest.
void AppMediaGateClose(AppLogic* logic);
void AppMediaGateOpen(AppLogic* logic);
