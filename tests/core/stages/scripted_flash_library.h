// A flash library whose connect and load results come from a script and
// which records the calls that matter to the connect stage and the port
// searches. Every other operation succeeds and does nothing (see
// FakeInertFlashLibrary).
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_inert_flash_library.h"

namespace pelmo::test {

class ScriptedFlashLibrary : public FakeInertFlashLibrary {
  public:
    struct ConnectCall {
        uint8_t comPort;
        const std::atomic<int32_t>* stopFlag;
        int storageCode;
    };

    // Results of successive connects; once used up, `connectDefault`.
    std::deque<int> connectResults;
    int connectDefault = 0;
    std::vector<ConnectCall> connectCalls;

    int loadAuthResult = 0;
    int loadDaResult = 0;
    std::vector<std::string> loadedPaths;
    std::vector<std::pair<int, int>> daFlags;

    std::function<void()> onStartHighSpeedSwitch;
    int highSpeedSwitches = 0;

    int FTL_ConnectTarget(uint8_t comPort, const ConnectArg*, ConnectResult*, int,
                          const std::atomic<int32_t>* stopFlag, FtlConnection* connection,
                          int storageCode) override {
        connectCalls.push_back({comPort, stopFlag, storageCode});
        int result = connectDefault;
        if (!connectResults.empty()) {
            result = connectResults.front();
            connectResults.pop_front();
        }
        if (result == 0) *connection = reinterpret_cast<FtlConnection>(&m_connection);
        return result;
    }
    int FTL_LoadAuthFile(FtlAuthHandle, const char* path) override {
        loadedPaths.emplace_back(path);
        return loadAuthResult;
    }
    int FTL_LoadDAFile(FtlDaHandle, const char* path, int validate, int fastMode) override {
        loadedPaths.emplace_back(path);
        daFlags.emplace_back(validate, fastMode);
        return loadDaResult;
    }
    int FTL_StartHighSpeedSwitch(FtlConnection*, int) override {
        ++highSpeedSwitches;
        if (onStartHighSpeedSwitch) onStartHighSpeedSwitch();
        return 0;
    }

    int FTL_DisconnectTarget(FtlConnection* conn) override {
        if (conn) *conn = nullptr;
        return 0;
    }

  private:
    int m_connection = 0;
};

}  // namespace pelmo::test
