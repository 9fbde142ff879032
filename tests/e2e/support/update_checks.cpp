// The checks of an update's frame trace and of a device's summary.
#include "support/update_checks.hpp"

#include <gtest/gtest.h>

#include "support/bench.hpp"
#include "support/testnet.hpp"

namespace qd::test {

// Splits n into its high and low byte, so n = 300 gives "2.81.68.0.1.44" and n = 5 gives
// "2.81.68.0.0.5".
std::string mac_arg(int n) {
    return "2.81.68.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

// The fixed options come first and `more` is appended after them.
std::vector<std::string> updated_device(int n, const std::vector<std::string>& more) {
    std::vector<std::string> args{"--address",    TestNetwork::device_ip(n),
                                  "--mac",        mac_arg(n),
                                  "--interval",   "600000",
                                  "--expect",     container_file(),
                                  "--time-limit", "100000"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Uses the first place `label` occurs; std::stoull skips the blanks after it and reads the digits,
// so "  CMD_NOP 3" with label "  CMD_NOP" gives 3. An absent label gives 0, and a label followed
// by no number makes std::stoull throw.
uint64_t summary_number(const std::string& out, const std::string& label) {
    const size_t at = out.find(label);
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + label.size()));
}

// Sums nine counts, each looked up by its name after two leading spaces; a name the summary lacks
// adds 0.
uint64_t commands_received(const std::string& out) {
    uint64_t n = 0;
    for (const char* name :
         {"CMD_NOP", "CMD_ACTIVATE_BL", "CMD_GET_CONFIG", "CMD_UNBLOCK_FLASH", "CMD_ERASE_UP_FLASH",
          "CMD_SET_PASS_BIN", "CMD_WRITE_UP_FLASH", "CMD_GETCRC_FLASH", "CMD_JUMP_TO_APP"}) {
        n += summary_number(out, std::string("  ") + name);
    }
    return n;
}

bool flash_equal(const std::string& device_output) {
    // The whole line must match, including the trailing newline.
    return device_output.find("FLASH UP1 и " + container_file() + ": совпадают\n") !=
           std::string::npos;
}

// Skips events before the first tx_opened, then copies through the first tx_closed after it,
// inclusive. Gives an empty list if nothing opened, and runs to the end if nothing closed.
Events first_dialogue(const Events& all) {
    Events d;
    bool in = false;
    for (const TraceEvent& e : all) {
        if (e.kind == TraceEvent::tx_opened) in = true;
        if (in) d.push_back(e);
        if (in && e.kind == TraceEvent::tx_closed) break;
    }
    return d;
}

std::vector<int64_t> of_kind(const Events& events, TraceEvent::Kind kind) {
    std::vector<int64_t> values;
    for (const TraceEvent& e : events) {
        // Keeps field `a` of each matching event, in trace order.
        if (e.kind == kind) values.push_back(e.a);
    }
    return values;
}

// passes = 2 gives 960 values, 0 to 479 twice; passes = 0 gives an empty list.
std::vector<int64_t> every_block(size_t passes) {
    std::vector<int64_t> blocks;
    for (size_t p = 0; p < passes; ++p) {
        for (int n = 0; n < kBlocks; ++n) blocks.push_back(n);
    }
    return blocks;
}

void expect_whole_update(const Events& dialogue) {
    // Compares the whole sequence, so a repeated, missing or out-of-order block fails, as does a
    // second pass.
    EXPECT_EQ(of_kind(dialogue, TraceEvent::block), every_block())
        << "each block accepted once, in order";
    // Exactly one flash CRC event is allowed, and it must carry kContainerCrc.
    EXPECT_EQ(of_kind(dialogue, TraceEvent::flash_crc), std::vector<int64_t>{kContainerCrc});
}

void expect_known_lines(const std::string& transcript) {
    const std::vector<std::string> unknown = unknown_lines(transcript);
    // Reports the count and the first unknown line, so a failure shows an example.
    EXPECT_TRUE(unknown.empty()) << unknown.size() << " lines of no known form, the first: "
                                 << (unknown.empty() ? "" : unknown.front());
}

}  // namespace qd::test
