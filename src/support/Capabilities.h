// Giving up capabilities for good: from the bounding set (so that no program
// started later gets them back) and from the effective, permitted and
// inheritable sets of the calling thread. A process running without them
// loses nothing.
#pragma once

#include <initializer_list>

void Capabilities_dropForGood(std::initializer_list<int> capabilities);
