// pelmo-cli upgrade against the simulated servers and virtual handsets of
// the demo: the installation, servers and handset server come from
// "scripts/demo.sh --sim-only"; each test plugs its own handsets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/formats/package_manifest.h"
#include "core/messages/status_message.h"
#include "core/page/page_controller.h"
#include "tests/support/webhook_receiver.h"

// POSIX leaves the declaration of this variable to the program; Environment reads the test's own
// variables through it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a lane's row says while it waits for its handset; the second for
// products that show more of the handset's information.
constexpr const char* kInsertPrompt = "Please insert handset now";
constexpr const char* kPowerKeyPrompt = "Please long press power on key";

// Only a guard against hangs: no test measures how long anything takes.
constexpr auto kHangGuard = 120s;

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
// Callers that compare or search the content must check for that first.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// "2026-12-18T19:03:56", as "pelmo-cli history --since" takes it.
std::string LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The search moves on by one character after each match, so overlapping matches count: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The test's own environment without the variables named, plus `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool dropped = false;
        for (const std::string& name : drop) {
            // Comparing with the "=" included drops exactly the named variable: "PATH" removes
            // "PATH=/bin" and keeps "PATH_EXTRA=1".
            dropped = dropped || entry.rfind(name + "=", 0) == 0;
        }
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A program started with its output collected as it comes. With
// `newSession` it has no controlling terminal, so nothing can ask on it.
class Child {
  public:
    // Starts the program at once and a reader thread with it. args[0] must be the path of the
    // program, as posix_spawn does not search PATH. A failure is not reported here; Pid() is then
    // -1 and Wait() returns nothing.
    Child(std::vector<std::string> args, std::vector<std::string> env, bool newSession = false) {
        int out[2];
        int err[2];
        // Close-on-exec keeps the pipe ends themselves out of the started program; the dup2
        // actions below leave it only descriptors 1 and 2.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        // The pointers refer into the strings of args and env, which are this constructor's own
        // copies and live until the spawn has returned. Both arrays must end with a null pointer.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is /dev/null, so a program that reads it gets the end of file instead of
        // waiting for someone to type.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // In a session of its own the program has no controlling terminal, so opening /dev/tty for
        // a password fails too.
        if (newSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        if (::posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) {
            m_pid = -1;
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The write ends are closed on this side first; while the test held them open, the reader
        // would never see the end of the output. The thread takes over both read ends and closes
        // them.
        m_reader = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    }

    // Kills a program nobody waited for, so that a test left early by an ASSERT leaves none
    // running. The join comes after the kill because the reader ends only when the pipes' writers
    // are gone.
    ~Child() {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_reader.joinable()) m_reader.join();
    }

    pid_t Pid() const { return m_pid; }

    // Returns a copy made under the lock, as the reader thread may be appending meanwhile. The
    // text is sure to be complete only after Wait().
    std::string Out() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_out;
    }
    std::string Err() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_err;
    }

    // True once the standard output and error together satisfy `done`;
    // false when the program ended or the guard ran out first.
    // With `outputOnly`, standard output alone.
    bool WaitForOutput(const std::function<bool(const std::string&)>& done,
                       bool outputOnly = false) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto text = [&] { return outputOnly ? m_out : m_out + m_err; };
        // Wakes on new text, on the end of the output or at the guard. `done` is asked once more
        // because the end of the output also ends the wait, and the text wanted may or may not
        // have come by then.
        return m_changed.wait_for(lock, kHangGuard, [&] { return done(text()) || m_eof; }) &&
               done(text());
    }

    // The exit status; nothing when it did not end within the guard (it is
    // killed then) or ended by a signal.
    std::optional<int> Wait() {
        if (m_pid <= 0) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + kHangGuard;
        int status = 0;
        // Polls every 20 ms without blocking, so that the guard can be checked in between; 0 means
        // the program still runs.
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                // The process has been collected, so its number may be given to another one; the
                // flag keeps the destructor from killing that.
                m_exit = true;
                if (m_reader.joinable()) m_reader.join();
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        m_exit = true;
        // Joining before returning means that Out() and Err() hold everything the program wrote.
        // Each test that waits first and then looks at the output relies on this.
        if (m_reader.joinable()) m_reader.join();
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

  private:
    // Runs on the reader thread. It serves both pipes at once, because a program that fills one
    // pipe while only the other is being read would block.
    void Read(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // A pipe whose writers are gone reports a hang-up rather than input, so any event
                // leads to a read, which then returns 0 and closes that side.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    // poll skips entries with a negative descriptor, so the other pipe goes on
                    // being served alone.
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                (i == 0 ? m_out : m_err).append(buffer, static_cast<size_t>(n));
                m_changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock and announced, so that WaitForOutput gives up at once when the
        // program ends without the text.
        m_eof = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    // True once the process has been collected by Wait(); the number in m_pid must not be
    // signalled after that.
    bool m_exit = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    bool m_eof = false;
};

// A virtual handset the test plugs: commercial reference and IMEI.
struct Handset {
    // The character at index 7 selects the images in these tests: "QX71EU0100001" has '1' there,
    // "QX71EU0200001" has '2'.
    std::string cuRef;
    std::string imei;
};

class CliSimTest : public ::testing::Test {
  protected:
    // Returns without a failure when the demo does not get ready; s_root then stays empty, and
    // SetUp fails each test with the demo's output.
    static void SetUpTestSuite() {
        s_demo = new Child({"/bin/bash", std::string(PELMO_SOURCE_DIR) + "/scripts/demo.sh",
                            "--sim-only", "--build-dir", PELMO_BINARY_DIR, "--reuse-build"},
                           Environment({"DISPLAY", "PELMO_PASSWORD"}, {}));
        // The captured word is the folder of the installation. The newline belongs to the pattern
        // so that a path that has arrived only in part does not match yet.
        const std::regex ready("demo: ready (\\S+)\n");
        if (!s_demo->WaitForOutput(
                [&](const std::string& text) { return std::regex_search(text, ready); })) {
            return;
        }
        std::smatch match;
        const std::string out = s_demo->Out();
        if (std::regex_search(out, match, ready)) s_root = match[1];
        // The file ends its line with a newline that is not part of the password, so trailing
        // newlines are cut off below.
        s_password = Slurp(s_root + "/run/demo-password");
        while (!s_password.empty() && s_password.back() == '\n') s_password.pop_back();
    }

    static void TearDownTestSuite() {
        // SIGTERM asks the demo to end by itself, and Wait() makes sure it has gone before its
        // folder is removed.
        if (s_demo != nullptr) {
            ::kill(s_demo->Pid(), SIGTERM);
            s_demo->Wait();
            delete s_demo;
            s_demo = nullptr;
        }
        if (!s_root.empty() && !::testing::Test::HasFailure()) {
            // With an error code the removal does not throw; a file that cannot be deleted is no
            // reason to fail.
            std::error_code ignored;
            fs::remove_all(s_root, ignored);
        }
    }

    void SetUp() override {
        // A fatal failure here keeps the test's body from running with an empty root or password.
        ASSERT_FALSE(s_root.empty()) << "the demo did not get ready:\n"
                                     << s_demo->Out() << s_demo->Err();
        ASSERT_FALSE(s_password.empty());
    }

    void TearDown() override {
        // A handset that ended no lane stays plugged; it would be in the
        // next test's list of present ports.
        for (const std::string& com : m_plugged) {
            // The result is not checked: the port may have gone already, for instance when the
            // lane finished with its handset.
            Child unplug({PELMO_HANDSET_PATH, "unplug", com, "--control", Socket()},
                         Environment({}, {}));
            unplug.Wait();
        }
        if (HasFailure()) std::fprintf(stderr, "installation kept at %s\n", s_root.c_str());
    }

    static std::string Socket() { return s_root + "/run/handsets.sock"; }

  public:
    // pelmo-cli of the installation for a command that needs no password.
    static std::unique_ptr<Child> HistoryCli(std::vector<std::string> args) {
        // Public, unlike Cli, because the free function HistoryOf calls it. The explicit nullopt
        // is needed, as leaving the argument out would make Cli use the demo's password.
        return Cli(std::move(args), std::nullopt);
    }

  protected:
    // Unplugs the handset wherever it is now (after the high-speed switch
    // it is on another port than the one it arrived on).
    void UnplugEverywhere(const Handset& h) {
        Child list({PELMO_HANDSET_PATH, "list", "--control", Socket()}, Environment({}, {}));
        list.Wait();
        std::istringstream lines(list.Out());
        for (std::string line; std::getline(lines, line);) {
            // The name is looked for with a blank on each side, so one IMEI that begins with
            // another does not match. The first word of the line is the port as it is now, and
            // that is what gets unplugged.
            if (line.rfind("COM", 0) != 0 || line.find(" test-" + h.imei + " ") == std::string::npos)
                continue;
            Child unplug({PELMO_HANDSET_PATH, "unplug", line.substr(0, line.find(' ')), "--control",
                          Socket()},
                         Environment({}, {}));
            unplug.Wait();
        }
    }

    // pelmo-cli of the installation with the password in its environment.
    static std::unique_ptr<Child> Cli(std::vector<std::string> args,
                                      std::optional<std::string> password = s_password) {
        // The default password is read at each call, so it is the one SetUpTestSuite has stored by
        // then.
        args.insert(args.begin(), s_root + "/tool/pelmo-cli");
        std::vector<std::string> extra;
        // No value leaves the variable out altogether, while an empty string sets it to nothing.
        // LoginProblemsEndBeforeAnyLane tells these two cases apart.
        if (password) extra.push_back("PELMO_PASSWORD=" + *password);
        // The inherited variable is dropped even when a new one is added, so that the program
        // never sees two. The last argument starts a session without a terminal.
        return std::make_unique<Child>(args, Environment({"PELMO_PASSWORD", "DISPLAY"}, extra),
                                       true);
    }

    // Plugs one handset and returns its port ("COM<n>"). A handset without
    // location registers none, as a device source that knows no locations.
    // `at` and `highSpeedAt`, when given, are the USB locations of its
    // boot-ROM and high-speed ports.
    // `faults` goes into the profile as it stands.
    std::string Plug(const Handset& h, uint64_t linkRate = 0, bool located = true,
                     const std::string& at = "", const std::string& highSpeedAt = "",
                     const nlohmann::json& faults = nullptr) {
        const std::string digit(1, h.cuRef.size() > 7 ? h.cuRef[7] : '1');
        const std::string profile = s_root + "/run/test-" + h.imei + ".json";
        nlohmann::json json{{"name", "test-" + h.imei},
                            {"commercial_reference", h.cuRef},
                            {"imei", h.imei},
                            {"sla_public_key", s_root + "/tool/keys/sla.pub"},
                            {"info_block",
                             {{"address", 22020096},
                              {"android_name", "YQ00" + digit + "A00"},
                              {"custpack_name", "CU71123" + digit},
                              {"date_letters", "AGM"}}},
                            {"link_rate", linkRate}};
        if (!located) json["usb_location"] = "";
        if (!at.empty()) json["usb_location"] = at;
        if (!highSpeedAt.empty()) json["usb_location_high_speed"] = highSpeedAt;
        if (!faults.is_null()) json["faults"] = faults;
        std::ofstream(profile) << json.dump();
        Child plug({PELMO_HANDSET_PATH, "plug", profile, "--control", Socket()},
                   Environment({}, {}));
        EXPECT_EQ(plug.Wait(), 0) << plug.Err();
        std::string com = plug.Out();
        com = com.substr(0, com.find('\n'));
        EXPECT_EQ(com.rfind("COM", 0), 0u) << com;
        m_plugged.push_back(com);
        return com;
    }

    // The lanes that have asked for their handset in the board's lines. A
    // lane asks once: on its "New" row while it waits for a newly plugged
    // handset, on its port's row while it waits for a known port. A lane
    // that found its handset shows the prompt once more on its port's row
    // ("COM3 ... Please ...") until it connects; that is no lane asking, so
    // the ports this test plugged are not counted.
    size_t LanesAsking(const std::string& text) const {
        // With COM3 plugged by the test, prompts on the rows New, COM201, COM201 and COM3 give 2:
        // one new row, one known port counted once, and COM3 not counted.
        size_t newRows = 0;
        std::set<std::string> knownPorts;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(kInsertPrompt) == std::string::npos &&
                line.find(kPowerKeyPrompt) == std::string::npos) {
                continue;
            }
            // The first word of the line is the row's name, either the text of a new row or a
            // port.
            const std::string port = line.substr(0, line.find(' '));
            if (port == pelmo::kNewRowText) {
                ++newRows;
            } else if (std::find(m_plugged.begin(), m_plugged.end(), port) == m_plugged.end()) {
                knownPorts.insert(port);
            }
        }
        return newRows + knownPorts.size();
    }

    // Waits until `lanes` lanes have asked for their handset: each of them
    // has taken its list of present ports, so a handset plugged now is new
    // to it.
    bool WaitForLanesWaiting(Child& cli, size_t lanes) const {
        // At least, not exactly: the text holds all output so far, so the count of lanes that have
        // asked does not go down as lanes finish.
        return cli.WaitForOutput(
            [&](const std::string& text) { return LanesAsking(text) >= lanes; });
    }

    // Serves `handsets` one after the other as the lanes ask for them.
    std::vector<std::string> PlugWhenAsked(Child& cli, const std::vector<Handset>& handsets) {
        std::vector<std::string> ports;
        for (size_t i = 0; i < handsets.size(); ++i) {
            // Prompts add up over the run, so the handset at index i waits for i + 1 of them.
            // Plugging it earlier could put it in the lane's list of ports already present, and
            // the lane would not take it as new.
            if (!WaitForLanesWaiting(cli, i + 1)) {
                ADD_FAILURE() << "lane " << i + 1 << " never asked for its handset:\n"
                              << cli.Out() << cli.Err();
                // Returns the ports plugged so far, so callers also check how many there are.
                break;
            }
            ports.push_back(Plug(handsets[i]));
        }
        return ports;
    }

    // Every file below the installation's logs, records and outbox.
    static std::string EveryRecordAndLog() {
        // Joins the contents without file names or order, which is enough to search for a text
        // that must or must not occur. Missing folders are passed over.
        std::string all;
        for (const char* folder : {"logs", "output", "outbox", "tool"}) {
            const fs::path root = fs::path(s_root) / folder;
            std::error_code ec;
            if (!fs::exists(root, ec)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
                if (entry.is_regular_file()) all += Slurp(entry.path().string());
            }
        }
        return all;
    }

    // Static, so one demo serves the whole suite; TearDownTestSuite ends and deletes it.
    static inline Child* s_demo = nullptr;
    static inline std::string s_root;
    static inline std::string s_password;
    // The arrival ports of this test's handsets; googletest makes a new fixture object for each
    // test, so it starts empty.
    std::vector<std::string> m_plugged;
};

