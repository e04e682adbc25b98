/*
 * Checks the writer, reader and parser of DA files against one another and against deliberate
 * damage. GoodFile writes a valid file through WriteDaFile and returns its bytes; a Damage entry
 * then edits those bytes, and ParseDaFile must answer with the entry's status and leave its output
 * alone. The edits use byte offsets written out by hand, so a change of the header layout has to
 * be carried into SetVersion and the table too.
 */
#include "platform/flashlib/da_file.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/flashlib/status_codes.h"
#include "tests/support/temp_folder.h"

namespace pelmo::flashlib {
namespace {

using test::ReadFileBytes;
using test::TempFolder;

// The factor 7 is odd, so 256 neighbouring bytes are all different and a shifted block shows up in
// a comparison.
std::vector<uint8_t> Payload() {
    std::vector<uint8_t> payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    return payload;
}

// EXPECT is used because gtest's ASSERT macros return without a value, which a function returning
// a vector cannot do.
std::vector<uint8_t> GoodFile(const TempFolder& dir) {
    std::string path = dir.File("good.bin");
    EXPECT_EQ(WriteDaFile(path, "3.3001.2013.0", Payload()), 0);
    return ReadFileBytes(path);
}

TEST(DaFileTest, WrittenFileReadsBack) {
    TempFolder dir;
    std::string path = dir.File("da.bin");
    ASSERT_EQ(WriteDaFile(path, "3.3001.2013.0", Payload()), 0);
    DaImage image;
    ASSERT_EQ(ReadDaFile(path, image), 0);
    EXPECT_EQ(image.version, "3.3001.2013.0");
    EXPECT_EQ(image.payloadLength, Payload().size());
    // The image keeps the whole file with its header, while payloadLength counts the 3000 payload
    // bytes alone.
    EXPECT_EQ(image.file, ReadFileBytes(path));
    EXPECT_EQ(image.file.size(), kDaHeaderSize + Payload().size());
}

struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    int expected;
};

class DaFileDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DaFileDamageTest, IsRefusedWithItsStatus) {
    TempFolder dir;
    std::vector<uint8_t> bytes = GoodFile(dir);
    GetParam().apply(bytes);
    DaImage image;
    // A marker that would be overwritten if a refused file were partly parsed into the caller's
    // image.
    image.version = "untouched";
    EXPECT_EQ(ParseDaFile(bytes, image), GetParam().expected);
    EXPECT_EQ(image.version, "untouched");
}

// Little-endian: 2 is written as 02 00 00 00. The caller keeps at + 4 within the vector.
void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The field is cleared first because the new text may be shorter. Copying "3.3001.2013" over
// "3.3001.2013.0" without that would leave the old ".0" behind, and the field would still hold a
// valid version.
void SetVersion(std::vector<uint8_t>& b, const char* text) {
    std::memset(b.data() + 12, 0, kDaVersionField);
    std::memcpy(b.data() + 12, text, std::strlen(text));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaFileDamageTest,
    ::testing::Values(
        Damage{"NotADaFile", [](auto& b) { std::memcpy(b.data(), "MZ\x90\0\3\0\0\0", 8); },
               status::kBadDaFile},
        Damage{"Empty", [](auto& b) { b.clear(); }, status::kBadDaFile},
        Damage{"MagicOnly", [](auto& b) { b.resize(8); }, status::kBadDaFile},
        Damage{"HeaderCut", [](auto& b) { b.resize(kDaHeaderSize - 1); }, status::kBadDaFile},
        Damage{"PayloadCut", [](auto& b) { b.pop_back(); }, status::kBadDaFile},
        Damage{"TrailingBytes", [](auto& b) { b.push_back(0); }, status::kBadDaFile},
        Damage{"PayloadByteFlipped", [](auto& b) { b[kDaHeaderSize + 100] ^= 0x01; },
               status::kBadDaFile},
        Damage{"CrcFieldWrong", [](auto& b) { b[48] ^= 0x80; }, status::kBadDaFile},
        Damage{"ZeroLength",
               [](auto& b) {
                   // Cutting the payload off makes the file size agree with a length of 0, so a
                   // size mismatch cannot be what gets the file refused.
                   b.resize(kDaHeaderSize);
                   SetU32(b, 44, 0);
               },
               status::kBadDaFile},
        Damage{"HugeLength", [](auto& b) { SetU32(b, 44, 0xFFFFFFFF); }, status::kBadDaFile},
        Damage{"FormatVersion2", [](auto& b) { SetU32(b, 8, 2); }, status::kDaVersionUnsupported},
        Damage{"VersionNotDotted", [](auto& b) { SetVersion(b, "3.3001.2013"); },
               status::kBadDaFile},
        Damage{"VersionWithLetters", [](auto& b) { SetVersion(b, "3.a.2.0"); }, status::kBadDaFile},
        Damage{"VersionNotTerminated", [](auto& b) { std::memset(b.data() + 12, '1', 32); },
               status::kBadDaFile},
        Damage{"GarbageAfterVersionNul", [](auto& b) { b[12 + 30] = 'x'; }, status::kBadDaFile}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaFileTest, MissingFileIsNotFound) {
    TempFolder dir;
    DaImage image;
    EXPECT_EQ(ReadDaFile(dir.File("absent.bin"), image), status::kFileNotFound);
    EXPECT_EQ(ReadDaFile(dir.Path(), image), status::kFileNotFound);  // a folder
}

TEST(DaFileTest, WriterRefusesBadInputAndLeavesNoFile) {
    TempFolder dir;
    std::string path = dir.File("da.bin");
    EXPECT_EQ(WriteDaFile(path, "3.3001", Payload()), status::kInvalidArgument);
    EXPECT_EQ(WriteDaFile(path, "3.3001.2013.0", {}), status::kInvalidArgument);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The arguments are valid here, so the status comes from the path: the writer does not create
    // missing folders.
    EXPECT_EQ(WriteDaFile(dir.File("no/such/folder/da.bin"), "1.2.3.4", Payload()),
              status::kFileNotFound);
}

TEST(DaFileTest, DottedVersionRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (const Case& c : {Case{"3.3001.2013.0", true}, Case{"0.0.0.0", true}, Case{"1.2.3", false},
                          Case{"1.2.3.4.5", false}, Case{"1..3.4", false}, Case{".1.2.3", false},
                          Case{"1.2.3.", false}, Case{"", false}, Case{"1.2.3.12345678901", false},
                          Case{"1.2.3.-4", false}})
        EXPECT_EQ(IsDottedVersion(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace pelmo::flashlib
