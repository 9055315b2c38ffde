#include "proto/tcp/sniffer/conntable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace qm::proto::tcp::sniffer {
namespace {

// Inserts and removals over a small key range keep the table dense (long
// runs, runs that wrap around the array's end, removals in their middle):
// after every step it holds exactly what a map holds.
TEST(KeyTableTest, AgreesWithAMapThroughDenseInsertsAndRemovals) {
  for (uint64_t keys : {8u, 40u, 3000u}) {
    SCOPED_TRACE(keys);
    KeyTable<int> t;
    std::map<uint64_t, int> model;
    std::mt19937_64 rng(keys);
    for (int step = 0; step < 20000; ++step) {
      // Keys as the sniffer makes them: an address above a port.
      const uint64_t k = (uint64_t{0x0100007f} << 16) | (rng() % keys);
      if (rng() % 2 == 0) {
        if (!model.contains(k)) {
          t.insert(k, step);
          model[k] = step;
        }
      } else {
        auto it = model.find(k);
        EXPECT_EQ(t.take(k), it == model.end() ? 0 : it->second);
        if (it != model.end()) model.erase(it);
      }
      ASSERT_EQ(t.size(), model.size());
      if (step % 97 == 0) {
        for (uint64_t q = 0; q < keys; ++q) {
          const uint64_t kq = (uint64_t{0x0100007f} << 16) | q;
          int* v = t.find(kq);
          auto it = model.find(kq);
          ASSERT_EQ(v != nullptr, it != model.end()) << q;
          if (v != nullptr) {
            ASSERT_EQ(*v, it->second) << q;
          }
        }
      }
    }
    std::map<uint64_t, int> seen;
    t.forEach([&](uint64_t k, int& v) { seen[k] = v; });
    EXPECT_EQ(seen, model);
  }
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
