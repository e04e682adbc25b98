#include "sim/pack/pack_command.h"

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/formats/scrambled_file.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/da_file.h"
#include "sim/pack/demo_package.h"
#include "sim/pack/package_builder.h"

namespace pelmo::pack {

namespace {

// Kept by hand beside the handlers: a new command or option needs a change here, in its handler
// and, for a command, in RunPackCommand.
constexpr const char* kUsage =
    "usage: pelmo-pack build ROOT --db FILE [--imei FILE]... [--image FILE]... [--scatter FILE]\n"
    "                        [--key FILE]\n"
    "       pelmo-pack make-demo ROOT [--inputs FOLDER] [--set-mib N] [--key FILE]\n"
    "       pelmo-pack sign ROOT [--key FILE]\n"
    "       pelmo-pack scramble IN OUT\n"
    "       pelmo-pack show FILE\n"
    "       pelmo-pack nck FILE\n"
    "       pelmo-pack da OUT VERSION [PAYLOAD]\n"
    "       pelmo-pack auth OUT PUBKEY\n";

// For a malformed command line. Returning the status lets a handler report and leave in one
// statement.
int Usage(std::ostream& err, const std::string& why) {
    err << "pelmo-pack: " << why << "\n" << kUsage;
    return 2;
}

// For a well-formed command whose work failed; the usage text is left out so that the reason stays
// visible.
int Fail(std::ostream& err, const std::string& why) {
    err << "pelmo-pack: " << why << "\n";
    return 1;
}

// The key that signs a package's manifest: --key, else the installation's
// own package key when its key set (pelmo-sim-keys) brought one.
std::string PackageKey(const std::string& root, const std::string& given) {
    // A key named by the user is returned unchecked, so a wrong path shows up as an error when
    // signing rather than falling back to the installation's key.
    if (!given.empty()) return given;
    // With an empty root the lookup is relative to the working directory.
    std::string own =
        (root.empty() || root.back() == '/' ? root : root + "/") + "tool/keys/package.key";
    // The error_code overload keeps an unreadable or missing path from throwing; it simply counts
    // as no key.
    std::error_code ec;
    return std::filesystem::is_regular_file(own, ec) ? own : std::string();
}

// Only a warning: build and make-demo carry on without a key, whereas sign treats a missing key as
// a failure.
void WarnUnsigned(std::ostream& err) {
    err << "pelmo-pack: warning: no package key (--key, or tool/keys/package.key of the "
           "installation): the package has no SHA256SUMS and loads unchecked\n";
}

int Build(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 2) return Usage(err, "build needs ROOT");
    PackageInputs inputs;
    // args[0] is the command and args[1] is ROOT, so options start at 2 and come in name and value
    // pairs.
    for (size_t i = 2; i < args.size(); i += 2) {
        // Catches a trailing option without its value: in "build ROOT --db a.txt --image", i is 4
        // and there are 5 arguments.
        if (i + 1 >= args.size()) return Usage(err, args[i] + " needs a file");
        const std::string& option = args[i];
        const std::string& file = args[i + 1];
        if (option == "--db") {
            // A repeated --db, --scatter or --key replaces the earlier one, while --imei and
            // --image add to their lists in the order given.
            inputs.strCommercialDb = file;
        } else if (option == "--imei") {
            inputs.imeiLists.push_back(file);
        } else if (option == "--image") {
            inputs.images.push_back(file);
        } else if (option == "--scatter") {
            inputs.strScatter = file;
        } else if (option == "--key") {
            inputs.strPackageKey = file;
        } else {
            return Usage(err, "unknown option " + option);
        }
    }
    if (inputs.strCommercialDb.empty()) return Usage(err, "build needs --db");
    // Looked up after all options are read, so that --key wins wherever it stands on the line.
    inputs.strPackageKey = PackageKey(args[1], inputs.strPackageKey);
    if (inputs.strPackageKey.empty()) WarnUnsigned(err);
    std::vector<std::string> warnings;
    std::string error;
    // Warnings gathered during a failed build are not printed; only the error is.
    if (!BuildPackage(args[1], inputs, &warnings, &error)) return Fail(err, error);
    for (const std::string& w : warnings) err << "pelmo-pack: warning: CommercialDB " << w << "\n";
    out << "package written under " << args[1] << "\n";
    return 0;
}

int MakeDemo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Command, ROOT and whole option pairs always give an even count, so an odd one means that an
    // option lacks its value.
    if (args.size() < 2 || args.size() % 2 != 0) {
        return Usage(err, "make-demo needs ROOT [--inputs FOLDER] [--set-mib N] [--key FILE]");
    }
    std::string root = args[1];
    std::string inputs = (root.empty() || root.back() == '/' ? root : root + "/") + "demo-inputs";
    uint64_t setBytes = 0;
    std::string key;
    for (size_t i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == "--inputs") {
            inputs = args[i + 1];
        } else if (args[i] == "--set-mib") {
            const std::string& n = args[i + 1];
            // At most three digits means std::stoull cannot throw and the shift below cannot
            // overflow.
            if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
                return Usage(err, "--set-mib needs a number of MiB up to 999");
            // MiB to bytes: 16 becomes 16777216. Values up to 5 stay below the demo's own 5280 KiB
            // and change nothing; from 259 upwards the ANDROID region is full, so larger numbers
            // give the same package.
            setBytes = std::stoull(n) << 20;
        } else if (args[i] == "--key") {
            key = args[i + 1];
        } else {
            return Usage(err, "make-demo does not know " + args[i]);
        }
    }
    key = PackageKey(root, key);
    if (key.empty()) WarnUnsigned(err);
    DemoPackage made;
    std::string error;
    // The summary below is printed from the description filled in by this call, so it shows what
    // was built.
    if (!MakeDemoPackage(root, inputs, &made, &error, setBytes, key)) return Fail(err, error);
    out << "demo package written under " << root << " (plain inputs in " << inputs << ")\n";
    for (const DemoReference& ref : made.references) {
        out << "  " << ref.strCuRef << ": package " << ref.strPackageToken << ", version "
            << ref.strAvailableVer << ", " << ref.images.size() << " images\n";
    }
    return 0;
}

