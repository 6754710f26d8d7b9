// Client ids: 20-character, lower-case, time-ordered globally unique ids.
//
// 12 bytes: 4-byte big-endian seconds since the epoch, 3-byte machine id,
// 2-byte process id, 3-byte counter (starting at a random value), written
// in base 32 with the digits 0-9 and a-v. Ids made later in the same
// process sort after earlier ones within a second and across seconds.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace webmeeting {

using RawID = std::array<std::uint8_t, 12>;

// A new id.
std::string NewClientID();

// The layout and the text form, for tests.
RawID MakeRawID(std::uint32_t seconds, std::uint32_t machine, std::uint16_t process,
                std::uint32_t counter);
std::string EncodeID(const RawID& raw);

}  // namespace webmeeting
