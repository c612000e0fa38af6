// The threads that render the instances of a period, and the hand-over
// between them and the performance thread.
//
// Every period the performance thread queues the instances it wants
// rendered (RenderPool_dispatch), then waits for them until the period's
// deadline (RenderPool_collect). An instance that has not finished by then
// is abandoned for that period: the period is written without it and its
// render goes on undisturbed on its thread, which later hands it back. So no
// instance's work, however long, can make the device miss a period for the
// others, and an instance whose render never returns holds one thread and
// nothing else. When a late render holds a thread, the pool starts another
// one (from a thread of its own: creating a thread allocates), so the others
// always have the pool's full width.
//
// A thread held by a render for seconds is put to the idle scheduling class
// (RenderPool_demote), so an engine stuck in an endless loop cannot take a
// core from the instances that keep time; the thread ends when that render
// returns (the class cannot be raised again without privileges) and a
// stand-in has taken its place. A render that is merely late keeps its
// priority: a heavy but finite piece of work (a large table) should end.
//
// One render job belongs to each instance and moves through these states:
//
//   IDLE --dispatch--> QUEUED --worker--> RENDERING --worker--> DONE
//     ^                  |                   |                   |
//     |     unclaimed at the deadline        |  late at the      | collected
//     +------------------+                   |  deadline         |
//     +------ worker, when it finishes ---- ABANDONED            |
//     +-----------------------------------------------------------+
//
// IDLE and DONE belong to the performance thread, QUEUED and RENDERING to
// whoever claimed the job, ABANDONED to the worker still rendering it. A job
// is only handed out again from IDLE, so one engine is never touched by two
// threads at once, and a record that holds a job may be destroyed once the
// job is IDLE and can no longer be dispatched.
//
// The performance thread renders a share of the period itself
// (RenderPool_renderInline) and wakes one thread fewer: with one render
// thread, or one instance, a period then needs no wake-up beyond the
// device's. So that a render there cannot hold up the device, a watch
// thread sleeps on a timer the renderer sets at the render's limit; when a
// render runs out, the watch takes the period from it and has another
// thread finish it and go on performing, and the thread that overran leaves
// once its render returns.
//
// When the render threads and the dispatching thread are at least as many
// as the processors the process may use (one render thread per processor,
// the default), each is kept to a processor (RenderPool_placeCaller for the
// dispatching thread): the first processor for the dispatching thread, the
// others for the pool's threads, and a hand-out the dispatching thread
// renders a share of wakes only threads placed away from it. The kernel of
// a virtual machine otherwise puts a woken render thread beside the thread
// that woke it, and both render on one processor while the other idles. A
// thread held by a late render may use every processor but the dispatching
// thread's, so that an engine that computes on holds neither the processor
// the periods are kept on nor a render thread's place. `taskset` or a
// cpuset chooses which processors the server uses.
//
// The workers wait on a futex for the next period and the performance
// thread waits on another, with the deadline as its time-out; nothing here
// allocates or takes a lock on the performance thread. Waking a thread on
// an idle core costs tens of microseconds, so a hand-out wakes one worker
// per job at most, a worker takes job after job before it sleeps again,
// and only the last job of a hand-out wakes the performance thread (which
// sleeps rather than spins: the renders need the cores).
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

enum RenderJobState : int32_t {
    RENDER_JOB_IDLE = 0,
    RENDER_JOB_QUEUED = 1,
    RENDER_JOB_RENDERING = 2,
    RENDER_JOB_DONE = 3,
    RENDER_JOB_ABANDONED = 4,  // left late while rendering: its thread still renders it
    // Left at the deadline before its thread started it: the thread lets
    // it go without rendering (its thread id is still the last render's).
    RENDER_JOB_WITHDRAWN = 5,
    // Abandoned, and its thread being put to the idle class right now: the
    // thread, back from the render, waits for that to end before it lets
    // go, so the thread id stays its own while the demotion uses it.
    RENDER_JOB_DEMOTING = 6,
};

struct RenderJob {
    std::atomic<int32_t> state{RENDER_JOB_IDLE};
    // CLOCK_MONOTONIC nanoseconds at which the render in flight started.
    std::atomic<int64_t> startedNs{0};
    // Periods this job was given up on while it rendered (counted by the
    // performance thread before it lets go, while the owner is still alive).
    std::atomic<int32_t> periodsLate{0};
    // What the render returned (written before DONE is published).
    int32_t result = 0;
    // The kernel's id of the thread rendering it, while it renders, that
    // thread's processor-time clock, and the clock's reading at the start.
    // (Read by the watch while the render runs, hence atomic.)
    std::atomic<int32_t> threadId{0};
    std::atomic<clockid_t> threadClock{CLOCK_MONOTONIC};
    std::atomic<int64_t> startedCpuNs{0};
    // Rendered by the thread that dispatched it rather than by a pool
    // thread (see RenderPool_renderInline).
    std::atomic<bool> renderedInline{false};
    // The place of the pool thread rendering it, which a late render frees
    // (the pool's own bookkeeping, written by that thread before the render
    // starts).
    int32_t placeIndex = -1;
    void* owner = nullptr;
    // The hand-out it was last queued in (the pool's own bookkeeping:
    // written on dispatch, read by the thread that claims it).
    uint32_t round = 0;
};