int Sign(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Accepts exactly two shapes: ROOT alone, or ROOT followed by --key and a file.
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--key")) {
        return Usage(err, "sign needs ROOT [--key FILE]");
    }
    std::string key = PackageKey(args[1], args.size() == 4 ? args[3] : std::string());
    if (key.empty()) return Fail(err, "no package key: give --key FILE");
    std::string error;
    // Works on a package already under ROOT and needs none of the plain inputs.
    if (!WritePackageManifest(args[1], key, &error)) return Fail(err, error);
    out << "manifest of the package under " << args[1] << " written and signed\n";
    return 0;
}

int Scramble(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
    if (args.size() != 3) return Usage(err, "scramble needs IN and OUT");
    std::string content;
    std::string error;
    // The input is read completely before OUT is written, so an unreadable IN leaves OUT
    // untouched.
    if (!ReadWholeFile(args[1], &content, &error)) return Fail(err, error);
    if (!WriteScrambledFile(args[2], content, &error)) return Fail(err, error);
    return 0;
}

int Show(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) return Usage(err, "show needs FILE");
    size_t length = 0;
    // Null covers both a missing file and one that does not decode, hence the combined message.
    std::unique_ptr<uint8_t[]> content = ReadScrambledFile(args[1], &length);
    if (!content) return Fail(err, args[1] + " is missing or not a scrambled file");
    // Written by length and not as a C string, so zero bytes in the content come through.
    out.write(reinterpret_cast<const char*>(content.get()), static_cast<std::streamsize>(length));
    return 0;
}