// The installation's settings with `extra` lines, without the `dropped`
// keys and with the history in a state folder of its own, for one test;
// the settings as they were afterwards.
class InstallationEdit {
  public:
    InstallationEdit(const std::string& root, const std::string& name,
                     const std::vector<std::string>& extra,
                     const std::vector<std::string>& dropped = {})
        : m_file(root + "/tool/pelmo-install.ini"), m_original(Slurp(m_file)) {
        std::string text = std::regex_replace(m_original, std::regex("\nStateFolder=[^\n]*"),
                                              "\nStateFolder=" + root + "/state-" + name);
        for (const std::string& key : dropped)
            text = std::regex_replace(text, std::regex("\n" + key + "=[^\n]*"), "");
        for (const std::string& line : extra) text += line + "\n";
        std::ofstream(m_file, std::ios::trunc) << text;
    }
    ~InstallationEdit() { std::ofstream(m_file, std::ios::trunc) << m_original; }

  private:
    const std::string m_file;
    const std::string m_original;
};

const Handset kFirstRef1{"QX71EU0100001", "354000000110000"};
const Handset kSecondRef1{"QX71EU0100001", "354000000110007"};
const Handset kRef2{"QX71EU0200001", "354000000120000"};

TEST_F(CliSimTest, UpgradesThreeHandsetsAndReportsEveryLane) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text report");
        std::vector<std::string> args = {"upgrade", "--server",   "1", "--user",
                                         "tech",    "--handsets", "3"};
        if (json) args.push_back("--json");
        auto cli = Cli(args);
        const std::vector<std::string> ports =
            PlugWhenAsked(*cli, {kFirstRef1, kSecondRef1, kRef2});
        ASSERT_EQ(cli->Wait(), 0) << cli->Out() << cli->Err();
        ASSERT_EQ(ports.size(), 3u);
        // Lanes report the arrival ports they found.
        if (!json) {
            for (const std::string& com : ports) {
                EXPECT_EQ(Count(cli->Out(), com + " succeeded: [" + com + "] Upgrade finished\n"),
                          1u)
                    << cli->Out();
            }
            EXPECT_EQ(Count(cli->Out(), "succeeded: "), 3u) << cli->Out();
            continue;
        }
        // The live lines go to standard error so that standard output is
        // the report alone.
        const nlohmann::json report = nlohmann::json::parse(cli->Out(), nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << cli->Out();
        EXPECT_EQ(report["command"], "upgrade");
        EXPECT_EQ(report["succeeded"], true);
        ASSERT_EQ(report["lanes"].size(), 3u) << report.dump(2);
        std::vector<std::string> reported;
        for (const auto& lane : report["lanes"]) {
            const std::string com = "COM" + std::to_string(lane["port"].get<int>());
            reported.push_back(com);
            EXPECT_EQ(lane["succeeded"], true) << lane.dump();
            EXPECT_EQ(lane["stopped"], false) << lane.dump();
            EXPECT_EQ(lane["message"], "[" + com + "] Upgrade finished") << lane.dump();
            EXPECT_EQ(lane["status"], "Upgrade finished!") << lane.dump();
            EXPECT_EQ(lane["recordWritten"], true) << lane.dump();
            EXPECT_FALSE(lane["availableVersion"].get<std::string>().empty()) << lane.dump();
            EXPECT_EQ(lane["code"], 0) << lane.dump();
            const std::regex iso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
            EXPECT_TRUE(std::regex_match(lane["startedAt"].get<std::string>(), iso)) << lane;
            EXPECT_TRUE(std::regex_match(lane["endedAt"].get<std::string>(), iso)) << lane;
            EXPECT_LE(lane["startedAt"].get<std::string>(), lane["endedAt"].get<std::string>());
        }
        EXPECT_EQ(reported, ports);
        EXPECT_EQ(report["lanes"][0]["imei"], kFirstRef1.imei);
        EXPECT_EQ(report["lanes"][1]["imei"], kSecondRef1.imei);
        EXPECT_EQ(report["lanes"][2]["imei"], kRef2.imei);
        EXPECT_EQ(report["lanes"][2]["cuRef"], kRef2.cuRef);
        EXPECT_EQ(report["schemaVersion"], 2);
        EXPECT_FALSE(report["toolVersion"].get<std::string>().empty());
        // Every lane wrote its images, at some speed.
        double sum = 0;
        for (const auto& lane : report["lanes"]) {
            EXPECT_GT(lane["bytesWritten"].get<uint64_t>(), 0u) << lane;
            EXPECT_GE(lane["speed"].get<double>(), 0.0) << lane;
            sum += lane["speed"].get<double>();
        }
        EXPECT_NEAR(report["totalSpeed"].get<double>(), sum, 0.03) << report;
    }
    // Every upgrade left its record.
    bool nck = false;
    for (const auto& entry : fs::directory_iterator(s_root + "/output")) {
        nck = nck || entry.path().extension() == ".nck";
    }
    EXPECT_TRUE(nck);
}