// Renders one job's owner; returns its result. Called on a pool thread.
using RenderPoolRenderer = int32_t (*)(void* owner, void* userData);

// At most this many instances are rendered in one period.
constexpr int32_t RENDER_POOL_MAX_JOBS = 1024;
// Rendering threads a pool is given at most (a larger request is cut).
constexpr int32_t RENDER_POOL_MAX_THREADS = 64;
// Threads started to stand in for threads held by late renders, at most.
constexpr int32_t RENDER_POOL_MAX_STANDINS = 64;

enum RenderOutcome : uint8_t {
    RENDER_OUTCOME_DONE = 0,       // finished: the caller uses it, then releases it
    RENDER_OUTCOME_LATE = 1,       // a render thread still holds it: hands off
    RENDER_OUTCOME_UNSTARTED = 2,  // no thread took it in time: the caller releases it
};

struct RenderPool;

// `threads` rendering threads (at least 1, at most RENDER_POOL_MAX_THREADS). Null when a thread or memory
// cannot be had.
RenderPool* RenderPool_init(int32_t threads, RenderPoolRenderer renderer, void* userData);
// Stops the threads and frees the pool: true. Threads inside a late render
// are given up to a second; when one is still rendering, the pool stays
// (false) and the call may be repeated later, or the pool left to the
// process's end.
bool RenderPool_destroy(RenderPool* pool);
// The same, waiting for the threads until `giveUpAtNs` (RenderPool_monotonicNs)
// at most: a shutdown shares one deadline among all its waits.
bool RenderPool_destroyBy(RenderPool* pool, int64_t giveUpAtNs);

// Performance thread: IDLE to QUEUED, false when the job is not idle. Done
// while the job's owner is known to be alive (under the lock that keeps it
// listed), so that nobody destroys an owner whose job is about to run.
bool RenderPool_claimForDispatch(RenderJob* job);
// Performance thread. Hands out `count` jobs claimed with
// RenderPool_claimForDispatch (count is cut to RENDER_POOL_MAX_JOBS) and
// wakes the threads. With `callerRenders` (and a pool that watches inline
// renders) one thread fewer is woken: the caller takes its share through
// RenderPool_renderInline.
void RenderPool_dispatch(RenderPool* pool, RenderJob* const* jobs, int32_t count, bool callerRenders = false);

// Keeps the calling thread, the one that dispatches and renders inline, to
// the processor the pool keeps free of its own threads (nothing happens when
// the pool places no thread), and lets it use them all again. Threads it
// starts while placed inherit its processor.
void RenderPool_placeCaller(const RenderPool* pool);
void RenderPool_unplaceCaller(const RenderPool* pool);

// Runs on a thread of the pool's (parked for this) when the thread
// rendering inline has overrun: it carries the period on from
// RenderPool_renderInline's return, and the performance after it, and
// returns when the performance ends. (The thread that overran finds it has
// lost the period when its render returns.)
using RenderPoolTakeover = void (*)(void* userData);

// Starts the watch over inline renders: a thread that sleeps on a timer
// the renderer sets, woken only when a render overruns, and a spare thread
// parked for a takeover. False when the timer or threads cannot be had (the
// pool then renders on its own threads only).
bool RenderPool_watchInlineRenders(RenderPool* pool, RenderPoolTakeover takeover, void* userData);

// Performance thread, between RenderPool_dispatch(..., true) and
// RenderPool_collect: renders jobs of the hand-out on the calling thread
// until none is left unclaimed, so that a period needs no wake-up of
// another thread when one is enough. Each render is watched: when one has
// used `budgetNs` of processor time or runs past `deadlineNs`, the watch
// has another thread take the period over, and this returns false when the
// render comes back (the caller then touches nothing of the period and
// ends). True otherwise. Renders nothing without a watch, and starts no
// render past `deadlineNs` (what is left counts as never started).
bool RenderPool_renderInline(RenderPool* pool, int64_t budgetNs, int64_t deadlineNs);
// Performance thread, with the jobs and count of the last
// RenderPool_dispatch, in the same order. Waits until every dispatched job
// is DONE, giving up on a render that has used `budgetNs` of processor time
// since its own start, and on everything still pending at `deadlineNs`
// (CLOCK_MONOTONIC). The budget counts the
// render's own computing, not the time it waited for a thread or for a
// processor: a heavy instance is left out, while a machine that is busy as
// a whole delays the period rather than losing it. Then
// writes each job's outcome: DONE and UNSTARTED jobs belong to the caller
// until RenderPool_release; late ones become ABANDONED and belong to their
// render thread.
void RenderPool_collect(RenderPool* pool, RenderJob* const* jobs, int32_t count, int64_t budgetNs,
                        int64_t deadlineNs, RenderOutcome* outcomes);
// Performance thread: a DONE or unstarted job goes back to IDLE.
void RenderPool_release(RenderJob* job);

// The thread of an abandoned job that has rendered for too long goes to the
// idle scheduling class: an engine stuck in an endless loop gets only the
// time nobody else wants. That thread ends when the render returns. A job
// whose render came back meanwhile (or never started) is left alone.
void RenderPool_demote(RenderJob* job);
// Whether the job was left late while rendering and has not come back.
bool RenderPool_isAbandoned(const RenderJob* job);


int64_t RenderPool_monotonicNs();
