// What a journal line says of its board, one rule for the server and the report: every decision
// and result the server writes, the words read back, and lines made by the journal's own
// formatter read by the report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal_format.hpp"
#include "report/journal_tally.hpp"

namespace qd {
namespace {

constexpr BoardState D = BoardState::done;
constexpr BoardState L = BoardState::left;
constexpr BoardState R = BoardState::redo;

const Verdict kDecisions[] = {Verdict::bad_address, Verdict::refused,  Verdict::same_firmware,
                              Verdict::not_listed,  Verdict::no_image, Verdict::update};
const DialogueEnd kResults[] = {
    DialogueEnd::updated,      DialogueEnd::verify_failed, DialogueEnd::stalled,
    DialogueEnd::device_refused, DialogueEnd::bad_password, DialogueEnd::interrupted,
    DialogueEnd::crc_differs,  DialogueEnd::jumped,        DialogueEnd::jump_unconfirmed,
    DialogueEnd::ignored,      DialogueEnd::unreachable};

// The state of a board for each decision (rows, in kDecisions' order) and result (columns, in
// kResults' order): done only when its flash holds the image (updated) or it ran the image
// already; left when the configuration forbids the update; to redo otherwise.
// clang-format off
const BoardState kExpected[6][11] = {
    //           upd vfy stl ref pwd int crc jmp unc ign unr
    /* bad-address   */ {R,  R,  R,  R,  R,  R,  R,  R,  R,  R,  R},
    /* refused       */ {L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L},
    /* same-firmware */ {R,  R,  R,  R,  R,  R,  R,  D,  R,  D,  R},
    /* not-listed    */ {L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L},
    /* no-image      */ {R,  R,  R,  R,  R,  R,  R,  R,  R,  R,  R},
    /* update        */ {D,  R,  R,  R,  R,  R,  R,  R,  R,  R,  R},
};
// clang-format on

const char* state_name(BoardState s) {
    return s == D ? "done" : s == L ? "left" : "redo";
}

TEST(BoardRule, EveryDecisionAndResult) {
    for (size_t d = 0; d < 6; ++d) {
        for (size_t r = 0; r < 11; ++r) {
            const std::string words =
                std::string(decision_word(kDecisions[d])) + "," + outcome_word(kResults[r]);
            EXPECT_EQ(state_name(board_state(kDecisions[d], kResults[r])),
                      state_name(kExpected[d][r]))
                << words;
            EXPECT_EQ(state_name(board_state(decision_word(kDecisions[d]),
                                             outcome_word(kResults[r]))),
                      state_name(kExpected[d][r]))
                << words << " as read";
        }
    }
}

TEST(BoardRule, WordsTheJournalNeverWritesAreToRedo) {
    EXPECT_EQ(board_state("update", "finished"), R);
    EXPECT_EQ(board_state("upgrade", "updated"), R);
    EXPECT_EQ(board_state("", "updated"), R);
    EXPECT_EQ(board_state("Update", "updated"), R) << "the words are the journal's, case and all";
}

TEST(JournalTime, LeapSecondReadAndItsNeighboursNot) {
    struct Case {
        const char* text;
        bool read;
    };
    const Case cases[] = {
        {"2026-12-31T23:59:60+00:00", true},  {"2026-12-31T23:59:61+00:00", false},
        {"2026-12-31T23:59:59Z", true},       {"2026-12-31T24:00:00Z", false},
        {"2026-12-31T23:60:00Z", false},      {"2026-12-31T23:59:59+24:00", false},
        {"2026-12-31 23:59:59+00:00", false}, {"2026-12-31T23:59:59+0000", false},
    };
    for (const Case& c : cases) {
        int64_t instant = 0;
        EXPECT_EQ(parse_journal_time(c.text, instant), c.read) << c.text;
    }
    int64_t leap = 0;
    int64_t before = 0;
    ASSERT_TRUE(parse_journal_time("2026-12-31T23:59:60+00:00", leap));
    ASSERT_TRUE(parse_journal_time("2026-12-31T23:59:59+00:00", before));
    EXPECT_EQ(leap, before + 1);
}

TEST(JournalTime, FormattedAsReadBack) {
    const LocalTime times[] = {{10, 12, 2026, 13, 5, 42, 180},
                               {1, 2, 2027, 3, 4, 5, -330},
                               {29, 2, 2028, 0, 0, 0, 0},
                               {31, 12, 2026, 23, 59, 60, 0}};
    for (const LocalTime& t : times) {
        char text[40];
        format_journal_time(t, text, sizeof text);
        int64_t instant = 0;
        EXPECT_TRUE(parse_journal_time(text, instant)) << text;
    }
}

// One board's line as the server makes it.
std::string made_line(uint8_t board, Verdict d, DialogueEnd r, const LocalTime& time) {
    const uint8_t mac[6] = {0, 128, 225, 1, 2, board};
    const uint32_t image_crc = 0xD718226B;
    JournalLine l;
    l.time = time;
    l.mac = mac;
    l.ip = "198.18.0.2";
    l.decision = d;
    l.result = r;
    l.image = "a \"quoted\", odd.upk";  // a field that CSV must quote
    l.image_crc = d == Verdict::no_image ? nullptr : &image_crc;
    char out[512];
    const size_t n = format_journal_line(l, out, sizeof out);
    EXPECT_GT(n, 0u);
    return std::string(out, n);
}

// Every decision and result, one board each, written by the journal's formatter and read by
// the report: each board lands in the list its line's state names, and the exit status follows.
TEST(BoardRule, LinesMadeByTheJournalReadByTheReport) {
    std::string text = std::string(JOURNAL_HEADER) + "\r\n";
    size_t expected[3] = {};
    uint8_t board = 0;
    for (size_t d = 0; d < 6; ++d) {
        for (size_t r = 0; r < 11; ++r) {
            const LocalTime t{10, 12, 2026, 13, static_cast<int>(d), static_cast<int>(r), 180};
            text += made_line(board++, kDecisions[d], kResults[r], t) + "\r\n";
            ++expected[static_cast<size_t>(kExpected[d][r])];
        }
    }
    JournalTally tally;
    tally.begin_file("shift.csv");
    tally.feed(text);
    tally.end_file();
    EXPECT_EQ(tally.lines(), 66u);
    EXPECT_EQ(tally.damaged_count(), 0u);
    EXPECT_EQ(tally.count_boards(D), expected[static_cast<size_t>(D)]);
    EXPECT_EQ(tally.count_boards(L), expected[static_cast<size_t>(L)]);
    EXPECT_EQ(tally.count_boards(R), expected[static_cast<size_t>(R)]);
    for (const BoardLine& b : tally.boards_in(R)) {
        EXPECT_EQ(board_state(b.decision, b.result), R) << b.decision << "," << b.result;
    }
    EXPECT_EQ(tally.exit_status(), 1);
}

}  // namespace
}  // namespace qd
