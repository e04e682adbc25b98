// pelmo-handset as tests and the demo use it: serve, plug, list, dump, unplug.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "handset_fixture.h"

extern char** environ;

namespace pelmo::sim::testing {
namespace {

std::string Program() {
    const char* build = std::getenv("PELMO_BUILD_DIR");
    return std::string(build ? build : ".") + "/sim/handset/pelmo-handset";
}

pid_t Start(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    std::string program = Program();
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class HandsetCliTest : public HandsetTest {
  protected:
    // Runs a client command; returns its exit code, its output in `out`.
    int Run(std::vector<std::string> args, std::string& out) {
        args.push_back("--control");
        args.push_back(socket_);
        const std::string file = dir_ + "/stdout";
        int rc = Wait(Start(args, file));
        out = Slurp(file);
        return rc;
    }
    std::string socket_ = dir_ + "/control.sock";
};

TEST_F(HandsetCliTest, ServePlugDumpUnplug) {
    {
        std::ofstream(dir_ + "/p.json") << R"({"sla_public_key": "sla_public.pem",
            "commercial_reference": "K407X-2ACNZW1", "emmc": {"user": 67108864}})";
    }
    pid_t server = Start({"serve", "--control", socket_, "--registry", registry_, "--work", work_},
                         dir_ + "/server.out");
    ASSERT_GT(server, 0);
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::string out;
    ASSERT_EQ(Run({"plug", dir_ + "/p.json"}, out), 0);
    ASSERT_EQ(out.rfind("COM", 0), 0u) << out;
    const std::string com = out.substr(0, out.find('\n'));
    EXPECT_EQ(Registry().size(), 1u);
    ASSERT_EQ(Run({"list"}, out), 0);
    EXPECT_NE(out.find(com + " USB\\VID_0E8D&PID_2000"), std::string::npos) << out;

    const std::string dump = dir_ + "/block.bin";
    ASSERT_EQ(
        Run({"dump", "--com", com.substr(3), "--address", "0x2000000", "--length", "4096", dump},
            out),
        0);
    std::string block = Slurp(dump);
    ASSERT_EQ(block.size(), 4096u);
    EXPECT_EQ(block.substr(0xA6, 13), "K407X-2ACNZW1");
    EXPECT_NE(
        Run({"dump", "--com", com.substr(3), "--address", "0x3FFFFFF", "--length", "2", dump}, out),
        0);
    EXPECT_NE(Run({"dump", "--com", com.substr(3), "--region", "ANDROID", dump}, out), 0);

    EXPECT_EQ(Run({"unplug", com}, out), 0);
    EXPECT_TRUE(Registry().empty());
    EXPECT_NE(Run({"unplug", com}, out), 0);
    EXPECT_EQ(Run({"plug", dir_ + "/p.json"}, out), 0);

    ::kill(server, SIGTERM);
    EXPECT_EQ(Wait(server), 0);
    EXPECT_TRUE(Registry().empty());
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_TRUE(std::filesystem::is_empty(work_));
}

TEST_F(HandsetCliTest, NoServerIsAnError) {
    std::string out;
    EXPECT_EQ(Run({"list"}, out), 1);
    EXPECT_EQ(Run({"bogus"}, out), 2);
}

}  // namespace
}  // namespace pelmo::sim::testing
