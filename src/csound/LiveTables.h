// The function tables clients made in one engine while it plays (f
// statements in "event" and "event_string"), by table number, so that
// their points together stay bounded: Csound makes each at once, and one
// message of a few hundred bytes could otherwise ask for gigabytes. A table
// made again under its number replaces the old one (Csound frees it), a
// negative number frees the table, and a table whose number cannot be read
// counts as a new one. A new compile of the engine starts the count over.
//
// Used under the instance's lock, as the engine is.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "csound/TableStatement.h"

struct LiveTables {
    std::map<double, int64_t> pointsByNumber;
    int64_t unnumberedPoints = 0;
    int64_t total = 0;
};

enum LiveTablesCheck : int {
    LIVE_TABLES_OK = 0,
    LIVE_TABLES_MESSAGE_ABOVE_LIMIT = 1,   // one message asks for more than `messageLimit` points together
    LIVE_TABLES_INSTANCE_ABOVE_LIMIT = 2,  // the instance's live tables would hold more than `instanceLimit`
};

// Whether the requests of one message fit, without taking them.
int LiveTables_check(const LiveTables* tables, const std::vector<TableRequest>& requests, int64_t messageLimit,
                     int64_t instanceLimit);
// Takes the requests of a message that was let through.
void LiveTables_take(LiveTables* tables, const std::vector<TableRequest>& requests);
void LiveTables_clear(LiveTables* tables);
// The text "/server/error" 8 carries for a refused message, for the command
// given (at most 40 characters of it).
void LiveTables_refusalText(const char* command, int check, int64_t limit, char* text, int32_t size);
