// One timed ingestion run over the real engine, file system, clock and database, for bench/run:
// opens the database, fills the reference-data cache, copies the order files into the inbox,
// then times IngestVexoOrder from its start to the archive of its files. Writes one line of
// key=value results (and the time of each phase, taken from the run's own log lines) to the
// --result file; the engine's log goes to standard error as usual and the database layer's
// diagnostics to standard output.
//
//   ingest_driver --dsn DSN --inbox DIR --archive DIR --pattern RE --result FILE
//                 [--expect-headers N --expect-lines N] [--bulk] [--disable-returning] FILE...
//
// --bulk runs the layer in the bulk mode (database.bulk: true in app.yml).
// --disable-returning makes the layer take keys from the last insert id instead of INSERT ...
// RETURNING, to compare the two; the service always uses RETURNING where the server has it.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/mariadb.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/run.h"
#include "model/config/config.h"

namespace {

using Steady = std::chrono::steady_clock;

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr,
               "ingest_driver: %.*s\nusage: ingest_driver --dsn DSN --inbox DIR --archive DIR "
               "--pattern RE --result FILE [--expect-headers N --expect-lines N] "
               "[--bulk] [--disable-returning] FILE...\n",
               static_cast<int>(why.size()), why.data());
  std::exit(2);
}

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "ingest_driver: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

struct Phase {
  std::string name;
  Steady::time_point at;
  long peakKb;  // the process's peak resident memory when the phase began
};

// The run's phases, named by the log line that opens them: reading and validation, then the
// note numbering (its first lookup finds no note on empty tables), then the two inserts, then
// commit and archive.
std::string phaseName(std::string_view line, int rowsAffectedSeen) {
  if (line.starts_with("Processing file : ")) return "read_validate";
  if (line == "No records found.") return "number";
  if (line.starts_with("Attempt to save data no: ")) return "save_headers";
  if (line.starts_with("Rows affected:")) return rowsAffectedSeen == 0 ? "save_lines" : "commit";
  return "";
}

