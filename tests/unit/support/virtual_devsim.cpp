// qd-devsim's devices and their loop, stepped by the virtual clock behind the fake network.
#include "support/virtual_devsim.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "device/options.hpp"
#include "device/program_file.hpp"
#include "device/rack_summary.hpp"
#include "device/simulator.hpp"
#include "protocol/constants.hpp"

namespace qd::test {
namespace {

// The address the server's commands come from, as the devices see it (the test network's).
constexpr Ipv4 kServerAddress{198, 18, 0, 1};

std::string label_of(const device::Bootloader& dev) {
    const Ipv4& ip = dev.config().ip;
    char text[24];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u: ", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

uint32_t network_order(const Ipv4& ip) {
    uint32_t addr = 0;
    std::memcpy(&addr, ip.data(), sizeof addr);
    return addr;
}

}  // namespace

// The devices' sockets: what they send to port 5008 (their broadcasts and their replies to the
// server) reaches the server's receive queue from the device's address.
class VirtualDevsim::Sockets : public DatagramEndpoints {
public:
    explicit Sockets(VirtualDevsim& owner) : owner_(owner) {}

    bool send_to(size_t from, const std::vector<uint8_t>& bytes, const Ipv4&,
                 uint16_t port) override {
        if (closed_.count(from) != 0) return false;
        if (port != UPDATE_PORT) {
            ++owner_.stray;
            return true;
        }
        owner_.net_.arrive(bytes, owner_.addrs_.at(from));
        return true;
    }
    // The loop is stepped from outside: nothing is ever waited for here.
    std::optional<Arrival> receive(uint32_t) override { return std::nullopt; }
    void close(size_t index) override { closed_.insert(index); }
    bool closed(size_t index) const { return closed_.count(index) != 0; }

private:
    VirtualDevsim& owner_;
    std::set<size_t> closed_;
};

VirtualDevsim::VirtualDevsim(FakeNet& net, VirtualClock& clock,
                             const std::vector<std::string>& args)
    : net_(net), clock_(clock), start_ms_(clock.slept_ms()), sockets_(new Sockets(*this)) {
    build(args);
    if (!error_.empty()) return;
    net_.on_send = [this](const SentDatagram& d) { on_command(d); };
    net_.before_receive = [this] { advance(device_now()); };
    net_.next_due = [this]() -> std::optional<uint64_t> {
        const std::optional<uint64_t> e = next_event();
        if (!e) return std::nullopt;
        return start_ms_ + std::max(*e, t_ + 1);
    };
    step(0);
}

VirtualDevsim::~VirtualDevsim() {
    net_.on_send = nullptr;
    net_.before_receive = nullptr;
    net_.next_due = nullptr;
}

// As qd-devsim's main does: its options, each device's model, flash and faults, its timetable.
void VirtualDevsim::build(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"qd-devsim"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    const device::ParsedArgs parsed = device::parse_args(static_cast<int>(argv.size()), argv.data());
    if (!parsed.options) {
        error_ = parsed.help ? "--help" : parsed.error;
        return;
    }
    const device::DevsimOptions& common = *parsed.options;
    device::Bytes flash;
    if (!common.flash_file.empty()) {
        const std::optional<device::Bytes> program = device::read_program(common.flash_file, error_);
        if (!program) return;
        flash = *program;
    }
    if (!common.expect_file.empty()) {
        const std::optional<device::Bytes> program =
            device::read_program(common.expect_file, error_);
        if (!program) return;
        expected_ = device::Expectation{common.expect_file, device::as_flash(*program)};
    }
    stations_.reserve(common.count);
    for (uint32_t i = 0; i < common.count; ++i) {
        device::DevsimOptions o = device::device_options(common, i);
        o.device.flash = flash;
        models_.push_back(std::make_unique<device::Bootloader>(o.device));
        device::Bootloader& dev = *models_.back();
        dev.set_faults(o.faults);
        for (const device::Refusal& r : o.refusals) dev.refuse(r.cmd, r.result, r.times, r.after);
        const device::RunSettings settings{
            o.broadcast,     o.interval_ms, o.after_jump_ms,
            o.time_limit_ms, o.silence,
            device::first_announcement_ms(i, common.count, common.interval_ms)};
        stations_.emplace_back(dev, *sockets_, i, con_, settings,
                               common.count > 1 ? label_of(dev) : std::string());
        addrs_.push_back(network_order(o.device.ip));
    }
    ended_.resize(stations_.size());
}

uint64_t VirtualDevsim::device_now() const { return clock_.slept_ms() - start_ms_; }

// When the devices that have not ended next have something to do, at t_ or later.
std::optional<uint64_t> VirtualDevsim::next_event() const {
    std::optional<uint64_t> next;
    for (size_t i = 0; i < stations_.size(); ++i) {
        if (ended_[i]) continue;
        const uint64_t e = stations_[i].next_event(t_);
        if (!next || e < *next) next = e;
    }
    return next;
}

// One round of the rack's loop at `now`: what is due goes out, a device that is done has its
// socket closed, the others announce themselves when due.
void VirtualDevsim::step(uint64_t now) {
    for (size_t i = 0; i < stations_.size(); ++i) {
        if (ended_[i]) continue;
        stations_[i].send_due(now);
        ended_[i] = stations_[i].ending(now);
        if (ended_[i]) sockets_->close(i);
    }
    for (size_t i = 0; i < stations_.size(); ++i) {
        if (!ended_[i]) stations_[i].announce_if_due(now);
    }
}

// The rounds of the loop at each moment something was due, up to `to`, in order.
void VirtualDevsim::advance(uint64_t to) {
    for (;;) {
        const std::optional<uint64_t> e = next_event();
        if (!e) return;
        const uint64_t at = std::max(*e, t_ + 1);
        if (at > to) return;
        t_ = at;
        step(t_);
    }
}

// A command reaches the device at its address, unless its socket is closed; the loop's round
// follows at once, as after any datagram.
void VirtualDevsim::on_command(const SentDatagram& d) {
    const auto at = std::find(addrs_.begin(), addrs_.end(), d.addr);
    if (at == addrs_.end() || d.port != UPDATE_PORT) return;
    const auto i = static_cast<size_t>(at - addrs_.begin());
    const uint64_t now = device_now();
    advance(now);
    t_ = std::max(t_, now);
    if (ended_[i]) return;
    stations_[i].take(Datagram{d.data, kServerAddress, 0}, t_);
    step(t_);
}

bool VirtualDevsim::done() {
    if (!error_.empty()) return true;
    advance(device_now());
    return std::all_of(ended_.begin(), ended_.end(), [](const auto& e) { return e.has_value(); });
}

int VirtualDevsim::finish() {
    if (!error_.empty()) return device::EXIT_USAGE;
    if (models_.size() == 1) {
        const device::Summary s{device::dotted(models_[0]->config().ip),
                                ended_[0].value_or(device::Ending::time_limit),
                                stations_[0].stats(), expected_};
        device::say_summary(con_, *models_[0], s);
        return device::exit_status(*models_[0], s);
    }
    std::vector<device::RackEntry> entries;
    for (size_t i = 0; i < models_.size(); ++i) {
        const device::Bootloader& dev = *models_[i];
        entries.push_back(device::RackEntry{
            &dev, device::Summary{device::dotted(dev.config().ip),
                                  ended_[i].value_or(device::Ending::time_limit),
                                  stations_[i].stats(), expected_}});
    }
    device::say_rack_summary(con_, entries);
    return device::rack_exit_status(entries);
}

}  // namespace qd::test