int Nck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) return Usage(err, "nck needs FILE");
    NckContent content = ReadNckFile(args[1]);
    // Readable records are printed first, even when the file is damaged; the status checked
    // afterwards still makes the command fail.
    for (size_t i = 0; i < content.records.size(); ++i) {
        out << "record " << i + 1 << ": " << content.records[i] << "\n";
    }
    if (content.nStatus != NckStatus::kOk) {
        // Without a list of damaged ranges the status describes the file as a whole, and that is
        // all there is to report.
        if (content.damage.empty())
            return Fail(err, args[1] + ": " + DescribeNckStatus(content.nStatus));
        // Every damaged range: the reader steps over them to the next record.
        for (const NckDamage& d : content.damage) {
            err << "pelmo-pack: " << args[1] << ": " << DescribeNckStatus(d.nStatus) << " at byte "
                << d.nOffset << " (" << d.nLength << " bytes)\n";
        }
        return 1;
    }
    return 0;
}

// The tool installs DA and authentication files in a folder of their own,
// so the folder is made when missing.
bool MakeParentFolder(const std::string& path, std::ostream& err) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent; it goes into the working directory and nothing needs
    // creating.
    if (parent.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // The error code decides, not the return value, since create_directories also returns false
    // when the folder already exists.
    if (ec)
        err << "pelmo-pack: cannot create folder " << parent.string() << ": " << ec.message()
            << "\n";
    return !ec;
}

int Da(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
    if (args.size() != 3 && args.size() != 4) return Usage(err, "da needs OUT VERSION [PAYLOAD]");
    std::string payload;
    if (args.size() == 4) {
        std::string error;
        if (!ReadWholeFile(args[3], &payload, &error)) return Fail(err, error);
    } else {
        // A stand-in agent program: the handset only checks the header and CRC.
        for (int i = 0; payload.size() < 16 * 1024; ++i) {
            // Whole lines are added until at least 16 KiB is reached, so the payload ends slightly
            // above 16384 bytes unless a line lands on it exactly. The same VERSION gives the same
            // bytes.
            payload += "Pelmo download agent " + args[2] + " block " + std::to_string(i) + "\n";
        }
    }
    // Only a view: payload must stay alive and unchanged until WriteDaFile returns.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                   payload.size());
    // Checked before the folder is made, so a bad VERSION leaves nothing on disk.
    if (!flashlib::IsDottedVersion(args[2])) {
        return Fail(err, "VERSION must be four dotted numbers, not " + args[2]);
    }
    if (!MakeParentFolder(args[1], err)) return 1;
    int status = flashlib::WriteDaFile(args[1], args[2], bytes);
    if (status != 0) {
        return Fail(err,
                    "cannot write DA file " + args[1] + " (status " + std::to_string(status) + ")");
    }
    return 0;
}

int Auth(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
    if (args.size() != 3) return Usage(err, "auth needs OUT PUBKEY");
    // Done before PUBKEY is looked at, so a failure over the key can leave a new, empty folder
    // behind.
    if (!MakeParentFolder(args[1], err)) return 1;
    int status = flashlib::WriteAuthFile(args[1], args[2]);
    if (status != 0) {
        return Fail(err, "cannot write authentication file " + args[1] + " from " + args[2] +
                             " (status " + std::to_string(status) + ")");
    }
    return 0;
}

}  // namespace

// Command names must match exactly, including case. The handlers receive the full list with the
// command still at index 0, which is why their argument counts include it.
int RunPackCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return Usage(err, "no command");
    const std::string& command = args[0];
    if (command == "build") return Build(args, out, err);
    if (command == "make-demo") return MakeDemo(args, out, err);
    if (command == "sign") return Sign(args, out, err);
    if (command == "scramble") return Scramble(args, out, err);
    if (command == "show") return Show(args, out, err);
    if (command == "nck") return Nck(args, out, err);
    if (command == "da") return Da(args, out, err);
    if (command == "auth") return Auth(args, out, err);
    // Help that was asked for goes to the normal output with status 0; the same text after a
    // mistake goes to the error stream with status 2.
    if (command == "help" || command == "--help") {
        out << kUsage;
        return 0;
    }
    return Usage(err, "unknown command " + command);
}

}  // namespace pelmo::pack
