// What a device's update must show in the server's frame trace (DebugPrint=2) and in qd-devsim's
// summary, whether the update crossed the test network or ran in-process on the virtual clock:
// the devices of these cases are at 198.18.0.(n + 1), with serial numbers 2.81.68.0.HI.LO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/trace.hpp"

namespace qd::test {

using Events = std::vector<TraceEvent>;

inline constexpr int kBlocks = 480;
inline constexpr int64_t kContainerCrc = 0xD718226B;

// Distinct serial numbers: 2.81.68.0.HI.LO for device n, as qd-devsim takes them.
std::string mac_arg(int n);

// qd-devsim's options for device n: it announces itself once, and must end with the container
// in its flash; `more` after them.
std::vector<std::string> updated_device(int n, const std::vector<std::string>& more = {});

// The number a device's summary gives after `label`.
uint64_t summary_number(const std::string& out, const std::string& label);
// All commands a device's summary counts, of every code.
uint64_t commands_received(const std::string& out);
// The device's summary says its flash equals the container.
bool flash_equal(const std::string& device_output);

// The events of the first dialogue: from opening the send socket to closing it.
Events first_dialogue(const Events& all);
std::vector<int64_t> of_kind(const Events& events, TraceEvent::Kind kind);
// 0, 1, ... 479, `passes` times.
std::vector<int64_t> every_block(size_t passes = 1);

// Each block accepted once, in order, and one flash CRC, the container's, read back.
void expect_whole_update(const Events& dialogue);
// Every line of the transcript after the start is of a form the server prints.
void expect_known_lines(const std::string& transcript);

}  // namespace qd::test
