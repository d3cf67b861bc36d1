#pragma once

#include <cstdint>

namespace qm::test {

// A port on 127.0.0.1 that nothing uses now and that no other process will draw from here
// while this one runs; outside the ephemeral range.
std::uint16_t free_loopback_port();

}  // namespace qm::test
