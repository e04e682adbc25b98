#include "platform/fota/fota_wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/fota/file_name_rule.h"
#include "platform/fota/fota_codes.h"

namespace pelmo::fota {
namespace {

using nlohmann::json;

const std::string kHash(64, 'a');

TEST(FileNameRule, OnlyPlainNamesPass) {
    struct Case {
        std::string name;
        int32_t code;
    };
    const Case cases[] = {
        {"U_uboot.bin", kDone},
        {std::string(255, 'a'), kDone},
        {"a.b.c", kDone},
        {std::string(256, 'a'), kFileNameTooLong},
        {"", kProtocolError},
        {"../x", kProtocolError},
        {"a/b", kProtocolError},
        {"/abs", kProtocolError},
        {"..", kProtocolError},
        {".", kProtocolError},
        {".hidden", kProtocolError},
        {"a..b", kProtocolError},
        {std::string("a\0b", 3), kProtocolError},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckPlainFileName(c.name), c.code) << c.name;
}

TEST(FotaWire, MessagesRoundTrip) {
    QueryRequest q{
        1766000000, std::string(32, 'a'), "356938035643809", "FIRMWARE", "603-ABC", "V1", 4, 1010};
    QueryRequest q2;
    ASSERT_EQ(DecodeQueryRequest(EncodeQueryRequest(q), &q2), kDone);
    EXPECT_EQ(q2.strImei, q.strImei);
    EXPECT_EQ(q2.strCuRef, q.strCuRef);
    EXPECT_EQ(q2.nB, 1010);
    EXPECT_EQ(q2.nTime, q.nTime);
    EXPECT_EQ(q2.strNonce, q.strNonce);
    // A request without its time and nonce, or with a nonce that is not 32
    // hex digits, is not one.
    for (const char* field : {"time", "nonce"}) {
        json j = json::parse(EncodeQueryRequest(q));
        j.erase(field);
        EXPECT_EQ(DecodeQueryRequest(j.dump(), &q2), kProtocolError) << field;
    }
    json shortNonce = json::parse(EncodeQueryRequest(q));
    shortNonce["nonce"] = std::string(31, 'a');
    EXPECT_EQ(DecodeQueryRequest(shortNonce.dump(), &q2), kProtocolError);
    int64_t t1 = 0, t2 = 0;
    std::string n1, n2;
    ASSERT_TRUE(StampRequest(&t1, &n1));
    ASSERT_TRUE(StampRequest(&t2, &n2));
    EXPECT_NE(n1, n2);
    EXPECT_EQ(n1.size(), kNonceHexChars);

    QueryAnswer a{"V2", {{"U.bin", 7, kHash}, {"B.img", 0, std::string(64, '0')}}};
    QueryAnswer a2;
    ASSERT_EQ(DecodeQueryAnswer(EncodeQueryAnswer(a), &a2), kDone);
    ASSERT_EQ(a2.files.size(), 2u);
    EXPECT_EQ(a2.files[0].strName, "U.bin");
    EXPECT_EQ(a2.files[0].nSize, 7u);
    EXPECT_EQ(a2.files[1].nSize, 0u);

    FileRequest f{1766000000, std::string(32, 'b'), "1", "603-ABC", "V2", "U.bin"}, f2;
    ASSERT_EQ(DecodeFileRequest(EncodeFileRequest(f), &f2), kDone);
    EXPECT_EQ(f2.strName, "U.bin");
    // A file request is not a query.
    EXPECT_EQ(DecodeQueryRequest(EncodeFileRequest(f), &q2), kProtocolError);

    ErrorAnswer e;
    ASSERT_EQ(DecodeErrorAnswer(EncodeErrorAnswer({1006, "none"}), &e), kDone);
    EXPECT_EQ(e.nCode, 1006);
    EXPECT_NE(DecodeErrorAnswer(EncodeErrorAnswer({999, ""}), &e), kDone);
}

TEST(FotaWire, NumbersOutsideInt32AreRefused) {
    // Beyond INT64_MAX an unsigned number would wrap to a negative one.
    for (const char* number :
         {"2147483648", "-2147483649", "9223372036854775808", "18446744073709551615"}) {
        QueryRequest q;
        const std::string body =
            std::string(R"({"request":"query","imei":"1","kind":"K","cuRef":"C","version":"V",)") +
            R"("a":)" + number + R"(,"b":0})";
        EXPECT_EQ(DecodeQueryRequest(body, &q), kProtocolError) << number;
    }
}

TEST(FotaWire, MalformedAnswersAreRefused) {
    auto answer = [](json files, json version = "V2") {
        return json{{"code", 999}, {"version", version}, {"files", files}}.dump();
    };
    auto file = [](json name, json size, json sha) {
        return json{{"name", name}, {"size", size}, {"sha256", sha}};
    };
    json tooMany = json::array();
    for (size_t i = 0; i <= kMaxPackageFiles; ++i)
        tooMany.push_back(file("f" + std::to_string(i), 1, kHash));
    struct Case {
        const char* what;
        std::string body;
        int32_t code;
    };
    const Case cases[] = {
        {"not json", "{", kProtocolError},
        {"not an object", "[1]", kProtocolError},
        {"no files", json{{"code", 999}, {"version", "V"}}.dump(), kProtocolError},
        {"error code", json{{"code", 1006}, {"version", "V"}, {"files", json::array()}}.dump(),
         kProtocolError},
        {"long version", answer(json::array(), std::string(64, 'v')), kMsgFieldTooBig},
        {"too many files", answer(tooMany), kMsgFieldTooBig},
        {"dot dot", answer({file("../x", 1, kHash)}), kProtocolError},
        {"long name", answer({file(std::string(256, 'n'), 1, kHash)}), kFileNameTooLong},
        {"twice", answer({file("a", 1, kHash), file("a", 2, kHash)}), kProtocolError},
        {"negative size", answer({file("a", -1, kHash)}), kProtocolError},
        {"huge size", answer({file("a", 1ull << 32, kHash)}), kProtocolError},
        {"size as text", answer({file("a", "1", kHash)}), kProtocolError},
        {"short hash", answer({file("a", 1, "abc")}), kProtocolError},
        {"upper hash", answer({file("a", 1, std::string(64, 'A'))}), kProtocolError},
        {"name not text", answer({file(5, 1, kHash)}), kProtocolError},
    };
    for (const Case& c : cases) {
        QueryAnswer a;
        EXPECT_EQ(DecodeQueryAnswer(c.body, &a), c.code) << c.what;
    }
}

}  // namespace
}  // namespace pelmo::fota
