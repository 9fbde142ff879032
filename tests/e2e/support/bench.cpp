/*
 * Starts qd-server for end-to-end tests inside the test network, in a temporary working folder,
 * with a configuration written from ServerSettings or taken as the caller's text, and starts
 * qd-devsim devices next to it. Each constructor calls start(), which puts the container in the
 * folder, writes t.ini, launches the server through the testnet script and waits for its start
 * line. A failure is kept in error_ and is not thrown. The server's console goes to server.txt in
 * the folder. transcript_since and the OutputCounter objects in counters_ read that file onward
 * from a byte offset, so each call sees only new output. The destructor stops the server.
 */
#include "support/bench.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qd::test {
namespace {

namespace fs = std::filesystem;

// Paths fixed at build time by the QD_* macros.
const std::string kDevsimExe = QD_DEVSIM_EXE;
const std::string kTestnet = QD_TESTNET_SH;
const fs::path kExamples = QD_EXAMPLES_DIR;
// Environment entry given to the server and to every device process.
const std::string kUtf8 = "QD_CONSOLE_CHARSET=utf-8";
// How long start() waits for the server's start line: 10 s.
constexpr int kStartMs = 10000;
// Poll period of wait_for_count. A 30000 ms timeout gives about 1500 polls.
constexpr int kPollMs = 20;

// The program a process runs now, as the system names it.
std::string program_of(pid_t pid) {
    // The kernel's comm name for the pid. If the process is gone the open fails, getline reads
    // nothing and the result is empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

const std::string& server_exe() {
    // A function-local static, so the variable is read once, on the first call. An empty
    // QD_SERVER_EXE counts as unset.
    static const std::string exe = [] {
        const char* chosen = std::getenv("QD_SERVER_EXE");
        return std::string(chosen != nullptr && *chosen != '\0' ? chosen : QD_SERVER_EXE);
    }();
    return exe;
}

// Reads only the bytes added since the last call and advances offset_ past them. carry_ holds the
// last text_.size()-1 bytes, so a match split across two reads is still found. Example: text
// "abc", first read "xab", carry "ab"; the next read "cz" makes the window "abcz" and counts one.
// The carry is shorter than the text, so no match lies wholly inside it and gets counted twice.
size_t OutputCounter::count() {
    std::ifstream in(file_, std::ios::binary);
    // If the file cannot be opened yet, nothing is read and the count stays as it was.
    in.seekg(static_cast<std::streamoff>(offset_));
    const std::string chunk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    offset_ += chunk.size();
    const std::string window = carry_ + chunk;
    // The search resumes after the end of each match, so matches inside one window do not overlap.
    for (size_t at = window.find(text_); at != std::string::npos;
         at = window.find(text_, at + text_.size())) {
        ++count_;
    }
    // min covers a window shorter than text_.size()-1, which is kept whole.
    const size_t keep = std::min(window.size(), text_.size() - 1);
    carry_ = window.substr(window.size() - keep);
    return count_;
}

// Parallel appears only when nonzero, and the [LOG] section only when journal is non-empty. extra
// comes last so it can add whole sections. With the defaults the result holds DebugPrint=1,
// AutoProg=2, ReplyPaced=0, DelayWrite=5, DelayFrames=5.
std::string ini_text(const ServerSettings& s) {
    const std::string parallel =
        s.parallel != 0 ? "\nParallel=" + std::to_string(s.parallel) : std::string();
    const std::string journal = s.journal.empty() ? "" : "[LOG]\nJournal=" + s.journal + "\n";
    return "[DEBUG]\nDebugPrint=" + std::to_string(s.debug_print) +
           "\n[DIRECTIVE]\nAutoProg=" + std::to_string(s.auto_prog) +
           "\nReplyPaced=" + (s.reply_paced ? "1" : "0") + parallel +
           "\nDelayWrite=" + std::to_string(s.delay_write) +
           "\nDelayFrames=" + std::to_string(s.delay_frames) +
           "\nAutoJumpApp=" + std::to_string(s.auto_jump) +
           "\nVerifyFlash=" + std::to_string(s.verify_flash) +
           "\nStallTimeout=" + std::to_string(s.stall_timeout) +
           "\n[FILE]\nBinContainer=D718226B.upk\nTypeContainer=0\n"
           "[PASS]\nPassBinContainer=1A2B3C4D\n[ID_INI_FILE]\nIdIniFile=136719067\n" + journal +
           s.extra;
}

std::string container_file() { return (kExamples / "D718226B.upk").string(); }

Bench::Bench(int device_addresses, const std::string& ini) : net_(device_addresses) {
    start(ini, true);
}

Bench::Bench(int device_addresses, const ServerSettings& settings) : net_(device_addresses) {
    // Runs only when the network came up, and before the server starts, so it can occupy what the
    // server will need.
    if (settings.before_start && net_.error().empty()) settings.before_start(net_);
    // container_bytes overrides the container flag. The bytes are written under the example's
    // name, so BinContainer in ini_text still names them.
    if (settings.container_bytes) {
        write_file(dir_.path() / "D718226B.upk", *settings.container_bytes);
        start(ini_text(settings), false);
        return;
    }
    start(ini_text(settings), settings.container);
}

void Bench::start(const std::string& ini, bool container) {
    error_ = net_.error();
    // Without a network there is nothing to start; server_ stays null.
    if (!error_.empty()) return;
    if (container) fs::copy_file(container_file(), dir_.path() / "D718226B.upk");
    write_text(dir_.path() / "t.ini", ini);
    // Runs in the server's namespace through the testnet script. The working folder is dir_, so
    // the relative "t.ini" resolves there.
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"bash", kTestnet, "exec-server", net_.name(), server_exe(),
                                 "t.ini"},
        dir_.path() / "server.txt", dir_.path(), std::vector<std::string>{kUtf8});
    if (!server_->wait_for_output("Старт сервера обновлений... \n", kStartMs)) {
        error_ = "the server did not start: " + server_->output();
    } else if (program_of(server_->pid()) != "qd-server") {
        error_ = "process " + std::to_string(server_->pid()) + " is not qd-server";
    }
}

Bench::~Bench() {
    // server_ is null when start() returned early on a network error.
    if (server_) server_->stop();
}

std::unique_ptr<Process> Bench::device(const std::string& name,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv{"bash", kTestnet, "exec-dev", net_.name(), kDevsimExe};
    argv.insert(argv.end(), args.begin(), args.end());
    // The caller owns the returned process; its console goes to NAME.txt in the server's folder.
    return std::make_unique<Process>(argv, dir_.path() / (name + ".txt"), dir_.path(),
                                     std::vector<std::string>{kUtf8});
}

std::string Bench::transcript_since(size_t& offset) const {
    // Keeps no carry, unlike OutputCounter, so a line split across two calls arrives in two parts.
    std::ifstream in(dir_.path() / "server.txt", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    offset += text.size();
    return text;
}

bool Bench::wait_for_count(const std::string& text, size_t times, int timeout_ms) {
    // One counter per text is kept across calls, so counts are cumulative from the server's start
    // and bytes are not read again.
    auto it = counters_.find(text);
    if (it == counters_.end()) {
        it = counters_.emplace(text, OutputCounter(dir_.path() / "server.txt", text)).first;
    }
    for (int waited = 0;; waited += kPollMs) {
        // The check comes before the timeout test, so a timeout of 0 still counts once.
        if (it->second.count() >= times) return true;
        if (waited >= timeout_ms) return false;
        ::usleep(kPollMs * 1000);
    }
}

}  // namespace qd::test
