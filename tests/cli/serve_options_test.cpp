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
#include "cli/serve_options.h"
#include "cli/serve_report.h"
#include "core/settings/installation_settings.h"

namespace {

using pelmo::cli::ServeCommand;
using pelmo::cli::ServeOptions;

// The words after the command name, through the command's own options.
bool Parse(std::vector<std::string> words, ServeOptions* options, std::string* error) {
    // Parsing fills a local copy, so a refused command line leaves *options as the caller had it.
    ServeOptions o;
    o.command = ServeCommand::kUpgrade;
    CLI::App app;
    pelmo::cli::AddServeOptions(&app, &o);
    // CLI11's parse for a vector takes the words from the back, so they go in reversed; in plain
    // order "--server", "3" would be read with "3" first.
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
        {"--handsets", "99999999999999999999"},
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

// More handsets than the installation's MaxHandsets are refused, naming
// the setting and its file.
TEST(CliServeOptions, HandsetsGoUpToTheInstallationsMaxHandsets) {
    auto ports = [](int count) {
        std::string list;
        for (int i = 1; i <= count; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
        return list;
    };
    struct Case {
        int maxHandsets;
        std::vector<std::string> words;
        std::optional<size_t> served;  // nothing: refused
        const char* says;
    };
    const std::string file = "/opt/pelmo/tool/pelmo-install.ini";
    const Case cases[] = {
        {8, {"--handsets", "8"}, 8, ""},
        {8,
         {"--handsets", "9"},
         std::nullopt,
         "MaxHandsets in /opt/pelmo/tool/pelmo-install.ini is 8"},
        {8,
         {"--ports", ports(9)},
         std::nullopt,
         "MaxHandsets in /opt/pelmo/tool/pelmo-install.ini is 8"},
        {16, {"--handsets", "16"}, 16, ""},
        {16, {"--ports", ports(16)}, 16, ""},
        {16, {"--handsets", "17"}, std::nullopt, "17 handsets are more than this bench serves"},
        {16,
         {"--ports", ports(17)},
         std::nullopt,
         "MaxHandsets in /opt/pelmo/tool/pelmo-install.ini is 16"},
        {32, {"--handsets", "32"}, 32, ""},
        {32, {"--handsets", "33"}, std::nullopt, "takes a decimal number from 1 to 32"},
        {32, {"--ports", ports(33)}, std::nullopt, "takes one to 32 distinct ports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1] + " with MaxHandsets " +
                     std::to_string(c.maxHandsets));
        pelmo::InstallationSettings install;
        install.strFile = file;
        install.nMaxHandsets = c.maxHandsets;
        pelmo::InstallInstallation(install);
        ServeOptions o;
        std::string error;
        const bool parsed = Parse(c.words, &o, &error);
        pelmo::InstallInstallation(pelmo::InstallationSettings{});
        ASSERT_EQ(parsed, c.served.has_value()) << error;
        if (parsed) {
            EXPECT_EQ(
                c.words[0] == "--ports" ? o.ports.size() : static_cast<size_t>(o.handsetCount),
                *c.served);
        } else {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
}

TEST(CliServeOptions, NamesServersByPositionOrName) {
    // Typed numbers count from 1 and come back one lower: "2" gives 1, and "0" gives none. Names
    // match in full or by their first word, whatever the case, but a doubled blank inside the name
    // finds nothing.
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
    // Each line break becomes one blank, so two breaks leave two blanks. recordWritten is still
    // false here, yet a failed lane gets no note about it.
    r.message = "Rooting!\n\nThe phone";
    EXPECT_EQ(pelmo::cli::ReportLine(r), "COM5 failed: Rooting!  The phone");
    // Port 0 prints as "New", and with succeeded false the stopped flag picks "stopped" over
    // "failed".
    r.port = 0;
    r.stopped = true;
    r.message = "Stopped";
    EXPECT_EQ(pelmo::cli::ReportLine(r), "New stopped: Stopped");
}

TEST(CliReport, ProgressBarClampsItsPercent) {
    // 50% of 4 cells fills 2; percentages above 100 or below 0 give a full or an empty bar of the
    // same width.
    EXPECT_EQ(pelmo::cli::ProgressBar("0%", 4), "[----]");
    EXPECT_EQ(pelmo::cli::ProgressBar("50%", 4), "[##--]");
    EXPECT_EQ(pelmo::cli::ProgressBar("250%", 4), "[####]");
    EXPECT_EQ(pelmo::cli::ProgressBar("-3%", 4), "[----]");
}

// Exit status of pelmo-cli with `args`; its standard output and error in `output`.
int RunCli(const std::string& args, std::string* output) {
    // PELMO_PASSWORD is taken out of the environment so that a value in the caller's shell cannot
    // change the outcome, and the empty standard input keeps a prompt from waiting.
    const std::string command =
        std::string("env -u PELMO_PASSWORD ") + PELMO_CLI_PATH + " " + args + " </dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    // An exit status lies in 0 to 255, so -1 marks a run that did not start or did not end by
    // exiting.
    if (pipe == nullptr) return -1;
    output->clear();
    char buffer[4096];
    // Read to the end before pclose: closing the pipe early could kill the program with SIGPIPE
    // while it writes, and its exit status would be lost.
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
