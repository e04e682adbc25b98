#include "cli/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

namespace pelmo::cli {

namespace {

constexpr const char* kProgram = "pelmo-cli";

constexpr const char* kExitFooter =
    "Exit status: 0 all succeeded, 1 a lane failed or was stopped, 2 wrong usage,\n"
    "3 login refused, 4 installation or configuration unusable, 130 interrupted.";

// The command the parse went into deepest, or the root.
const CLI::App* Innermost(const CLI::App& root) {
    // Without a filter, get_subcommands gives the commands met in the last parse, not all those
    // declared. For 'sessions delete CU VERSION' the walk goes root, sessions, delete, and stops
    // where nothing further was chosen.
    const CLI::App* app = &root;
    for (std::vector<CLI::App*> chosen = root.get_subcommands(); !chosen.empty();
         chosen = chosen.front()->get_subcommands()) {
        app = chosen.front();
    }
    return app;
}

void PrintText(std::string text, FILE* out) {
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), out);
}

std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// CLI11's help with each description wrapped beside its option, and an
// option's value shown by its name alone ("--handsets N").
class HelpFormatter : public CLI::Formatter {
  public:
    static constexpr size_t kNameWidth = 26;
    static constexpr size_t kLineWidth = 79;

    std::string make_option(const CLI::Option* opt, bool isPositional) const override {
        return Entry(make_option_name(opt, isPositional) + make_option_opts(opt),
                     opt->get_description());
    }
    std::string make_option_opts(const CLI::Option* opt) const override {
        // A flag takes no value, and a positional's name already stands for its value, so neither
        // gets a text after its name.
        if (opt->get_type_size() == 0 || opt->get_positional()) return std::string();
        return " " + opt->get_option_text();
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        return Entry(sub->get_name(), sub->get_description());
    }

  private:
    // "  NAME   description words wrapped at the line width", the name on a
    // line of its own when it is too long to leave room beside it.
    static std::string Entry(const std::string& name, const std::string& description) {
        std::string out = "  " + name;
        // At least one space must follow the name. "  --handsets N" is 14 characters and gets 12
        // spaces to reach column 26; a name of 24 or more fills that width with its indent and
        // goes on its own line.
        if (out.size() + 1 > kNameWidth) {
            out += "\n";
            out += std::string(kNameWidth, ' ');
        } else {
            out += std::string(kNameWidth - out.size(), ' ');
        }
        size_t column = kNameWidth;
        size_t at = 0;
        while (at < description.size()) {
            size_t end = description.find(' ', at);
            if (end == std::string::npos) end = description.size();
            const std::string word = description.substr(at, end - at);
            // The first word on a line is placed whatever its length, so a very long one overruns
            // the width uncut. Later words need one space more: at column 70 a word of 8 just
            // fits, one of 9 wraps.
            if (column > kNameWidth && column + 1 + word.size() > kLineWidth) {
                out += "\n" + std::string(kNameWidth, ' ');
                column = kNameWidth;
            } else if (column > kNameWidth) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
            at = end + 1;
        }
        return out + "\n";
    }
};

