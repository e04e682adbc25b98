#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/manual_entries.h"
#include "core/messages/status_message.h"
#include "core/platform_api/platform.h"
#include "link/link_status.h"
#include "platform/flashlib/serial_flash_library.h"
#include "platform/flashlib/status_codes.h"

namespace {

// A status of -1 means that no exit status was obtained: the pipe could not be opened or the
// program did not end normally.
struct RunResult {
    std::string out;
    int status = -1;
};

// Runs pelmo-cli with `args`, capturing standard output (or with
// `withErrors`, both outputs) and the exit status.
RunResult RunCli(const std::string& args, bool withErrors = false) {
    RunResult result;
    // The arguments reach the shell as they are, so it splits them at spaces and would act on
    // special characters. Standard error is either merged into the captured text or thrown away.
    const std::string command =
        std::string(PELMO_CLI_PATH) + " " + args + (withErrors ? " 2>&1" : " 2>/dev/null");
    // This fails only if the shell cannot be started. A missing program is reported by the shell
    // itself, as exit status 127.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 512> buffer{};
    size_t n;
    // Reads to the end before closing: a program still writing to a closed pipe would be ended by
    // a signal, and its status lost.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.out.append(buffer.data(), n);
    // pclose gives a wait status, not an exit status; on Linux an exit with 2 arrives here as 512.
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
        {"0x3F6", std::nullopt},
        {"+5", std::nullopt},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"99999999999", std::nullopt},
        // Past 2^64 by ten: read with wrapping arithmetic this passes for 10.
        {"18446744073709551626", std::nullopt},
        {"-18446744073709551626", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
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

TEST(CliExplain, PrintsTheMessageAndWhatToDo) {
    const RunResult literal = RunCli("explain 1014");
    EXPECT_EQ(literal.status, 0);
    EXPECT_EQ(
        literal.out.rfind("Timeout error to set Com port(Error code = 1014)\nWhat to do: ", 0), 0u)
        << literal.out;
    EXPECT_EQ(literal.out.back(), '\n');

    // A library-text code is answered by the flash library's own text.
    const RunResult library = RunCli("explain 3022");
    EXPECT_EQ(library.status, 0);
    EXPECT_NE(library.out.find("(Error code = 3022)\nWhat to do: "), std::string::npos)
        << library.out;
    // Some text must stand before the code. find gives npos, also above 0, when nothing matches;
    // the check above covers that case.
    EXPECT_GT(library.out.find("(Error code = 3022)"), 0u);

    // With --json one document with the same texts.
    const RunResult json = RunCli("explain 1014 --json");
    EXPECT_EQ(json.status, 0);
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    EXPECT_EQ(doc["code"], 1014);
    EXPECT_EQ(doc["message"], "Timeout error to set Com port(Error code = 1014)");
    // The plain output is rebuilt from the JSON fields, so the two forms must agree to the last
    // newline.
    EXPECT_EQ(literal.out, doc["message"].get<std::string>() +
                               "\nWhat to do: " + doc["whatToDo"].get<std::string>() + "\n");
}

// What explain prints from the manual: plain text, with every character
// reference decoded, naming only commands an installation has.
TEST(CliExplain, EveryManualEntryReadsAsPlainText) {
    const std::vector<pelmo::cli::ManualEntry> entries =
        pelmo::cli::ParseManualEntries(pelmo::cli::BuiltInManual());
    ASSERT_FALSE(entries.empty());
    for (const pelmo::cli::ManualEntry& e : entries) {
        SCOPED_TRACE(e.code);
        for (const std::string& text : {e.message, e.whatToDo}) {
            EXPECT_EQ(text.find("#x"), std::string::npos) << text;
            EXPECT_EQ(text.find("&#"), std::string::npos) << text;
            EXPECT_EQ(text.find("scripts/"), std::string::npos) << text;
        }
    }
}

TEST(CliExplain, EveryMessageIsPrintedAndOnlyACodeWithoutOneFails) {
    struct Case {
        const char* code;
        int status;
        // The whole standard output, or for a library text its last part.
        std::string out;
        bool libraryText;
    };
    const Case cases[] = {
        // A literal text the manual has no entry for.
        {"1004", 0,
         "BROM DLL uses an invalid external clock type. Please check your parameter "
         "again.(Error code = 1004)\n",
         false},
        // The library's own text, no entry either.
        {"1000", 0, "(Error code = 1000)\n", true},
        {"7", 1, "", false},
        {"99999", 1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const RunResult text = RunCli(std::string("explain ") + c.code);
        EXPECT_EQ(text.status, c.status);
        if (c.libraryText) {
            ASSERT_GT(text.out.size(), c.out.size()) << text.out;
            EXPECT_EQ(text.out.substr(text.out.size() - c.out.size()), c.out);
        } else {
            EXPECT_EQ(text.out, c.out);
        }
        EXPECT_EQ(text.out.find("What to do"), std::string::npos);
        const RunResult json = RunCli(std::string("explain --json ") + c.code);
        EXPECT_EQ(json.status, c.status);
        const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << json.out;
        if (c.status == 0) {
            EXPECT_EQ(doc["message"].get<std::string>() + "\n", text.out);
            EXPECT_TRUE(doc["whatToDo"].is_null());
        } else {
            const std::string why = std::string("the tool has no message for code ") + c.code;
            EXPECT_EQ(doc, (nlohmann::json{{"error", {{"code", "no-message"}, {"message", why}}}}));
            EXPECT_EQ(RunCli(std::string("explain ") + c.code, true).out,
                      "pelmo-cli: " + why + "\n");
        }
    }
}

TEST(CliExplain, ReadsTheManualsRowsOfCodes) {
    // Three rows count. The heading has no code cells, "x1" is not a number, one row has two
    // cells, and the last is never closed; each is passed over without losing the rows around it.
    const std::string html =
        "<table><tr><th>Code</th><th>Message</th><th>What to do</th></tr>\n"
        "<tr><td>10002</td><td>Handset model mismatched.</td><td>Pick the model &amp; "
        "retry.</td></tr>\n"
        "<tr><td>3022</td><td>Left the port.</td><td>Plug it in &#x27;again&#39;, <code>"
        "--emergency</code> &ndash; at once &bogus; &</td></tr>\n"
        "<tr><td>x1</td><td>not a code</td><td>skipped</td></tr>\n"
        "<tr><td>5</td><td>two cells only</td></tr>\n"
        "<tr><td>21001</td><td>A\nB</td><td>C</td></tr></table>\n"
        "<tr><td>77</td><td>unclosed";
    const std::vector<pelmo::cli::ManualEntry> entries = pelmo::cli::ParseManualEntries(html);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].code, 10002);
    EXPECT_EQ(entries[0].message, "Handset model mismatched.");
    EXPECT_EQ(entries[0].whatToDo, "Pick the model & retry.");
    EXPECT_EQ(entries[1].code, 3022);
    // Hexadecimal 27 and decimal 39 are the same apostrophe, the code tags vanish but their text
    // stays, and the dash becomes its three UTF-8 bytes. An unknown entity and a lone ampersand
    // are kept as written.
    EXPECT_EQ(entries[1].whatToDo,
              "Plug it in 'again', --emergency \xe2\x80\x93 at once &bogus; &");
    EXPECT_EQ(entries[2].code, 21001);
    EXPECT_EQ(entries[2].message, "A\nB");
}

// The manual has a "what to do" for every code a lane can end with, and its
// message column says what GetStatusMessage says.
TEST(CliExplain, TheManualCoversEveryCodeALaneEndsWith) {
    namespace link = pelmo::link::status;
    namespace ftl = pelmo::flashlib::status;
    std::vector<int32_t> codes = {
        link::kInvalidArgument,
        link::kPortOpenFailed,
        link::kTimeout,
        link::kBromRefused,
        link::kBromCorrupt,
        link::kBromProtocol,
        link::kDaDownloadFailed,
        link::kBromLinkLost,
        link::kDaLinkCorrupt,
        link::kChecksumMismatch,
        link::kDaLinkLost,
        link::kFlashWriteFailed,
        link::kBadRange,
        link::kFlashReadFailed,
        link::kDaNotReady,
        link::kAuthMismatch,
        link::kSlaFailed,
        ftl::kInvalidHandle,
        ftl::kNullBuffer,
        ftl::kZeroLength,
        ftl::kBufferTooSmall,
        ftl::kOutOfMemory,
        ftl::kPortBusy,
        ftl::kDaVersionUnsupported,
        ftl::kReadbackListEmpty,
        ftl::kWriteContainer,
        ftl::kFileNotFound,
        ftl::kEmptyFileName,
        ftl::kInvalidConnection,
        ftl::kAuthNotReady,
        ftl::kBadAuthFile,
        ftl::kBadDaFile,
        ftl::kDaNotReady,
        ftl::kBadRegionIndex,
        ftl::kHandleBusy,
        ftl::kFileChanged,
        ftl::kFileNotLoaded,
        ftl::kNoRegions,
        ftl::kBadScatter,
        ftl::kRegionsOverlap,
        ftl::kRemoteLengthFailed,
        ftl::kRemoteReadFailed,
        ftl::kAuthVersionUnsupported,
        ftl::kScatterNotOpened,
        ftl::kTooManyRegions,
        6000,  // the challenge callback failed
    };
    // The tool's own codes and the FOTA codes of the status table.
    for (const pelmo::StatusEntry& e : pelmo::StatusMessageTable()) {
        if (e.code >= 10001) codes.push_back(e.code);
    }
    // Named outright, so they are checked whether or not the table lists them; a code that comes
    // up twice is merely looked up twice.
    for (int32_t code : {10038, 10040, 10046}) codes.push_back(code);

    pelmo::flashlib::SerialFlashLibrary flash{pelmo::flashlib::SerialFlashLibraryConfig{}};
    // A copy of the current platform, so that only its flash library is replaced.
    pelmo::Platform platform = pelmo::ThePlatform();
    platform.flash = &flash;
    pelmo::InstallPlatform(platform);
    for (int32_t code : codes) {
        const std::optional<pelmo::cli::ManualEntry> entry = pelmo::cli::FindManualEntry(code);
        ASSERT_TRUE(entry.has_value()) << "no manual entry for " << code;
        EXPECT_FALSE(entry->whatToDo.empty()) << code;
        const std::string message = pelmo::GetStatusMessage(code);
        // Cuts off the code: "Timeout error to set Com port(Error code = 1014)" leaves "Timeout
        // error to set Com port". Without that suffix rfind gives npos and the whole message is
        // kept.
        const std::string text = message.substr(0, message.rfind("(Error code ="));
        // A code without a text of its own has nothing to compare; its entry still needs advice.
        if (!text.empty()) {
            EXPECT_EQ(entry->message, text) << code;
        }
    }
    // Replaces the platform while `flash` still exists, as the installed one points to this local
    // object.
    pelmo::InstallPlatform(pelmo::Platform{});
}

TEST(CliExplain, RejectsBadUsage) {
    // 4294967296 is 2 to the power 32, a whole number but too wide for a code, so it is a usage
    // error with status 2 and not a missing entry with status 1.
    for (const char* args :
         {"explain 12a", "explain", "explain 1 2", "explain 4294967296", "nosuch"}) {
        const RunResult r = RunCli(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
    }
}

}  // namespace
