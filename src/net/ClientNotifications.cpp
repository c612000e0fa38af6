/*
 * Keeps a set of notification flags, a time interval and a registration counter, all as atomics
 * accessed with relaxed order. Each access is atomic by itself, but none orders the others, so a
 * reader may see a new interval before or after a new counter value.
 */
#include "net/ClientNotifications.h"
#include "support/RealtimeLog.h"

#include <cstdio>
#include <new>

namespace {
constexpr auto RELAXED = std::memory_order_relaxed;
}

ClientNotifications* ClientNotifications_init() {
    auto* notifications = new (std::nothrow) ClientNotifications{};
    if (notifications == nullptr) {
        RealtimeLog_print("%s\n", "ClientNotifications: out of memory");
        return nullptr;
    }
    notifications->timeNotificationInterval.store(0.0, RELAXED);
    ClientNotifications_reset(notifications);
    return notifications;
}

void ClientNotifications_destroy(ClientNotifications* notifications) { delete notifications; }

// Clears the flags and advances the counter, but keeps the interval; init therefore sets the
// interval itself.
void ClientNotifications_reset(ClientNotifications* notifications) {
    notifications->flags.store(0, RELAXED);
    ClientNotifications_restartTimeNotifications(notifications);
}

void ClientNotifications_registerNotification(ClientNotifications* notifications, int flag) {
    notifications->flags.fetch_or(flag, RELAXED);
}

// Clears only the given bits: flags 7 with flag 2 leaves 5.
void ClientNotifications_unregisterNotification(ClientNotifications* notifications, int flag) {
    notifications->flags.fetch_and(~flag, RELAXED);
}

// Returns the masked bits, not 0 or 1: flags 6 with flag 4 gives 4.
int ClientNotifications_isNotificationRegistered(const ClientNotifications* notifications, int flag) {
    return notifications->flags.load(RELAXED) & flag;
}

void ClientNotifications_setTimeNotificationInterval(ClientNotifications* notifications, double interval) {
    notifications->timeNotificationInterval.store(interval, RELAXED);
}

double ClientNotifications_timeNotificationInterval(const ClientNotifications* notifications) {
    return notifications->timeNotificationInterval.load(RELAXED);
}

// Increments rather than sets, so a caller that kept the earlier value can tell that a restart
// happened.
void ClientNotifications_restartTimeNotifications(ClientNotifications* notifications) {
    notifications->timeRegistration.fetch_add(1, RELAXED);
}

uint32_t ClientNotifications_timeRegistration(const ClientNotifications* notifications) {
    return notifications->timeRegistration.load(RELAXED);
}
