#include "platform/flashlib/status_text.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/messages/status_message.h"
#include "link/link_status.h"

namespace pelmo::flashlib {
namespace {

// The library has a text exactly for the codes whose user text is asked of
// it, and none for any other code.
TEST(StatusTextTest, CoversExactlyTheLibraryTextCodes) {
    std::set<int32_t> libraryCodes;
    std::set<std::string> texts;
    for (const StatusEntry& e : StatusMessageTable()) {
        if (e.source != StatusTextSource::kLibrary) continue;
        libraryCodes.insert(e.code);
        const char* text = StatusText(e.code);
        ASSERT_NE(text, nullptr) << "code " << e.code;
        EXPECT_GT(std::strlen(text), 0u) << "code " << e.code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), libraryCodes.size()) << "two codes share a text";

    for (int32_t code : {INT32_MIN, -1, 0, 1, 999, 1014, 5005, 6130, 10001, 21004, INT32_MAX}) {
        EXPECT_EQ(StatusText(code), nullptr) << "code " << code;
    }
    for (int32_t code = 0; code <= 40000; ++code) {
        if (libraryCodes.count(code) == 0) {
            EXPECT_EQ(StatusText(code), nullptr) << "code " << code;
        }
    }
}

// The link's failures of the line and the handset's refusals are shown with
// the library's texts.
TEST(StatusTextTest, HasTheTextsOfTheLinkCodes) {
    for (int32_t code : {link::status::kBromRefused, link::status::kBromCorrupt,
                         link::status::kBromProtocol, link::status::kBromLinkLost,
                         link::status::kDaLinkCorrupt, link::status::kChecksumMismatch,
                         link::status::kDaLinkLost, link::status::kFlashWriteFailed}) {
        EXPECT_NE(StatusText(code), nullptr) << "code " << code;
    }
    EXPECT_EQ(StatusText(10037), nullptr);
}

}  // namespace
}  // namespace pelmo::flashlib
