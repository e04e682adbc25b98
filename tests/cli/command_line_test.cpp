// The command line every command is registered on: help, version and usage
// errors, with a command of the test's own and with pelmo-cli's commands.
#include "cli/command_line.h"

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/serve_report.h"

namespace {

using pelmo::cli::CommandLine;

// Reads a stream from its start, since writing leaves the position at the end. Blocks are appended
// by length, so a zero byte or a missing last newline is kept. A count of 0 ends the loop, on a
// read error as well as at the end. The caller still has to close the stream.
std::string Contents(FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    return text;
}

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A command line with pelmo-cli's commands and "frob": one option, one
// flag, an argument; it records what its action saw.
class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pelmo::cli::AddCommands(m_commandLine);
        CLI::App* frob = m_commandLine.AddCommand("frob", "Frob a widget", [this] {
            ++m_runs;
            return 7;
        });
        pelmo::cli::AddDecimalOption(frob, "--speed", &m_speed, 0, 99, "How fast to frob it")
            ->option_text("N");
        frob->add_flag("--gently", m_gently, "Frob with care");
        frob->add_option("WIDGET", m_widget, "The widget")->required();
    }

    // Takes the words by value because the program name has to go in front of them as argv[0].
    // Each call gives the command line two temporary streams, so what went to standard output and
    // what went to standard error can be checked apart.
    Result Run(std::vector<std::string> words) {
        words.insert(words.begin(), "pelmo-cli");
        // These pointers refer to the strings in `words`, so the vector must not change once they
        // are taken; the program name is inserted before this for that reason.
        std::vector<const char*> argv;
        for (const std::string& w : words) argv.push_back(w.c_str());
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        Result r;
        r.status = m_commandLine.Run(static_cast<int>(argv.size()), argv.data(), out, err);
        // Both streams are read before they are closed, because closing a tmpfile deletes it.
        r.out = Contents(out);
        r.err = Contents(err);
        std::fclose(out);
        std::fclose(err);
        return r;
    }

    CommandLine m_commandLine;
    int m_runs = 0;
    int m_speed = 0;
    bool m_gently = false;
    std::string m_widget;
};

// Counts newlines, so a last line without one is not counted: "a\nb" gives 1. A count of 1
// therefore also shows that the line was ended.
size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST_F(CommandLineTest, RunsTheChosenCommandWithItsOptions) {
    const Result r = Run({"frob", "--speed", "3", "--gently", "w1"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(m_runs, 1);
    EXPECT_EQ(m_speed, 3);
    EXPECT_TRUE(m_gently);
    EXPECT_EQ(m_widget, "w1");
    EXPECT_EQ(r.out + r.err, "");
    // Numbers are decimal: a leading zero is no octal.
    EXPECT_EQ(Run({"frob", "--speed", "010", "w1"}).status, 7);
    EXPECT_EQ(m_speed, 10);
}

TEST_F(CommandLineTest, HelpOfACommandHasALinePerOption) {
    // Three of these leave out the required WIDGET or ask through "help", and one gives it; asking
    // for help wins over the missing argument, so all end with status 0.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"help", "frob"}, {"frob", "--help"}, {"frob", "-h"}, {"frob", "w1", "--help"}}) {
        const Result r = Run(words);
        SCOPED_TRACE(words[0] + " " + words[1]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("usage: pelmo-cli frob [OPTIONS] WIDGET\n"), std::string::npos)
            << r.out;
        // The text column starts after 26 characters: "  --speed N" takes 11 and is padded with 15
        // spaces, "  --gently" takes 10 and gets 16.
        EXPECT_NE(r.out.find("  --speed N               How fast to frob it\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  --gently                Frob with care\n"), std::string::npos);
        EXPECT_NE(r.out.find("  WIDGET                  The widget\n"), std::string::npos);
    }
    EXPECT_EQ(m_runs, 0);

    // Every option of pelmo-cli's own commands says what it does.
    for (const char* command : {"upgrade", "get-version", "ports", "explain"}) {
        const Result r = Run({"help", command});
        EXPECT_EQ(r.status, 0) << command;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  -", 0) != 0) continue;
            // With the text starting after 26 characters, a line of 31 has five characters of
            // text, provided the option's name fits its column.
            EXPECT_GT(line.size(), 30u) << command << ": an option without a text: " << line;
        }
    }
    const Result upgrade = Run({"help", "upgrade"});
    EXPECT_NE(upgrade.out.find("  --emergency             Emergency download mode"),
              std::string::npos)
        << upgrade.out;
    // The words after "help" are followed down through nested commands, and the usage line carries
    // the whole path.
    const Result nested = Run({"help", "sessions", "delete"});
    EXPECT_EQ(nested.status, 0);
    EXPECT_NE(nested.out.find("usage: pelmo-cli sessions delete [OPTIONS] CU VERSION"),
              std::string::npos)
        << nested.out;
}

TEST_F(CommandLineTest, HelpOfTheToolListsEveryCommand) {
    for (const auto& words : std::vector<std::vector<std::string>>{{"help"}, {"--help"}}) {
        const Result r = Run(words);
        EXPECT_EQ(r.status, 0);
        for (const char* command :
             {"upgrade", "get-version", "ports", "sessions", "explain", "frob"}) {
            // The two spaces before and the one after make the name match as an entry of its own,
            // not as part of a longer word.
            EXPECT_NE(r.out.find("  " + std::string(command) + " "), std::string::npos)
                << command << " in\n"
                << r.out;
        }
        EXPECT_NE(r.out.find("Exit status: 0"), std::string::npos);
    }
}

