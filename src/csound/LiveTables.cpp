/*
 * Keeps a running count of table points and decides whether a message's requests still fit in it.
 * LiveTables_check and LiveTables_take both work the requests through outcomeOf, so the total that
 * was checked is the total that is stored, provided the tables don't change between the two calls.
 * The check leaves the tables untouched; only take and clear write to them.
 */
#include "csound/LiveTables.h"

#include <cstdio>

namespace {

// What the requests leave: the new points of every number they touch (0:
// freed) in `touched`, the unnumbered points they add, and the total.
struct Outcome {
    std::map<double, int64_t> touched;
    int64_t addedUnnumbered = 0;
    int64_t total = 0;
};

// Replays the requests in order on a copy of the numbers they touch. With table 1 live at 1024
// points, a request for 4096 and then one for -1 move the total by +3072 and then -4096.
Outcome outcomeOf(const LiveTables* tables, const std::vector<TableRequest>& requests) {
    Outcome outcome;
    outcome.total = tables->total;
    for (const TableRequest& request : requests) {
        if (!request.numberKnown) {
            outcome.addedUnnumbered += request.points;
            outcome.total += request.points;
            continue;
        }
        const double number = request.number < 0 ? -request.number : request.number;
        auto held = outcome.touched.find(number);
        if (held == outcome.touched.end()) {
            const auto kept = tables->pointsByNumber.find(number);
            // The first touch starts from the live size, later ones from what the previous request
            // left.
            held = outcome.touched.emplace(number, kept == tables->pointsByNumber.end() ? 0 : kept->second).first;
        }
        outcome.total -= held->second;
        held->second = request.number < 0 ? 0 : request.points;
        outcome.total += held->second;
    }
    return outcome;
}

}  // namespace

int LiveTables_check(const LiveTables* tables, const std::vector<TableRequest>& requests, int64_t messageLimit,
                     int64_t instanceLimit) {
    int64_t asked = 0;
    // Replacements don't offset each other here: table 1 asked for twice at 1024 points counts as
    // 2048.
    for (const TableRequest& request : requests) asked += request.points;
    if (asked > messageLimit) return LIVE_TABLES_MESSAGE_ABOVE_LIMIT;
    try {
        if (outcomeOf(tables, requests).total > instanceLimit) return LIVE_TABLES_INSTANCE_ABOVE_LIMIT;
    } catch (...) {
        return LIVE_TABLES_INSTANCE_ABOVE_LIMIT;  // no memory to count with: nothing new is let through
    }
    return LIVE_TABLES_OK;
}

void LiveTables_take(LiveTables* tables, const std::vector<TableRequest>& requests) {
    try {
        Outcome outcome = outcomeOf(tables, requests);
        for (const auto& [number, points] : outcome.touched) {
            // A missing number already reads as 0, so freed tables need no entry.
            if (points == 0) {
                tables->pointsByNumber.erase(number);
            } else {
                tables->pointsByNumber[number] = points;
            }
        }
        tables->unnumberedPoints += outcome.addedUnnumbered;
        tables->total = outcome.total;
    } catch (...) {
        // Out of memory for the count itself: the engine, which needs far
        // more for the tables, has nothing to make them with either.
    }
}

void LiveTables_clear(LiveTables* tables) {
    tables->pointsByNumber.clear();
    tables->unnumberedPoints = 0;
    tables->total = 0;
}

void LiveTables_refusalText(const char* command, int check, int64_t limit, char* text, int32_t size) {
    // A negative size would become a huge size_t below.
    if (size <= 0) return;
    if (check == LIVE_TABLES_MESSAGE_ABOVE_LIMIT) {
        std::snprintf(text, static_cast<size_t>(size), "%.40s: tables of one message above the limit (%lld points)\n",
                      command, static_cast<long long>(limit));
    } else {
        std::snprintf(text, static_cast<size_t>(size),
                      "%.40s: the instance's live tables above the limit (%lld points)\n", command,
                      static_cast<long long>(limit));
    }
}
