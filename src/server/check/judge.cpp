// Judging a configuration: the image, the allowlist and the policy, as the server would take
// them; each kind of board through the update decision itself.
#include "server/check/judge.hpp"

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <variant>

#include "container/container.hpp"
#include "server/config/rules_config.hpp"

namespace qd {
namespace {

// The number a container name of hex digits and ".upk" stands for; false for another name.
bool name_number(const char* name, uint32_t& number) {
    // Reads hex digits up to the first '.' or the end and builds the number four bits at a time,
    // so "1A2B.upk" gives 0x1A2B and true. Any non-hex character before the dot, or a ninth digit,
    // gives false. An empty name, or one that starts with '.', gives 0 and false. Nothing after
    // the first dot is read here.
    uint32_t n = 0;
    size_t digits = 0;
    for (const char* p = name; *p != '\0' && *p != '.'; ++p, ++digits) {
        const char c = *p;
        const bool digit = c >= '0' && c <= '9';
        const bool upper = c >= 'A' && c <= 'F';
        const bool lower = c >= 'a' && c <= 'f';
        // The digit count is tested before the shift, so at most eight digits ever enter n and no
        // bits are lost off the top.
        if (!(digit || upper || lower) || digits == 8) return false;
        // OR-ing 0x20 folds 'A'..'F' onto 'a'..'f', so 'B' and 'b' both give 11.
        n = n << 4 | static_cast<uint32_t>(digit ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    number = n;
    return digits > 0;
}

// A serial number on no entry of the allowlist: one of five differs from all four.
void unlisted_serial(const DecisionConfig& d, uint8_t (&mac)[6]) {
    // The candidates run from 255.255.255.255.255.0 to 255.255.255.255.255.4. Each entry can match
    // at most one of them and null entries match none, so with four entries one candidate is
    // always left.
    for (uint8_t last = 0; last < 5; ++last) {
        const uint8_t candidate[6] = {255, 255, 255, 255, 255, last};
        bool listed = false;
        for (const uint8_t* entry : d.allowlist) {
            listed = listed || (entry != nullptr && std::memcmp(entry, candidate, 6) == 0);
        }
        if (!listed) {
            std::memcpy(mac, candidate, 6);
            return;
        }
    }
}

// Searches only the first count findings of the analysis.
bool found(const Analysis& a, Finding f) {
    for (size_t i = 0; i < a.count; ++i) {
        if (a.findings[i] == f) return true;
    }
    return false;
}

// The decision on a board that runs the firmware of CRC-32 `crc`, of serial number `mac`, at a
// usable address.
BoardFate decide(BoardKind kind, const DecisionConfig& d, uint32_t crc, const uint8_t (&mac)[6],
                 bool image, uint8_t app_jump_regime) {
    // Everything but the CRC-32 and the serial number stays zero, so the decision turns on these
    // two fields and the configuration alone.
    from_dev_bcst_t bc{};
    bc.crc_uflash = crc;
    std::memcpy(bc.my_mac, mac, 6);
    BoardFate fate;
    fate.kind = kind;
    fate.analysis = analyse(bc, d);
    // A flag the analysis leaves alone is never written with this configuration: 0 from start.
    fate.action = act(fate.analysis, ActingFacts{true, image, app_jump_regime, 0});
    return fate;
}

void add(Policy& p, const BoardFate& fate) {
    // Rows beyond kMostKinds (3) would be dropped. policy_of adds at most three: listed,
    // not_listed and same_firmware.
    if (p.count < Policy::kMostKinds) p.boards[p.count++] = fate;
}

// The reason the policy updates no board, read off the decision on a board of other firmware.
Reason policy_reason(const Analysis& other) {
    // The order of the tests decides the reason. An unanalysed board means TypeContainer rules,
    // and never is tested before by_list.
    if (!other.analysed) return Reason::type_container;
    if (found(other, Finding::never)) return Reason::never;
    if (found(other, Finding::by_list)) return Reason::no_valid_entry;
    return Reason::autoprog_other;
}

Reason image_reason(ImageVerdict v) {
    switch (v) {
        case ImageVerdict::not_named: return Reason::no_container_named;
        case ImageVerdict::longer: return Reason::container_longer;
        case ImageVerdict::shorter: return Reason::container_shorter;
        case ImageVerdict::not_whole: return Reason::container_not_whole;
        case ImageVerdict::name_differs: return Reason::container_name_differs;
        // Every other verdict lands here. judge calls this only when the image is not usable.
        default: return Reason::container_missing;
    }
}

unsigned debug_level(const Settings& cfg) {
    // The trace flag wins, so on_dbg_pf set gives level 2 whatever on_dbg_pr holds.
    if (cfg.on_dbg_pf != 0) return 2;
    return cfg.on_dbg_pr != 0 ? 1 : 0;
}

}  // namespace

Policy policy_of(const Settings& cfg, const EntryCheck (&entries)[4], bool image) {
    Settings copy = cfg;  // what the decision reads is reached through a writable Settings
    DecisionConfig d = decision_config(copy);
    for (int n = 0; n < 4; ++n) d.allowlist[n] = entries[n].mac;
    Policy p;
    uint32_t named = 0;
    const bool numbered = name_number(cfg.s_BinContainer, named);
    // The other board's CRC-32 is one past the number in the name, so it can never equal it.
    // "1A2B.upk" gives 0x1A2C. Without a numbered name it is 0.
    const uint32_t other_crc = numbered ? named + 1 : 0;  // never the name: one of another number
    uint8_t unlisted[6] = {};
    // The other and same-firmware boards carry this serial, so the allowlist never lets them
    // through by itself.
    unlisted_serial(d, unlisted);
    const uint8_t jump = cfg.app_jump_regime;
    const BoardFate other = decide(BoardKind::other_firmware, d, other_crc, unlisted, image, jump);
    p.why_none = policy_reason(other.analysis);
    // An unanalysed decision treats every board alike. One "every" row stands for all of them, and
    // no same-firmware row is tried.
    if (!other.analysis.analysed) {
        BoardFate every = other;
        every.kind = BoardKind::every;
        add(p, every);
        return p;
    }
    p.by_list = found(other.analysis, Finding::by_list);
    if (p.by_list) {
        for (const EntryCheck& e : entries) {
            // An invalid entry's mac stays all zeros and is skipped. Only the first valid entry is
            // decided, because count is still 0 only until the first add.
            if (!e.valid) {
                p.zero_serial_listed = true;
                continue;
            }
            if (p.count == 0) add(p, decide(BoardKind::listed, d, other_crc, e.mac, image, jump));
        }
        // The other board's serial is on no entry, so its decision already is the not-listed one.
        BoardFate not_listed = other;
        not_listed.kind = BoardKind::not_listed;
        add(p, not_listed);
    } else {
        add(p, other);
    }
    if (numbered) {
        const BoardFate same = decide(BoardKind::same_firmware, d, named, unlisted, image, jump);
        // A same-firmware row appears only when the analysis of a board whose CRC-32 equals the
        // name's number finds same_firmware.
        p.same_possible = found(same.analysis, Finding::same_firmware);
        if (p.same_possible) {
            p.same_crc = named;
            add(p, same);
        }
    }
    for (size_t i = 0; i < p.count; ++i) {
        // The action is re-judged with an image present, so a missing image does not hide what the
        // policy itself allows. The image's own failure is given as a separate reason in judge.
        const Action with_image = act(p.boards[i].analysis, ActingFacts{true, true, jump, 0});
        p.updates_some_board = p.updates_some_board || with_image.what == DeviceAction::update;
    }
    return p;
}

CheckVerdict judge(const CheckFacts& f) {
    CheckVerdict v;
    if (!f.readable) return v;
    const Settings& cfg = f.cfg;
    v.image = image_verdict(cfg.s_BinContainer, f.container.loaded, f.container.crc);
    Settings copy = cfg;  // the entries' texts are reached through a writable Settings
    for (int n = 0; n < 4; ++n) {
        EntryCheck& e = v.entries[n];
        // set and valid split an empty entry from text that is not six numbers. Both leave mac all
        // zeros.
        e.set = copy.entry_text(n)[0] != '\0';
        e.valid = parse_serial(copy.entry_text(n), e.mac);
    }
    v.policy = policy_of(cfg, v.entries, image_usable(v.image));
    // At most one image reason and one policy reason are added, which fits kMostReasons (2). The
    // image reason comes first.
    if (!image_usable(v.image)) v.reasons[v.reason_count++] = image_reason(v.image);
    if (!v.policy.updates_some_board) v.reasons[v.reason_count++] = v.policy.why_none;
    v.password_empty = cfg.bin_pass == 0;
    v.jump_acts_as_zero = cfg.app_jump_regime > 1;
    // An unreadable file returned earlier and keeps the default status 2. Otherwise the status is
    // 0 only with no reason at all.
    v.exit_status = v.reason_count == 0 ? 0 : 1;
    return v;
}

bool ini_row_listed(const IniKey& k) { return k.rule != IniRule::DebugTrace; }

std::string ini_value_text(const IniKey& k, const Settings& cfg) {
    char text[300] = {};
    std::visit(
        [&]<typename T>(T Settings::*field) {
            const T& value = cfg.*field;
            if constexpr (std::is_array_v<T>) {
                // Text fields are printed as they are, cut to the 299 characters the buffer holds.
                std::snprintf(text, sizeof text, "%s", value);
            } else if (k.rule == IniRule::Password) {
                // The password is shown in hexadecimal without leading zeros: 0x1234 gives "1234".
                std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
            } else if (k.rule == IniRule::DebugVerbose || k.rule == IniRule::DebugTrace) {
                // Both DebugPrint rows show the single level taken from the two flags, not the
                // field's own value.
                std::snprintf(text, sizeof text, "%u", debug_level(cfg));
            } else {
                std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
            }
        },
        k.field);
    return text;
}

bool ini_at_default(const IniKey& k, const Settings& cfg) {
    return std::visit(
        [&]<typename T>(T Settings::*field) {
            const T& value = cfg.*field;
            if constexpr (std::is_array_v<T>) {
                return value[0] == '\0';
            } else {
                switch (k.rule) {
                    // k.number is the value read when the key is missing. read_key stores
                    // value==1, so the stored default here is (number==1): a number of 1 gives a
                    // stored 1.
                    case IniRule::IsOne: return value == static_cast<T>(k.number == 1);
                    case IniRule::NotZero: return value == static_cast<T>(k.number != 0);
                    case IniRule::DebugVerbose:
                    case IniRule::DebugTrace: return debug_level(cfg) == 0;
                    case IniRule::Password: return value == 0;
                    case IniRule::Integer:
                    case IniRule::Text: break;
                }
                // Integer rows store the read value unchanged, so their default is k.number
                // itself.
                return value == static_cast<T>(k.number);
            }
        },
        k.field);
}

}  // namespace qd