// More handsets than MaxHandsets are refused before any lane, naming the
// setting and its file; a bench set to sixteen serves sixteen handsets
// through sixteen lanes at once, each reported on its own port.
TEST_F(CliSimTest, SixteenHandsetsOnABenchOfSixteen) {
    const std::string file = s_root + "/tool/pelmo-install.ini";
    {
        auto above = Cli({"upgrade", "--server", "1", "--user", "tech", "--handsets", "9"});
        ASSERT_EQ(above->Wait(), 2) << above->Out() << above->Err();
        EXPECT_NE(above->Err().find("MaxHandsets in " + file + " is 8"), std::string::npos)
            << above->Err();
    }
    InstallationEdit edit(s_root, "sixteen", {"MaxHandsets=16"});
    {
        auto above = Cli({"upgrade", "--server", "1", "--user", "tech", "--handsets", "17"});
        ASSERT_EQ(above->Wait(), 2) << above->Out() << above->Err();
        EXPECT_NE(above->Err().find("MaxHandsets in " + file + " is 16"), std::string::npos)
            << above->Err();
    }
    std::vector<Handset> handsets;
    for (int i = 0; i < 16; ++i) {
        char imei[16];
        std::snprintf(imei, sizeof imei, "35400000019%04d", i);
        handsets.push_back({i % 2 == 0 ? kFirstRef1.cuRef : kRef2.cuRef, imei});
    }
    auto cli = Cli({"upgrade", "--server", "1", "--user", "tech", "--handsets", "16", "--json"});
    const std::vector<std::string> ports = PlugWhenAsked(*cli, handsets);
    ASSERT_EQ(cli->Wait(), 0) << cli->Out() << cli->Err();
    ASSERT_EQ(ports.size(), 16u);
    EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 16u);
    const nlohmann::json report = nlohmann::json::parse(cli->Out(), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << cli->Out();
    EXPECT_EQ(report["succeeded"], true);
    ASSERT_EQ(report["lanes"].size(), 16u) << report.dump(2);
    for (size_t i = 0; i < 16; ++i) {
        const auto& lane = report["lanes"][i];
        SCOPED_TRACE(lane.dump());
        EXPECT_EQ(lane["slot"], i);
        EXPECT_EQ("COM" + std::to_string(lane["port"].get<int>()), ports[i]);
        EXPECT_EQ(lane["imei"], handsets[i].imei);
        EXPECT_EQ(lane["cuRef"], handsets[i].cuRef);
        EXPECT_EQ(lane["succeeded"], true);
        EXPECT_EQ(lane["recordWritten"], true);
        EXPECT_EQ(lane["message"], "[" + ports[i] + "] Upgrade finished");
        EXPECT_GT(lane["bytesWritten"].get<uint64_t>(), 0u);
    }
}

// Two tool processes on one bench, each given its own handset's port, with
// handsets of different references switching to high speed at the same
// moment: each process flashes only its own handset, byte for byte its own
// reference's images, or fails with the identity code; none reports success
// for a handset it did not write.
// Without locations the serialised search holds across the two processes.
TEST_F(CliSimTest, TwoToolProcessesSwitchingAtOnceEachFlashOnlyTheirOwnHandset) {
    for (bool located : {true, false}) {
        SCOPED_TRACE(located ? "located handsets" : "handsets without location");
        // Each pass has its own IMEIs. The handset's name, its profile and the dumped files are
        // all built from the IMEI, so the second pass cannot read what the first one left.
        const Handset handsets[] = {
            {kFirstRef1.cuRef, located ? "354000000110014" : "354000000110021"},
            {kRef2.cuRef, located ? "354000000120007" : "354000000120014"}};
        // Both handsets are plugged before either process starts, so each process has the other's
        // handset in sight while it works on its own.
        const std::string ports[] = {Plug(handsets[0], 0, located), Plug(handsets[1], 0, located)};
        std::unique_ptr<Child> clis[2];
        for (int i = 0; i < 2; ++i) {
            // Both processes are started here and waited for in a loop of their own; waiting here
            // would run them one after the other.
            clis[i] = Cli(
                {"upgrade", "--server", "1", "--user", "tech", "--no-fota", "--ports", ports[i]});
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(ports[i]);
            std::optional<int> status = clis[i]->Wait();
            ASSERT_TRUE(status.has_value()) << clis[i]->Err();
            const std::string out = clis[i]->Out();
            const std::string other = ports[1 - i];
            // Holds whatever the exit status: a process must not report success for the port that
            // was given to the other one.
            EXPECT_EQ(Count(out, other + " succeeded"), 0u) << out;
            if (*status == 0) {
                EXPECT_EQ(
                    Count(out, ports[i] + " succeeded: [" + ports[i] + "] Upgrade finished\n"), 1u)
                    << out;
            } else {
                // The only failure accepted is the one for a handset that is not the same. Any
                // other error text fails the test.
                EXPECT_NE(out.find(pelmo::GetStatusMessage(pelmo::kStatusNotSameHandset)),
                          std::string::npos)
                    << out << clis[i]->Err();
            }
        }

        // What landed in each handset's flash is its own reference's images.
        Child list({PELMO_HANDSET_PATH, "list", "--control", Socket()}, Environment({}, {}));
        ASSERT_EQ(list.Wait(), 0);
        const std::string listing = list.Out();
        for (int i = 0; i < 2; ++i) {
            const std::string name = "test-" + handsets[i].imei;
            std::string backing;
            std::istringstream lines(listing);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                // Splits the line at blanks. The fourth word is the handset's name and the fifth
                // its backing, which the dump command needs to read the flash.
                std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
                if (w.size() >= 5 && w[3] == name) backing = w[4];
            }
            ASSERT_FALSE(backing.empty()) << listing;
            const char r = handsets[i].cuRef[7];
            // With r = '1' the images are YQ001A01.mbn, UB71A001.mbn and CU711231.mbn. The handset
            // starts with the Android name "YQ001A00", so the image differs in name from what it
            // reported before.
            const std::pair<const char*, std::string> regions[] = {
                {"ANDROID", std::string("YQ00") + r + "A01.mbn"},
                {"UBOOT", std::string("UB71A00") + r + ".mbn"},
                {"CUSTPACK", std::string("CU71123") + r + ".mbn"}};
            for (const auto& [region, image] : regions) {
                SCOPED_TRACE(name + " " + region);
                const std::string out = s_root + "/run/" + name + "-" + region + ".bin";
                Child dump(
                    {PELMO_HANDSET_PATH, "dump", "--backing", backing, "--region", region, out},
                    Environment({}, {}));
                ASSERT_EQ(dump.Wait(), 0) << dump.Err();
                const std::string written = Slurp(out);
                const std::string expected = Slurp(s_root + "/run/inputs/" + image);
                // Slurp gives an empty string for a missing file, and two empty strings would
                // compare as equal.
                ASSERT_FALSE(expected.empty());
                // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the
                // whole of two binary images.
                EXPECT_TRUE(written == expected)
                    << written.size() << " bytes against " << expected.size();
            }
        }
    }
}

// Two tool processes of one installation wait for a handset each: the one
// that claims an arriving handset serves it, the other leaves it and goes on
// waiting for the next one. Neither fails, both serve one handset.
TEST_F(CliSimTest, TwoToolProcessesWaitingTogetherEachServeAHandsetOfTheirOwn) {
    std::unique_ptr<Child> clis[2];
    for (auto& cli : clis) cli = Cli({"upgrade", "--server", "1", "--user", "tech", "--no-fota"});
    for (auto& cli : clis) ASSERT_TRUE(WaitForLanesWaiting(*cli, 1)) << cli->Out() << cli->Err();
    const Handset handsets[] = {{kFirstRef1.cuRef, "354000000110028"},
                                {kRef2.cuRef, "354000000120021"}};
    const std::string first = Plug(handsets[0]);
    // One of them takes it; the other still waits.
    auto serving = [&](Child& cli) { return cli.Out().find(first + " ") != std::string::npos; };
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!serving(*clis[0]) && !serving(*clis[1]) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(serving(*clis[0]) || serving(*clis[1])) << clis[0]->Out() << clis[1]->Out();
    const int taker = serving(*clis[0]) ? 0 : 1;
    ASSERT_EQ(clis[taker]->Wait(), 0) << clis[taker]->Out() << clis[taker]->Err();
    EXPECT_EQ(Count(clis[taker]->Out(), first + " succeeded: [" + first + "] Upgrade finished\n"),
              1u)
        << clis[taker]->Out();
    Child& other = *clis[1 - taker];
    EXPECT_EQ(other.Out().find(first), std::string::npos) << other.Out();
    // The other one saw it arrive too, and left it.
    EXPECT_NE(Slurp(s_root + "/logs/pelmo.log")
                  .find(first + " is being served by another pelmo process"),
              std::string::npos);
    EXPECT_EQ(other.Err().find(" failed"), std::string::npos) << other.Err();
    const std::string second = Plug(handsets[1]);
    ASSERT_EQ(other.Wait(), 0) << other.Out() << other.Err();
    EXPECT_EQ(Count(other.Out(), second + " succeeded: [" + second + "] Upgrade finished\n"), 1u)
        << other.Out();
    EXPECT_EQ(other.Out().find(first + " "), std::string::npos) << other.Out();
}

