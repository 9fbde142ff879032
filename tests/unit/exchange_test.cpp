// Sockets, command frames, sending and the sorting of received datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/crc.hpp"
#include "server/net/exchange.hpp"
#include "server/console/event_lines.hpp"
#include "support/fakes.hpp"
#include "support/frames_builder.hpp"

namespace qd {
namespace {

using test::Bytes;

// Copies `n` raw bytes of an object into a `Bytes`, so a frame struct such as `in_bc` (180 bytes)
// or `in_dev` (300 bytes) can be compared with expected wire bytes.
Bytes bytes_of(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// The one-at-a-time loop's send socket opened towards its record's device, as the loop opens it.
void open_loop_tx(Server& srv) {
    // The socket `open_soc_tx` returns for the record's `dev_IP` is kept in `IP_addr_tx`, which
    // `send_loop_record` then passes to `tx_struct`.
    DialogueRecord& d = srv.loop.dlg;
    d.IP_addr_tx = open_soc_tx(srv.exchange, d.dev_IP);
}

// The loop's record's command sent, as the loop sends it.
bool send_loop_record(Server& srv) {
    // Returns what `tx_struct` returns: false when the send fails, as
    // `FailedSendSaysSoAndReturnsFalse` checks.
    DialogueRecord& d = srv.loop.dlg;
    return tx_struct(srv.exchange, d.out_serv, d.IP_addr_tx, d.in_dev);
}

// Each test gets a fresh `TestServer` with its fake network and console; `level` sets the two
// console settings, `pr` for the verbose lines and `pf` for the frame trace, with (0, 0) the
// compact level.
class Exchanging : public ::testing::Test {
protected:
    Server& srv() { return *t.srv; }
    void level(uint32_t pr, uint32_t pf) {
        srv().cfg.on_dbg_pr = pr;
        srv().cfg.on_dbg_pf = pf;
    }
    test::TestServer t;
    // Zeroed, so a command built from it carries 256 zero payload bytes unless a test fills it.
    uint8_t ext[256] = {};  // the payload a command carries
};

TEST_F(Exchanging, FirstCommandOfTheProcessByteForByte) {
    level(1, 0);
    std::strcpy(srv().loop.dlg.dev_IP, "192.168.1.20");
    open_loop_tx(srv());
    prep_cmd(srv().exchange, srv().loop.dlg.out_serv, CMD_NOP, ext);
    send_loop_record(srv());
    ASSERT_EQ(t.net.sent.size(), 1u);
    const auto& d = t.net.sent[0];
    // Layout of the 288 bytes: a 12-byte header, then four 4-byte fields (frame number, command,
    // flash address, size), so the payload starts at offset 28 and the CRC sits at offsets 284 to
    // 287, least significant byte first.
    Bytes expected = {0x01, 0, 0, 0, 0x7B, 0xE2, 0x13, 0x23, 0x90, 0x13, 0, 0};
    expected.resize(284, 0);  // n_frame 0, cmd 0, f_address 0, size 0, 256 zero payload bytes
    for (int b : {0x57, 0xAE, 0x62, 0x71}) expected.push_back(static_cast<uint8_t>(b));  // CRC-32 7162AE57
    EXPECT_EQ(d.data, expected);
    EXPECT_EQ(d.addr, t.net.address_of("192.168.1.20"));
    EXPECT_EQ(d.port, 5008);
    EXPECT_EQ(d.so, srv().exchange.so_tx_s);
    // The frame carries the counter's value before the send (0 here), and the counter then moves
    // on to 1.
    EXPECT_EQ(srv().exchange.counter_frames, 1u);
}

TEST_F(Exchanging, PasswordCommandCarriesPayloadAddressAndNumber) {
    level(1, 0);
    Exchange& x = srv().exchange;
    // With the counter at 5, the frame number field below reads 5,0,0,0 and the counter ends at 6.
    x.counter_frames = 5;
    // `prep_cmd` leaves `f_address` as it finds it: 0x0802DF00 shows up in bytes 20 to 23 as 00 DF
    // 02 08.
    srv().loop.dlg.out_serv.f_address = 0x0802DF00;  // left by an earlier write
    for (int i = 0; i < 256; ++i) ext[i] = static_cast<uint8_t>(i);
    const uint32_t pass = 0x1A2B3C4D;
    // Overwrites only payload bytes 0 to 3 with the password, least significant first (4D 3C 2B
    // 1A); the rest of the 0..255 ramp stays, so the last payload byte, `d[28 + 255]`, is still
    // 255.
    int_to_byte(&pass, ext, 0);
    prep_cmd(srv().exchange, srv().loop.dlg.out_serv, CMD_SET_PASS_BIN, ext);
    send_loop_record(srv());
    const Bytes& d = t.net.sent.at(0).data;
    ASSERT_EQ(d.size(), 288u);
    EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 32),
              (Bytes{5, 0, 0, 0, 4, 0, 0, 0, 0x00, 0xDF, 0x02, 0x08, 0, 0, 0, 0, 0x4D, 0x3C,
                     0x2B, 0x1A}));
    EXPECT_EQ(d[28 + 255], 255);
    EXPECT_EQ(Bytes(d.begin() + 284, d.end()), (Bytes{0x07, 0x69, 0x85, 0x62}));
    EXPECT_EQ(x.counter_frames, 6u);
}

// At the compact level a send prints only ">", and sending clears all 300 bytes of `in_dev`, so a
// previous reply's bytes cannot be read as the answer to this command.
TEST_F(Exchanging, SendingClearsTheReplyAndShowsProgressAtTheCompactLevel) {
    level(0, 0);
    std::memset(&srv().loop.dlg.in_dev, 0xAB, sizeof srv().loop.dlg.in_dev);
    prep_cmd(srv().exchange, srv().loop.dlg.out_serv, CMD_NOP, ext);
    send_loop_record(srv());
    EXPECT_EQ(t.con.text(), ">");
    EXPECT_EQ(bytes_of(&srv().loop.dlg.in_dev, 300), Bytes(300, 0));
}

TEST_F(Exchanging, FrameTraceOfACommand) {
    level(1, 1);
    std::strcpy(srv().loop.dlg.dev_IP, "10.0.0.7");
    open_loop_tx(srv());
    prep_cmd(srv().exchange, srv().loop.dlg.out_serv, CMD_NOP, ext);
    send_loop_record(srv());
    // Closing prints its own line and closes the same socket that `open_soc_tx` stored in
    // `so_tx_s`.
    close_socets_tx(srv().exchange);
    EXPECT_EQ(t.con.text(),
              "Create soc tx. IP: 10.0.0.7, Port: 5008\n"
              "Create TX struct. S:284; Calc CRC32:7162AE57;\n"
              "\n TX byte: 288; CMD:0 \n"
              "closesocket() DEV ok! \n");
    EXPECT_EQ(t.net.closed, std::vector<int>{srv().exchange.so_tx_s});
}

// A failed send is a failed attempt: its line, at every level without anything else, and the
// process goes on with the reply buffer untouched.
TEST_F(Exchanging, FailedSendSaysSoAndReturnsFalse) {
    // `pr` stays 0 while `pf` takes both values: the error line is the same at both settings.
    for (const uint32_t pf : {0u, 1u}) {
        level(0, pf);
        t.con.clear();
        t.net.fail_send = true;
        std::memset(&srv().loop.dlg.in_dev, 0xAB, sizeof srv().loop.dlg.in_dev);
        prep_cmd(srv().exchange, srv().loop.dlg.out_serv, CMD_NOP, ext);
        // Cleared again after `prep_cmd`, so the check below sees only what the failing send
        // printed.
        t.con.clear();
        EXPECT_FALSE(send_loop_record(srv()));
        EXPECT_EQ(t.con.text(), "ERR: sendto()failed: -1\n");
        t.net.fail_send = false;
        EXPECT_TRUE(send_loop_record(srv()));
    }
    // Only the two successful sends reach the fake network's `sent` list; the failed ones leave no
    // datagram.
    EXPECT_EQ(t.net.sent.size(), 2u);
}

// `test::ProcessExit` is how the fake reports the process ending; each failing call prints its own
// error line first.
TEST_F(Exchanging, FatalSocketErrorsEndTheProcessWithMinusOne) {
    t.con.clear();
    t.net.fail_close = true;
    EXPECT_THROW(close_socets_tx(srv().exchange), test::ProcessExit);
    EXPECT_EQ(t.con.text(), "ERROR - closesocket() failed \n");

    t.con.clear();
    t.net.fail_open = true;
    EXPECT_THROW(open_loop_tx(srv()), test::ProcessExit);
    // With `fail_open` both the send and the receive socket fail the same way, so the line appears
    // twice.
    EXPECT_THROW(open_soc_rx(srv().exchange), test::ProcessExit);
    EXPECT_EQ(t.con.text(), "ERROR - create socket() failed \nERROR - create socket() failed \n");
}

TEST_F(Exchanging, ReceiveSocketBindsPort5008OrSaysWhyNot) {
    level(1, 0);
    open_soc_rx(srv().exchange);
    // The receive socket is bound to port 5008 and made nonblocking, so a poll with nothing
    // waiting returns at once.
    EXPECT_EQ(t.net.binds, (std::vector<std::pair<int, uint16_t>>{{srv().exchange.so_rx_s, 5008}}));
    EXPECT_EQ(t.net.nonblocking, std::vector<int>{srv().exchange.so_rx_s});
    EXPECT_EQ(t.con.text(), "Create soc rx ()\n");

    t.con.clear();
    t.net.fail_bind = true;
    // A failed bind does not end the process: it prints the error and the waiting message and
    // returns.
    open_soc_rx(srv().exchange);  // goes on
    EXPECT_EQ(t.con.text(),
              "error bind rx: 98\n"
              "Порт 5008 занят другой программой или недоступен, ждем его освобождения\n");
}

// What one poll makes of one datagram, at each console level.
struct PollCase {
    const char* name;
    Bytes datagram;  // empty: nothing waiting
    // 1 for a valid broadcast, 2 for a valid reply, -1 and -2 for a broadcast or a reply whose CRC
    // does not match, 0 for anything else.
    int16_t result;
    bool keeps_bc;  // in_bc holds the datagram afterwards
    bool keeps_dev;
    std::string compact;
    std::string trace;  // at DebugPrint=2; DebugPrint=1 prints nothing
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

Bytes with_vers(Bytes b, uint8_t v) {
    b[0] = v;
    return b;
}
Bytes with_magic_last_byte(Bytes b, uint8_t v) {
    b[4] = v;
    return b;
}
// Flips the low bit of the last byte, the CRC's most significant byte, so the received CRC equals
// the computed one XOR 0x01000000, as the `bad_crc` traces expect.
Bytes damaged(Bytes b) {
    b[b.size() - 1] ^= 0x01;
    return b;
}
// Uppercase hex without leading zeros, the form the trace prints CRCs in.
std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "%X", v);
    return s;
}

