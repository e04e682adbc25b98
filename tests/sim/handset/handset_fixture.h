// Shared set-up of the virtual-handset tests: a temporary registry and work
// folder, an Ed25519 key pair, a DA file, and a host end that talks to a
// handset through link/ the way the flash library does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "link/host_channel.h"
#include "sim/handset/virtual_handset.h"

namespace pelmo::sim::testing {

// An Ed25519 key pair; the public half written as PEM.
class TestKey {
  public:
    TestKey();
    ~TestKey();
    bool WritePublicPem(const std::string& path) const;
    std::vector<uint8_t> Sign(std::span<const uint8_t> message) const;
    std::string KeyId() const;  // SHA-256 of the DER SubjectPublicKeyInfo, hex

  private:
    void* key_;  // EVP_PKEY
};

// A DA file of the shared format.
std::vector<uint8_t> MakeDaFile(const std::string& version, size_t payloadSize);

// The host end of one port.
class HostEnd {
  public:
    ~HostEnd();
    bool Open(const std::string& devicePath);
    link::HostChannel& channel() { return *channel_; }
    link::Transport& transport() { return *transport_; }
    std::atomic<int32_t>& stop() { return stop_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::atomic<int32_t> stop_{0};
    std::unique_ptr<link::Transport> transport_;
    std::unique_ptr<link::HostChannel> channel_;
};

class HandsetTest : public ::testing::Test {
  protected:
    HandsetTest();
    ~HandsetTest() override;

    // A profile with the test key, small eMMC and the given JSON merged in.
    HandsetProfile Profile(const std::string& extraJson = "{}");
    // Plugs a handset; fails the test when it cannot.
    VirtualHandset& Plug(const HandsetProfile& profile);
    std::vector<registry::DeviceEntry> Registry() const;

    // Handshake, boot-ROM start (up to `attempts`), challenge, authentication
    // check and DA download. Returns the first non-zero status.
    int Connect(HostEnd& host, VirtualHandset& handset, int attempts = 1,
                const TestKey* signer = nullptr, std::string keyId = {},
                std::vector<uint8_t> da = {});

    size_t descriptors_;
    std::string dir_;
    std::string registry_;
    std::string work_;
    TestKey key_;
    std::vector<std::unique_ptr<VirtualHandset>> handsets_;
};

}  // namespace pelmo::sim::testing
