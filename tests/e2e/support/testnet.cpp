/*
 * Builds, enters and takes down a two-namespace test network by running testnet.sh through popen,
 * and searches /proc for processes or namespace holders that remain. TestNetwork first moves into
 * a private network, then runs "up", then opens the server and device namespace files whose paths
 * the script prints. InNamespace switches the calling thread into such a file with setns and
 * switches it back when it goes. HeldNamespaces keeps namespace files open so that their ids stay
 * fixed while someone_left_in looks for processes in them.
 */
#include "support/testnet.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/private_net.hpp"

namespace qd::test {
namespace {

// Whether some process (its /proc folder) matches, waiting at most 5 s for none to.
bool process_left(const std::function<bool(const std::filesystem::path&)>& matches) {
    namespace fs = std::filesystem;
    // 250 rounds with a 20 ms pause between them make the 5 s wait.
    for (int round = 0; round < 250; ++round) {
        bool found = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            // Entries such as "self" are not processes and are skipped.
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            // Once one process matches, the rest of this round's entries are not tested.
            found = found || matches(entry.path());
        }
        if (!found) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What a file of /proc holds; what could be read when its process ends meanwhile.
std::string file_bytes(const std::filesystem::path& p) {
    std::string bytes;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buf[256];
    // The loop reads until end of file or an error, so a process that ends midway yields what was
    // read so far.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

const std::string kScript = QD_TESTNET_SH;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A name no other network of this machine has at the same time.
std::string fresh_name() {
    static std::atomic<int> made{0};
    // The pid plus a per-process counter, such as "t4211-0" and then "t4211-1"; the counter is
    // atomic so threads never share a name.
    return "t" + std::to_string(::getpid()) + "-" + std::to_string(made++);
}

int open_ns(const std::string& name, const char* side, std::string& error) {
    const ScriptRun r = testnet_script(std::string("ns-") + side + " " + name);
    // The script prints the namespace file's path; its trailing newline is removed before the file
    // is opened.
    const int fd = r.status == 0 ? ::open(trimmed(r.output).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // Only the first error is kept, so a failure on the device side does not hide one on the
    // server side.
    if (fd < 0 && error.empty()) error = "no " + std::string(side) + " namespace: " + r.output;
    return fd;
}

}  // namespace

InNamespace::InNamespace(int ns_fd)
    : back_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    // The thread's current namespace is opened before setns so the destructor can return to it. On
    // failure the constructor throws and the destructor never runs, so back_ is closed here.
    if (back_ >= 0 && ::setns(ns_fd, CLONE_NEWNET) == 0) return;
    if (back_ >= 0) ::close(back_);
    throw std::runtime_error("cannot enter a namespace of the test network");
}

InNamespace::~InNamespace() {
    ::setns(back_, CLONE_NEWNET);
    ::close(back_);
}

std::filesystem::path testnet_state_dir(const std::string& name) {
    const char* state = std::getenv("QD_TESTNET_STATE");
    const char* tmp = std::getenv("TMPDIR");
    // A non-empty QD_TESTNET_STATE wins, then a non-empty TMPDIR, then /tmp; with TMPDIR=/var/tmp
    // and name t12-0 the result is /var/tmp/qd-testnet-t12-0.
    const std::filesystem::path root = state != nullptr && *state != '\0' ? state
                                       : tmp != nullptr && *tmp != '\0'   ? tmp
                                                                           : "/tmp";
    return root / ("qd-testnet-" + name);
}

std::string namespace_id(const std::filesystem::path& ns_file) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(ns_file, ec);
    return ec ? "" : target.string();
}

bool someone_left_in(const std::set<std::string>& namespaces) {
    return process_left([&](const std::filesystem::path& proc) {
        return namespaces.count(namespace_id(proc / "ns" / "net")) != 0;
    });
}

bool holder_left(const std::string& ttl) {
    // cmdline holds the arguments separated by NULs, so only a process run exactly as "sleep TTL"
    // matches.
    const std::string holder = std::string("sleep") + '\0' + ttl + '\0';
    return process_left([&](const std::filesystem::path& proc) {
        return file_bytes(proc / "cmdline") == holder;
    });
}

HeldNamespaces::~HeldNamespaces() {
    for (const auto& [id, fd] : held_) ::close(fd);
}

bool HeldNamespaces::hold(const std::filesystem::path& ns_file, const std::string& id) {
    if (held_.count(id) != 0) return true;
    const int fd = ::open(ns_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The id is read back from the open descriptor itself, because the path may have come to name
    // another namespace since the caller read `id`.
    if (namespace_id("/proc/self/fd/" + std::to_string(fd)) != id) {
        ::close(fd);
        return false;
    }
    held_.emplace(id, fd);
    return true;
}

std::set<std::string> HeldNamespaces::ids() const {
    std::set<std::string> ids;
    for (const auto& [id, fd] : held_) ids.insert(id);
    return ids;
}

ScriptRun testnet_script(const std::string& args, const std::string& env) {
    ScriptRun r{-1, {}};
    // Standard error goes into the output as well; `args` reaches the shell as given.
    const std::string command = env + " bash '" + kScript + "' " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[1024];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = ::pclose(p);
    // A failed popen or a script ended by a signal leaves the status at -1.
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

TestNetwork::TestNetwork(int devices) : name_(fresh_name()) {
    error_ = enter_private_network();
    // On an early return both namespace descriptors stay at -1, and the destructor still runs
    // "down".
    if (!error_.empty()) return;
    const ScriptRun up = testnet_script("up " + name_ + " " + std::to_string(devices));
    if (up.status != 0) {
        error_ = "testnet.sh up failed: " + up.output;
        return;
    }
    server_ns_ = open_ns(name_, "server", error_);
    device_ns_ = open_ns(name_, "dev", error_);
}

TestNetwork::~TestNetwork() {
    // The namespaces end with their holders only when no file of ours keeps them.
    if (server_ns_ >= 0) ::close(server_ns_);
    if (device_ns_ >= 0) ::close(device_ns_);
    testnet_script("down " + name_);
}

std::string TestNetwork::device_ip(int n) { return "198.18.0." + std::to_string(n + 1); }

std::string TestNetwork::server_command(const std::string& command) const {
    return "bash '" + kScript + "' exec-server " + name_ + " " + command;
}

std::string TestNetwork::device_command(const std::string& command) const {
    return "bash '" + kScript + "' exec-dev " + name_ + " " + command;
}

std::string TestNetwork::set_server_link(bool up) const {
    const std::string link = kServerLink;
    const std::string side = "exec-server " + name_ + " ";
    const ScriptRun set = testnet_script(side + "ip link set " + link + (up ? " up" : " down"));
    if (set.status != 0) return "ip link set failed: " + set.output;
    // The link is polled every 20 ms for up to 10000 ms, and only when it is being brought up.
    for (int waited = 0; up && waited < 10000; waited += 20) {
        const ScriptRun show = testnet_script(side + "ip -o link show dev " + link);
        if (show.output.find(" state UP ") != std::string::npos) return {};
        ::usleep(20000);
    }
    // Taking the link down is reported done as soon as the command succeeds.
    return up ? link + " did not come up" : std::string();
}

}  // namespace qd::test