// User and system CPU time of this process so far: the client's share of a run.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orderloader;
  std::string dsn, inbox, archive, pattern, resultPath;
  long expectHeaders = -1, expectLines = -1;
  database::MariaDbOptions options;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(StrCat(a, " needs a value"));
      return argv[++i];
    };
    if (a == "--dsn")
      dsn = value();
    else if (a == "--inbox")
      inbox = value();
    else if (a == "--archive")
      archive = value();
    else if (a == "--pattern")
      pattern = value();
    else if (a == "--result")
      resultPath = value();
    else if (a == "--expect-headers")
      expectHeaders = std::atol(value().c_str());
    else if (a == "--expect-lines")
      expectLines = std::atol(value().c_str());
    else if (a == "--bulk")
      options.bulk = true;  // database.bulk: lines by LOAD DATA LOCAL INFILE
    else if (a == "--disable-returning")
      options.disableReturning = true;  // for comparisons
    else if (a.starts_with("--"))
      usage(StrCat("unknown option ", a));
    else
      inputs.emplace_back(a);
  }
  if (dsn.empty() || inbox.empty() || archive.empty() || pattern.empty() || resultPath.empty() ||
      inputs.empty()) {
    usage("missing arguments");
  }

  std::unique_ptr<database::MariaDb> db;
  if (Error err = database::Open(dsn, options, &db); !err.ok())
    fail(StrCat("open: ", err.message()));
  Clock& clock = RealClock();
  ingest::DataCache cache;
  std::string_view what;
  if (Error err = ingest::RefreshCache(*db, clock, &cache, /*allColumns=*/false, &what);
      !err.ok()) {
    fail(StrCat(what, " ", err.message()));
  }

  config::Config cfg;
  cfg.FileParams.Path = inbox;
  cfg.FileParams.Archive = archive;
  cfg.FileParams.FileExp = pattern;

  // The inbox holds exactly this run's files; the archive starts empty, so every archived
  // name below is this run's.
  std::error_code ec;
  for (const char* dir : {inbox.c_str(), archive.c_str()}) {
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) fail(StrCat("create ", dir, ": ", ec.message()));
  }
  uint64_t inputBytes = 0;
  for (const std::string& in : inputs) {
    std::filesystem::path from(in);
    const std::filesystem::path to = std::filesystem::path(inbox) / from.filename();
    std::filesystem::copy_file(from, to, ec);
    if (ec) fail(StrCat("copy ", in, ": ", ec.message()));
    // A file that has just been written may still be growing, and a run leaves it for later;
    // these have settled long ago, as files do that wait for the next firing.
    std::filesystem::last_write_time(
        to, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10), ec);
    if (ec) fail(StrCat("set the time of ", to.string(), ": ", ec.message()));
    inputBytes += std::filesystem::file_size(from, ec);
  }
  const long rssBefore = peakRssKb();

  PosixFileSystem fs;
  ingest::Vexo vexo(cfg, cache.References(), db.get(), clock, fs);

  std::vector<Phase> phases;
  int rowsAffectedSeen = 0;
  LogSink previous;
  previous = SwapLogSink([&](std::string_view text) {
    std::string name = phaseName(text, rowsAffectedSeen);
    if (text.starts_with("Rows affected:")) ++rowsAffectedSeen;
    if (!name.empty() && (phases.empty() || phases.back().name != name)) {
      phases.push_back({name, Steady::now(), peakRssKb()});
    }
    if (previous) {
      previous(text);
    } else {  // the default sink: standard error
      std::string line = FormatLogLine(RealClock().Now(), text);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  });

  const double cpuBefore = cpuSeconds();
  const Steady::time_point start = Steady::now();
  Error runErr = vexo.IngestVexoOrder();
  const Steady::time_point end = Steady::now();
  const long rssKb = peakRssKb();
  const double cpu = cpuSeconds() - cpuBefore;
  SwapLogSink(previous);
  if (!runErr.ok()) fail(StrCat("IngestVexoOrder: ", runErr.message()));

  // The run counts only once every file has left the inbox for the archive.
  size_t archived = 0;
  for (const auto& e : std::filesystem::directory_iterator(archive, ec)) {
    if (e.is_regular_file()) ++archived;
  }
  for (const std::string& in : inputs) {
    if (std::filesystem::exists(std::filesystem::path(inbox) /
                                std::filesystem::path(in).filename())) {
      fail(StrCat(in, " is still in the inbox"));
    }
  }
  if (archived != inputs.size()) fail(StrCat("archived ", archived, " of ", inputs.size()));

  // What reached the tables.
  auto count = [&](std::string_view table) -> long {
    database::TableDesc desc;
    desc.table = std::string(table);
    desc.columns = {database::ColumnDesc{"n", "n", database::ValueType::kInt64}};
    database::Query q;
    q.select = {"COUNT(*) AS n"};
    std::vector<database::Row> rows;
    int64_t n = 0;
    if (Error err = db->Find(desc, q, &rows, &n); !err.ok() || rows.empty()) {
      fail(StrCat("count ", table, ": ", err.message()));
    }
    if (const int64_t* v = std::get_if<int64_t>(&rows[0][0])) return static_cast<long>(*v);
    if (const uint64_t* v = std::get_if<uint64_t>(&rows[0][0])) return static_cast<long>(*v);
    fail(StrCat("count ", table, ": not a number"));
  };
  const long headers = count("extractor_vexo");
  const long lines = count("extractor_data_vexo");
  if (expectHeaders >= 0 && headers != expectHeaders) {
    fail(StrCat("stored ", headers, " headers, expected ", expectHeaders));
  }
  if (expectLines >= 0 && lines != expectLines) {
    fail(StrCat("stored ", lines, " lines, expected ", expectLines));
  }

  auto seconds = [](Steady::duration d) { return std::chrono::duration<double>(d).count(); };
  std::string result = absl::StrFormat(
      "seconds=%.3f cpu_seconds=%.3f rss_kb=%d rss_before_kb=%d input_bytes=%d headers=%d "
      "lines=%d",
      seconds(end - start), cpu, rssKb, rssBefore, inputBytes, headers, lines);
  // Each phase lasts until the next one begins; the last until the run returns.
  for (size_t i = 0; i < phases.size(); ++i) {
    Steady::time_point from = i == 0 ? start : phases[i].at;
    Steady::time_point to = i + 1 < phases.size() ? phases[i + 1].at : end;
    absl::StrAppendFormat(&result, " %s=%.3f", phases[i].name, seconds(to - from));
  }
  // Peak resident memory reached by the end of each phase.
  for (size_t i = 0; i < phases.size(); ++i) {
    long peak = i + 1 < phases.size() ? phases[i + 1].peakKb : rssKb;
    absl::StrAppendFormat(&result, " %s_peak_kb=%d", phases[i].name, peak);
  }
  result.push_back('\n');
  std::FILE* out = std::fopen(resultPath.c_str(), "w");
  if (out == nullptr || std::fwrite(result.data(), 1, result.size(), out) != result.size() ||
      std::fclose(out) != 0) {
    fail(StrCat("write ", resultPath));
  }
  std::fputs(result.c_str(), stderr);
  return 0;
}