// A local package without SHA256SUMS on an installation that names no
// package key is flashed, and standard error says so once; the signed
// package of an installation with its key is flashed without it.
TEST_F(CliSimTest, AnUncheckedLocalPackageIsFlashedWithAWarning) {
    struct Case {
        const char* name;
        bool unsigned_;
        Handset handset;
    };
    const Case cases[] = {
        {"signed, key named", false, {kFirstRef1.cuRef, "354000000140001"}},
        {"no SHA256SUMS, no key", true, {kFirstRef1.cuRef, "354000000140002"}},
    };
    const std::string warning = std::string("pelmo-cli: warning: ") + pelmo::kUncheckedPackageText;
    const std::string data = s_root + "/bin/data/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<InstallationEdit> edit;
        if (c.unsigned_) {
            edit.emplace(s_root, "unsigned", std::vector<std::string>{},
                         std::vector<std::string>{"PackagePublicKey"});
            for (const char* name : {pelmo::kPackageManifestName, pelmo::kPackageSignatureName})
                fs::rename(data + name, data + name + ".aside");
        }
        auto cli = Cli({"upgrade", "--server", "1", "--user", "tech", "--no-fota"});
        const std::vector<std::string> ports = PlugWhenAsked(*cli, {c.handset});
        const std::optional<int> status = cli->Wait();
        if (c.unsigned_) {
            for (const char* name : {pelmo::kPackageManifestName, pelmo::kPackageSignatureName})
                fs::rename(data + name + ".aside", data + name);
        }
        ASSERT_EQ(status, 0) << cli->Out() << cli->Err();
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(Count(cli->Out(), ports[0] + " succeeded: "), 1u) << cli->Out();
        EXPECT_EQ(Count(cli->Err(), warning + "\n"), c.unsigned_ ? 1u : 0u) << cli->Err();
        EXPECT_EQ(Count(cli->Out(), pelmo::kUncheckedPackageText), 0u) << "on standard error only";
    }
}

// One handset per case, each failing in its lane: the exit status is 1 and the report holds the
// expected code or its text.
TEST_F(CliSimTest, ALaneFailureExitsWithOneAndItsText) {
    struct Case {
        const char* name;
        Handset handset;
        std::vector<std::string> flags;
        // Expected as the number in the JSON report and the debug log, and through
        // GetStatusMessage as the text of the plain report.
        int code;
    };
    const Case cases[] = {
        {"reference of another model", {"QX55EU0100001", "354000000130000"}, {}, 10002},
        // Changing the reference needs the IMEI in the new reference's list.
        {"IMEI not authorized",
         {"QX71EU0100001", "354000000130007"},
         {"--new-cu-ref", "QX71EU0200001"},
         10006},
        {"reference of another model, --json",
         {"QX55EU0100001", "354000000130014"},
         {"--json"},
         10002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"upgrade", "--server", "2", "--user", "tech"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto cli = Cli(args);
        const std::vector<std::string> ports = PlugWhenAsked(*cli, {c.handset});
        ASSERT_EQ(cli->Wait(), 1) << cli->Out() << cli->Err();
        ASSERT_EQ(ports.size(), 1u);
        // Only the last flag is looked at, so a case that wants the JSON checks must put --json at
        // the end.
        if (!c.flags.empty() && c.flags.back() == "--json") {
            const nlohmann::json report = nlohmann::json::parse(cli->Out(), nullptr, false);
            ASSERT_FALSE(report.is_discarded()) << cli->Out();
            ASSERT_EQ(report["lanes"].size(), 1u) << report;
            EXPECT_EQ(report["lanes"][0]["code"], c.code) << report;
            EXPECT_EQ(report["lanes"][0]["imei"], c.handset.imei) << report;
            EXPECT_EQ(report["lanes"][0]["succeeded"], false) << report;
            // The lane's summary line in the debug log.
            const std::string summary = "] lane end: IMEI " + c.handset.imei + ", code " +
                                        std::to_string(c.code) + ", 00:00:";
            // The line is matched up to "00:00:" and what follows may vary. The IMEI belongs to
            // this case alone, so a line of another test cannot satisfy the search.
            EXPECT_NE(EveryRecordAndLog().find(summary), std::string::npos) << summary;
            continue;
        }
        // The lane's text, after what it knows of the handset.
        const std::string head = ports[0] + " failed: [" + ports[0] + "] ";
        const std::string tail = pelmo::GetStatusMessage(c.code);
        size_t lines = 0;
        std::istringstream out(cli->Out());
        for (std::string line; std::getline(out, line);) {
            // Counts lines that begin with head and end with tail. The length check keeps the two
            // from overlapping and the subtraction from wrapping below zero on a short line.
            lines += line.rfind(head, 0) == 0 && line.size() >= head.size() + tail.size() &&
                     line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        }
        EXPECT_EQ(lines, 1u) << "want " << head << "..." << tail << " in\n" << cli->Out();
    }
}

// Reads /proc/<pid>/<file> whole. Empty when the file is not ours to read;
// nullopt when the process is gone, also when it ends between the open and
// the last read (the kernel then fails the read with ESRCH).
std::optional<std::string> ProcFile(const std::string& pid, const char* file) {
    const std::string path = "/proc/" + pid + "/" + file;
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        if (errno == ENOENT || errno == ESRCH) return std::nullopt;
        return std::string();
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            return text;
        } else if (errno != EINTR) {
            if (errno == ESRCH) return std::nullopt;
            return std::string();
        }
    }
}

TEST_F(CliSimTest, PasswordStaysOutOfProcessListLogsAndOutput) {
    auto cli = Cli({"upgrade", "--server", "1", "--user", "tech"});
    ASSERT_TRUE(WaitForLanesWaiting(*cli, 1)) << cli->Out() << cli->Err();

    // Logged in and waiting: no process shows the password, pelmo-cli
    // included, whose environment brought it.
    const std::string self = std::to_string(cli->Pid());
    const std::string environment = ProcFile(self, "environ").value_or("");
    ASSERT_NE(environment.find("PATH="), std::string::npos) << "environment of pelmo-cli unread";
    EXPECT_EQ(environment.find("PELMO_PASSWORD"), std::string::npos);
    EXPECT_NE(ProcFile(self, "cmdline").value_or("").find("pelmo-cli"), std::string::npos);
    // Processes come and go while the list is read: one that is gone has
    // nothing left to show.
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc", error);
    ASSERT_FALSE(error) << "/proc: " << error.message();
    bool sawSelf = false;
    for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string pid = entry->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* file : {"cmdline", "environ"}) {
            const std::optional<std::string> text = ProcFile(pid, file);
            if (!text) break;
            sawSelf = sawSelf || pid == self;
            EXPECT_EQ(text->find(s_password), std::string::npos)
                << "/proc/" << pid << "/" << file << ": " << ProcFile(pid, "cmdline").value_or("");
        }
    }
    ASSERT_FALSE(error) << "/proc: " << error.message();
    EXPECT_TRUE(sawSelf) << "pelmo-cli (" << self << ") not found in /proc";

    PlugWhenAsked(*cli, {kFirstRef1});
    ASSERT_EQ(cli->Wait(), 0) << cli->Out() << cli->Err();
    EXPECT_EQ(cli->Out().find(s_password), std::string::npos);
    EXPECT_EQ(cli->Err().find(s_password), std::string::npos);
    const std::string records = EveryRecordAndLog();
    EXPECT_FALSE(records.empty());
    EXPECT_EQ(records.find(s_password), std::string::npos);
}

TEST_F(CliSimTest, InterruptWhileWaitingStopsEveryLane) {
    struct Case {
        std::vector<std::string> serve;
        size_t lanes;  // lanes that wait for their handset at once
        int signal;
    };
    // Ports nobody plugs: the lanes wait for them.
    const Case cases[] = {
        {{"--handsets", "3"}, 1, SIGINT},
        {{"--ports", "COM201,COM202"}, 2, SIGINT},
        {{"--ports", "COM203"}, 1, SIGTERM},
    };
    size_t stopped = 0;
    const std::string since = LocalTimeNow();
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(c.serve[1] + (json ? " --json" : ""));
            std::vector<std::string> args = {"upgrade", "--server", "1", "--user", "tech"};
            args.insert(args.end(), c.serve.begin(), c.serve.end());
            if (json) args.push_back("--json");
            auto cli = Cli(args);
            ASSERT_TRUE(WaitForLanesWaiting(*cli, c.lanes)) << cli->Out() << cli->Err();
            ::kill(cli->Pid(), c.signal);
            ASSERT_EQ(cli->Wait(), 130) << cli->Out() << cli->Err();
            EXPECT_NE(cli->Err().find("stopping every lane"), std::string::npos);
            if (json) {
                const nlohmann::json report = nlohmann::json::parse(cli->Out(), nullptr, false);
                ASSERT_FALSE(report.is_discarded()) << cli->Out();
                EXPECT_EQ(report["succeeded"], false);
                ASSERT_EQ(report["lanes"].size(), c.lanes) << report.dump(2);
                for (const auto& lane : report["lanes"]) {
                    EXPECT_EQ(lane["stopped"], true) << lane.dump();
                    EXPECT_EQ(lane["succeeded"], false) << lane.dump();
                    EXPECT_EQ(lane["state"], "stopped") << lane.dump();
                    EXPECT_EQ(lane["message"], "Stopped") << lane.dump();
                }
                stopped += c.lanes;
                continue;
            }
            EXPECT_EQ(Count(cli->Out(), " stopped: Stopped\n"), c.lanes) << cli->Out();
            EXPECT_EQ(Count(cli->Out(), " failed: ") + Count(cli->Out(), " succeeded: "), 0u)
                << cli->Out();
            stopped += c.lanes;
        }
    }
    // The history keeps every one of them as stopped, never as the model
    // mismatch whose code a stop ends the stages with.
    auto csv = HistoryCli({"history", "--csv", "--failed", "--since", since});
    ASSERT_EQ(csv->Wait(), 0) << csv->Err();
    // Each with the code its stages ended with: 10002 from the port search,
    // or what the connect made of a stop while it waited for a known port.
    EXPECT_EQ(Count(csv->Out(), ",stopped,"), stopped) << csv->Out();
    EXPECT_EQ(Count(csv->Out(), ",Stopped,"), stopped) << csv->Out();
    EXPECT_EQ(Count(csv->Out(), ",stopped,10002,Stopped,"), 2u) << csv->Out();
    EXPECT_EQ(csv->Out().find("mismatched"), std::string::npos) << csv->Out();
    auto text = HistoryCli({"history", "--failed", "--since", since});
    ASSERT_EQ(text->Wait(), 0) << text->Err();
    EXPECT_EQ(text->Out().find("stopped (10002)"), std::string::npos) << text->Out();
}

