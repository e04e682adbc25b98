#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/commands.h"

namespace {

struct RunResult {
    std::string out;
    int status = -1;
};

// Runs pelmo-cli with `args`, capturing standard output and the exit status.
RunResult RunCli(const std::string& args) {
    RunResult result;
    const std::string command = std::string(PELMO_CLI_PATH) + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 512> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

TEST(CliExplain, ParsesOnlyWhole32BitCodes) {
    struct Case {
        const char* text;
        std::optional<int32_t> code;
    };
    const Case cases[] = {
        {"1014", 1014},
        {"-5", -5},
        {"0", 0},
        {"010", 10},
        {"0x3F6", 1014},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"99999999999", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pelmo::cli::ParseStatusCode(c.text), c.code) << "'" << c.text << "'";
    }
}

TEST(CliExplain, PrintsTheStatusMessage) {
    const RunResult literal = RunCli("explain 1014");
    EXPECT_EQ(literal.status, 0);
    EXPECT_EQ(literal.out, "Timeout error to set Com port(Error code = 1014)\n");

    // A library-text code is answered by the flash library's own text.
    const RunResult library = RunCli("explain 1000");
    EXPECT_EQ(library.status, 0);
    EXPECT_NE(library.out.find("(Error code = 1000)\n"), std::string::npos);
    EXPECT_GT(library.out.size(), std::string("(Error code = 1000)\n").size());

    const RunResult unknown = RunCli("explain 7");
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.out, "(Error code = 7)\n");
}

TEST(CliExplain, RejectsBadUsage) {
    for (const char* args :
         {"explain 12a", "explain", "explain 1 2", "explain 4294967296", "nosuch"}) {
        const RunResult r = RunCli(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
    }
}

}  // namespace
