// For the tests and the benchmark of the stream: orders of values that once
// made the summary grow with the count (each entry a value stuck at the error
// allowed), beside the ordinary ones. Each fills a whole series up front, so
// a measurement times the stream alone.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qm::perks::quantile::testutil {

struct Order {
  const char* name;
  std::vector<double> (*values)(std::size_t count, std::uint64_t seed);
};

namespace orders {

// Durations as a second of traffic has them: a long tail above 1 ms.
inline double Duration(std::mt19937_64& rng) {
  return std::floor(std::exponential_distribution<double>(1.0 / 200000)(rng)) + 1000;
}

template <typename F>
std::vector<double> Fill(std::size_t count, std::uint64_t seed, F f) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(count);
  const auto n = static_cast<double>(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = f(static_cast<double>(i), n, rng);
  return v;
}

}  // namespace orders

// Latencies rising, and falling through the second (with jitter, not quite
// in order). Two fronts closing in land every value between the last two;
// 16 trends fall at once, as 16 callers' latencies would. A steady duration
// after a mix repeats one value (or one of three) for most of the count;
// runs are a pipeline's commands sharing one duration; ties are a few
// durations.
inline const std::vector<Order>& Orders() {
  using orders::Duration;
  using orders::Fill;
  using R = std::mt19937_64;
  static const std::vector<Order> all = {
      {"ascending",
       [](std::size_t c, std::uint64_t s) {
         return Fill(c, s, [](double i, double, R&) { return 1000 + i; });
       }},
      {"descending",
       [](std::size_t c, std::uint64_t s) {
         return Fill(c, s, [](double i, double n, R&) { return 1000 + n - i; });
       }},
      {"descending with jitter",
       [](std::size_t c, std::uint64_t s) {
         return Fill(c, s, [](double i, double n, R& rng) {
           return 1000 + n - i + static_cast<double>(rng() % 1000);
         });
       }},
      {"two fronts closing in",
       [](std::size_t c, std::uint64_t s) {
         return Fill(c, s, [](double i, double n, R&) {
           return std::fmod(i, 2) == 1 ? 1000 + i : 1000 + 2 * n - i;
         });
       }},
      {"16 falling trends",
       [](std::size_t c, std::uint64_t s) {
         return Fill(c, s, [](double i, double n, R&) {
           return 1000 + std::fmod(i, 16) * 4 * n + n - std::floor(i / 16);
         });
       }},
      {"steady after a mix",
       [](std::size_t c, std::uint64_t s) {
         return Fill(
             c, s, [](double i, double n, R& rng) { return i < n / 100 ? Duration(rng) : 150000; });
       }},
      {"three steady after a mix",
       [](std::size_t c, std::uint64_t s) {
         return Fill(c, s, [](double i, double n, R& rng) {
           return i < n / 100 ? Duration(rng) : 150000 + 1000 * static_cast<double>(rng() % 3);
         });
       }},
      {"runs",
       [](std::size_t c, std::uint64_t s) {
         std::uint64_t left = 0;
         double value = 0;
         return Fill(c, s, [&](double, double, R& rng) {
           if (left == 0) {
             left = 1 + rng() % 200;
             value = Duration(rng);
           }
           --left;
           return value;
         });
       }},
      {"ties",
       [](std::size_t c, std::uint64_t s) {
         return Fill(c, s, [](double, double, R& rng) {
           return 1000.0 * static_cast<double>(1 + rng() % 20);
         });
       }},
      {"shuffled",
       [](std::size_t c, std::uint64_t s) {
         return Fill(c, s, [](double, double n, R& rng) {
           return std::floor(std::uniform_real_distribution<double>(0, n)(rng));
         });
       }},
  };
  return all;
}

}  // namespace qm::perks::quantile::testutil
