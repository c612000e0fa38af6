/*
 * Takes each listed capability out of the bounding set, then clears it from the calling thread's
 * own sets in one read, edit and write.
 */
#include "support/Capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

void Capabilities_dropForGood(std::initializer_list<int> capabilities) {
    for (int capability : capabilities) prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return;
    for (int capability : capabilities) {
        // Each set spans two 32-bit words: CAP_SYS_RESOURCE, 24, is bit 24 of word 0.
        const uint32_t bit = 1U << (capability % 32);
        __user_cap_data_struct& word = data[capability / 32];
        word.effective &= ~bit;
        word.permitted &= ~bit;
        word.inheritable &= ~bit;
    }
    syscall(SYS_capset, &header, data);
}
