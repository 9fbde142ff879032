// The two UDP sockets and the frames that move through them.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/net.hpp"
#include "protocol/frames.hpp"
#include "server/config/settings.hpp"

namespace qd {

// The exchange with devices: the receive socket and the frame counter, which both engines share,
// and the one-at-a-time loop's send socket (the engine for several devices keeps its own); with
// what it reaches: the network, the console and its levels, the clock, and the end of the process
// after a fatal socket error.
struct Exchange {
    Exchange(Net& n, Console& c, Clock& k, const Settings& s, std::function<void(int)> end)
        : net(n), con(c), clock(k), cfg(s), fatal_end(std::move(end)) {}

    Net& net;
    Console& con;
    Clock& clock;
    const Settings& cfg;                 // its console levels
    std::function<void(int)> fatal_end;  // ends the process with the code; never returns

    int so_rx_s = 0;
    bool rx_held = false;       // port 5008 was held by another program: so_rx_s is unbound
    uint64_t next_bind_ms = 0;  // while it is: the monotonic time of the next try
    int so_tx_s = 0;  // the one-at-a-time loop's send socket, open for one dialogue
    uint32_t counter_frames = 0;
};

// Net_Handler results.
enum : int16_t {
    NET_RX_NONE = 0,
    NET_RX_BCST = 1,
    NET_RX_DEV = 2,
    NET_RX_BCST_BAD_CRC = -1,
    NET_RX_DEV_BAD_CRC = -2,
};

// A new non-blocking datagram socket; a socket that cannot be had ends the process.
int open_nonblocking_udp(Exchange& x);
// How often a receive socket that could not be bound is tried again, ms.
inline constexpr uint64_t RX_BIND_RETRY_MS = 5000;

// The receive socket: non-blocking, bound to port 5008 on every local address. When the port is
// held by another program, it says so, and retry_soc_rx binds it later.
void open_soc_rx(Exchange& x);
// While the receive socket is unbound, tries again once RX_BIND_RETRY_MS have passed since the
// last try, without a word; true when it is bound now.
bool retry_soc_rx(Exchange& x);
// The send socket towards the device at dev_IP, port 5008; the device's address as commands are
// sent to it (network byte order).
uint32_t open_soc_tx(Exchange& x, const char* dev_IP);
void close_socets_tx(Exchange& x);
// Fills a command frame: header, the next frame number of the process, the 256-byte payload,
// code and CRC.
void seal_next(Exchange& x, from_serv_update_t& os, uint8_t in_cmd, const uint8_t* ext_ar);
// Sends a sealed command to addr, port 5008, through the engine's send socket `so`: the one way
// a command leaves the server, whichever engine drives it. What the system gave back: the bytes
// sent, or below 0 when it refused them.
int send_command(Exchange& x, int so, const from_serv_update_t& os, uint32_t addr);
// Sorts a received datagram, without a word: NET_RX_... with the frame decoded into i_b or i_d.
int16_t sort_datagram(const uint8_t* rx, int len, from_dev_bcst_t& i_b, from_dev_update_t& i_d);
// seal_next, and the frame's size and CRC said at the frame trace level.
void prep_cmd(Exchange& x, from_serv_update_t& os, uint8_t in_cmd, const uint8_t* ext_ar);
// Sends a dialogue's out_serv to its device at IP_addr_tx through the one-at-a-time loop's send
// socket and clears its in_dev; false, with its line, when the send failed.
bool tx_struct(Exchange& x, const from_serv_update_t& out_serv, uint32_t IP_addr_tx,
               from_dev_update_t& in_dev);
// Reads at most one datagram, without waiting, and sorts it.
int16_t Net_Handler(Exchange& x, from_dev_bcst_t& i_b, from_dev_update_t& i_d);

}  // namespace qd