// A single interrupt lets the handset being written finish and the run exit with 0; a second one
// quits at once and names the handset that is left half-written.
TEST_F(CliSimTest, InterruptWhileWritingFinishesTheHandsetUnlessPressedTwice) {
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "Ctrl-C twice" : "Ctrl-C once");
        auto cli = Cli({"upgrade", "--server", "1", "--user", "tech"});
        ASSERT_TRUE(WaitForLanesWaiting(*cli, 1)) << cli->Out() << cli->Err();
        // Slow enough that the download lasts several seconds.
        const std::string com = Plug(kFirstRef1, 1u << 20);
        // The signal must arrive during the download. Earlier, the lane would simply be stopped as
        // in the test before.
        ASSERT_TRUE(cli->WaitForOutput([](const std::string& text) {
            return text.find("Download flash now...") != std::string::npos;
        })) << cli->Out()
            << cli->Err();
        ::kill(cli->Pid(), SIGINT);
        const std::string finishing = "pelmo-cli: stopping every lane; " + com +
                                      " is being written and will be finished first";
        // The second signal is sent only after the first was answered; two equal signals sent
        // close together can reach a process as one.
        ASSERT_TRUE(cli->WaitForOutput([&](const std::string& text) {
            return text.find(finishing) != std::string::npos;
        })) << cli->Out()
            << cli->Err();
        if (!twice) {
            // The only lane still succeeded, so the interrupt leaves no trace in the exit status.
            ASSERT_EQ(cli->Wait(), 0) << cli->Out() << cli->Err();
            EXPECT_EQ(Count(cli->Out(), com + " succeeded: [" + com + "] Upgrade finished\n"), 1u)
                << cli->Out();
            continue;
        }
        ::kill(cli->Pid(), SIGINT);
        ASSERT_EQ(cli->Wait(), 130) << cli->Out() << cli->Err();
        EXPECT_NE(cli->Err().find("pelmo-cli: quitting at once; " + com +
                                  " is half-written and must be upgraded again\n"),
                  std::string::npos)
            << cli->Err();
        // The lane that was cut off must not appear as a success in the report.
        EXPECT_EQ(Count(cli->Out(), "succeeded: "), 0u) << cli->Out();
    }
}

// Covers a password that is missing, empty or wrong. The first two count as wrong usage with
// status 2, the refused login has status 3, and no lane gets as far as asking for a handset.
TEST_F(CliSimTest, LoginProblemsEndBeforeAnyLane) {
    struct Case {
        const char* name;
        // No value runs pelmo-cli without the variable, an empty string runs it with the variable
        // set to nothing.
        std::optional<std::string> password;
        int status;
        const char* text;
        const char* code;  // of the --json error document
    };
    const Case cases[] = {
        // No terminal to ask on either.
        {"no password", std::nullopt, 2, "no password", "usage"},
        {"empty password", std::string(), 2, "empty password", "usage"},
        {"wrong password", std::string("not-the-password"), 3, "Wrong server location",
         "login-refused"},
    };
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (json ? " --json" : ""));
            std::vector<std::string> args = {"upgrade", "--server", "1", "--user", "tech"};
            if (json) args.push_back("--json");
            auto cli = Cli(args, c.password);
            ASSERT_EQ(cli->Wait(), c.status) << cli->Out() << cli->Err();
            // The text goes to standard error with and without --json; the JSON document on
            // standard output carries it in addition.
            EXPECT_NE(cli->Err().find(c.text), std::string::npos) << cli->Err();
            // The missing prompts show that no lane was started.
            EXPECT_EQ(cli->Out().find(kInsertPrompt), std::string::npos);
            EXPECT_EQ(cli->Out().find(kPowerKeyPrompt), std::string::npos);
            if (!json) continue;
            const nlohmann::json error = nlohmann::json::parse(cli->Out(), nullptr, false);
            ASSERT_FALSE(error.is_discarded()) << cli->Out();
            EXPECT_EQ(error["error"]["code"], c.code) << error;
            EXPECT_NE(error["error"]["message"].get<std::string>().find(c.text), std::string::npos)
                << error;
        }
    }
}

TEST_F(CliSimTest, AnUnusableInstallationExitsWithFour) {
    // The installation settings beside a copy of pelmo-cli, each with one fault.
    struct Case {
        const char* name;
        std::string setting;  // the key replaced, empty: no settings file at all
        std::string value;
        const char* text;
        bool folder = false;  // a folder where the settings file should be
    };
    const Case cases[] = {
        {"no settings file", "", "", "cannot be read: No such file or directory"},
        {"settings file unreadable", "", "", "cannot be read: Is a directory", true},
        {"no login service", "LoginUrl1", "", "LoginUrl1 is empty"},
        {"CA file missing", "CaFile", "keys/absent.crt", "cannot be read"},
        {"no FOTA keys", "FotaKeyFolder", "keys/absent", "FOTA requests cannot be signed"},
        {"webhook in the clear", "WebhookUrl", "http://mes.example/hook",
         "unencrypted to another host"},
        {"webhook unsigned", "WebhookUrl", "https://mes.example/hook", "WebhookSecretFile is not"},
        {"no handsets", "MaxHandsets", "0", "MaxHandsets in "},
        {"more handsets than a USB host takes", "MaxHandsets", "33",
         "is '33': it takes a decimal number from 1 to 32"},
        {"handsets not decimal", "MaxHandsets", "0x10", "MaxHandsets in "},
        {"handsets not a number", "MaxHandsets", "sixteen", "is 'sixteen'"},
    };
    const std::string settings = Slurp(s_root + "/tool/pelmo-install.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tool = fs::path(s_root) / "broken-tool";
        fs::remove_all(tool);
        fs::create_directories(tool);
        fs::copy(fs::path(s_root) / "tool" / "pelmo-cli", tool / "pelmo-cli");
        fs::copy(fs::path(s_root) / "tool" / "keys", tool / "keys", fs::copy_options::recursive);
        if (!c.setting.empty()) {
            std::string text = settings;
            const std::regex key("\\n" + c.setting + "=[^\\n]*");
            text = std::regex_replace(text, key, "\n" + c.setting + "=" + c.value);
            if (text == settings) text += c.setting + "=" + c.value + "\n";
            std::ofstream(tool / "pelmo-install.ini") << text;
        }
        if (c.folder) fs::create_directory(tool / "pelmo-install.ini");
        Child cli(
            {(tool / "pelmo-cli").string(), "upgrade", "--server", "1", "--user", "tech", "--json"},
            Environment({"PELMO_PASSWORD", "DISPLAY"}, {"PELMO_PASSWORD=" + s_password}), true);
        ASSERT_EQ(cli.Wait(), 4) << cli.Out() << cli.Err();
        const nlohmann::json error = nlohmann::json::parse(cli.Out(), nullptr, false);
        ASSERT_FALSE(error.is_discarded()) << cli.Out();
        EXPECT_EQ(error["error"]["code"], "installation-unusable");
        EXPECT_NE(error["error"]["message"].get<std::string>().find(c.text), std::string::npos)
            << error;
        // The history has no other place to be looked for: the commands
        // that read it say why rather than answer from somewhere else.
        const std::vector<const char*> readers = c.setting.empty()
                                                     ? std::vector<const char*>{"history", "stats"}
                                                     : std::vector<const char*>{};
        for (const char* command : readers) {
            SCOPED_TRACE(command);
            Child reader({(tool / "pelmo-cli").string(), command, "--json"},
                         Environment({"DISPLAY"}, {}), true);
            ASSERT_EQ(reader.Wait(), 4) << reader.Out() << reader.Err();
            EXPECT_NE(reader.Err().find(c.text), std::string::npos) << reader.Err();
            const nlohmann::json refusal = nlohmann::json::parse(reader.Out(), nullptr, false);
            EXPECT_EQ(refusal["error"]["code"], "installation-unusable") << reader.Out();
        }
        fs::remove_all(tool);
    }
}

