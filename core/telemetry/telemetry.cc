/*
 * Turns samples into flat observations and JSON, and normalizes text for metric names:
 * ScrubMetricNameComponent wraps the variant that reuses its output string, and DigestNumbers
 * collapses digit runs.
 */
#include "core/telemetry/telemetry.h"

namespace qm::core::telemetry {

void to_json(nlohmann::json& j, const Observation& o) {
  j = nlohmann::json{{"host", o.Host}, {"name", o.Name}, {"value", o.Value}, {"ts", o.Timestamp}};
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [key, sp] : Points) {
    // Rate is left 0, and Name comes from the point itself, not from its map key.
    out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  ScrubMetricNameComponentInto(text, out);
  return out;
}

void ScrubMetricNameComponentInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inDigits = false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (!inDigits) {
      out.push_back('?');
    }
    inDigits = digit;
  }
  return out;
}

}  // namespace qm::core::telemetry
