// What one client has subscribed to. Written by the network thread (the
// register commands, the end of a connection) and read by the performance
// thread while it sends notifications, hence the atomics.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int NOTIFICATION_TIME = 2;

struct ClientNotifications {
    std::atomic<int> flags;
    std::atomic<float> timeNotificationInterval;  // beats
    std::atomic<float> lastTimeNotification;      // elapsed beats at the last one made
};

ClientNotifications* ClientNotifications_init();
void ClientNotifications_destroy(ClientNotifications* notifications);
// Clears the flags and the last notification; the interval keeps its value.
void ClientNotifications_reset(ClientNotifications* notifications);
void ClientNotifications_registerNotification(ClientNotifications* notifications, int flag);
// Clears the bit: unregistering twice leaves it unregistered.
void ClientNotifications_unregisterNotification(ClientNotifications* notifications, int flag);
int ClientNotifications_isNotificationRegistered(const ClientNotifications* notifications, int flag);
void ClientNotifications_setTimeNotificationInterval(ClientNotifications* notifications, float interval);
float ClientNotifications_timeNotificationInterval(const ClientNotifications* notifications);
void ClientNotifications_setLastTimeNotification(ClientNotifications* notifications, float elapsedBeats);
float ClientNotifications_lastTimeNotification(const ClientNotifications* notifications);
