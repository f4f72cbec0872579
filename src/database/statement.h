#pragma once
// The texts of the reads: statements as they go to the server, bound time values, and statements
// written out with their arguments for the diagnostics. Pure functions over values, so every
// form is tested without a server. The batch insert's texts are in batch_insert.h.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "database/db.h"
#include "database/results.h"

namespace orderloader::database {

// `name`, with a backquote inside doubled.
std::string QuoteName(std::string_view name);
void AppendQuotedName(std::string* out, std::string_view name);

// A statement text with one "?" per value in params.
struct Statement {
  std::string sql;
  std::vector<Value> params;
};

// Appends the condition to *sql with its arguments bound: a single value stays "?", a list
// becomes "(?,?,?)", an empty list "(NULL)". The condition needs one "?" per argument.
Error ExpandCondition(std::string_view where, const std::vector<Arg>& args, std::string* sql,
                      std::vector<Value>* params);

// List read: SELECT the selection (or *) FROM the table [WHERE ...] [ORDER BY ...].
Error SelectStatement(const TableDesc& table, const Query& q, Statement* st);
// First-row read: all columns, the order extended by the table's key, LIMIT 1.
Error FirstStatement(const TableDesc& table, const Query& q, Statement* st);

// A time as it is bound: the zero time as "0000-00-00"; else in the zone as YYYY-MM-DD, plus
// " HH:MM:SS" unless exactly midnight, plus "." and the fraction (up to nine digits, trailing
// zeros removed) when there is one.
std::string BoundTimeText(absl::Time t, absl::TimeZone zone);
// The same text appended to *out, which keeps its room for the next value.
void AppendBoundTimeText(std::string* out, absl::Time t, absl::TimeZone zone);

// A time as the binary protocol binds it (MYSQL_TIME): the zero time as all zeros, else its
// civil parts in the zone with the fraction cut to microseconds, the precision of every
// date-time column of the schema (the text form's further digits were cut by the server the
// same way). False for a year outside 0..9999, which the binary form cannot carry: such a value
// goes as text, and the server says what it makes of it.
bool BoundTimeParts(absl::Time t, absl::TimeZone zone, DateTimeParts* out);

// A diagnostic shows at most this much of one text value: a field of hundreds of megabytes
// would otherwise flood standard output (and the journal) with its copy.
inline constexpr size_t kExplainedTextBytes = 256;

// A value as the diagnostics write it out: text in single quotes with \' inside, times as
// 'YYYY-MM-DD HH:MM:SS[.fff]' in the zone, the zero time as '0000-00-00 00:00:00', NULL, numbers.
// A text longer than kExplainedTextBytes shows its beginning (cut before a UTF-8 character, never
// inside one), then "...(<n> bytes left out)" after the closing quote.
void AppendExplainedValue(std::string* out, const Value& v, absl::TimeZone zone);
// The statement with each "?" replaced by its value written out.
std::string ExplainStatement(std::string_view sql, const std::vector<Value>& params,
                             absl::TimeZone zone);

}  // namespace orderloader::database
