// What the lanes tell a monitoring system: the stage each lane is in and
// every attempt that ended. Fed by the lane figures; the implementation
// serves them (for example to a Prometheus scrape). Calls never block on
// the network: a lane never waits for the monitoring.
#pragma once

#include <cstdint>
#include <string>

namespace pelmo {

// One ended attempt, with label values kept to small sets (no IMEI).
struct AttemptMetrics {
    std::string strOutcome;   // "succeeded", "failed" or "stopped" (AttemptStateName)
    int32_t nCode = 0;        // the status code, 0 for success
    std::string strModel;     // the product's display name
    std::string strPosition;  // the bench position's name; empty when none
    uint64_t nBytesWritten = 0;
    double fSeconds = 0;  // from the command's start to its end
};

class LaneMetrics {
  public:
    virtual ~LaneMetrics() = default;
    // Lane `lane` is now in `stage` (LaneStageName), or in none (nullptr)
    // once its attempt ended. Any thread.
    virtual void MetricsLaneStage(int lane, const char* stage) = 0;
    // An attempt ended. Any thread.
    virtual void MetricsAttemptEnded(const AttemptMetrics& attempt) = 0;
};

}  // namespace pelmo