// Edits (insert, delete, replace) from `a` to `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string IsoTime(int64_t seconds) {
    if (seconds == 0) return std::string();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (::gmtime_r(&t, &utc) == nullptr) return std::string();
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// ordered_json keeps the keys as written here. The message can carry bytes from argv, which need
// not be UTF-8: the replace handler puts U+FFFD for them where dump would otherwise throw.
std::string ErrorJson(const std::string& code, const std::string& message) {
    return nlohmann::ordered_json{{"error", {{"code", code}, {"message", message}}}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ErrorEventJson(uint64_t seq, int64_t now, const std::string& code,
                           const std::string& message) {
    return nlohmann::ordered_json{{"type", "error"},
                                  {"seq", seq},
                                  {"time", IsoTime(now)},
                                  {"error", {{"code", code}, {"message", message}}}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ToolVersion() {
    return std::to_string(PELMO_VERSION_MAJOR) + "." + std::to_string(PELMO_VERSION_MINOR) + "." +
           std::to_string(PELMO_VERSION_PATCH) + "." + std::to_string(PELMO_VERSION_TWEAK);
}

std::string VersionText() {
    return std::string(kProgram) + " (Pelmo) " + ToolVersion() +
           "\n"
           "Firmware upgrade tool for Ostrel handsets; its flash, file, login and\n"
           "challenge libraries are of the same build.\n";
}

std::string ToolBuildDate() {
    // __DATE__ is "Dec  8 2026".
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* date = __DATE__;
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(date, kMonths[i], 3) == 0) month = i + 1;
    }
    char text[16];
    // In "Dec  8 2026" the year starts at index 7 and the day at 4; atoi skips the space that pads
    // a one-digit day, and %02d writes a zero there: 2026-12-08.
    std::snprintf(text, sizeof text, "%.4s-%02d-%02d", date + 7, month, std::atoi(date + 4));
    return text;
}

std::string VersionJson() {
    return nlohmann::ordered_json{{"tool", kProgram},
                                  {"version", ToolVersion()},
                                  {"build", PELMO_VERSION_TWEAK},
                                  {"builtOn", ToolBuildDate()},
                                  {"schemaVersion", kReportSchemaVersion}}
        .dump();
}

CLI::Option* AddDecimalOption(CLI::App* app, const std::string& name, int* target, int low,
                              int high, const std::string& description) {
    return app->add_option_function<std::string>(
        name,
        [name, target, low, high](const std::string& text) {
            const std::optional<int64_t> value = ParseDecimal(text, low, high);
            if (!value) {
                throw CLI::ValidationError(name, "takes a decimal number from " +
                                                     std::to_string(low) + " to " +
                                                     std::to_string(high) + ", not '" + text + "'");
            }
            *target = static_cast<int>(*value);
        },
        description);
}

// The option is declared only so that the parse meets it and its callback throws. ValidationError
// is a ParseError, so Run reports it as a usage error, and the message does not repeat the typed
// value. The empty group hides it from the help.
void RefusePasswordOption(CLI::App* app) {
    app->add_option_function<std::string>(
           "--password",
           [](const std::string&) {
               throw CLI::ValidationError(
                   "--password",
                   "the password is never taken from the command line: set PELMO_PASSWORD or "
                   "type it when asked");
           })
        ->group("");
}

CommandLine::CommandLine()
    : m_formatter(std::make_shared<HelpFormatter>()),
      m_root("Upgrade the firmware of Ostrel handsets.", kProgram) {
    // Exactly one command must be given; without one the parse throws, and Run rewords the
    // message.
    m_root.require_subcommand(1);
    m_root.set_help_flag("-h,--help", "Print this help and exit");
    m_root.add_flag_callback(
        "--version", [] { throw CLI::CallForVersion(VersionText(), 0); },
        "Print the version and exit; with --json as one JSON document");
    m_root.footer(std::string("Run 'pelmo-cli help COMMAND' for the options of a command.\n") +
                  kExitFooter);
    m_formatter->label("Usage", "usage");
    m_formatter->label("SUBCOMMAND", "COMMAND");
    m_formatter->label("SUBCOMMANDS", "COMMANDS");
    m_formatter->label("Positionals", "Arguments");
    // Set before the first subcommand is added: CLI11 copies a parent's formatter into a new
    // subcommand, so the commands added later get it too.
    m_root.formatter(m_formatter);

    CLI::App* help = m_root.add_subcommand("help", "Print the help of pelmo-cli or of a command");
    help->group("Commands");
    help->add_option("COMMAND", m_helpWords, "The command, e.g. 'upgrade' or 'sessions delete'");
    m_actions[help] = nullptr;
}

CLI::App* CommandLine::AddCommand(const std::string& name, const std::string& description,
                                  CommandAction action) {
    return AddSubcommand(&m_root, name, description, std::move(action));
}

CLI::App* CommandLine::AddSubcommand(CLI::App* parent, const std::string& name,
                                     const std::string& description, CommandAction action) {
    CLI::App* sub = parent->add_subcommand(name, description);
    sub->set_help_flag("-h,--help", "Print this help and exit");
    sub->group("Commands");
    sub->footer(kExitFooter);
    // An action makes the command runnable by itself. Without one, as for 'sessions', the parse
    // demands one of its own commands and nothing enters m_actions.
    if (action) {
        m_actions[sub] = std::move(action);
    } else {
        sub->require_subcommand(1);
    }
    return sub;
}

// Climbs from the command to the root, putting each name in front: "delete", "sessions delete",
// "pelmo-cli sessions delete".
std::string CommandLine::FullName(const CLI::App* app) {
    std::string name;
    for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
        name = name.empty() ? a->get_name() : a->get_name() + " " + name;
    }
    return name;
}

std::string CommandLine::Usage(const CLI::App* app) const {
    std::string usage = m_formatter->make_usage(app, FullName(app));
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    // make_usage starts with a blank line of its own.
    while (!usage.empty() && usage.front() == '\n') usage.erase(0, 1);
    return usage + "\n";
}

// The text for people goes to `err` in any case. `out` gets a JSON line only if the run asked for
// one, so a script reading it sees the failure there; with both flags, --json wins.
int CommandLine::UsageError(const std::string& message, const CLI::App* app, FILE* out, FILE* err) {
    std::fprintf(err, "%s: %s\n%s", FullName(app).c_str(), OneLine(message).c_str(),
                 Usage(app).c_str());
    if (m_bJson)
        std::fprintf(out, "%s\n", ErrorJson("usage", OneLine(message)).c_str());
    else if (m_bEvents) {
        std::fprintf(
            out, "%s\n",
            ErrorEventJson(0, static_cast<int64_t>(std::time(nullptr)), "usage", OneLine(message))
                .c_str());
    }
    if (app == &m_root) {
        std::fprintf(err, "Run 'pelmo-cli help' for the commands.\n");
    } else {
        // Drops the program name and the space after it: "pelmo-cli sessions delete" leaves
        // "sessions delete". Only the root's full name lacks that space, and it took the other
        // branch.
        const std::string words = FullName(app).substr(std::strlen(kProgram) + 1);
        std::fprintf(err, "Run 'pelmo-cli help %s' for its options.\n", words.c_str());
    }
    return kExitUsage;
}

std::string CommandLine::RootProblem(int argc, const char* const* argv) const {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word.size() > 1 && word[0] == '-') {
            if (m_root.get_option_no_throw(word.substr(0, word.find('='))) != nullptr) continue;
            return "unknown option '" + word + "'";
        }
        std::string nearest;
        size_t nearestDistance = word.size();
        for (const CLI::App* sub : m_root.get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->check_name(word)) return std::string();
            const size_t distance = EditDistance(word, sub->get_name());
            if (distance < nearestDistance) {
                nearest = sub->get_name();
                nearestDistance = distance;
            }
        }
        std::string problem = "unknown command '" + word + "'";
        // A slip of a letter or two, not a wholly other word.
        if (!nearest.empty() && nearestDistance <= std::max<size_t>(2, word.size() / 3))
            problem += "; did you mean '" + nearest + "'?";
        return problem;
    }
    return std::string();
}

