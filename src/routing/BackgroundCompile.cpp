/*
 * Runs each compile on a detached thread and passes its result back through the job and the
 * instance's `compiling` word. Start lists the job and marks the instance running; the thread
 * stores the result, marks it finished and calls the wake; collect then reports the job and frees
 * it. The list has no lock, and compile threads leave it alone.
 */
#include "routing/BackgroundCompile.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "csound/CsoundInstance.h"
#include "net/TCP_Client.h"

namespace {

constexpr int COMPILE_NICENESS = 10;

// Allocated because it outlives BackgroundCompile_start; the new thread deletes it, or the starter
// when no thread came up.
struct ThreadStart {
    BackgroundCompile* compiles;
    CompileJob* job;
};

void* compileEntry(void* argument) {
    auto* start = static_cast<ThreadStart*>(argument);
    CompileJob* job = start->job;
    const CompileFunction compile = start->compiles->compile;
    const CompileWake wake = start->compiles->wake;
    void* wakeUserData = start->compiles->wakeUserData;
    delete start;
    // (A thread name holds 15 characters at most.)
    pthread_setname_np(pthread_self(), "tamberlo-comp");
    // A compile is background work: the audio never waits for a processor
    // because of one. The trial's process inherits this niceness.
    setpriority(PRIO_PROCESS, 0, COMPILE_NICENESS);
    job->result = compile(job->instance);
    // Last use of the job here: once this is stored, collect may delete it. The release pairs with
    // collect's acquire, so the result is visible there.
    job->instance->compiling.store(COMPILE_FINISHED, std::memory_order_release);
    // After the store, or the woken thread could still find the compile running and pass the job
    // by.
    if (wake != nullptr) wake(wakeUserData);
    return nullptr;
}

}  // namespace

bool BackgroundCompile_start(BackgroundCompile* compiles, CsoundInstance* instance, TCP_Client* client) {
    auto* job = new (std::nothrow) CompileJob{instance, client, TCP_Client_connection(client), 0};
    auto* start = new (std::nothrow) ThreadStart{compiles, job};
    if (job == nullptr || start == nullptr) {
        delete job;
        delete start;
        return false;
    }
    try {
        compiles->jobs.push_back(job);
    } catch (const std::bad_alloc&) {
        delete job;
        delete start;
        return false;
    }
    // Set before the thread exists: afterwards it could overwrite a quick compile's
    // COMPILE_FINISHED, and the job would never be collected.
    instance->compiling.store(COMPILE_RUNNING, std::memory_order_release);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, compileEntry, start) != 0) {
        compiles->jobs.pop_back();
        instance->compiling.store(COMPILE_NONE, std::memory_order_release);
        delete job;
        delete start;
        return false;
    }
    pthread_detach(thread);
    return true;
}

void BackgroundCompile_collect(BackgroundCompile* compiles, void (*finished)(const CompileJob* job)) {
    auto& jobs = compiles->jobs;
    for (size_t i = 0; i < jobs.size();) {
        CompileJob* job = jobs[i];
        if (job->instance->compiling.load(std::memory_order_acquire) != COMPILE_FINISHED) {
            ++i;
            continue;
        }
        // The job is freed below, so the callback must not keep it, nor remove jobs, as `i` is
        // used again. After the erase `i` already names the next job.
        finished(job);
        job->instance->compiling.store(COMPILE_NONE, std::memory_order_release);
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
        delete job;
    }
}

bool BackgroundCompile_isEmpty(const BackgroundCompile* compiles) { return compiles->jobs.empty(); }

bool BackgroundCompile_hasClient(const BackgroundCompile* compiles, const TCP_Client* client) {
    for (const CompileJob* job : compiles->jobs) {
        if (job->client == client && job->connection == TCP_Client_connection(client)) return true;
    }
    return false;
}

void BackgroundCompile_forget(BackgroundCompile* compiles, const CsoundInstance* instance) {
    auto& jobs = compiles->jobs;
    for (size_t i = 0; i < jobs.size();) {
        // A running job stays listed, because its thread still writes to it.
        if (jobs[i]->instance != instance ||
            jobs[i]->instance->compiling.load(std::memory_order_acquire) == COMPILE_RUNNING) {
            ++i;
            continue;
        }
        jobs[i]->instance->compiling.store(COMPILE_NONE, std::memory_order_release);
        delete jobs[i];
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
    }
}
