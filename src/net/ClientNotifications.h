// What one client has subscribed to. Written by the network thread (the
// register commands, the end of a connection) and read by the performance
// thread while it sends notifications, hence the atomics.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int NOTIFICATION_TIME = 2;

struct ClientNotifications {
    std::atomic<int> flags;
    std::atomic<double> timeNotificationInterval;  // beats
    // Counts the client's time registrations. Each instance the client is
    // attached to keeps the elapsed beats of its own last notification
    // (TCP_Client_ListNode), and starts that count again from 0 when this
    // number has changed since.
    std::atomic<uint32_t> timeRegistration;
};

ClientNotifications* ClientNotifications_init();
void ClientNotifications_destroy(ClientNotifications* notifications);
// Clears the flags and restarts the time notifications; the interval keeps
// its value.
void ClientNotifications_reset(ClientNotifications* notifications);
void ClientNotifications_registerNotification(ClientNotifications* notifications, int flag);
// Clears the bit: unregistering twice leaves it unregistered.
void ClientNotifications_unregisterNotification(ClientNotifications* notifications, int flag);
int ClientNotifications_isNotificationRegistered(const ClientNotifications* notifications, int flag);
void ClientNotifications_setTimeNotificationInterval(ClientNotifications* notifications, double interval);
double ClientNotifications_timeNotificationInterval(const ClientNotifications* notifications);
// From now on every instance notifies the client as if it had never done so.
void ClientNotifications_restartTimeNotifications(ClientNotifications* notifications);
uint32_t ClientNotifications_timeRegistration(const ClientNotifications* notifications);