int CommandLine::Help(const std::vector<std::string>& words, FILE* out, FILE* err) {
    const CLI::App* app = &m_root;
    for (const std::string& word : words) {
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->check_name(word)) next = sub;
        }
        if (next == nullptr) {
            return UsageError("no command '" + word + "'", app, out, err);
        }
        app = next;
    }
    PrintText(m_formatter->make_help(app, FullName(app), CLI::AppFormatMode::Normal), out);
    return kExitOk;
}

int CommandLine::Run(int argc, const char* const* argv, FILE* out, FILE* err) {
    m_helpWords.clear();
    // Looked for before the parse, which may fail before it reaches them.
    m_bJson = m_bEvents = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        m_bJson = m_bJson || std::strcmp(argv[i], "--json") == 0;
        m_bEvents = m_bEvents || std::strcmp(argv[i], "--events") == 0;
    }
    try {
        m_root.parse(argc, argv);
    } catch (const CLI::CallForVersion& e) {
        if (m_bJson) {
            std::fprintf(out, "%s\n", VersionJson().c_str());
        } else {
            std::fputs(e.what(), out);
        }
        return kExitOk;
    } catch (const CLI::CallForHelp&) {
        PrintText(m_root.help(), out);
        return kExitOk;
    } catch (const CLI::CallForAllHelp&) {
        PrintText(m_root.help("", CLI::AppFormatMode::All), out);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // A word before the command that pelmo-cli does not know is named
        // as such (CLI11 says a command is required, or blames the command
        // after it); else the usage is that of the command the error is in.
        const std::string problem = RootProblem(argc, argv);
        if (!problem.empty()) return UsageError(problem, &m_root, out, err);
        const std::string message = e.what();
        return UsageError(message.rfind("A subcommand", 0) == 0 ? "a command is required" : message,
                          Innermost(m_root), out, err);
    }

    const CLI::App* app = Innermost(m_root);
    if (app->get_name() == "help" && app->get_parent() == &m_root) {
        return Help(m_helpWords, out, err);
    }
    auto action = m_actions.find(app);
    if (action == m_actions.end() || !action->second) {
        return UsageError("a command is required", app, out, err);
    }
    return action->second();
}

}  // namespace pelmo::cli