TEST_F(CommandLineTest, VersionGoesToStandardOutput) {
    const Result r = Run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 matches only at the start, so more lines may follow the version line.
    EXPECT_EQ(r.out.rfind("pelmo-cli (Pelmo) " + pelmo::cli::ToolVersion() + "\n", 0), 0u) << r.out;
    // The build's four fields, as the About box and the package show them.
    EXPECT_TRUE(std::regex_match(pelmo::cli::ToolVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
        << pelmo::cli::ToolVersion();

    // With --json, before or after it: one JSON document, nothing else.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--version", "--json"}, {"--json", "--version"}}) {
        const Result json = Run(words);
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.err, "");
        ASSERT_EQ(Lines(json.out), 1u) << json.out;
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which is not an object, and the check below reports it with the output.
        const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << json.out;
        EXPECT_EQ(doc["tool"], "pelmo-cli");
        EXPECT_EQ(doc["version"], pelmo::cli::ToolVersion());
        EXPECT_EQ(doc["schemaVersion"], pelmo::cli::kReportSchemaVersion);
        EXPECT_EQ(doc["build"], PELMO_VERSION_TWEAK);
        // Must stop the test when it fails, since get<std::string> throws on a value of another
        // type.
        ASSERT_TRUE(doc["builtOn"].is_string());
        EXPECT_TRUE(std::regex_match(doc["builtOn"].get<std::string>(),
                                     std::regex(R"(20\d\d-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))")))
            << doc["builtOn"];
    }
}

TEST_F(CommandLineTest, UsageErrorIsOneLineAndTheUsage) {
    struct Case {
        std::vector<std::string> words;
        const char* usage;
        const char* error = "";  // the error line, where it matters
    };
    const Case cases[] = {
        {{}, "usage: pelmo-cli [OPTIONS] COMMAND\n", "pelmo-cli: a command is required\n"},
        {{"nosuch"},
         "usage: pelmo-cli [OPTIONS] COMMAND\n",
         "pelmo-cli: unknown command 'nosuch'\n"},
        {{"upgarde", "--handsets", "2"},
         "usage: pelmo-cli [OPTIONS] COMMAND\n",
         "pelmo-cli: unknown command 'upgarde'; did you mean 'upgrade'?\n"},
        {{"--frobnicate"},
         "usage: pelmo-cli [OPTIONS] COMMAND\n",
         "pelmo-cli: unknown option '--frobnicate'\n"},
        {{"--frobnicate=1", "upgrade"},
         "usage: pelmo-cli [OPTIONS] COMMAND\n",
         "pelmo-cli: unknown option '--frobnicate=1'\n"},
        {{"explain", "0x3F6"}, "usage: pelmo-cli explain [OPTIONS] CODE\n"},
        {{"upgrade", "--handsets", "0x3"}, "usage: pelmo-cli upgrade [OPTIONS]\n"},
        {{"help", "nosuch"}, "usage: pelmo-cli [OPTIONS] COMMAND\n"},
        {{"help", "sessions", "nosuch"}, "usage: pelmo-cli sessions [OPTIONS] COMMAND\n"},
        {{"frob"}, "usage: pelmo-cli frob [OPTIONS] WIDGET\n"},
        {{"frob", "--speed", "fast", "w1"}, "usage: pelmo-cli frob [OPTIONS] WIDGET\n"},
        {{"frob", "w1", "w2"}, "usage: pelmo-cli frob [OPTIONS] WIDGET\n"},
        {{"frob", "--slowly", "w1"}, "usage: pelmo-cli frob [OPTIONS] WIDGET\n"},
        {{"sessions"}, "usage: pelmo-cli sessions [OPTIONS] COMMAND\n"},
        {{"sessions", "delete", "CU"}, "usage: pelmo-cli sessions delete [OPTIONS] CU VERSION\n"},
        {{"upgrade", "--handsets", "9"}, "usage: pelmo-cli upgrade [OPTIONS]\n"},
        {{"frob", "--speed", "0x3", "w1"},
         "usage: pelmo-cli frob [OPTIONS] WIDGET\n",
         "pelmo-cli frob: --speed: takes a decimal number from 0 to 99, not '0x3'\n"},
        {{"positions", "forget", "0x2"}, "usage: pelmo-cli positions forget [OPTIONS] POSITION\n"},
        {{"positions", "learn", "--count", "0b11"},
         "usage: pelmo-cli positions learn [OPTIONS]\n"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& w : c.words) words += w + " ";
        SCOPED_TRACE(words);
        const Result r = Run(c.words);
        EXPECT_EQ(r.status, pelmo::cli::kExitUsage);
        EXPECT_EQ(r.out, "");
        // The error, the usage, and where the help is.
        EXPECT_EQ(Lines(r.err), 3u) << r.err;
        EXPECT_EQ(r.err.rfind("pelmo-cli", 0), 0u) << r.err;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\n" + std::string(c.usage)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Run 'pelmo-cli help"), std::string::npos) << r.err;
    }
    EXPECT_EQ(m_runs, 0);
}

}  // namespace