TEST_F(CliSimTest, DoctorReachesEveryServerWithTlsVerified) {
    auto doctor = Cli({"doctor"}, std::nullopt);
    const std::optional<int> status = doctor->Wait();
    // The machine's own udev rule and clock decide the status; the lines of
    // the installation's checks do not depend on them.
    ASSERT_TRUE(status == 0 || status == 1) << doctor->Out() << doctor->Err();
    const std::string out = doctor->Out();
    for (const char* server :
         {"LoginUrl1", "LoginUrl2", "UpgradeHost1", "UpgradeHost2", "FotaUrl", "LiveUpdateHost"}) {
        EXPECT_NE(out.find("ok    server " + std::string(server) + ": https://"), std::string::npos)
            << server << " in\n"
            << out;
    }
    EXPECT_EQ(Count(out, "TLS verified"), 6u) << out;
    // The servers date their answers: the clock is compared with theirs.
    EXPECT_NE(out.find(" the server\n"), std::string::npos) << out;
    for (const char* check :
         {"ok    challenge key: ", "ok    FOTA keys: ", "ok    CA file: ", "ok    disk space: "}) {
        EXPECT_NE(out.find(check), std::string::npos) << check << " in\n" << out;
    }
    EXPECT_EQ(status == 0, out.find("FAIL  ") == std::string::npos) << out;

    // A CA that is not the servers': every server fails its verification.
    const fs::path tool = fs::path(s_root) / "doctor-tool";
    fs::remove_all(tool);
    fs::create_directories(tool);
    fs::copy(fs::path(s_root) / "tool" / "pelmo-cli", tool / "pelmo-cli");
    std::string settings = Slurp(s_root + "/tool/pelmo-install.ini");
    settings = std::regex_replace(settings, std::regex("\nCaFile=[^\n]*"),
                                  "\nCaFile=" + s_root + "/run/pki/untrusted-ca.crt");
    std::ofstream(tool / "pelmo-install.ini") << settings;
    Child wrong({(tool / "pelmo-cli").string(), "doctor"}, Environment({"DISPLAY"}, {}), true);
    ASSERT_EQ(wrong.Wait(), 1) << wrong.Out() << wrong.Err();
    EXPECT_EQ(Count(wrong.Out(), "certificate did not verify"), 6u) << wrong.Out();
    fs::remove_all(tool);
}

TEST_F(CliSimTest, EventsStreamEveryLaneChangeThenTheReport) {
    auto cli = Cli({"upgrade", "--server", "1", "--user", "tech", "--handsets", "2", "--events"});
    // Each lane's event of asking for its handset, before it is plugged.
    for (const auto& [lane, handset] : {std::pair{0, kFirstRef1}, std::pair{1, kRef2}}) {
        const std::regex asks("\"lane\":" + std::to_string(lane) +
                              ",\"port\":0,\"stage\":\"[a-z -]+\",\"status\":\"Please "
                              "(insert|long press)");
        ASSERT_TRUE(cli->WaitForOutput(
            [&](const std::string& out) { return std::regex_search(out, asks); }, true))
            << cli->Out();
        Plug(handset, 1u << 20);  // slow enough for a tick to see it download
    }
    ASSERT_EQ(cli->Wait(), 0) << cli->Out() << cli->Err();
    // Standard output holds the events alone.
    std::vector<nlohmann::json> events;
    std::istringstream out(cli->Out());
    for (std::string line; std::getline(out, line);) {
        events.push_back(nlohmann::json::parse(line, nullptr, false));
        ASSERT_FALSE(events.back().is_discarded()) << line;
    }
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["type"], "start");
    EXPECT_EQ(events.front()["schemaVersion"], 2);
    EXPECT_EQ(events.back()["type"], "end");
    EXPECT_EQ(events.back()["report"]["succeeded"], true);
    EXPECT_EQ(events.back()["report"]["lanes"].size(), 2u);
    std::vector<std::set<std::string>> stages(2);
    std::vector<std::set<std::string>> statuses(2);
    std::vector<std::string> lastStage(2);
    bool downloading[2] = {false, false};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["seq"], i) << events[i];
        if (events[i]["type"] != "lane") continue;
        const int lane = events[i]["lane"];
        ASSERT_TRUE(lane == 0 || lane == 1) << events[i];
        stages[lane].insert(events[i]["stage"].get<std::string>());
        statuses[lane].insert(events[i]["status"].get<std::string>());
        lastStage[lane] = events[i]["stage"].get<std::string>();
        EXPECT_TRUE(events[i]["progress"].is_number()) << events[i];
        EXPECT_TRUE(events[i].contains("speed")) << events[i];
        EXPECT_TRUE(events[i].contains("totalSpeed")) << events[i];
        if (!events[i]["speed"].is_null()) downloading[lane] = true;
    }
    for (int lane = 0; lane < 2; ++lane) {
        EXPECT_TRUE(statuses[lane].count("Upgrade finished!")) << lane;
        EXPECT_GT(statuses[lane].size(), 3u) << lane;
        // The stages as the history names them, the status texts apart.
        for (const char* stage : {"port discovery", "download", "restart"}) {
            EXPECT_TRUE(stages[lane].count(stage)) << lane << " never in " << stage;
        }
        EXPECT_EQ(lastStage[lane], "restart") << lane;
        for (const std::string& stage : stages[lane]) {
            EXPECT_EQ(statuses[lane].count(stage), 0u) << stage;
        }
        EXPECT_TRUE(downloading[lane]) << "no event gave lane " << lane << " a speed";
    }
}

