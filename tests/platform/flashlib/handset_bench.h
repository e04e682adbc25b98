// A test bench of virtual handsets and one flash library: temporary
// registry, SLA keys, authentication and DA files, loaded handles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform_api/flash_library.h"
#include "platform/flashlib/serial_flash_library.h"
#include "platform/sla/openssl_sla_library.h"
#include "sim/handset/virtual_handset.h"
#include "tests/support/temp_folder.h"

namespace pelmo::flashlib::testing {

// Number of open file descriptors of this process.
int OpenFdCount();

class HandsetBench : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A library of m_config with the DA and authentication handles loaded.
    void OpenLibrary();
    sim::HandsetProfile Profile(const std::string& name) const;
    // Plugs a handset; its COM number, or 0 (test failed) when it cannot be.
    uint16_t Plug(const sim::HandsetProfile& profile);
    sim::VirtualHandset& Handset(size_t i) { return *m_handsets.at(i); }

    // A download handle with the regions of `scatterText`, each named in
    // `images` bound to a file of that many bytes (content derived from the
    // name) and enabled.
    FtlDownloadHandle MakeDownloadHandle(const std::string& scatterText,
                                         const std::vector<std::pair<std::string, size_t>>& images);
    std::vector<uint8_t> ImageBytes(const std::string& region, size_t size) const;
    std::vector<uint8_t> FlashBytes(size_t handset, uint64_t address, size_t length);

    int Connect(uint16_t com, uint32_t lane, FtlConnection* conn, ConnectResult* result = nullptr,
                const std::atomic<int32_t>* stop = nullptr, uint32_t bromRetries = 1);

    test::TempFolder m_dir;
    std::string m_registry;
    std::string m_daPath;
    std::vector<uint8_t> m_daPayload;
    std::unique_ptr<OpenSslSlaLibrary> m_sla;
    SerialFlashLibraryConfig m_config;
    std::unique_ptr<SerialFlashLibrary> m_lib;
    FtlDaHandle m_da = nullptr;
    FtlAuthHandle m_auth = nullptr;
    std::vector<std::unique_ptr<sim::VirtualHandset>> m_handsets;
    int m_fdsAtStart = 0;
};

}  // namespace pelmo::flashlib::testing
