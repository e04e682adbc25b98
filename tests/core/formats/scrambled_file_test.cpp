#include "core/formats/scrambled_file.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Scrambles `record` into a buffer of exactly the promised size followed by
// guard bytes, and checks that the guard survives.
Bytes Scramble(const Bytes& record) {
    constexpr size_t kGuard = 64;
    const uint64_t bound = ScrambleRecordBound(record.size());
    Bytes out(bound + kGuard, 0xEE);
    uint64_t outLength = 12345;
    EXPECT_EQ(ScrambleRecord(record.data(), record.size(), out.data(), &outLength), 1);
    EXPECT_LE(outLength, bound);
    for (size_t i = bound; i < out.size(); ++i) {
        if (out[i] != 0xEE) {
            ADD_FAILURE() << "wrote past the bound at " << i;
            break;
        }
    }
    out.resize(outLength);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A plain zlib stream, scrambled, made outside the writer under test.
Bytes ScrambledStream(const Bytes& content, const Bytes& dictionary = {}) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
    if (!dictionary.empty())
        deflateSetDictionary(&zs, dictionary.data(), static_cast<uInt>(dictionary.size()));
    Bytes out(deflateBound(&zs, content.size()) + 16);
    zs.next_in = const_cast<Bytef*>(content.data());
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    for (auto& b : out) b ^= kScrambleKey;
    return out;
}

class ScrambledFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(m_temp.Path().empty()); }

    std::string Write(const std::string& name, const Bytes& bytes) {
        return m_temp.Write(name, bytes);
    }
    std::string Path(const std::string& name) const { return m_temp.File(name); }

    // Content of the first stream of the file, or nullopt-like empty flag.
    static bool Read(const std::string& path, Bytes* content) {
        size_t length = 99;
        auto buffer = ReadScrambledFile(path, &length);
        if (!buffer) {
            EXPECT_EQ(length, 0u);
            return false;
        }
        content->assign(buffer.get(), buffer.get() + length);
        return true;
    }

    test::TempFolder m_temp;
    std::string m_folder = m_temp.Path();
};