// The JSON report of "pelmo-cli history" for one handset.
nlohmann::json HistoryOf(const std::string& imei, std::string* err = nullptr) {
    // Filters by IMEI, which leaves out what other tests added to the shared history. The caller
    // may pass err to get the standard error of this run, where a start tells of interrupted
    // upgrades.
    auto history = CliSimTest::HistoryCli({"history", "--json", "--imei", imei});
    EXPECT_EQ(history->Wait(), 0) << history->Out() << history->Err();
    if (err != nullptr) *err = history->Err();
    nlohmann::json report = nlohmann::json::parse(history->Out(), nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << history->Out();
    return report;
}

TEST_F(CliSimTest, KilledDuringTheDownloadShowsAsInterruptedAtTheNextStart) {
    const Handset handset{"QX71EU0100001", "354000000150001"};
    auto cli = Cli({"upgrade", "--server", "1", "--user", "tech"});
    ASSERT_TRUE(WaitForLanesWaiting(*cli, 1)) << cli->Out() << cli->Err();
    const std::string port = Plug(handset, 200000);
    ASSERT_TRUE(cli->WaitForOutput([](const std::string& text) {
        return text.find("Download flash now") != std::string::npos;
    })) << cli->Out()
        << cli->Err();
    ::kill(cli->Pid(), SIGKILL);
    EXPECT_FALSE(cli->Wait().has_value());
    UnplugEverywhere(handset);

    // The next run marks it, says so, and tells it again when the handset
    // comes back.
    auto again = Cli({"upgrade", "--server", "1", "--user", "tech"});
    ASSERT_TRUE(WaitForLanesWaiting(*again, 1)) << again->Out() << again->Err();
    const std::string err = again->Err();
    EXPECT_NE(err.find("IMEI " + handset.imei + " on " + port + ": interrupted during download"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("must be upgraded again"), std::string::npos) << err;
    Plug(handset);
    ASSERT_EQ(again->Wait(), 0) << again->Out() << again->Err();
    EXPECT_NE(again->Out().find("The last upgrade of this handset was interrupted during "
                                "download; upgrade it again"),
              std::string::npos)
        << again->Out();
    const std::string log = Slurp(s_root + "/logs/pelmo.log");
    EXPECT_NE(log.find("IMEI " + handset.imei + ": last upgrade (attempt "), std::string::npos);
    EXPECT_NE(log.find(port + ") was interrupted during download"), std::string::npos);

    std::string historyErr;
    nlohmann::json report = HistoryOf(handset.imei, &historyErr);
    // Marked once: no later start tells it again.
    EXPECT_EQ(historyErr.find("interrupted during"), std::string::npos) << historyErr;
    ASSERT_EQ(report["attempts"].size(), 2u) << report.dump(2);
    const nlohmann::json& attempt = report["attempts"][0];
    EXPECT_EQ(attempt["state"], "interrupted");
    EXPECT_EQ(attempt["resultMessage"], "interrupted during download");
    EXPECT_EQ(attempt["port"], std::stoi(port.substr(3)));
    EXPECT_EQ(attempt["cuRef"], handset.cuRef);
    EXPECT_TRUE(attempt["ended"].is_null());
    EXPECT_EQ(attempt["stages"].back()["stage"], "download");
    EXPECT_EQ(report["attempts"][1]["state"], "succeeded");
}

TEST_F(CliSimTest, HistoryListsAttemptsForPeopleAndScripts) {
    const Handset good{"QX71EU0100001", "354000000160001"};
    const Handset wrongModel{"QX55EU0100001", "354000000160002"};
    for (const Handset& h : {good, wrongModel}) {
        auto cli = Cli({"upgrade", "--server", "1", "--user", "tech"});
        PlugWhenAsked(*cli, {h});
        cli->Wait();
    }

    nlohmann::json ok = HistoryOf(good.imei);
    EXPECT_EQ(ok["format"], 1);
    ASSERT_EQ(ok["attempts"].size(), 1u) << ok.dump(2);
    const nlohmann::json& a = ok["attempts"][0];
    EXPECT_EQ(a["command"], "upgrade");
    EXPECT_EQ(a["state"], "succeeded");
    EXPECT_EQ(a["resultCode"], 0);
    EXPECT_EQ(a["user"], "tech");
    EXPECT_EQ(a["source"], "FOTA");
    EXPECT_FALSE(a["versionBefore"].get<std::string>().empty());
    EXPECT_FALSE(a["versionAfter"].get<std::string>().empty());
    EXPECT_GT(a["bytesWritten"].get<uint64_t>(), 5000000u);
    EXPECT_GT(a["averageMBps"].get<double>(), 0);
    EXPECT_EQ(a["nck"]["written"], true);
    EXPECT_EQ(a["stages"].size(), 11u);
    EXPECT_EQ(a["uuid"].get<std::string>().size(), 36u);

    nlohmann::json failed = HistoryOf(wrongModel.imei);
    ASSERT_EQ(failed["attempts"].size(), 1u);
    EXPECT_EQ(failed["attempts"][0]["state"], "failed");
    EXPECT_EQ(failed["attempts"][0]["resultCode"], 10002);

    // --failed keeps the failure, not the success.
    auto onlyFailed = HistoryCli({"history", "--json", "--failed"});
    ASSERT_EQ(onlyFailed->Wait(), 0) << onlyFailed->Err();
    const std::string failedOut = onlyFailed->Out();
    EXPECT_NE(failedOut.find(wrongModel.imei), std::string::npos);
    EXPECT_EQ(failedOut.find(good.imei), std::string::npos);

    auto csv = HistoryCli({"history", "--csv", "--imei", good.imei});
    ASSERT_EQ(csv->Wait(), 0) << csv->Err();
    std::istringstream lines(csv->Out());
    std::string header, row, more;
    std::getline(lines, header);
    std::getline(lines, row);
    EXPECT_FALSE(std::getline(lines, more)) << csv->Out();
    EXPECT_EQ(header.rfind("id,uuid,bench,command,slot,port,imei,cu_ref,", 0), 0u) << header;
    EXPECT_NE(row.find("," + good.imei + "," + good.cuRef + ","), std::string::npos) << row;
    EXPECT_NE(row.find(",succeeded,0,"), std::string::npos) << row;

    auto text = HistoryCli({"history", "--imei", wrongModel.imei});
    ASSERT_EQ(text->Wait(), 0) << text->Err();
    EXPECT_NE(text->Out().find("failed (10002)"), std::string::npos) << text->Out();

    auto future = HistoryCli({"history", "--json", "--since", "2999-01-01"});
    ASSERT_EQ(future->Wait(), 0) << future->Err();
    EXPECT_EQ(nlohmann::json::parse(future->Out(), nullptr, false)["attempts"].size(), 0u);

    const std::vector<std::vector<std::string>> badUsage = {
        {"--imei"},          {"--imei", "35x"}, {"--since", "yesterday"}, {"--since", "2026-02-30"},
        {"--json", "--csv"}, {"--everything"},
    };
    for (const std::vector<std::string>& args : badUsage) {
        std::vector<std::string> all = {"history"};
        all.insert(all.end(), args.begin(), args.end());
        auto bad = HistoryCli(all);
        EXPECT_EQ(bad->Wait(), 2) << args[0];
        EXPECT_NE(bad->Err().find("usage: pelmo-cli history"), std::string::npos) << bad->Err();
        // With --json, the one document is the usage error.
        if (std::find(args.begin(), args.end(), "--json") == args.end()) {
            EXPECT_EQ(bad->Out(), "");
            continue;
        }
        const nlohmann::json error = nlohmann::json::parse(bad->Out(), nullptr, false);
        ASSERT_FALSE(error.is_discarded()) << bad->Out();
        EXPECT_EQ(error["error"]["code"], "usage") << error;
    }
}

TEST_F(CliSimTest, WebhookGetsEveryAttemptOnceInOrderAcrossAKilledRun) {
    const std::string secret = "line-4-secret";
    const std::string secretFile = s_root + "/run/webhook.secret";
    std::ofstream(secretFile) << secret << "\n";
    fs::permissions(secretFile, fs::perms::owner_read | fs::perms::owner_write);
    pelmo::test::WebhookReceiver receiver(secret);
    const int port = receiver.Start();
    ASSERT_NE(port, 0);
    receiver.Stop();  // away while the first run ends its attempt
    InstallationEdit edit(s_root, "webhook",
                          {"WebhookUrl=" + receiver.Url(), "WebhookSecretFile=" + secretFile});

    const Handset first{"QX71EU0100001", "354000000170001"};
    const Handset third{"QX71EU0100001", "354000000170003"};
    auto killed = Cli({"upgrade", "--server", "1", "--user", "tech", "--handsets", "2"});
    PlugWhenAsked(*killed, {first});
    // The first attempt has ended (its document waits) while the second
    // lane waits for its handset: then the run is killed.
    auto ended = [&] {
        auto history = HistoryCli({"history", "--json", "--imei", first.imei});
        history->Wait();
        const nlohmann::json doc = nlohmann::json::parse(history->Out(), nullptr, false);
        return !doc.is_discarded() && doc["attempts"].size() == 1 &&
               doc["attempts"][0]["state"] == "succeeded";
    };
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ended()) << killed->Out() << killed->Err();
    ::kill(killed->Pid(), SIGKILL);
    EXPECT_FALSE(killed->Wait().has_value());
    UnplugEverywhere(first);

    // Back, refusing the second document: the attempt the kill interrupted.
    receiver.Answer({204, 400});
    ASSERT_EQ(receiver.Start(port), port);
    auto next = Cli({"upgrade", "--server", "1", "--user", "tech"});
    PlugWhenAsked(*next, {third});
    ASSERT_EQ(next->Wait(), 0) << next->Out() << next->Err();
    ASSERT_TRUE(receiver.WaitForDelivered(2));
    const std::vector<pelmo::test::WebhookReceiver::Received> got = receiver.All();
    ASSERT_EQ(got.size(), 3u);
    std::vector<nlohmann::json> docs;
    for (const auto& r : got) {
        EXPECT_TRUE(r.signatureOk) << r.body;
        docs.push_back(nlohmann::json::parse(r.body, nullptr, false));
        ASSERT_FALSE(docs.back().is_discarded()) << r.body;
        EXPECT_EQ(docs.back()["uuid"], r.attempt);
    }
    EXPECT_EQ(docs[0]["imei"], first.imei);
    EXPECT_EQ(docs[0]["state"], "succeeded");
    EXPECT_EQ(docs[0]["stages"].back()["stage"], "restart");
    EXPECT_EQ(docs[1]["state"], "interrupted");
    EXPECT_EQ(got[1].answered, 400);
    EXPECT_EQ(docs[2]["imei"], third.imei);
    EXPECT_EQ(docs[2]["state"], "succeeded");

    // The history lists the refused one, for people and for scripts.
    auto text = HistoryCli({"history"});
    ASSERT_EQ(text->Wait(), 0) << text->Err();
    EXPECT_NE(text->Out().find("Webhook documents the receiver refused"), std::string::npos)
        << text->Out();
    EXPECT_NE(text->Out().find(got[1].attempt), std::string::npos) << text->Out();
    auto json = HistoryCli({"history", "--json"});
    ASSERT_EQ(json->Wait(), 0) << json->Err();
    const nlohmann::json listed = nlohmann::json::parse(json->Out(), nullptr, false);
    ASSERT_EQ(listed["undeliverable"].size(), 1u) << json->Out();
    EXPECT_EQ(listed["undeliverable"][0]["uuid"], got[1].attempt);
    EXPECT_EQ(listed["undeliverable"][0]["answer"], "HTTP 400: refused by the test");
}

// A free TCP port on 127.0.0.1 at the time of asking.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// A Prometheus server of the test's own, scraping `target` every second.
class PrometheusServer {
  public:
    PrometheusServer(const std::string& folder, const std::string& target,
                     const std::string& rules) {
        fs::create_directories(folder);
        const std::string config = folder + "/prometheus.yml";
        std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                              << "rule_files: ['" << rules << "']\n"
                              << "scrape_configs:\n  - job_name: pelmo\n    static_configs:\n"
                              << "      - targets: ['" << target << "']\n";
        m_port = FreePort();
        const char* binary = "/usr/bin/prometheus";
        if (::access(binary, X_OK) != 0) {
            m_why = std::string(binary) + " is not installed (Debian package prometheus)";
            return;
        }
        m_child = std::make_unique<Child>(
            std::vector<std::string>{binary, "--config.file=" + config,
                                     "--storage.tsdb.path=" + folder + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(m_port)},
            Environment({}, {}), true);
        httplib::Client client("127.0.0.1", m_port);
        const auto until = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < until) {
            auto ready = client.Get("/-/ready");
            if (ready && ready->status == 200) return;
            int status = 0;
            if (::waitpid(m_child->Pid(), &status, WNOHANG) == m_child->Pid()) break;
            std::this_thread::sleep_for(100ms);
        }
        m_why = "prometheus did not start:\n" + m_child->Err();
        m_child.reset();
    }

    // Empty once it serves; else why it cannot.
    const std::string& WhyNot() const { return m_why; }

    // The value of an instant query's single series; nothing while the
    // query gives no series.
    std::optional<double> Query(const std::string& query) {
        httplib::Client client("127.0.0.1", m_port);
        auto res = client.Get("/api/v1/query", httplib::Params{{"query", query}}, {});
        if (!res || res->status != 200) return std::nullopt;
        const nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
        if (doc.is_discarded() || doc["data"]["result"].size() != 1) return std::nullopt;
        return std::stod(doc["data"]["result"][0]["value"][1].get<std::string>());
    }

    // Waits until `query` gives `value`; false after the hang guard.
    bool WaitFor(const std::string& query, double value) {
        const auto until = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < until) {
            if (Query(query) == value) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

  private:
    int m_port = 0;
    std::string m_why;
    std::unique_ptr<Child> m_child;
};

TEST_F(CliSimTest, PrometheusScrapesTheLanesOfAnUpgrade) {
    const int metricsPort = FreePort();
    ASSERT_NE(metricsPort, 0);
    const std::string target = "127.0.0.1:" + std::to_string(metricsPort);
    PrometheusServer prometheus(
        s_root + "/prometheus", target,
        std::string(PELMO_SOURCE_DIR) + "/packaging/prometheus/pelmo-rules.yml");
    if (!prometheus.WhyNot().empty()) GTEST_SKIP() << prometheus.WhyNot();
    InstallationEdit edit(s_root, "metrics", {"MetricsListen=" + target});

    const Handset first{"QX71EU0100001", "354000000180001"};
    const Handset second{"QX71EU0200001", "354000000180002"};
    auto cli = Cli({"upgrade", "--server", "1", "--user", "tech", "--handsets", "2"});
    PlugWhenAsked(*cli, {first});
    // One attempt ended while the second lane waits for its handset.
    EXPECT_TRUE(
        prometheus.WaitFor("sum(pelmo_attempts_total{outcome=\"succeeded\",code=\"0\"})", 1))
        << cli->Out() << cli->Err();
    EXPECT_TRUE(prometheus.WaitFor("pelmo_lanes{stage=\"port discovery\"}", 1));
    EXPECT_EQ(prometheus.Query("pelmo_attempt_duration_seconds_count"), 1.0);
    EXPECT_GT(prometheus.Query("pelmo_bytes_written_total").value_or(0), 5000000.0);
    EXPECT_EQ(prometheus.Query("count(pelmo_build_info)"), 1.0);
    EXPECT_NE(cli->Err().find("metrics on http://" + target + "/metrics"), std::string::npos)
        << cli->Err();

    ASSERT_TRUE(WaitForLanesWaiting(*cli, 2)) << cli->Out() << cli->Err();
    Plug(second);
    ASSERT_EQ(cli->Wait(), 0) << cli->Out() << cli->Err();
}

}  // namespace

