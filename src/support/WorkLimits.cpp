/*
 * Keeps each limit in an atomic of its own, which holds its default from program start until
 * WorkLimits_set replaces it. Readers load the value at each call, so a new limit applies from the
 * next check, as in WrittenFiles_write with the disk bound. No lock ties the seven together.
 */
#include "support/WorkLimits.h"

#include <atomic>

namespace {

// Enough because each limit stands alone: no reader infers from one value that other data is
// ready.
constexpr auto relaxed = std::memory_order_relaxed;
constexpr int64_t MIB = 1024 * 1024;

// Given in MiB but held in bytes: 256 becomes 268435456.
std::atomic<int64_t> diskBytes{WORK_LIMITS_DEFAULT_DISK_MIB * MIB};
std::atomic<int32_t> instances{WORK_LIMITS_DEFAULT_INSTANCES};
std::atomic<int32_t> tracksPerInstance{WORK_LIMITS_DEFAULT_TRACKS};
std::atomic<int32_t> eventsPerInstance{WORK_LIMITS_DEFAULT_EVENTS};
std::atomic<int32_t> eventsPerPeriod{WORK_LIMITS_DEFAULT_PERIOD_EVENTS};
std::atomic<int64_t> tableSize{WORK_LIMITS_DEFAULT_TABLE_SIZE};
std::atomic<int64_t> instanceTables{WORK_LIMITS_DEFAULT_INSTANCE_TABLES};

}  // namespace

WorkLimits WorkLimits_defaults() {
    // Filled by position, so the order must follow the fields of WorkLimits; two swapped
    // neighbours of the same type would still compile.
    return {WORK_LIMITS_DEFAULT_DISK_MIB * MIB, WORK_LIMITS_DEFAULT_INSTANCES,     WORK_LIMITS_DEFAULT_TRACKS,
            WORK_LIMITS_DEFAULT_EVENTS,         WORK_LIMITS_DEFAULT_PERIOD_EVENTS, WORK_LIMITS_DEFAULT_TABLE_SIZE,
            WORK_LIMITS_DEFAULT_INSTANCE_TABLES};
}

// Values are stored as given, without a range check, and one after another: a concurrent
// WorkLimits_current can return some old and some new.
void WorkLimits_set(const WorkLimits& limits) {
    diskBytes.store(limits.diskBytes, relaxed);
    instances.store(limits.instances, relaxed);
    tracksPerInstance.store(limits.tracksPerInstance, relaxed);
    eventsPerInstance.store(limits.eventsPerInstance, relaxed);
    eventsPerPeriod.store(limits.eventsPerPeriod, relaxed);
    tableSize.store(limits.tableSize, relaxed);
    instanceTables.store(limits.instanceTables, relaxed);
}

WorkLimits WorkLimits_current() {
    return {WorkLimits_diskBytes(),       WorkLimits_instances(),      WorkLimits_tracksPerInstance(),
            WorkLimits_eventsPerInstance(), WorkLimits_eventsPerPeriod(), WorkLimits_tableSize(),
            WorkLimits_instanceTables()};
}

int64_t WorkLimits_diskBytes() { return diskBytes.load(relaxed); }
int32_t WorkLimits_instances() { return instances.load(relaxed); }
int32_t WorkLimits_tracksPerInstance() { return tracksPerInstance.load(relaxed); }
int32_t WorkLimits_eventsPerInstance() { return eventsPerInstance.load(relaxed); }
int32_t WorkLimits_eventsPerPeriod() { return eventsPerPeriod.load(relaxed); }
int64_t WorkLimits_tableSize() { return tableSize.load(relaxed); }
int64_t WorkLimits_instanceTables() { return instanceTables.load(relaxed); }
