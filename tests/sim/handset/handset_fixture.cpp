#include "handset_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

namespace pelmo::sim::testing {

TestKey::TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

TestKey::~TestKey() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

bool TestKey::WritePublicPem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = PEM_write_PUBKEY(f, static_cast<EVP_PKEY*>(key_)) == 1;
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> TestKey::Sign(std::span<const uint8_t> message) const {
    std::vector<uint8_t> signature(64);
    size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
        EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    signature.resize(ok ? length : 0);
    return signature;
}

std::string TestKey::KeyId() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(static_cast<EVP_PKEY*>(key_), &der);
    link::Digest d = link::DigestOf({der, static_cast<size_t>(n > 0 ? n : 0)});
    OPENSSL_free(der);
    std::string hex;
    char buf[3];
    for (uint8_t b : d.sha256) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

std::vector<uint8_t> MakeDaFile(const std::string& version, size_t payloadSize) {
    std::vector<uint8_t> file(52 + payloadSize, 0);
    std::memcpy(file.data(), "PELMO-DA", 8);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(8, 1);
    std::memcpy(file.data() + 12, version.data(), std::min<size_t>(version.size(), 31));
    for (size_t i = 0; i < payloadSize; ++i) file[52 + i] = static_cast<uint8_t>(i * 7);
    put(44, static_cast<uint32_t>(payloadSize));
    put(48, link::Crc32({file.data() + 52, payloadSize}));
    return file;
}

HostEnd::~HostEnd() {
    channel_.reset();
    transport_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool HostEnd::Open(const std::string& devicePath) {
    fd_ = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
    transport_ = std::make_unique<link::Transport>(fd_, &stop_);
    // Faults are found by their checksums and answers, never by a timeout:
    // the timeouts only keep a hung test from hanging the run, and are long
    // enough for a handset thread that a busy machine leaves waiting.
    link::ChannelParams params;
    params.replyTimeoutMs = 10000;
    params.retries = 3;
    params.bulk.timeoutMs = 10000;
    channel_ = std::make_unique<link::HostChannel>(*transport_, params);
    return true;
}

namespace {

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

HandsetTest::HandsetTest() : descriptors_(OpenDescriptors()) {
    char pattern[] = "/tmp/pelmo-handset-test-XXXXXX";
    dir_ = ::mkdtemp(pattern) ? pattern : "";
    registry_ = dir_ + "/registry";
    work_ = dir_ + "/work";
    std::filesystem::create_directories(registry_);
    std::filesystem::create_directories(work_);
    key_.WritePublicPem(dir_ + "/sla_public.pem");
}

HandsetTest::~HandsetTest() {
    handsets_.clear();
    EXPECT_TRUE(Registry().empty()) << "a handset left its registry entry behind";
    EXPECT_EQ(OpenDescriptors(), descriptors_) << "file descriptors leaked";
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

HandsetProfile HandsetTest::Profile(const std::string& extraJson) {
    std::string base = R"({"sla_public_key": "sla_public.pem", "imei": "351234567890123",
        "commercial_reference": "K407X-2ACNZW1", "reenumerate_delay_ms": 100,
        "emmc": {"user": "0x10000000"},
        "info_block": {"address": "0x100000", "android_name": "AB123XYZ",
                       "second_block_text": "ROOTING-MARKER!!"}})";
    nlohmann::json merged = nlohmann::json::parse(base);
    merged.merge_patch(nlohmann::json::parse(extraJson));
    std::string text = merged.dump();
    HandsetProfile profile;
    std::string error;
    EXPECT_TRUE(ParseProfile(text, dir_, profile, error)) << error;
    return profile;
}

VirtualHandset& HandsetTest::Plug(const HandsetProfile& profile) {
    HandsetOptions options{registry_, work_};
    handsets_.push_back(std::make_unique<VirtualHandset>(profile, options));
    std::string error;
    EXPECT_TRUE(handsets_.back()->Plug(error)) << error;
    return *handsets_.back();
}

std::vector<registry::DeviceEntry> HandsetTest::Registry() const {
    return registry::ListDevices(registry_);
}

int HandsetTest::Connect(HostEnd& host, VirtualHandset& handset, int attempts,
                         const TestKey* signer, std::string keyId, std::vector<uint8_t> da) {
    if (host.fd() < 0 && !host.Open(handset.State().devicePath)) return 1013;
    link::HostChannel& ch = host.channel();
    if (int rc = ch.Handshake(); rc != 0) return rc;
    int rc = 0;
    for (int i = 1; i <= attempts; ++i) {
        link::BromStartRsp brom;
        rc = ch.BromStart(static_cast<uint32_t>(i), brom);
        if (rc == 0) break;
    }
    if (rc != 0) return rc;
    const TestKey& k = signer ? *signer : key_;
    rc = ch.SecurityChallenge([&](std::span<const uint8_t> nonce, std::vector<uint8_t>& answer) {
        answer = k.Sign(nonce);
        return 0;
    });
    if (rc != 0) return rc;
    if (int a = ch.Call(link::AuthCheckCmd{keyId.empty() ? key_.KeyId() : keyId}); a != 0) return a;
    if (da.empty()) da = MakeDaFile("3.3001.2013.0", 3000);
    return ch.DownloadDa(da, {});
}

}  // namespace pelmo::sim::testing