// Positions learnt by plugging one handset into each in turn: its boot-ROM
// and high-speed ports come up at different locations (the two sides of a
// hub), and both belong to the position. Lanes then show the position of
// their handset, find its high-speed port on the other side, and record
// it; a handset at a location no position knows is shown as such.
TEST_F(CliSimTest, PositionsAreLearntByPluggingAndShownOnTheLanes) {
    const std::string file = s_root + "/settings/bench-positions.ini";
    struct RemoveFile {
        std::string path;
        ~RemoveFile() { std::remove(path.c_str()); }
    } removeFile{file};
    const Handset learner{"QX71EU0100001", "354000000130000"};
    const std::string hub[2][2] = {{"5-1.1", "6-1.1"}, {"5-1.2", "6-1.2"}};

    auto learn = HistoryCli({"positions", "learn", "--count", "2"});
    for (int position = 1; position <= 2; ++position) {
        const std::string asks = "Position " + std::to_string(position) + ": Plug a switched-off";
        ASSERT_TRUE(learn->WaitForOutput(
            [&](const std::string& out) { return out.find(asks) != std::string::npos; }))
            << learn->Out() << learn->Err();
        Plug(learner, 0, true, hub[position - 1][0], hub[position - 1][1]);
        const std::string learnt = "Position " + std::to_string(position) + " learnt: " +
                                   hub[position - 1][0] + " " + hub[position - 1][1];
        ASSERT_TRUE(learn->WaitForOutput(
            [&](const std::string& out) { return out.find(learnt) != std::string::npos; }))
            << learn->Out() << learn->Err();
    }
    ASSERT_EQ(learn->Wait(), 0) << learn->Out() << learn->Err();

    auto relabel = HistoryCli({"positions", "relabel", "2", "left hub 2"});
    ASSERT_EQ(relabel->Wait(), 0) << relabel->Err();
    auto list = HistoryCli({"positions", "--json"});
    ASSERT_EQ(list->Wait(), 0) << list->Err();
    const nlohmann::json listed = nlohmann::json::parse(list->Out(), nullptr, false);
    ASSERT_EQ(listed["positions"].size(), 2u) << list->Out();
    EXPECT_EQ(listed["positions"][1]["number"], 2);
    EXPECT_EQ(listed["positions"][1]["label"], "left hub 2");
    EXPECT_EQ(listed["positions"][1]["locations"],
              (nlohmann::json{hub[1][0], hub[1][1]}));

    // Lane 0's handset in position 2, lane 1's at a place no position knows.
    const Handset atPosition{"QX71EU0100001", "354000000130017"};
    const Handset elsewhere{"QX71EU0100001", "354000000130024"};
    auto cli = Cli({"upgrade", "--server", "1", "--user", "tech", "--handsets", "2", "--events"});
    const std::pair<Handset, std::pair<std::string, std::string>> plugs[] = {
        {atPosition, {hub[1][0], hub[1][1]}}, {elsewhere, {"5-1.9", "5-1.9"}}};
    for (int lane = 0; lane < 2; ++lane) {
        const std::regex asks("\"lane\":" + std::to_string(lane) +
                              ",\"port\":0,\"stage\":\"[a-z -]+\",\"status\":\"Please "
                              "(insert|long press)");
        ASSERT_TRUE(cli->WaitForOutput(
            [&](const std::string& out) { return std::regex_search(out, asks); }, true))
            << cli->Out();
        Plug(plugs[lane].first, 0, true, plugs[lane].second.first, plugs[lane].second.second);
    }
    ASSERT_EQ(cli->Wait(), 0) << cli->Out() << cli->Err();
    std::string lastLine;
    std::istringstream out(cli->Out());
    for (std::string line; std::getline(out, line);) lastLine = line;
    const nlohmann::json end = nlohmann::json::parse(lastLine, nullptr, false);
    ASSERT_EQ(end["report"]["lanes"].size(), 2u) << lastLine;
    const nlohmann::json& first = end["report"]["lanes"][0]["position"];
    EXPECT_EQ(first["number"], 2) << first;
    EXPECT_EQ(first["label"], "left hub 2");
    const nlohmann::json& second = end["report"]["lanes"][1]["position"];
    EXPECT_TRUE(second["number"].is_null()) << second;
    EXPECT_EQ(second["location"], "5-1.9");
    // The board's lines show the place behind the port.
    EXPECT_NE(cli->Err().find(" P2 "), std::string::npos) << cli->Err();
    EXPECT_NE(cli->Err().find(" P? "), std::string::npos) << cli->Err();

    const nlohmann::json recorded = HistoryOf(atPosition.imei);
    ASSERT_FALSE(recorded["attempts"].empty());
    EXPECT_EQ(recorded["attempts"].back()["position"]["number"], 2);
    EXPECT_EQ(recorded["attempts"].back()["position"]["label"], "left hub 2");
    const nlohmann::json unknown = HistoryOf(elsewhere.imei);
    ASSERT_FALSE(unknown["attempts"].empty());
    EXPECT_TRUE(unknown["attempts"].back()["position"]["number"].is_null());

    auto forget = HistoryCli({"positions", "forget", "1"});
    ASSERT_EQ(forget->Wait(), 0) << forget->Err();
    auto again = HistoryCli({"positions"});
    ASSERT_EQ(again->Wait(), 0);
    EXPECT_EQ(again->Out().find("\n1 "), std::string::npos) << again->Out();
    EXPECT_NE(again->Out().find("left hub 2"), std::string::npos) << again->Out();
}

// RetryBeforeWrite=1: a handset that refuses every connect of the first try
// is served by a second try, each its own attempt; a handset whose write
// fails is not tried again. The station figures count every try.
TEST_F(CliSimTest, ALaneStartsAgainOnlyWhenNothingWasWritten) {
    const std::string settings = s_root + "/tool/pelmo-install.ini";
    struct RestoreFile {
        std::string path;
        std::string text;
        ~RestoreFile() { std::ofstream(path, std::ios::trunc) << text; }
    } restore{settings, Slurp(settings)};
    std::ofstream(settings, std::ios::app) << "RetryBeforeWrite=1\n";

    const struct {
        Handset handset;
        nlohmann::json faults;
        int exit;
        std::vector<std::pair<std::string, int>> attempts;  // state and try
    } cases[] = {
        // The connect tries five times: all five refused.
        {{"QX71EU0100001", "354000000140006"},
         {{"refuse_connects", 5}},
         0,
         {{"failed", 1}, {"succeeded", 2}}},
        {{"QX71EU0100001", "354000000140014"},
         {{"fail_write_region", "ANDROID"}},
         1,
         {{"failed", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults.dump());
        auto cli = Cli({"upgrade", "--server", "1", "--user", "tech", "--handsets", "1"});
        ASSERT_TRUE(WaitForLanesWaiting(*cli, 1)) << cli->Out() << cli->Err();
        Plug(c.handset, 0, true, "", "", c.faults);
        EXPECT_EQ(cli->Wait(), c.exit) << cli->Out() << cli->Err();
        UnplugEverywhere(c.handset);
        // The first try failed before the IMEI was read: its attempt has
        // none, but its port and slot are the second try's.
        auto history = HistoryCli({"history", "--json"});
        ASSERT_EQ(history->Wait(), 0) << history->Err();
        const nlohmann::json all = nlohmann::json::parse(history->Out(), nullptr, false);
        ASSERT_GE(all["attempts"].size(), c.attempts.size());
        std::vector<std::pair<std::string, int>> got;
        for (size_t i = all["attempts"].size() - c.attempts.size(); i < all["attempts"].size();
             ++i) {
            got.emplace_back(all["attempts"][i]["state"], all["attempts"][i]["try"]);
        }
        EXPECT_EQ(got, c.attempts);
        const nlohmann::json& last = all["attempts"].back();
        EXPECT_EQ(last["imei"], c.handset.imei);
    }

    // Through the same history: the retried handset is one handset that
    // did not pass at its first attempt, the other failed.
    auto stats = HistoryCli({"stats", "--json", "--by", "code"});
    ASSERT_EQ(stats->Wait(), 0) << stats->Err();
    const nlohmann::json figures = nlohmann::json::parse(stats->Out(), nullptr, false);
    ASSERT_EQ(figures["benches"].size(), 1u) << stats->Out();
    const nlohmann::json& bench = figures["benches"][0]["figures"];
    EXPECT_GE(bench["attempts"].get<int>(), 3);
    EXPECT_GE(bench["failuresByCode"]["3023"].get<int>(), 1) << bench;
    EXPECT_LT(bench["firstPassYield"].get<double>(), 1.0);
    bool code3023 = false;
    for (const auto& group : figures["benches"][0]["groups"]) code3023 |= group["key"] == "3023";
    EXPECT_TRUE(code3023);
    auto csv = HistoryCli({"stats", "--csv", "--by", "position"});
    ASSERT_EQ(csv->Wait(), 0) << csv->Err();
    EXPECT_EQ(csv->Out().rfind("bench,by,key,label,attempts,", 0), 0u) << csv->Out();
}
