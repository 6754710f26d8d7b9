/*
 * Makes client ids by packing time, machine, process and a counter into 12 bytes and writing these
 * as 20 digits. NewClientID gathers the parts, MakeRawID lays them out with the highest byte
 * first, and EncodeID keeps that order in the text.
 */
#include "webmeeting/unique_id.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "common/platform.hpp"

namespace webmeeting {
namespace {

// The digits ascend in ASCII, so comparing two ids as text gives the same order as comparing their
// bytes.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";

// FNV-1a of the machine's identity: /etc/machine-id, else the host name.
std::uint32_t MachineID() {
  std::string identity;
  std::ifstream file("/etc/machine-id");
  if (!(file && std::getline(file, identity)) || identity.empty()) {
    identity = common::platform::HostName();
  }
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : identity) hash = (hash ^ c) * 16777619u;
  // The layout has three bytes for the machine, so the low 24 bits are kept.
  return hash & 0xFFFFFF;
}

std::atomic<std::uint32_t>& Counter() {
  // The random start makes it unlikely that a restarted process with the same process id repeats
  // an id within one second.
  static std::atomic<std::uint32_t> counter{std::random_device{}()};
  return counter;
}

}  // namespace

RawID MakeRawID(std::uint32_t seconds, std::uint32_t machine, std::uint16_t process,
                std::uint32_t counter) {
  return RawID{static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
               static_cast<std::uint8_t>(seconds >> 8),  static_cast<std::uint8_t>(seconds),
               static_cast<std::uint8_t>(machine >> 16), static_cast<std::uint8_t>(machine >> 8),
               static_cast<std::uint8_t>(machine),       static_cast<std::uint8_t>(process >> 8),
               static_cast<std::uint8_t>(process),       static_cast<std::uint8_t>(counter >> 16),
               static_cast<std::uint8_t>(counter >> 8),  static_cast<std::uint8_t>(counter)};
}

// 96 bits and four zero bits, five bits per digit, most significant first.
std::string EncodeID(const RawID& raw) {
  std::string out(20, '0');
  for (int digit = 0; digit < 20; ++digit) {
    unsigned value = 0;
    for (int b = 0; b < 5; ++b) {
      int bit = digit * 5 + b;
      // Digit 1 starts at bit 5, which is raw[0] >> 2. The last digit covers bits 95 to 99, of
      // which just bit 95 is data, so it is either '0' or 'g'.
      unsigned v = bit < 96 ? (raw[bit / 8] >> (7 - bit % 8)) & 1u : 0u;
      value = (value << 1) | v;
    }
    out[digit] = kDigits[value];
  }
  return out;
}

std::string NewClientID() {
  static const std::uint32_t machine = MachineID();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Atomic, so threads calling at once get different values; nothing else depends on the order,
  // hence relaxed. The process id below is cut to 16 bits: 70000 becomes 4464.
  std::uint32_t counter = Counter().fetch_add(1, std::memory_order_relaxed);
  return EncodeID(MakeRawID(static_cast<std::uint32_t>(seconds), machine,
                            static_cast<std::uint16_t>(common::platform::ProcessId()),
                            counter & 0xFFFFFF));
}

}  // namespace webmeeting
