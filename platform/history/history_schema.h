// The history's schema, shared by the SQLite file and the PostgreSQL
// server: the migrations from an empty store to the current version, and
// the attempt's column list with its mapping to AttemptRecord.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform_api/upgrade_history.h"

namespace pelmo::history {

enum class Dialect { kSqlite, kPostgres };

// The version this build writes. A store with a higher one is not touched.
constexpr int kSchemaVersion = 4;

// The statements that take a store from version `version - 1` to
// `version` (1..kSchemaVersion), in order.
std::vector<std::string> MigrationSteps(int version, Dialect dialect);

// Webhook deliveries (the "delivery" table of a bench's own file).
enum class DeliveryState : int32_t {
    kWaiting = 0,        // not yet answered with 2xx
    kDelivered = 1,      // the receiver answered 2xx
    kUndeliverable = 2,  // the receiver refused it (another 4xx): not sent again
};

// The attempt columns in the order AttemptColumns lists them, without
// "id", for SELECT, INSERT and UPDATE. Reading: "id" first, then these.
const std::vector<std::string>& AttemptColumns();
std::string AttemptSelectList();  // "id, uuid, bench, ..." for SELECT
// "2, 3, 4": the states of attempts that did not succeed, for "state IN (...)".
std::string FailedStatesSql();

// One attempt row as texts (every column of AttemptColumns, in order).
// Numbers are decimal; no value is SQL NULL (ended_at of an open attempt).
using ColumnValue = std::optional<std::string>;
std::vector<ColumnValue> AttemptValues(const AttemptRecord& r);
// The record from the values of a SELECT of AttemptSelectList. False when
// a number does not read.
bool AttemptFromValues(const std::vector<ColumnValue>& values, AttemptRecord* r);

// Whole decimal texts only; false on anything else.
bool ParseInt64(const std::string& text, int64_t* out);
bool ParseDouble(const std::string& text, double* out);

}  // namespace pelmo::history
