// The remote-file callbacks: which table or buffer answers a name, and that
// no read ever leaves the file.
#include <gtest/gtest.h>

#include <cstring>

#include "core/network/fota_routines.h"
#include "core/settings/settings.h"
#include "tests/support/pool_states.h"

namespace pelmo {
namespace {

void* Arg(intptr_t n) {
    return reinterpret_cast<void*>(n);
}

class RemoteFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TheSettings().bUpdateFromFota.store(1);
        for (int e = 0; e < TheSlots().Size(); ++e) {
            ThePool()[e].nDlHandle.store(7);
            test::PutPoolEntry(e, PoolState::kFree);
        }
        // Slot 3 loads pool entry 2.
        LaneAt(3).nHandleIndex.store(2);
        ThePool()[2].nDlHandle.store(3);
        test::PutPoolEntry(2, PoolState::kLoading);
        Put(2, 0, "U_uboot.bin", "0123456789");
        Put(2, 1, "B.img", "b");
        Put(5, 0, "U_uboot.bin", "other entry");
    }
    void TearDown() override {
        FreeFotaFiles();
        LaneAt(3).pImageBuf = nullptr;
        LaneAt(3).nImageBufLen = 0;
        TheSettings().bUpdateFromFota.store(1);
    }
    static void Put(int entry, int i, const std::string& name, const std::string& bytes) {
        auto data = std::make_unique<uint8_t[]>(bytes.size() + 1);
        std::memcpy(data.get(), bytes.data(), bytes.size());
        g_FotaFiles[entry][i] =
            FotaFile{name, static_cast<uint32_t>(bytes.size()), std::move(data)};
    }
};

TEST_F(RemoteFileTest, NamesAreAnsweredFromTheTableOfTheSlotsEntry) {
    struct Case {
        const char* name;
        intptr_t arg;
        int rc;
        uint32_t length;
    };
    const Case cases[] = {
        {"ftp://U_uboot.bin", 3, 0, 10},  {"U_uboot.bin", 3, 0, 10},
        {"ftp://B.img", 3, 0, 1},         {"ftp://BB.img", 3, -1, 0},
        {"ftp://B.im", 3, -1, 0},         {"ftp://", 3, -1, 0},
        {"ftp://U_uboot.bin", 4, -1, 0},  {"ftp://U_uboot.bin", 8, -1, 0},
        {"ftp://U_uboot.bin", -1, -1, 0},
    };
    for (const Case& c : cases) {
        uint32_t length = 0;
        EXPECT_EQ(OnRemoteFileLength(c.name, &length, Arg(c.arg)), c.rc) << c.name << " " << c.arg;
        EXPECT_EQ(length, c.length) << c.name;
    }
    EXPECT_EQ(OnRemoteFileLength(nullptr, nullptr, Arg(3)), -1);
}

TEST_F(RemoteFileTest, ReadsStayInsideTheFile) {
    struct Case {
        uint32_t offset;
        uint32_t offsetHigh;
        uint32_t length;
        int rc;
        const char* bytes;
    };
    const Case cases[] = {
        {0, 0, 10, 0, "0123456789"}, {8, 0, 2, 0, "89"}, {10, 0, 0, 0, ""},
        {8, 0, 3, -1, ""},           {11, 0, 0, -1, ""}, {0, 1, 1, -1, ""},
        {1, 0, 0xFFFFFFFFu, -1, ""},
    };
    for (const Case& c : cases) {
        uint8_t buffer[16] = {};
        EXPECT_EQ(OnRemoteFileReadPart("ftp://U_uboot.bin", c.offset, c.offsetHigh, buffer,
                                       c.length, Arg(3)),
                  c.rc)
            << c.offset << "+" << c.length;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.length), c.bytes);
        }
    }
    uint8_t buffer[16] = {};
    EXPECT_EQ(OnRemoteFileRead("ftp://U_uboot.bin", buffer, 10, Arg(3)), 0);
    EXPECT_EQ(std::memcmp(buffer, "0123456789", 10), 0);
    EXPECT_EQ(OnRemoteFileRead("ftp://U_uboot.bin", buffer, 11, Arg(3)), -1);
    EXPECT_EQ(OnRemoteFileRead("ftp://U_uboot.bin", nullptr, 1, Arg(3)), -1);
    EXPECT_EQ(OnRemoteFileRead("ftp://none.bin", buffer, 1, Arg(3)), -1);
}

TEST_F(RemoteFileTest, ALoadedEntryAnswersWhenTheSlotHoldsAnother) {
    // Slot 3 now holds entry 0, which another slot loaded; entry 5 is the
    // one slot 3's handle was loaded for.
    LaneAt(3).nHandleIndex.store(0);
    ThePool()[0].nDlHandle.store(1);
    ThePool()[2].nDlHandle.store(7);
    ThePool()[5].nDlHandle.store(3);
    test::PutPoolEntry(5, PoolState::kLoaded);
    uint8_t buffer[16] = {};
    ASSERT_EQ(OnRemoteFileRead("ftp://U_uboot.bin", buffer, 11, Arg(3)), 0);
    EXPECT_EQ(std::memcmp(buffer, "other entry", 11), 0);
    LaneAt(3).nHandleIndex.store(2);
}

TEST_F(RemoteFileTest, WithoutFotaThePlaceholderServesTheSlotsBuffer) {
    TheSettings().bUpdateFromFota.store(0);
    uint8_t perso[5] = {'p', 'e', 'r', 's', 'o'};
    LaneAt(3).pImageBuf = perso;
    LaneAt(3).nImageBufLen = sizeof perso;
    uint32_t length = 0;
    ASSERT_EQ(OnRemoteFileLength(kSecRoPlaceholderUrl, &length, Arg(3)), 0);
    EXPECT_EQ(length, 5u);
    uint8_t buffer[8] = {};
    EXPECT_EQ(OnRemoteFileReadPart(kSecRoPlaceholderUrl, 2, 0, buffer, 3, Arg(3)), 0);
    EXPECT_EQ(std::memcmp(buffer, "rso", 3), 0);
    EXPECT_EQ(OnRemoteFileReadPart(kSecRoPlaceholderUrl, 2, 0, buffer, 4, Arg(3)), -1);
    EXPECT_EQ(OnRemoteFileRead(kSecRoPlaceholderUrl, buffer, 6, Arg(3)), -1);
    // Table files are not served in this mode, and the buffer of another
    // slot is not this slot's.
    EXPECT_EQ(OnRemoteFileLength("ftp://U_uboot.bin", &length, Arg(3)), -1);
    ASSERT_EQ(OnRemoteFileLength(kSecRoPlaceholderUrl, &length, Arg(2)), 0);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace pelmo
