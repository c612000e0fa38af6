// What one server lets its clients make it hold or do: each bound has a
// command-line flag, and a default that no musical use comes near, so that
// only a runaway or hostile client meets it. A client that reaches one is
// answered "/server/error" with ERROR_LIMIT_REACHED (8).
//
// The values are set once from the command line before the server starts
// and read from any thread afterwards (single words, relaxed).
#pragma once

#include <cstdint>

constexpr int64_t WORK_LIMITS_DEFAULT_DISK_MIB = 256;
constexpr int32_t WORK_LIMITS_DEFAULT_INSTANCES = 256;
constexpr int32_t WORK_LIMITS_DEFAULT_TRACKS = 1024;           // per instance
constexpr int32_t WORK_LIMITS_DEFAULT_EVENTS = 1000000;        // per instance, all tracks together
constexpr int32_t WORK_LIMITS_DEFAULT_PERIOD_EVENTS = 128;     // handed to one engine in one period
constexpr int64_t WORK_LIMITS_DEFAULT_TABLE_SIZE = 16777216;   // points of one message's live tables together
constexpr int64_t WORK_LIMITS_DEFAULT_INSTANCE_TABLES = 33554432;  // points of one instance's live tables

struct WorkLimits {
    int64_t diskBytes;
    int32_t instances;
    int32_t tracksPerInstance;
    int32_t eventsPerInstance;
    int32_t eventsPerPeriod;
    int64_t tableSize;
    int64_t instanceTables;
};

// The defaults above.
WorkLimits WorkLimits_defaults();
void WorkLimits_set(const WorkLimits& limits);
WorkLimits WorkLimits_current();

int64_t WorkLimits_diskBytes();
int32_t WorkLimits_instances();
int32_t WorkLimits_tracksPerInstance();
int32_t WorkLimits_eventsPerInstance();
int32_t WorkLimits_eventsPerPeriod();
int64_t WorkLimits_tableSize();
int64_t WorkLimits_instanceTables();