const Bytes kBc = test::wire(test::broadcast());
const Bytes kDev = test::wire(test::reply(0, 1));
// A broadcast is 180 bytes and its CRC covers the first 176; a reply is 300 bytes with the CRC
// over the first 296, the last 4 bytes in each case holding the CRC.
const std::string kBcCrc = hex(fullcalk_crc32(kBc.data(), 176, CRC32_POLY));
const std::string kDevCrc = hex(fullcalk_crc32(kDev.data(), 296, CRC32_POLY));

// 600 bytes: the poll reports -1 received bytes, as when nothing waits, and keeps neither frame.
Bytes long_datagram() {
    Bytes b = kDev;
    b.resize(600, 0);
    return b;
}

class Polling : public ::testing::TestWithParam<PollCase> {};

// Both buffers are filled with 0xCC first, to show that each poll zeroes them and copies the
// datagram only into the one its length fits (180 into `in_bc`, 300 into `in_dev`), even when its
// version, magic or CRC makes it rejected.
TEST_P(Polling, SortsTheDatagramAndLeavesBothFrames) {
    const auto& c = GetParam();
    for (int lvl : {0, 1, 2}) {
        test::TestServer t;
        // Level 1 turns on the verbose lines only; the table expects it to print nothing during a
        // poll, and level 2 adds the trace.
        t.srv->cfg.on_dbg_pr = lvl >= 1;
        t.srv->cfg.on_dbg_pf = lvl == 2;
        if (!c.datagram.empty()) t.net.arrive(c.datagram);
        LoopState& x = t.srv->loop;
        std::memset(&x.in_bc, 0xCC, sizeof x.in_bc);  // the previous poll's leftovers
        std::memset(&t.srv->loop.dlg.in_dev, 0xCC, sizeof t.srv->loop.dlg.in_dev);
        EXPECT_EQ(Net_Handler(t.srv->exchange, x.in_bc, t.srv->loop.dlg.in_dev), c.result) << lvl;
        EXPECT_EQ(bytes_of(&x.in_bc, 180), c.keeps_bc ? c.datagram : Bytes(180, 0)) << lvl;
        EXPECT_EQ(bytes_of(&t.srv->loop.dlg.in_dev, 300), c.keeps_dev ? c.datagram : Bytes(300, 0)) << lvl;
        const std::string expected = lvl == 0 ? c.compact : lvl == 2 ? c.trace : "";
        EXPECT_EQ(t.con.text(), expected) << lvl;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Polling,
    ::testing::Values(
        PollCase{"nothing", {}, 0, false, false, "", "   RX byte:-1; "},
        PollCase{"broadcast", kBc, 1, true, false, "B",
                 "   RX byte:180; BC, CRC calc:" + kBcCrc + ", CRC rec:" + kBcCrc +
                     " OK! Frame:42\n"},
        PollCase{"broadcast_version_2", with_vers(kBc, 2), 0, true, false, "",
                 "   RX byte:180; "},
        PollCase{"broadcast_wrong_magic", with_magic_last_byte(kBc, 0x7C), 0, true, false, "",
                 "   RX byte:180; "},
        PollCase{"broadcast_bad_crc", damaged(kBc), -1, true, false, "",
                 "   RX byte:180; BC, CRC calc:" + kBcCrc + ", CRC rec:" +
                     hex(fullcalk_crc32(kBc.data(), 176, CRC32_POLY) ^ 0x01000000) +
                     " ERROR! \n"},
        PollCase{"reply", kDev, 2, false, true, "D",
                 "   RX byte:300; DEV, CRC calc:" + kDevCrc + ", CRC rec:" + kDevCrc +
                     " Frame:7 CMD:0 Result:1 \n"},
        PollCase{"reply_version_0", with_vers(kDev, 0), 0, false, true, "", "   RX byte:300; "},
        PollCase{"reply_magic_2313E27C", [] {
                     Bytes b = kDev;
                     // The same change at byte 4 that `with_magic_last_byte` makes to the
                     // broadcast, made here on the reply.
                     b[4] = 0x7C;
                     return b;
                 }(),
                 0, false, true, "", "   RX byte:300; "},
        PollCase{"reply_bad_crc", damaged(kDev), -2, false, true, "",
                 "   RX byte:300; DEV, CRC calc:" + kDevCrc + ", CRC rec:" +
                     hex(fullcalk_crc32(kDev.data(), 296, CRC32_POLY) ^ 0x01000000) +
                     " ERROR! \n"},
        PollCase{"length_179", Bytes(kBc.begin(), kBc.end() - 1), 0, false, false, "",
                 "   RX byte:179; "},
        PollCase{"length_181", [] {
                     Bytes b = kBc;
                     b.push_back(0);
                     return b;
                 }(),
                 0, false, false, "", "   RX byte:181; "},
        PollCase{"command_288", Bytes(288, 0), 0, false, false, "", "   RX byte:288; "},
        PollCase{"length_301", [] {
                     Bytes b = kDev;
                     b.push_back(0);
                     return b;
                 }(),
                 0, false, false, "", "   RX byte:301; "},
        PollCase{"over_512_bytes", long_datagram(), 0, false, false, "", "   RX byte:-1; "}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Two datagrams queued: each poll takes one and leaves the other; the second poll clears the
// broadcast the first kept, and a third poll on the empty queue returns 0.
TEST(PollingOrder, OneDatagramPerPoll) {
    test::TestServer t;
    LoopState& x = t.srv->loop;
    t.net.arrive(kBc);
    t.net.arrive(kDev);
    EXPECT_EQ(Net_Handler(t.srv->exchange, x.in_bc, t.srv->loop.dlg.in_dev), 1);
    EXPECT_EQ(t.net.queue.size(), 1u);
    EXPECT_EQ(Net_Handler(t.srv->exchange, x.in_bc, t.srv->loop.dlg.in_dev), 2);
    EXPECT_EQ(bytes_of(&x.in_bc, 180), Bytes(180, 0));  // the broadcast is gone
    EXPECT_EQ(Net_Handler(t.srv->exchange, x.in_bc, t.srv->loop.dlg.in_dev), 0);
}

// The result is a 16-bit value with its sign: 0xFFFE for a damaged reply.
TEST(PollingOrder, NegativeResultsAreSignExtended) {
    test::TestServer t;
    t.net.arrive(damaged(kDev));
    const int16_t r = Net_Handler(t.srv->exchange, t.srv->loop.in_bc, t.srv->loop.dlg.in_dev);
    EXPECT_EQ(static_cast<uint16_t>(r), 0xFFFEu);
}

struct ReportCase {
    const char* name;
    uint32_t pr;
    uint32_t result;
    std::string expected;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class Reporting : public ::testing::TestWithParam<ReportCase> {};

// `test::reply(4, result, 12)` gives the `{4}` and the 12 ms in the line; the verbose flag is true
// only when `pr` is 1.
TEST_P(Reporting, ReplyReport) {
    const auto& c = GetParam();
    test::TestServer t;
    t.srv->cfg.on_dbg_pr = c.pr;
    unif_dbg_out(t.srv->con, t.srv->clock, c.pr == 1, test::reply(4, c.result, 12),
                 "CMD_SET_PASS_BIN");
    EXPECT_EQ(t.con.text(), c.expected);
}

// Compact lines carry the fake clock's timestamp and `Res`; verbose lines add an error code and
// its text only when the result is not 1. For codes 12 and 0xFFFFFFFF (printed as -1) no text and
// no newline follow, so the line stays open.
INSTANTIATE_TEST_SUITE_P(
    Table, Reporting,
    ::testing::Values(
        ReportCase{"compact_ok", 0, 1, "[05/03/2026 09:08:07]CMD_SET_PASS_BIN{4} Res:1 Time:12 ms\n"},
        ReportCase{"compact_refused", 0, 7,
                   "[05/03/2026 09:08:07]CMD_SET_PASS_BIN{4} Res:7 Time:12 ms\n"},
        ReportCase{"verbose_ok", 1, 1, "CMD_SET_PASS_BIN{4} Time:12 ms\n"},
        ReportCase{"verbose_7", 1, 7,
                   "CMD_SET_PASS_BIN{4} Time:12 ms Error code:7  Неправильный пароль\n"},
        ReportCase{"verbose_0", 1, 0, "CMD_SET_PASS_BIN{4} Time:12 ms Error code:0  Общая ошибка\n"},
        ReportCase{"verbose_9", 1, 9, "CMD_SET_PASS_BIN{4} Time:12 ms Error code:9  OB не записаны \n"},
        ReportCase{"verbose_11", 1, 11,
                   "CMD_SET_PASS_BIN{4} Time:12 ms Error code:11  Обновление заблокировано джампером\n"},
        ReportCase{"verbose_12_leaves_line_open", 1, 12, "CMD_SET_PASS_BIN{4} Time:12 ms Error code:12  "},
        ReportCase{"verbose_negative", 1, 0xFFFFFFFF, "CMD_SET_PASS_BIN{4} Time:12 ms Error code:-1  "}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Two sends (">>"), a poll that finds the reply ("D") and the report all end up on one compact
// console line.
TEST(ReportingExchange, CompactExchangeKeepsOneLine) {
    test::TestServer t;
    LoopState& x = t.srv->loop;
    const uint8_t ext[256] = {};
    prep_cmd(t.srv->exchange, t.srv->loop.dlg.out_serv, CMD_NOP, ext);
    send_loop_record(*t.srv);  // an attempt without an answer
    prep_cmd(t.srv->exchange, t.srv->loop.dlg.out_serv, CMD_NOP, ext);
    send_loop_record(*t.srv);
    t.net.arrive(kDev);
    ASSERT_EQ(Net_Handler(t.srv->exchange, x.in_bc, t.srv->loop.dlg.in_dev), 2);
    unif_dbg_out(t.srv->con, t.srv->clock, t.srv->cfg.on_dbg_pr == 1, t.srv->loop.dlg.in_dev,
                 "CMD_NOP");
    EXPECT_EQ(t.con.text(), ">>D[05/03/2026 09:08:07]CMD_NOP{0} Res:1 Time:5 ms\n");
}

}  // namespace
}  // namespace qd
