#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cli/lane_board.h"
#include "cli/serve_report.h"
#include "cli/serve_options.h"

namespace {

using pelmo::cli::ServeCommand;
using pelmo::cli::ServeOptions;

// The words after the command name, through the command's own options.
bool Parse(std::vector<std::string> words, ServeOptions* options, std::string* error) {
    ServeOptions o;
    o.command = ServeCommand::kUpgrade;
    CLI::App app;
    pelmo::cli::AddServeOptions(&app, &o);
    std::reverse(words.begin(), words.end());
    try {
        app.parse(words);
    } catch (const CLI::ParseError& e) {
        *error = e.what();
        return false;
    }
    *options = o;
    return true;
}

TEST(CliServeOptions, RefusesBadUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--handsets", "0"},
        {"--handsets", "9"},
        {"--handsets", "2x"},
        // Decimal only: no base prefix, no sign, no blank.
        {"--handsets", "0x3"},
        {"--handsets", "+3"},
        {"--handsets", " 3"},
        {"--ports", "COM0x5"},
        {"--handsets"},
        {"--ports", ""},
        {"--ports", "COM5,COM5"},
        {"--ports", "COM0"},
        {"--ports", "COM256"},
        {"--ports", "1,2,3,4,5,6,7,8,9"},
        {"--ports", "COM5,"},
        {"--handsets", "2", "--ports", "COM5"},
        {"--server", "3"},
        {"--server", "paris"},
        {"--rooted", "yes"},
        {"--user", ""},
        {"--new-cu-ref", ""},
        {"--password", "secret"},
        {"--password=secret"},
        {"--frobnicate"},
        {"--json", "--events"},
    };
    for (const auto& c : cases) {
        ServeOptions o;
        std::string error;
        EXPECT_FALSE(Parse(c, &o, &error)) << c[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(CliServeOptions, ReadsEveryFlag) {
    ServeOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--server", "France Server", "--user", "tech", "--ports", "com5,7",
                       "--no-fota", "--emergency", "--no-format-fat", "--new-cu-ref",
                       "QX71EU0200001", "--rooted", "continue", "--json"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.serverPosition, 1);
    EXPECT_EQ(o.userName, "tech");
    EXPECT_EQ(o.ports, (std::vector<uint16_t>{5, 7}));
    EXPECT_TRUE(o.noFota && o.emergency && o.noFormatFat && o.continueRooted && o.json);
    EXPECT_EQ(o.newCuRef, "QX71EU0200001");

    // A leading zero is no octal prefix: "08" is eight.
    ServeOptions eight;
    ASSERT_TRUE(Parse({"--handsets", "08"}, &eight, &error)) << error;
    EXPECT_EQ(eight.handsetCount, 8);

    ServeOptions d;
    ASSERT_TRUE(Parse({}, &d, &error));
    EXPECT_EQ(d.handsetCount, 1);
    EXPECT_FALSE(d.serverPosition.has_value());
    EXPECT_FALSE(d.continueRooted);
    EXPECT_TRUE(d.ports.empty());
}

TEST(CliServeOptions, NamesServersByPositionOrName) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"1", 0},
        {"2", 1},
        {"Shanghai Server", 0},
        {"shanghai", 0},
        {"FRANCE", 1},
        {"0", std::nullopt},
        {"France  Server", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, position] : cases) {
        EXPECT_EQ(pelmo::cli::ParseServerPosition(text), position) << text;
    }
}

TEST(CliReport, LinesKeepTheLaneTextOnOneLine) {
    pelmo::cli::LaneReport r;
    r.port = 5;
    r.succeeded = true;
    r.recordWritten = true;
    r.message = "[COM5] Upgrade finished";
    EXPECT_EQ(pelmo::cli::ReportLine(r), "COM5 succeeded: [COM5] Upgrade finished");
    r.recordWritten = false;
    EXPECT_EQ(pelmo::cli::ReportLine(r),
              "COM5 succeeded: [COM5] Upgrade finished (NCK record not written)");
    r.succeeded = false;
    r.message = "Rooting!\n\nThe phone";
    EXPECT_EQ(pelmo::cli::ReportLine(r), "COM5 failed: Rooting!  The phone");
    r.port = 0;
    r.stopped = true;
    r.message = "Stopped";
    EXPECT_EQ(pelmo::cli::ReportLine(r), "New stopped: Stopped");
}

TEST(CliReport, ProgressBarClampsItsPercent) {
    EXPECT_EQ(pelmo::cli::ProgressBar("0%", 4), "[----]");
    EXPECT_EQ(pelmo::cli::ProgressBar("50%", 4), "[##--]");
    EXPECT_EQ(pelmo::cli::ProgressBar("250%", 4), "[####]");
    EXPECT_EQ(pelmo::cli::ProgressBar("-3%", 4), "[----]");
}

// Exit status of pelmo-cli with `args`; its standard output and error in `output`.
int RunCli(const std::string& args, std::string* output) {
    const std::string command =
        std::string("env -u PELMO_PASSWORD ") + PELMO_CLI_PATH + " " + args + " </dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    output->clear();
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
    const int raw = ::pclose(pipe);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(CliUsage, BadUsageExitsWithTwo) {
    const char* cases[] = {
        "",
        "frobnicate",
        "upgrade --handsets 9",
        "upgrade --handsets 2 --ports COM5",
        "get-version --ports COM5,COM5",
        "upgrade --user",
        "upgrade --server",
        "upgrade --server 3",
        "upgrade COM5",
        "upgrade --password secret",
        "upgrade --password=secret",
        "get-version --rooted maybe",
        "ports extra",
        "sessions",
        "sessions list extra",
        "sessions delete CU",
        "sessions delete CU V extra",
        "sessions remove CU V",
        "explain",
        "explain 10002 10003",
    };
    for (const char* args : cases) {
        std::string output;
        EXPECT_EQ(RunCli(args, &output), 2) << args;
        EXPECT_NE(output.find("usage"), std::string::npos) << args << ": " << output;
        // A password typed on the command line is not echoed back.
        EXPECT_EQ(output.find("secret"), std::string::npos) << args << ": " << output;
    }
}

}  // namespace
