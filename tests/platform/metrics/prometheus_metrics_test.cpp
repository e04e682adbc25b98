// The lanes' metrics as a Prometheus scrape reads them over HTTP: the
// stage gauge following the lanes, the attempts with their labels, bytes
// and durations; and the MetricsListen values a bench may give.
#include "platform/metrics/prometheus_metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace pelmo::metrics {
namespace {

std::string Scrape(const std::string& url) {
    // "http://127.0.0.1:PORT/metrics"
    const std::string rest = url.substr(std::string("http://").size());
    const std::string hostPort = rest.substr(0, rest.find('/'));
    httplib::Client client(hostPort);
    auto res = client.Get("/metrics");
    return res && res->status == 200 ? res->body : std::string("no answer");
}

bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(PrometheusMetrics, AScrapeSeesTheLanesAndTheirAttempts) {
    std::string problem;
    auto metrics = PrometheusMetrics::Serve("127.0.0.1:0", "1.0.1.7", &problem);
    ASSERT_NE(metrics, nullptr) << problem;
    EXPECT_EQ(metrics->Url().rfind("http://127.0.0.1:", 0), 0u) << metrics->Url();

    metrics->MetricsLaneStage(0, "port discovery");
    metrics->MetricsLaneStage(1, "port discovery");
    metrics->MetricsLaneStage(1, "download");
    metrics->MetricsLaneStage(2, "download");
    metrics->MetricsLaneStage(2, "download");  // the same stage again counts once
    std::string text = Scrape(metrics->Url());
    EXPECT_TRUE(Has(text, "pelmo_lanes{stage=\"port discovery\"} 1")) << text;
    EXPECT_TRUE(Has(text, "pelmo_lanes{stage=\"download\"} 2")) << text;
    EXPECT_TRUE(Has(text, "pelmo_lanes{stage=\"format\"} 0")) << text;
    EXPECT_TRUE(Has(text, "pelmo_build_info{version=\"1.0.1.7\"} 1")) << text;

    AttemptMetrics ok{"succeeded", 0, "QX71", "", 7340032, 42.5};
    AttemptMetrics failed{"failed", 1014, "QX71", "", 1048576, 3};
    metrics->MetricsAttemptEnded(ok);
    metrics->MetricsAttemptEnded(ok);
    metrics->MetricsAttemptEnded(failed);
    metrics->MetricsLaneStage(1, nullptr);
    metrics->MetricsLaneStage(2, nullptr);
    text = Scrape(metrics->Url());
    EXPECT_TRUE(Has(text, "pelmo_lanes{stage=\"download\"} 0")) << text;
    EXPECT_TRUE(Has(text, "pelmo_lanes{stage=\"port discovery\"} 1")) << text;
    EXPECT_TRUE(Has(text,
                    "pelmo_attempts_total{code=\"0\",model=\"QX71\",outcome=\"succeeded\","
                    "position=\"\"} 2"))
        << text;
    EXPECT_TRUE(Has(text,
                    "pelmo_attempts_total{code=\"1014\",model=\"QX71\",outcome=\"failed\","
                    "position=\"\"} 1"))
        << text;
    EXPECT_TRUE(Has(text, "pelmo_bytes_written_total 15728640")) << text;
    EXPECT_TRUE(Has(text, "pelmo_attempt_duration_seconds_count 3")) << text;
    EXPECT_TRUE(Has(text, "pelmo_attempt_duration_seconds_sum 88")) << text;
    EXPECT_TRUE(Has(text, "pelmo_attempt_duration_seconds_bucket{le=\"5\"} 1")) << text;
    EXPECT_TRUE(Has(text, "pelmo_attempt_duration_seconds_bucket{le=\"60\"} 3")) << text;
    EXPECT_NE(text.find("# TYPE pelmo_attempt_duration_seconds histogram"), std::string::npos);
}

TEST(PrometheusMetrics, AnAddressInUseIsRefusedClearly) {
    std::string problem;
    auto first = PrometheusMetrics::Serve("127.0.0.1:0", "1", &problem);
    ASSERT_NE(first, nullptr) << problem;
    const std::string port = first->Url().substr(
        first->Url().rfind(':') + 1, first->Url().rfind('/') - first->Url().rfind(':') - 1);
    auto second = PrometheusMetrics::Serve("127.0.0.1:" + port, "1", &problem);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(problem.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << problem;
}

TEST(PrometheusMetrics, ListenValuesTakeLoopbackUnlessAnAddressIsGiven) {
    const std::pair<const char*, const char*> cases[] = {
        {"9464", "127.0.0.1:9464"},
        {"127.0.0.1:9464", "127.0.0.1:9464"},
        {"0.0.0.0:9464", "0.0.0.0:9464"},
        {"[::1]:9464", "[::1]:9464"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"localhost:9464", ""},
        {"bench4:9464", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1:65536", ""},
        {"9464/metrics", ""},
        {"", ""},
    };
    for (const auto& [text, bind] : cases) {
        std::string got, problem;
        const bool ok = ParseMetricsListen(text, &got, &problem);
        EXPECT_EQ(ok, bind[0] != '\0') << text << ": " << problem;
        if (ok) {
            EXPECT_EQ(got, bind) << text;
        } else {
            EXPECT_NE(problem.find("MetricsListen"), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace pelmo::metrics
