// "pelmo-cli history": the upgrade attempts of this installation's
// history, for people (a table) and scripts (--json, --csv).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "core/app/installation_settings.h"
#include "core/platform_api/platform.h"
#include "core/tools/history_report.h"
#include "core/worker/lane_journal.h"
#include "platform/assembly/standard_platform.h"
#include "platform/history/history_store.h"
#include "platform/os/linux_os_services.h"

namespace pelmo::cli {

namespace {

constexpr const char* kUsage =
    "usage: pelmo-cli history [--imei IMEI] [--since DATE] [--failed] [--json | --csv]\n"
    "  --imei IMEI    only the attempts on this handset\n"
    "  --since DATE   only attempts started at or after DATE (local time:\n"
    "                 YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS)\n"
    "  --failed       only attempts that failed, were stopped or interrupted\n"
    "  --json         the attempts as JSON, every field\n"
    "  --csv          the attempts as CSV, every field\n";

enum class Form { kText, kJson, kCsv };

struct HistoryOptions {
    HistoryFilter filter;
    Form form = Form::kText;
};

bool IsImei(const std::string& text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool Parse(int argc, char** argv, HistoryOptions* o, std::string* error) {
    bool formGiven = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--imei") {
            if (!value(&v)) return false;
            if (!IsImei(v)) {
                *error = "--imei takes the handset's IMEI (digits only), not '" + v + "'";
                return false;
            }
            o->filter.strImei = v;
        } else if (arg == "--since") {
            if (!value(&v)) return false;
            if (!ParseHistoryDate(v, &o->filter.tSinceMs)) {
                *error = "--since takes a date YYYY-MM-DD[THH:MM[:SS]], not '" + v + "'";
                return false;
            }
        } else if (arg == "--failed") {
            o->filter.bFailedOnly = true;
        } else if (arg == "--json" || arg == "--csv") {
            if (formGiven) {
                *error = "--json and --csv exclude each other";
                return false;
            }
            formGiven = true;
            o->form = arg == "--json" ? Form::kJson : Form::kCsv;
        } else {
            *error = "unknown argument '" + arg + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

int RunHistory(int argc, char** argv) {
    HistoryOptions options;
    std::string error;
    if (!Parse(argc, argv, &options, &error)) {
        std::fprintf(stderr, "pelmo-cli: %s\n%s", error.c_str(), kUsage);
        return 2;
    }

    LinuxOsServices os(OsConfig{});
    const InstallationSettings install = LoadAndInstallInstallation(os.GetExecutablePath());
    std::unique_ptr<UpgradeHistory> history = history::MakeUpgradeHistory(
        {install.strHistoryDatabase, install.strStateFolder, install.strCaFile});
    Platform platform;
    platform.history = history.get();
    InstallPlatform(platform);

    int status = 0;
    std::vector<AttemptRecord> interrupted;
    if (!OpenUpgradeHistory(&interrupted)) {
        std::fprintf(stderr, "pelmo-cli: %s\n", TakeHistoryFailure().c_str());
        status = 1;
    } else {
        std::string notice = InterruptedUpgradesText(interrupted);
        if (!notice.empty()) std::fprintf(stderr, "pelmo-cli: %s\n", notice.c_str());

        std::vector<AttemptRecord> attempts;
        std::string cause;
        // A partial answer (a server away) is still shown, and said so.
        if (QueryUpgradeHistory(options.filter, &attempts, &cause) != 0) {
            std::fprintf(stderr, "pelmo-cli: %s\n", cause.c_str());
            status = 1;
        }
        std::string out = options.form == Form::kJson  ? HistoryJson(attempts) + "\n"
                          : options.form == Form::kCsv ? HistoryCsv(attempts)
                                                       : HistoryText(attempts);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    InstallPlatform(Platform{});
    return status;
}

}  // namespace pelmo::cli
