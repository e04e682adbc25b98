// The upgrade history as people and scripts read it: the query through the
// platform's history, and its text, JSON and CSV forms. Shared by
// "pelmo-cli history" and the GUI's History window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/platform_api/upgrade_history.h"

namespace pelmo {

// The version of the JSON form's layout: a new field keeps it, a changed
// or removed one raises it.
constexpr int kHistoryJsonFormat = 1;

// Through ThePlatform().history (opened with OpenUpgradeHistory). On
// failure *out may still hold a partial answer that *cause describes.
int QueryUpgradeHistory(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                        std::string* cause);

// The same on a thread of its own, so that a window stays responsive while
// a history server is away (a connection may wait for its timeout). `done`
// is called on that thread with the status, the attempts and the cause.
using HistoryQueryDone =
    std::function<void(int status, std::vector<AttemptRecord> attempts, std::string cause)>;
void StartHistoryQuery(const HistoryFilter& filter, HistoryQueryDone done);
// Blocks until every query started has called its `done`: before the
// platform's history goes away.
void WaitForHistoryQueries();

// "2026-12-18T19:03:56+01:00": local time with its offset; "" for 0.
std::string HistoryTimeText(int64_t ms);

// A --since value: "YYYY-MM-DD", or with "THH:MM" / "THH:MM:SS" (or a
// space for the "T"), in local time. False for anything else.
bool ParseHistoryDate(const std::string& text, int64_t* ms);

// "succeeded", "failed (10002)", "stopped" (a stop carries no failure
// code), "interrupted during download", "running".
std::string AttemptResultText(const AttemptRecord& attempt);

// The attempt's bench position: "4", "unknown" at a location no position
// knows, "" when the bench had none.
std::string AttemptPositionText(const AttemptRecord& attempt);

// "upgrade  COM5  IMEI ... succeeded ..." lines, a header first.
std::string HistoryText(const std::vector<AttemptRecord>& attempts);
// {"format": 1, "attempts": [...]}, every field of every attempt, and
// "undeliverable": [...] when the webhook receiver refused some documents.
std::string HistoryJson(const std::vector<AttemptRecord>& attempts,
                        const std::vector<UndeliverableReport>& undeliverable = {});
// One attempt of HistoryJson's "attempts" on one line: the webhook's document.
std::string AttemptDocument(const AttemptRecord& attempt);
// The lines that list refused webhook documents; empty for none.
std::string UndeliverableText(const std::vector<UndeliverableReport>& undeliverable);
// One CSV cell: RFC 4180 quoting, and a text that begins with "=", "+",
// "-", "@", a tab or a carriage return (but is no number) gets a leading
// "'", so that a spreadsheet shows it as text rather than evaluate it.
std::string CsvCell(const std::string& text);
// A header line and one line per attempt (CsvCell; stages as "stage@time"
// joined by ";").
std::string HistoryCsv(const std::vector<AttemptRecord>& attempts);

}  // namespace pelmo
