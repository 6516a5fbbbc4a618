#pragma once

#include <chrono>

#include "core/services/platform_vpn_service.h"

// Fast polling for tests; everything else at its default.
inline PlatformVpnService::Timing pollTiming(std::chrono::milliseconds interval,
                                             std::chrono::milliseconds limit) {
  PlatformVpnService::Timing timing;
  timing.pollInterval = interval;
  timing.pollLimit = limit;
  return timing;
}
