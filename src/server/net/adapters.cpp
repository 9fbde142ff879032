// The listing of the host's network adapters at start-up.
#include "server/net/adapters.hpp"

#include <cstdio>
#include <vector>

namespace qd {

void getMAC(Console& con, AdapterSource& adapters) {
    std::vector<AdapterRecord> list;
    const AdapterQuery q = adapters.query(list);
    // Only an out-of-memory failure is reported. Any other failed query returns silently, without
    // even the closing empty line.
    if (q == AdapterQuery::out_of_memory) {
        say_line(con, "Error allocating memory needed to call GetAdaptersinfo");
        return;
    }
    if (q != AdapterQuery::ok) return;
    for (const AdapterRecord& a : list) {
        // Eighteen bytes hold six two-digit hex pairs, five colons and the terminator: 12 + 5 + 1.
        char mac_addr[18];
        std::snprintf(mac_addr, sizeof mac_addr, "%02X:%02X:%02X:%02X:%02X:%02X", a.mac[0],
                      a.mac[1], a.mac[2], a.mac[3], a.mac[4], a.mac[5]);
        say(con, "%s; %s, \nIP: %s; MAC: %s; Masc: %s\n", a.name, a.description, a.ip,
            mac_addr, a.mask);
    }
    say(con, "\n");
}

}  // namespace qd