TEST_F(ScrambledFile, RecordsSurviveTheRoundTrip) {
    struct Case {
        const char* strName;
        Bytes record;
    };
    const Case cases[] = {
        {"small", Text("CU_ref[ 603-ABC ]\tIMEI[ 123456789012345 ]\r\n")},
        {"empty", {}},
        {"one inflate piece", RandomBytes(16384, 1)},
        {"exactly one deflate piece", RandomBytes(32768, 2)},
        {"one byte over a piece", RandomBytes(32769, 3)},
        {"100000 random bytes", RandomBytes(100000, 4)},
        {"100000 zero bytes", Bytes(100000, 0)},
        // Far more compressible than the first guess of the decoded size,
        // so the buffer has to grow (several times) while inflate writes.
        {"8 MiB of zeros after random bytes",
         [] {
             Bytes b = RandomBytes(3000, 5);
             b.resize(b.size() + (8 << 20), 0);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        Bytes scrambled = Scramble(c.record);
        ASSERT_GE(scrambled.size(), 2u);
        // Scrambled, not a bare zlib stream.
        EXPECT_EQ(scrambled[0] ^ kScrambleKey, 0x78);

        size_t length = 0;
        auto decoded = DecodeScrambledBuffer(scrambled.data(), scrambled.size(), &length);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(Bytes(decoded.get(), decoded.get() + length), c.record);

        Bytes fromFile;
        ASSERT_TRUE(Read(Write("one.bin", scrambled), &fromFile));
        EXPECT_EQ(fromFile, c.record);

        NckContent nck = ReadNckFile(Path("one.bin"));
        EXPECT_EQ(nck.nStatus, NckStatus::kOk);
        ASSERT_EQ(nck.records.size(), 1u);
        EXPECT_EQ(Bytes(nck.records[0].begin(), nck.records[0].end()), c.record);
    }
}

TEST_F(ScrambledFile, NckReaderGivesEveryAppendedRecord) {
    const Bytes first = Text("CU_ref[ 603-ABC ]\tDate_Time[ 2013-05-06 10:00:00 ]\r\n");
    const Bytes second = Text("CU_ref[ 613-ABC ]\tDate_Time[ 2013-05-06 11:00:00 ]\r\n");
    std::string path = Write("two.nck", Concat({Scramble(first), Scramble(second)}));

    NckContent nck = ReadNckFile(path);
    EXPECT_EQ(nck.nStatus, NckStatus::kOk);
    ASSERT_EQ(nck.records.size(), 2u);
    EXPECT_EQ(nck.records[0], std::string(first.begin(), first.end()));
    EXPECT_EQ(nck.records[1], std::string(second.begin(), second.end()));

    // The configuration reader stops at the end of the first stream.
    Bytes content;
    ASSERT_TRUE(Read(path, &content));
    EXPECT_EQ(content, first);
}

TEST_F(ScrambledFile, NckReaderFollowsRecordsAcrossReadBlocks) {
    // Big incompressible records put stream boundaries inside read blocks,
    // and an empty record sits between them.
    const Bytes records[] = {RandomBytes(100000, 5), {}, RandomBytes(40000, 6), Text("last\r\n")};
    Bytes file;
    for (const auto& r : records) file = Concat({file, Scramble(r)});

    NckContent nck = DecodeNckRecords(file.data(), file.size());
    EXPECT_EQ(nck.nStatus, NckStatus::kOk);
    ASSERT_EQ(nck.records.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(Bytes(nck.records[i].begin(), nck.records[i].end()), records[i]) << i;
}

TEST_F(ScrambledFile, ConfigurationReaderRejectsDamagedFiles) {
    const Bytes content = RandomBytes(50000, 7);
    const Bytes good = Scramble(content);
    Bytes corrupt = good;
    corrupt[good.size() / 2] ^= 0xFF;
    Bytes badHeader = good;
    badHeader[0] ^= 0x01;
    Bytes wrongKey = good;
    for (auto& b : wrongKey) b ^= kScrambleKey ^ static_cast<uint8_t>(kScrambleKey + 1);
    Bytes plain = good;
    for (auto& b : plain) b ^= kScrambleKey;

    struct Case {
        const char* strName;
        Bytes file;
    };
    const Case cases[] = {
        {"empty file", {}},
        {"header only", Bytes(good.begin(), good.begin() + 2)},
        {"cut in the middle", Bytes(good.begin(), good.begin() + good.size() / 2)},
        {"last byte missing", Bytes(good.begin(), good.end() - 1)},
        {"corrupt data", corrupt},
        {"corrupt header", badHeader},
        {"another scrambling constant", wrongKey},
        {"not scrambled", plain},
        {"needs a dictionary", ScrambledStream(Text("record"), Text("dictionary"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        Bytes out;
        EXPECT_FALSE(Read(Write("bad.cfg", c.file), &out));
        size_t length = 99;
        EXPECT_EQ(DecodeScrambledBuffer(c.file.data(), c.file.size(), &length), nullptr);
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(ScrambledFile, ConfigurationReaderFailsOnMissingFileAndFolder) {
    Bytes out;
    EXPECT_FALSE(Read(Path("missing.cfg"), &out));
    EXPECT_FALSE(Read(m_folder, &out));
}

TEST_F(ScrambledFile, ConfigurationReaderIgnoresBytesAfterTheStream) {
    const Bytes content = Text("* Start of Field Definition\n603-ABC;x\n");
    Bytes out;
    ASSERT_TRUE(Read(Write("junk.cfg", Concat({Scramble(content), Text("trailing junk")})), &out));
    EXPECT_EQ(out, content);

    // A scrambled empty content is a success with length 0, not a failure.
    ASSERT_TRUE(Read(Write("empty.cfg", ScrambledStream({})), &out));
    EXPECT_TRUE(out.empty());
}

TEST_F(ScrambledFile, NckReaderKeepsTheRecordsBeforeADamagedTail) {
    const Bytes first = Scramble(Text("first\r\n"));
    const Bytes second = Scramble(RandomBytes(30000, 8));
    const Bytes third = Scramble(Text("third\r\n"));
    Bytes corruptThird = third;
    corruptThird[third.size() / 2] ^= 0xFF;
    const uint64_t tail = first.size() + second.size();

    struct Case {
        const char* strName;
        Bytes file;
        NckStatus nStatus;
        size_t nRecords;
        uint64_t nDamagedOffset;
    };
    const Case cases[] = {
        {"empty file", {}, NckStatus::kOk, 0, 0},
        {"truncated first record", Bytes(first.begin(), first.end() - 3),
         NckStatus::kTruncatedRecord, 0, 0},
        {"truncated third record", Concat({first, second, Bytes(third.begin(), third.end() - 1)}),
         NckStatus::kTruncatedRecord, 2, tail},
        {"corrupt third record", Concat({first, second, corruptThird}), NckStatus::kCorruptRecord,
         2, tail},
        {"junk after the records", Concat({first, second, Text("not a record at all")}),
         NckStatus::kCorruptRecord, 2, tail},
        {"record that needs a dictionary",
         Concat({first, second, ScrambledStream(Text("third\r\n"), Text("dictionary"))}),
         NckStatus::kCorruptRecord, 2, tail},
        {"one stray byte after the records", Concat({first, second, Bytes{0x00}}),
         NckStatus::kTruncatedRecord, 2, tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        NckContent nck = ReadNckFile(Write("damaged.nck", c.file));
        EXPECT_EQ(nck.nStatus, c.nStatus) << DescribeNckStatus(nck.nStatus);
        EXPECT_EQ(nck.records.size(), c.nRecords);
        EXPECT_EQ(nck.nDamagedOffset, c.nDamagedOffset);
        if (c.nRecords > 0) {
            EXPECT_EQ(nck.records[0], "first\r\n");
        }
    }
}

TEST_F(ScrambledFile, NckReaderResynchronisesAtTheRecordAfterDamagedBytes) {
    const Bytes first = Scramble(Text("first\r\n"));
    const Bytes second = Scramble(RandomBytes(3000, 9));
    const Bytes third = Scramble(Text("third\r\n"));
    const Bytes torn(second.begin(), second.begin() + 60);
    Bytes corrupt = second;
    corrupt[corrupt.size() / 2] ^= 0xFF;
    struct Case {
        const char* strName;
        Bytes file;
        uint64_t nDamageLength;
    };
    const Case cases[] = {
        {"torn record between two", Concat({first, torn, third}), torn.size()},
        {"corrupt record between two", Concat({first, corrupt, third}), corrupt.size()},
        {"junk between two", Concat({first, Text("junk"), third}), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        NckContent nck = ReadNckFile(Write("resync.nck", c.file));
        EXPECT_EQ(nck.records, (std::vector<std::string>{"first\r\n", "third\r\n"}));
        EXPECT_EQ(nck.nStatus, NckStatus::kCorruptRecord);
        ASSERT_EQ(nck.damage.size(), 1u);
        EXPECT_EQ(nck.damage[0].nOffset, first.size());
        EXPECT_EQ(nck.damage[0].nLength, c.nDamageLength);
        EXPECT_EQ(nck.nWholeEnd, c.file.size());
    }
}

TEST_F(ScrambledFile, NckReaderReportsAMissingFile) {
    EXPECT_EQ(ReadNckFile(Path("missing.nck")).nStatus, NckStatus::kCannotOpen);
    EXPECT_EQ(ReadNckFile(m_folder).nStatus, NckStatus::kReadFailed);
}

TEST(ScrambleRecord, BoundAndArgumentChecks) {
    EXPECT_EQ(ScrambleRecordBound(0), 33280u);
    EXPECT_EQ(ScrambleRecordBound(100000), 100000u + 6250u + 33280u);

    uint8_t out[33280];
    uint64_t outLength = 7;
    EXPECT_EQ(ScrambleRecord(nullptr, 10, out, &outLength), 0);
    EXPECT_EQ(outLength, 0u);
    const uint8_t in[1] = {'x'};
    EXPECT_EQ(ScrambleRecord(in, 1, nullptr, &outLength), 0);
    EXPECT_EQ(ScrambleRecord(in, 1, out, nullptr), 0);
    // An empty record needs no input pointer.
    EXPECT_EQ(ScrambleRecord(nullptr, 0, out, &outLength), 1);
    EXPECT_GT(outLength, 0u);
}

}  // namespace
}  // namespace pelmo
