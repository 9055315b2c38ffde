/*
 * Gathers the counters of query families and the host latency histogram and writes both into a
 * telemetry Sample. addSpecimens writes a family's nonzero values under a prefix, scaling counts
 * by subsampleScale, then resets it so the next interval starts empty. newHistogram fixes a
 * histogram's bands and one point name per band; Inc counts a duration into the first band holding
 * it, AddSpecimen writes every band and Reset zeroes them. Every point goes in through putPoint.
 */
#include "dbagent/family.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace qm::dbagent {

namespace tm = core::telemetry;

// A linear scan keeps Errors in first-appearance order; a repeated code raises its count instead
// of adding an entry.
void familyStats::addError(std::string_view code) {
  ++TotalErrors;
  for (auto& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back(errorStat{std::string(code), 1});
}

void familyStats::reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  Errors.clear();
  Quantiles.Reset();
}

familyStats newFamily() {
  familyStats f;
  f.Quantiles = perks::quantile::NewTargeted({0.99});
  return f;
}

namespace {

// The padding cut to (its length - the name's) followed by the name.
std::string padded(const std::string& padding, const std::string& name) {
  // Padding "000000000" and name "500us" give "0000" + "500us" = "0000500us"; a name at least as
  // long as the padding comes back unchanged.
  if (name.size() >= padding.size()) return name;
  return padding.substr(0, padding.size() - name.size()) + name;
}

}  // namespace

histogram newHistogram(int width, std::string_view minUnit, std::string_view maxUnit,
                       std::vector<band> bands) {
  histogram h;
  // A width of 0 or less counts as 0; the longest band name can still widen it.
  std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  for (const band& b : bands) w = std::max(w, b.unitStr.size());
  h.padding.assign(w, '0');
  h.minUnitStr = minUnit;
  h.maxUnitStr = maxUnit;
  // Appended after the width is fixed, so maxUnit never widens it; the infinite bound catches any
  // finite duration above the last bound.
  bands.push_back(band{0, std::numeric_limits<double>::infinity(), std::string(maxUnit)});
  h.bands = std::move(bands);
  std::string lo = padded(h.padding, h.minUnitStr);
  for (std::size_t i = 0; i < h.bands.size(); ++i) {
    bool open = i + 1 == h.bands.size();
    // Each band's lower name is the previous padded upper one, and the last upper name stays
    // unpadded: "1000000us_inf".
    std::string hi = open ? h.bands[i].unitStr : padded(h.padding, h.bands[i].unitStr);
    h.names.push_back("host.totals.queries.latency.band_" + lo + "_" + hi + ".count");
    lo = std::move(hi);
  }
  return h;
}

histogram newLatencyHistogram() {
  // Upper bounds in microseconds; each band is named by its bound ("500us").
  constexpr std::int64_t kBoundsUs[] = {100,   500,   1000,   5000,   10000,  20000,
                                        40000, 80000, 160000, 320000, 640000, 1000000};
  std::vector<band> bands;
  for (std::int64_t us : kBoundsUs) {
    const double seconds = std::chrono::duration<double>(std::chrono::microseconds(us)).count();
    bands.push_back(band{0, seconds, std::to_string(us) + "us"});
  }
  return newHistogram(9, "0us", "inf", std::move(bands));
}

void histogram::Inc(double seconds) {
  if (seconds <= 0.000001) return;
  // Bands are ascending with inclusive bounds, so 0.0001 lands in the 100us band and 0.00010001 in
  // the next; a NaN compares false everywhere and is not counted.
  for (band& b : bands) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(tm::Sample& sample) const {
  for (std::size_t i = 0; i < bands.size(); ++i) {
    putPoint(sample, names[i], static_cast<double>(bands[i].count), tm::kCount);
  }
}

void histogram::Reset() {
  for (band& b : bands) b.count = 0;
}

void putPoint(tm::Sample& s, std::string name, double value, std::uint8_t type) {
  // The specimen copies name before name is moved into the key, so both hold the same text.
  tm::Specimen sp{name, value, type};
  s.Points.insert_or_assign(std::move(name), std::move(sp));
}

void addSpecimens(std::string_view prefix, bool withDbKind, familyStats& f, tm::Sample& s,
                  const MetricsSettings& cfg) {
  const bool k = withDbKind && !cfg.dbKind.empty();
  const auto m = cfg.subsampleScale;
  const auto um = static_cast<std::uint64_t>(m);
  const std::string p(prefix);
  auto put = [&](std::string_view suffix, double value) {
    putPoint(s, p + std::string(suffix), value, tm::kCount);
  };
  auto scaled = [&](std::uint64_t v) { return static_cast<double>(v * um); };
  if (f.Count > 0) {
    put(".tput", scaled(f.Count));
    // Scale first, then integer division, truncating: 999 ns at scale 4 gives 3996/1000 = 3.
    if (f.LockTime != 0) put(".lock_time_us", static_cast<double>(f.LockTime * m / 1000));
    put(".time_us", static_cast<double>(f.Duration * m / 1000));
    double q = f.Quantiles.Query(0.99);
    // The p99 is in nanoseconds and is not scaled: 2500 becomes 2.5.
    if (q != 0) put(".p99_latency_us", q / 1000);
  }
  if (f.Warnings > 0) put(".warnings.tput", scaled(f.Warnings));
  if (f.AffectedRows > 0) put(".affected_rows.tput", scaled(f.AffectedRows));
  if (f.ExaminedRows > 0) put(".rows_examined.tput", scaled(f.ExaminedRows));
  if (f.NoIndexFlag > 0) put(".no_index.tput", scaled(f.NoIndexFlag));
  if (f.NoGoodIndexFlag > 0) put(".no_good_index.tput", scaled(f.NoGoodIndexFlag));
  if (f.SlowFlag > 0) put(".slow.tput", scaled(f.SlowFlag));
  if (f.TotalErrors > 0) {
    put(".errors.tput", scaled(f.TotalErrors));
    if (k) put(".errors." + cfg.dbKind + ".tput", scaled(f.TotalErrors));
  }
  for (const errorStat& e : f.Errors) put(".errors." + e.code + ".tput", scaled(e.count));
  if (k) {
    for (const errorStat& e : f.Errors) {
      put(".errors." + cfg.dbKind + "." + e.code + ".tput", scaled(e.count));
    }
  }
  f.reset();
}

}  // namespace qm::dbagent
