// A FOTA client that records the start-up calls and refuses everything else.
#pragma once

#include <string>
#include <vector>

#include "core/platform_api/fota_client.h"

namespace pelmo::test {

class FakeFotaClient : public FotaClient {
  public:
    std::vector<std::string> calls;
    const FotaCallbacks* callbacks = nullptr;
    int32_t words = 0, a = 0, b = 0;

    int32_t FotaInitialize(const FotaCallbacks* cb, int32_t w, int32_t x, int32_t y) override {
        calls.push_back("FotaInitialize");
        callbacks = cb;
        words = w;
        a = x;
        b = y;
        return FOTA_DONE;
    }
    int32_t FotaStart() override {
        calls.push_back("FotaStart");
        return FOTA_DONE;
    }
    FotaQueryHandle FotaCreateQuery(const char*, const char*, const char*, const char*, int32_t,
                                    int32_t) override {
        return 0;
    }
    int32_t FotaSubmitQuery(FotaQueryHandle) override { return 1000; }
    int32_t FotaGetState() override { return 1000; }
    int32_t FotaGetQueryResult(FotaResult**) override { return 1000; }
    int32_t FotaCheckVersion(FotaResult*) override { return 1000; }
    int32_t FotaPrepareDownload(FotaResult*) override { return 1000; }
    int32_t FotaDownloadPackage(FotaResult*) override { return 1000; }
    int32_t FotaGetProgress() override { return 0; }
    int32_t FotaReadFileFirstByte(int32_t) override { return -1; }
    int32_t FotaReadFileNextByteAtEdge() override { return -1; }
    int32_t FotaListSessions(int32_t*, FotaResult**) override { return 1000; }
    int32_t FotaDeleteSession(FotaResult*) override { return 1000; }
};

}  // namespace pelmo::test
