// The history's CSV form as a spreadsheet reads it: quoting, and texts from
// handsets and servers that a spreadsheet would take for formulas.
#include <gtest/gtest.h>

#include <string>

#include "core/history/history_report.h"

namespace pelmo {
namespace {

TEST(HistoryCsv, CellsThatASpreadsheetWouldEvaluateAreWrittenAsText) {
    struct Case {
        const char* text;
        const char* cell;
    };
    const Case cases[] = {
        {"QX71EU0100001", "QX71EU0100001"},
        {"", ""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+33 1 23", "'+33 1 23"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd"},
        {"\r=1", "\"'\r=1\""},
        // Numbers stay numbers, a minus sign included.
        {"-1", "-1"},
        {"-0.25", "-0.25"},
        {"1.52", "1.52"},
        {"-", "'-"},
        // Only the first character counts.
        {"a=b", "a=b"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvCell(c.text), c.cell) << c.text;
    }
}

TEST(HistoryCsv, EveryTextColumnIsGuarded) {
    AttemptRecord r;
    r.strCommand = "upgrade";
    r.strUser = "=cmd|' /C calc'!A0";
    r.strCuRef = "@QX";
    r.nState = AttemptState::kStopped;
    r.nResultCode = 10002;
    r.strResultMessage = "Stopped";
    const std::string csv = HistoryCsv({r});
    EXPECT_NE(csv.find(",'=cmd|' /C calc'!A0,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",'@QX,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",stopped,10002,Stopped,"), std::string::npos) << csv;
    EXPECT_EQ(csv.find(",="), std::string::npos) << csv;
}

}  // namespace
}  // namespace pelmo
