// The server's start-up and main loop from a configuration file, on the fakes.
#include "support/virtual_bench.hpp"

#include <cstring>

#include "server/pass.hpp"
#include "server/server.hpp"

namespace qd::test {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = QD_EXAMPLES_DIR;

// The server's side of the test network, as the system lists it there.
AdapterRecord test_network_adapter() {
    AdapterRecord a;
    std::strcpy(a.name, "qd-srv0");
    std::strcpy(a.description, "veth");
    std::strcpy(a.ip, "198.18.0.1");
    std::strcpy(a.mask, "255.255.255.0");
    const uint8_t mac[6] = {0x02, 0x51, 0x44, 0x00, 0x00, 0x01};
    std::memcpy(a.mac, mac, sizeof mac);
    a.add_network(host_order("198.18.0.1"), host_order("255.255.255.0"));
    return a;
}

}  // namespace

VirtualBench::VirtualBench(const std::string& ini) {
    write_text("t.ini", ini);
    // copy_file throws if the file is already there, so the working folder must be fresh. The
    // container is in place before start-up reads t.ini.
    fs::copy_file(kExamples / "D718226B.upk", "D718226B.upk");
    t.adapters.result = AdapterQuery::ok;
    t.adapters.records = {test_network_adapter()};
    const char* const argv[] = {"qd-server", "t.ini"};
    // A fatal error throws ProcessExit through TestServer's exit seam instead of ending the test.
    // Both kinds of end are kept as error text.
    try {
        if (const std::optional<int> code = start_server(*t.srv, 2, argv)) {
            error_ = "start-up ended the program with " + std::to_string(*code);
        }
    } catch (const ProcessExit& e) {
        error_ = "start-up ended the process with " + std::to_string(e.code);
    }
}

bool VirtualBench::run_until(const std::function<bool()>& done, uint64_t limit_ms) {
    // The limit counts virtual milliseconds, so the loop ends only as passes move the clock on.
    // done is checked after each pass, never before the first.
    const uint64_t until = t.clock.slept_ms() + limit_ms;
    while (t.clock.slept_ms() < until) {
        pass(*t.srv);
        if (done()) return true;
    }
    return false;
}

}  // namespace qd::test
