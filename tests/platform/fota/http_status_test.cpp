// HTTP answers other than 200 as the client's codes.
#include <gtest/gtest.h>

#include <string>

#include "platform/fota/fota_codes.h"
#include "platform/fota/https_transport.h"

namespace pelmo::fota {
namespace {

TEST(MapHttpStatus, StatusAndErrorBodyTable) {
    const std::string notFoundBody = R"({"code": 1013, "message": "no such package file"})";
    const std::string configBody = R"({"code": 1010, "message": "configuration"})";
    const struct {
        long status;
        std::string body;
        int32_t code;
    } cases[] = {
        {404, "", kFileNotFound},
        {404, "<html>Not Found</html>", kFileNotFound},
        {404, notFoundBody, kFileNotFound},
        {403, configBody, kNotAuthorized},
        {403, "", kNotAuthorized},
        {503, "", kServerBusy},
        {500, configBody, kConfigFile},
        {500, "", kInternalError},
        {400, "not json", kInternalError},
        {418, "", kInternalError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapHttpStatus(c.status, c.body), c.code) << c.status << " " << c.body;
    }
}

}  // namespace
}  // namespace pelmo::fota
