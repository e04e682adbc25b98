/*
 * Checks that AppendUrlSegment joins base, encoded text and suffix into one address, or refuses
 * and leaves the output alone.
 */
#include "core/network/url_segment.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace pelmo {
namespace {

// `url` is compared only when `ok` is true.
struct SegmentCase {
    std::string base;
    std::string text;
    std::string suffix;
    bool ok;
    std::string url;
};

class AppendUrlSegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(AppendUrlSegmentTest, EncodesTheTextAsOneSegment) {
    const SegmentCase& c = GetParam();
    // The marker text proves that a refused call does not write to its output.
    std::string url = "untouched";
    EXPECT_EQ(AppendUrlSegment(c.base, c.text, c.suffix, &url), c.ok);
    EXPECT_EQ(url, c.ok ? c.url : "untouched");
}

// A base without a final slash gets one. The percent sign is encoded as well, so "%41" becomes
// "%2541" and cannot turn into "A" later. A slash in the suffix is refused, not encoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendUrlSegmentTest,
    ::testing::Values(
        SegmentCase{"https://h/A/configuration/", "QX-100.2_b~", ".txt", true,
                    "https://h/A/configuration/QX-100.2_b~.txt"},
        SegmentCase{"https://h/dir", "a b", "", true, "https://h/dir/a%20b"},
        SegmentCase{"https://h/", "../../etc/passwd", ".txt", true,
                    "https://h/..%2F..%2Fetc%2Fpasswd.txt"},
        SegmentCase{"https://h/", "x?y#z%41&@:", "", true, "https://h/x%3Fy%23z%2541%26%40%3A"},
        SegmentCase{"https://h/", std::string("a\0b\xff", 4), "", true, "https://h/a%00b%FF"},
        SegmentCase{"https://h/", "", ".txt", false, ""},
        SegmentCase{"https://h/", ".", "", false, ""},
        SegmentCase{"https://h/", "..", "", false, ""},
        SegmentCase{"https://h/", "ok", "/../x", false, ""}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) {
        return test::CaseName(info.index, info.param.text + info.param.suffix);
    });

}  // namespace
}  // namespace pelmo
