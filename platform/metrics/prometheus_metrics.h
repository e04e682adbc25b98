// The lanes' metrics in the Prometheus text format on GET /metrics of a
// small embedded HTTP server (`MetricsListen` in pelmo-install.ini):
//
//   pelmo_lanes{stage}                                  lanes in each stage now
//   pelmo_attempts_total{outcome,code,model,position}   ended attempts
//   pelmo_bytes_written_total                           bytes written to handsets
//   pelmo_attempt_duration_seconds                      histogram of attempts
//   pelmo_build_info{version}                           1
//
// Label values come from small sets (stage names, outcomes, status codes,
// models, positions): never an IMEI.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/platform_api/lane_metrics.h"

namespace prometheus {
class Counter;
class Exposer;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace pelmo::metrics {

// The address the server binds for a MetricsListen value: "9464" (this
// PC's loopback), "127.0.0.1:9464", "[::1]:9464", or "0.0.0.0:9464" for
// every address, which must be given. Port 0 takes a free one. False with
// the user's text in *problem.
bool ParseMetricsListen(const std::string& text, std::string* bind, std::string* problem);

class PrometheusMetrics : public LaneMetrics {
  public:
    // Listens on `listen` (a MetricsListen value); null with *problem when
    // the value is wrong or the address cannot be bound.
    static std::unique_ptr<PrometheusMetrics> Serve(const std::string& listen,
                                                    const std::string& version,
                                                    std::string* problem);
    ~PrometheusMetrics() override;

    // "http://127.0.0.1:9464/metrics", the port the server took.
    std::string Url() const { return m_url; }

    void MetricsLaneStage(int lane, const char* stage) override;
    void MetricsAttemptEnded(const AttemptMetrics& attempt) override;

  private:
    explicit PrometheusMetrics(const std::string& version);

    std::shared_ptr<prometheus::Registry> m_registry;
    std::unique_ptr<prometheus::Exposer> m_exposer;
    std::string m_url;
    prometheus::Family<prometheus::Gauge>* m_lanes = nullptr;
    prometheus::Family<prometheus::Counter>* m_attempts = nullptr;
    prometheus::Counter* m_bytes = nullptr;
    prometheus::Histogram* m_duration = nullptr;

    std::mutex m_mutex;  // the lanes' stages
    std::map<int, std::string> m_stageOf;
};

}  // namespace pelmo::metrics
