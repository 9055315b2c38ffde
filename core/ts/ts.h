// Time stamps as sent in every record: whole Unix seconds in 32 bits.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/duration.h"

namespace qm::core::ts {

// Whole seconds since 1970-01-01 00:00:00 UTC. Arithmetic on it is unsigned
// 32-bit and wraps.
using Ts = std::uint32_t;

// The current second on the process clock, low 32 bits.
Ts Now();

// The instant of a stamp.
runtime::WallTime Time(Ts t);

// A second within [t, t+period), chosen by t and the first salt value (later
// values are ignored), so hosts with different salts spread periodic work
// over the period. `period` must not be 0.
Ts RandomlyWithinNext(Ts t, std::uint32_t period, std::initializer_list<std::uint32_t> salt = {});

// The same choice for the period that contains t: every t of one period gives
// the same second.
Ts RandomlyWithin(Ts t, std::uint32_t period, std::initializer_list<std::uint32_t> salt = {});

}  // namespace qm::core::ts
