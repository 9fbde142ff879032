// qd-server as the end-to-end bench starts it, on the fakes: its configuration file t.ini and
// the example container in a fresh working folder, start-up from the command line, then the
// main loop pass by pass; the console recorded, time virtual, and the adapter list of the test
// network's server side (198.18.0.1/24). With VirtualDevsim behind its network, a whole run of
// the end-to-end bench takes milliseconds and no pause can be missed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "support/fakes.hpp"
#include "support/temp_dir.hpp"

namespace qd::test {

class VirtualBench {
public:
    // A journal the configuration names is the fake one (t.journal), its lines in memory.
    explicit VirtualBench(const std::string& ini);

    // Nothing when the server has started and waits in its loop; otherwise what went wrong.
    const std::string& error() const { return error_; }
    Server& srv() { return *t.srv; }
    const std::filesystem::path& dir() const { return work_.path(); }
    std::string transcript() const { return t.con.text(); }
    // Passes of the main loop until `done` holds after one, at most until the virtual time
    // `limit_ms` from now; whether `done` came.
    bool run_until(const std::function<bool()>& done, uint64_t limit_ms);

private:
    TempWorkDir work_;

public:
    TestServer t;

private:
    std::string error_;
};

}  // namespace qd::test
