// The two UDP sockets, building and sending commands, and reading and sorting datagrams.
#include "server/net/exchange.hpp"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "protocol/constants.hpp"
#include "server/console/event_lines.hpp"

namespace qd {
namespace {

constexpr int RX_BUFFER_SIZE = 512;

// What checking a datagram found: its kind, and for a frame with the right length the frame's
// own check.
struct DatagramCheck {
    int16_t kind = NET_RX_NONE;
    bool broadcast = false;
    FrameCheck frame;
};

template <typename Frame>
DatagramCheck check_as(const uint8_t* rx, Frame& f) {
    constexpr bool broadcast = std::is_same_v<Frame, from_dev_bcst_t>;
    DatagramCheck c;
    c.broadcast = broadcast;
    c.frame = check_frame(rx, f);
    if (!c.frame.header) return c;
    if (c.frame.valid()) {
        c.kind = broadcast ? NET_RX_BCST : NET_RX_DEV;
    } else {
        c.kind = broadcast ? NET_RX_BCST_BAD_CRC : NET_RX_DEV_BAD_CRC;
    }
    return c;
}

// The one check of a received datagram: its length, then the header, then the CRC; the frame
// decoded into i_b or i_d.
DatagramCheck check_datagram(const uint8_t* rx, int len, from_dev_bcst_t& i_b,
                             from_dev_update_t& i_d) {
    if (len == static_cast<int>(sizeof(from_dev_bcst_t))) return check_as(rx, i_b);
    if (len == static_cast<int>(sizeof(from_dev_update_t))) return check_as(rx, i_d);
    return DatagramCheck{};
}

// What a check found, shown as the level says: the CRCs and the frame at the frame trace level,
// the progress character at the compact level.
void show_check(Exchange& x, const DatagramCheck& c, const from_dev_bcst_t& i_b,
                const from_dev_update_t& i_d) {
    if (!c.frame.header) return;
    const bool trace = x.cfg.on_dbg_pf == 1;
    if (trace) {
        say(x.con, c.broadcast ? "BC, CRC calc:%X, CRC rec:%X " : "DEV, CRC calc:%X, CRC rec:%X ",
            c.frame.computed, c.frame.received);
    }
    if (c.kind == NET_RX_BCST_BAD_CRC || c.kind == NET_RX_DEV_BAD_CRC) {
        if (trace) say_line(x.con, "ERROR! ");
        return;
    }
    if (x.cfg.on_dbg_pr == 0) say(x.con, c.broadcast ? "B" : "D");
    if (!trace) return;
    if (c.broadcast) {
        say(x.con, "OK! Frame:%d\n", static_cast<int>(i_b.n_frame));
    } else {
        say(x.con, "Frame:%d CMD:%d Result:%d \n", static_cast<int>(i_d.n_frame),
            static_cast<int>(i_d.get_cmd), static_cast<int>(i_d.get_result));
    }
}

// A fatal socket error: the process ends with -1.
[[noreturn]] void end_fatally(Exchange& x) {
    x.fatal_end(-1);
    std::abort();
}

}  // namespace

int open_nonblocking_udp(Exchange& x) {
    const int so = x.net.open_udp();
    if (so < 0) {
        say_line(x.con, "ERROR - create socket() failed ");
        end_fatally(x);
    }
    x.net.set_nonblocking(so);
    return so;
}

void open_soc_rx(Exchange& x) {
    x.so_rx_s = open_nonblocking_udp(x);
    if (x.net.bind_any(x.so_rx_s, UPDATE_PORT) < 0) {
        say(x.con, "error bind rx: %d\n", x.net.last_error());
        // Another program holds the port: the server would never hear a device.
        say_line(x.con,
                 "Порт 5008 занят другой программой или недоступен, ждем его освобождения");
        x.rx_held = true;
        x.next_bind_ms = x.clock.monotonic_ms() + RX_BIND_RETRY_MS;
        return;
    }
    x.rx_held = false;
    if (x.cfg.on_dbg_pr == 1) say_line(x.con, "Create soc rx ()");
}

bool retry_soc_rx(Exchange& x) {
    const uint64_t now = x.clock.monotonic_ms();
    if (!x.rx_held || now < x.next_bind_ms) return false;
    x.next_bind_ms = now + RX_BIND_RETRY_MS;
    // A new socket each time: one whose bind failed is not taken back everywhere.
    const int so = x.net.open_udp();
    if (so < 0) return false;
    x.net.set_nonblocking(so);
    if (x.net.bind_any(so, UPDATE_PORT) < 0) {
        x.net.close(so);
        return false;
    }
    x.net.close(x.so_rx_s);
    x.so_rx_s = so;
    x.rx_held = false;
    return true;
}

uint32_t open_soc_tx(Exchange& x, const char* dev_IP) {
    x.so_tx_s = open_nonblocking_udp(x);
    const uint32_t IP_addr_tx = x.net.address_of(dev_IP);
    if (x.cfg.on_dbg_pf == 1) {
        say(x.con, "Create soc tx. IP: %s, Port: %d\n", dev_IP, static_cast<int>(UPDATE_PORT));
    }
    return IP_addr_tx;
}

void close_socets_tx(Exchange& x) {
    if (x.net.close(x.so_tx_s) < 0) {
        say_line(x.con, "ERROR - closesocket() failed ");
        end_fatally(x);
    }
    if (x.cfg.on_dbg_pf == 1) say_line(x.con, "closesocket() DEV ok! ");
}

void seal_next(Exchange& x, from_serv_update_t& os, uint8_t in_cmd, const uint8_t* ext_ar) {
    os.vers = FRAME_VERSION;
    os.magic_number = FRAME_MAGIC;
    os.my_port = UPDATE_PORT;
    os.n_frame = x.counter_frames++;
    std::memcpy(os.ext_area, ext_ar, sizeof os.ext_area);
    os.cmd = in_cmd;
    seal(os);
}

int send_command(Exchange& x, int so, const from_serv_update_t& os, uint32_t addr) {
    uint8_t wire[sizeof(from_serv_update_t)];
    to_wire(os, wire);
    return x.net.send_to(so, wire, static_cast<int>(sizeof wire), addr, UPDATE_PORT);
}

int16_t sort_datagram(const uint8_t* rx, int len, from_dev_bcst_t& i_b, from_dev_update_t& i_d) {
    return check_datagram(rx, len, i_b, i_d).kind;
}

void prep_cmd(Exchange& x, from_serv_update_t& os, uint8_t in_cmd, const uint8_t* ext_ar) {
    seal_next(x, os, in_cmd, ext_ar);
    if (x.cfg.on_dbg_pf == 1) {
        say(x.con, "Create TX struct. S:%d; Calc CRC32:%X;\n", static_cast<int>(CMD_CRC_LEN),
            os.crc_struct);
    }
}

bool tx_struct(Exchange& x, const from_serv_update_t& out_serv, uint32_t IP_addr_tx,
               from_dev_update_t& in_dev) {
    const int sent = send_command(x, x.so_tx_s, out_serv, IP_addr_tx);
    if (sent < 0) {
        // A pulled cable or a refused address: the attempt failed, the dialogue goes on.
        char text[48];
        send_failed_text(sent, text, sizeof text);
        say(x.con, "%s\n", text);
        return false;
    }
    if (x.cfg.on_dbg_pf == 1) {
        say(x.con, "\n TX byte: %d; CMD:%d \n", static_cast<int>(sizeof(from_serv_update_t)),
            static_cast<int>(out_serv.cmd));
    }
    if (x.cfg.on_dbg_pr == 0) say(x.con, ">");
    std::memset(&in_dev, 0, sizeof in_dev);
    return true;
}

int16_t Net_Handler(Exchange& x, from_dev_bcst_t& i_b, from_dev_update_t& i_d) {
    uint8_t rx[RX_BUFFER_SIZE] = {};
    std::memset(&i_d, 0, sizeof i_d);
    std::memset(&i_b, 0, sizeof i_b);
    const int received_bytes = x.net.receive(x.so_rx_s, rx, RX_BUFFER_SIZE);
    if (x.cfg.on_dbg_pf == 1) say(x.con, "   RX byte:%d; ", received_bytes);
    const DatagramCheck c = check_datagram(rx, received_bytes, i_b, i_d);
    show_check(x, c, i_b, i_d);
    return c.kind;
}

}  // namespace qd
