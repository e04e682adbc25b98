#include "platform/metrics/prometheus_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdlib>
#include <exception>

#include "core/platform_api/upgrade_history.h"

namespace pelmo::metrics {

namespace {

// An attempt takes from seconds (a refused handset) to many minutes.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    5, 15, 30, 60, 120, 180, 300, 450, 600, 900, 1200, 1800, 3600};

bool ParsePort(const std::string& text, std::string* problem) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(text.c_str()) > 65535) {
        *problem = "'" + text + "' is not a port number";
        return false;
    }
    return true;
}

}  // namespace

bool ParseMetricsListen(const std::string& text, std::string* bind, std::string* problem) {
    std::string host = "127.0.0.1";
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
        const bool v4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
        if (!v4 && !v6) {
            *problem = "MetricsListen " + text +
                       ": the address must be given as numbers (127.0.0.1:9464, [::1]:9464, "
                       "0.0.0.0:9464), or as a port alone for this PC only";
            return false;
        }
    }
    if (!ParsePort(port, problem)) {
        *problem = "MetricsListen " + text + ": " + *problem;
        return false;
    }
    *bind = host + ":" + port;
    return true;
}

PrometheusMetrics::PrometheusMetrics(const std::string& version)
    : m_registry(std::make_shared<prometheus::Registry>()) {
    prometheus::BuildGauge()
        .Name("pelmo_build_info")
        .Help("The tool's version, as a label; always 1")
        .Register(*m_registry)
        .Add({{"version", version}})
        .Set(1);
    m_lanes = &prometheus::BuildGauge()
                   .Name("pelmo_lanes")
                   .Help("Lanes in each stage now, as the upgrade history names the stages")
                   .Register(*m_registry);
    // Every stage is there from the start, at 0: a query sees a lane leave
    // a stage, not a series vanish.
    for (int32_t s = 0; s < kLaneStageCount; ++s) {
        m_lanes->Add({{"stage", LaneStageName(static_cast<LaneStage>(s))}});
    }
    m_attempts = &prometheus::BuildCounter()
                      .Name("pelmo_attempts_total")
                      .Help("Ended attempts by outcome, status code, model and bench position")
                      .Register(*m_registry);
    m_bytes = &prometheus::BuildCounter()
                   .Name("pelmo_bytes_written_total")
                   .Help("Bytes of flash regions written to handsets")
                   .Register(*m_registry)
                   .Add({});
    m_duration = &prometheus::BuildHistogram()
                      .Name("pelmo_attempt_duration_seconds")
                      .Help("Time from an attempt's start to its end")
                      .Register(*m_registry)
                      .Add({}, kDurationBuckets);
}

PrometheusMetrics::~PrometheusMetrics() = default;

std::unique_ptr<PrometheusMetrics> PrometheusMetrics::Serve(const std::string& listen,
                                                            const std::string& version,
                                                            std::string* problem) {
    std::string bind;
    if (!ParseMetricsListen(listen, &bind, problem)) return nullptr;
    std::unique_ptr<PrometheusMetrics> metrics(new PrometheusMetrics(version));
    try {
        metrics->m_exposer = std::make_unique<prometheus::Exposer>(bind, 1);
    } catch (const std::exception& e) {
        *problem = "MetricsListen " + listen + ": cannot listen on " + bind + ": " + e.what();
        return nullptr;
    }
    metrics->m_exposer->RegisterCollectable(metrics->m_registry);
    const std::vector<int> ports = metrics->m_exposer->GetListeningPorts();
    const std::string host = bind.substr(0, bind.rfind(':'));
    metrics->m_url = "http://" + host + ":" +
                     (ports.empty() ? bind.substr(bind.rfind(':') + 1) : std::to_string(ports[0])) +
                     "/metrics";
    return metrics;
}

void PrometheusMetrics::MetricsLaneStage(int lane, const char* stage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_stageOf.find(lane);
    if (it != m_stageOf.end()) {
        if (stage != nullptr && it->second == stage) return;
        m_lanes->Add({{"stage", it->second}}).Decrement();
        m_stageOf.erase(it);
    }
    if (stage == nullptr) return;
    m_lanes->Add({{"stage", stage}}).Increment();
    m_stageOf[lane] = stage;
}

void PrometheusMetrics::MetricsAttemptEnded(const AttemptMetrics& attempt) {
    m_attempts
        ->Add({{"outcome", attempt.strOutcome},
               {"code", std::to_string(attempt.nCode)},
               {"model", attempt.strModel},
               {"position", attempt.strPosition}})
        .Increment();
    m_bytes->Increment(static_cast<double>(attempt.nBytesWritten));
    m_duration->Observe(attempt.fSeconds);
}

}  // namespace pelmo::metrics
