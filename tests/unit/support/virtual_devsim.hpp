// qd-devsim in-process: its command line, its device models with their timetables
// (device::Station, the same loop steps as its rack) and its summary, behind the fake network
// on the virtual clock. What the program prints before its devices start (its device and
// announcement lines) is the program's own wiring and not printed here; everything after it is
// the device library's, byte for byte.
//
//     VirtualDevsim dev(t.net, t.clock, {"--address", "198.18.0.2", "--loss", "0.03"});
//     while (!dev.done()) pass(srv);
//     const int status = dev.finish();  // dev.output() now holds its summary
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/bootloader.hpp"
#include "device/station.hpp"
#include "device/summary.hpp"
#include "platform/datagram.hpp"
#include "support/fakes.hpp"
#include "support/recording_console.hpp"

namespace qd::test {

class VirtualDevsim {
public:
    // The devices start at the clock's time now, as qd-devsim started with `args` would (the
    // broadcast address, port 5008, reaches the server). Takes over net.on_send,
    // net.before_receive and net.next_due until destroyed. A command line qd-devsim refuses
    // leaves error() set and no device.
    VirtualDevsim(FakeNet& net, VirtualClock& clock, const std::vector<std::string>& args);
    ~VirtualDevsim();
    VirtualDevsim(const VirtualDevsim&) = delete;
    VirtualDevsim& operator=(const VirtualDevsim&) = delete;

    const std::string& error() const { return error_; }
    // Whether every device has ended by now (jumped, or its time limit).
    bool done();
    // Once done: prints the summary (a rack's with more than one device) and gives the exit
    // status qd-devsim would end with.
    int finish();
    // What the devices and the summary printed.
    const std::string& output() const { return con_.text(); }
    size_t devices() const { return models_.size(); }
    const device::Bootloader& device(size_t i) const { return *models_.at(i); }
    // Datagrams the devices sent elsewhere than to port 5008.
    size_t stray = 0;

private:
    class Sockets;

    void build(const std::vector<std::string>& args);
    uint64_t device_now() const;
    std::optional<uint64_t> next_event() const;
    void advance(uint64_t to);
    void step(uint64_t now);
    void on_command(const SentDatagram& d);

    FakeNet& net_;
    VirtualClock& clock_;
    uint64_t start_ms_;
    std::string error_;
    RecordingConsole con_;
    std::unique_ptr<Sockets> sockets_;
    std::vector<std::unique_ptr<device::Bootloader>> models_;
    std::vector<device::Station> stations_;
    std::vector<std::optional<device::Ending>> ended_;
    std::vector<uint32_t> addrs_;  // each device's address, network byte order
    std::optional<device::Expectation> expected_;
    uint64_t t_ = 0;  // the devices' time (from their start) last stepped
};

}  // namespace qd::test
