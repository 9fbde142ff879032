// The device report, the update decision and the acting step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/loop/loop_pass.hpp"
#include "server/pass.hpp"
#include "support/fakes.hpp"
#include "support/frames_builder.hpp"

namespace qd {
namespace {

// One line of 56 dashes with its newline. In the device report it closes the waiting line, comes
// before the decision's heading, and ends the decision, so an expected text can be built from
// these pieces.
const std::string kDecisionSep = std::string(56, '-') + "\n";
// Each constant is one whole line of the decision's words, with its newline, so a case's verdict
// is these constants joined in the order they are printed.
const std::string kSame = "ПО в файле и существующее ПО совпадают!\n";
const std::string kOther = "ПО в файле и существующее ПО НЕ совпадают!\n";
const std::string kForbidden = "Автообновление ПО запрещено!\n";
// The forced regime prints two lines, and both are held in this one constant.
const std::string kForced =
    "Автообновление ПО принудительно!\nВнимание! Выполняйте только однократно!\n";
const std::string kByList = "Автообновление ПО по списку разрешено!\n";
const std::string kFound = "Сер. номер найден в списке\n";
const std::string kNotFound = "Сер. номер НЕ найден в списке!\n";
const std::string kAny = "Автообновление ПО для любого сер. номера разрешено!\n";

// One case: the server's configuration, then one broadcast from a board. A nonzero type_container
// leaves no decision lines at all. bin_container is strcpy'd into the config. Each allowlist entry
// is copied as six bytes into the config's list slot with its index.
struct DecisionCase {
    const char* name;
    uint8_t type_container;
    const char* bin_container;
    uint32_t crc_uflash;
    uint8_t autoprog;
    std::vector<std::vector<uint8_t>> allowlist;  // rmac0.. as set at start-up
    std::vector<uint8_t> mac;
    std::string verdict;  // the lines after the line A
};

// Found by gtest in this namespace, so a failing case prints only its name instead of the struct's
// bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// kOtherMac differs from kMac only in its last byte, so the miss case passes only if that byte
// takes part in the match. kZeros sits between the two hits of the double-hit case.
const std::vector<uint8_t> kMac = {0, 128, 225, 1, 2, 255};
const std::vector<uint8_t> kOtherMac = {0, 128, 225, 1, 2, 254};
const std::vector<uint8_t> kZeros(6, 0);

class Decision : public ::testing::TestWithParam<DecisionCase> {};

// The device report, then the decision's words between "Анализ..." and the closing separator:
// each finding's lines, as the analysis (its table in update_core_test) found them.
TEST_P(Decision, LinesAndVerdict) {
    const auto& c = GetParam();
    test::TestServer t;
    Server& srv = *t.srv;
    srv.cfg.type_file_for_update = c.type_container;
    std::strcpy(srv.cfg.s_BinContainer, c.bin_container);
    srv.cfg.autoprog_regime = c.autoprog;
    for (size_t n = 0; n < c.allowlist.size(); ++n) {
        std::memcpy(srv.cfg.entry_mac(static_cast<int>(n)), c.allowlist[n].data(), 6);
    }
    // A starting value for the flag the analysis may write. DecisionMemory shows that an analysis
    // which writes nothing keeps whatever the flag held before.
    srv.loop.enable_update_up1 = 0;
    // The broadcast gets the case's CRC, and its MAC is then overwritten with the case's MAC
    // before it is put on the fake network in wire form.
    from_dev_bcst_t bc = test::broadcast(c.crc_uflash);
    std::memcpy(bc.my_mac, c.mac.data(), 6);
    t.net.arrive(test::wire(bc));

    wait_for_broadcast(srv);

    const std::string& out = t.con.text();
    const std::string heading = "Анализ необходимости обновления:\n";
    // Only the text after the heading is compared here. The device report before it has its own
    // test, DeviceReport.
    const size_t at = out.find(heading);
    ASSERT_NE(at, std::string::npos);
    char line_a[160];
    // %X prints the CRC without leading zeros, so 0x00ABCDEF gives "ABCDEF", the same digits as
    // the file name "ABCDEF.upk" in the same_prog cases.
    std::snprintf(line_a, sizeof line_a,
                  "Имя bin файла для обновления: %s; CRC32 текущей программы UP1: %X \n",
                  c.bin_container, c.crc_uflash);
    // With type_container nonzero, as in type_1, the heading is followed directly by the
    // separator.
    const std::string decision = c.type_container != 0 ? "" : std::string(line_a) + c.verdict;
    EXPECT_EQ(out.substr(at + heading.size()), decision + kDecisionSep);
    EXPECT_EQ(srv.loop.state, STATE_DECIDED);
}

// The case name ends with the autoprog regime under test. For example, same_prog_3 has matching
// CRC and name and regime 3, and expects kSame followed by the two forced lines.
INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        DecisionCase{"type_1", 1, "ABCDEF.upk", 0xABCDEF, 2, {}, kMac, ""},
        DecisionCase{"same_prog_0", 0, "ABCDEF.upk", 0x00ABCDEF, 0, {}, kMac, kSame + kForbidden},
        DecisionCase{"same_prog_3", 0, "ABCDEF.upk", 0x00ABCDEF, 3, {}, kMac, kSame + kForced},
        DecisionCase{"same_prog_4", 0, "ABCDEF.upk", 0x00ABCDEF, 4, {}, kMac, kSame},
        DecisionCase{"other_list_double_hit", 0, "D718226B.upk", 0x1, 1, {kMac, kZeros, kMac}, kMac,
                     kOther + kByList + kFound + kFound},
        DecisionCase{"other_list_miss", 0, "D718226B.upk", 0x1, 1, {kOtherMac}, kMac,
                     kOther + kByList + kNotFound},
        DecisionCase{"other_prog_2", 0, "D718226B.upk", 0x1, 2, {}, kMac, kOther + kAny}),
    [](const auto& tc) { return std::string(tc.param.name); });

// One at a time, an analysis that writes nothing acts on the flag the last board left: a board
// after one that was updated is updated too.
TEST(DecisionMemory, RefusalsThatWriteNothingKeepThePreviousValue) {
    test::TestServer t;
    // Regime 4 with a matching program prints only kSame (same_prog_4), and here no line after the
    // analysis changes the flag. image_loaded is set so that acting does not take the no-image
    // path.
    t.srv->cfg.autoprog_regime = 4;
    t.srv->image_loaded = true;
    t.srv->loop.enable_update_up1 = 1;
    t.net.arrive(test::wire(test::broadcast(0x1)));
    wait_for_broadcast(*t.srv);
    act_on_decision(*t.srv);
    EXPECT_EQ(t.srv->loop.enable_update_up1, 1);
    // The flag of 1 left from before leads act_on_decision to open the update.
    EXPECT_EQ(t.srv->loop.state, STATE_UPDATING);
}

TEST(DeviceReport, EveryFieldInItsForm) {
    test::TestServer t;
    std::strcpy(t.srv->cfg.s_BinContainer, "X.upk");
    from_dev_bcst_t bc = test::broadcast(0x00ABCDEF);
    // With all bits set, this field is shown as -1 in the report below.
    bc.ver_hw = 0xFFFFFFFF;  // 32-bit fields show as signed numbers
    t.net.arrive(test::wire(bc));
    t.srv->cfg.on_dbg_pr = 1;
    wait_for_broadcast(*t.srv);
    // The waiting counter's line ends in "\r", and the report starts on a new line. The CRCs are
    // printed in hex with the prefix "0h" and no leading zeros, so 0x00ABCDEF shows as 0hABCDEF.
    EXPECT_EQ(t.con.text(),
              "Ожидание широковещательного сообщения от устройства: 0 \r"
              "\n" + kDecisionSep +
                  "[05/03/2026 09:08:07]\n"
                  "Принято широковещательное сообщение от обновляемого устройства (dev)\n"
                  "Версия структуры: 1 \n"
                  "Версия HW: -1 \n"
                  "Версия протокола: 2 \n"
                  "Учетный номер применяемого шифроключа: 17 \n"
                  "CRC32 бутлоадера: 0hB00710AD \n"
                  "MAC dev/serNum: 0:128:225:1:2:255\n"
                  "IP dev: 192.168.1.20 \n"
                  "Port dev: 5008 \n"
                  "CRC32 текущей пользовательской программы UP1: 0hABCDEF \n"
                  "Номер принятого пакета: 42 \n" +
                  kDecisionSep + "Анализ необходимости обновления:\n" +
                  "Имя bin файла для обновления: X.upk; CRC32 текущей программы UP1: ABCDEF \n" +
                  kOther + kForbidden + kDecisionSep);
    // The board's IP is kept as dotted text for the dialogue that may follow.
    EXPECT_STREQ(t.srv->loop.dlg.dev_IP, "192.168.1.20");
}

TEST(Waiting, CounterAndNothingElseUntilABroadcast) {
    test::TestServer t;
    // Neither datagram ends the wait. The expected text holds only the counter lines, plus the
    // extra "D" printed after the first of them.
    t.net.arrive(test::wire(test::reply(0, 1)));          // a reply is read and ignored
    t.net.arrive(test::wire(test::broadcast(), false));  // a damaged broadcast too
    for (int i = 0; i < 3; ++i) pass(*t.srv);
    EXPECT_EQ(t.con.text(),
              "Ожидание широковещательного сообщения от устройства: 0 \rD"
              "Ожидание широковещательного сообщения от устройства: 1 \r"
              "Ожидание широковещательного сообщения от устройства: 2 \r");
    EXPECT_EQ(t.srv->loop.state, STATE_WAIT_BROADCAST);
    // Three passes sleep 300 ms in all.
    EXPECT_EQ(t.clock.slept_ms(), 300u);
}

// enable goes into enable_update_up1, jump into app_jump_regime, and lines is the whole console
// text expected. proc, the first command of the dialogue's sequence, is checked only when the
// state becomes STATE_UPDATING.
struct ActCase {
    const char* name;
    uint8_t enable;
    bool image_loaded;
    uint8_t jump;
    std::string lines;
    uint8_t state;
    uint8_t proc;
};

void PrintTo(const ActCase& c, std::ostream* os) { *os << c.name; }

// Ignoring a board also prints the separator that closes the decision.
const std::string kIgnore =
    "Игнорируем обнаруженное устройство.\nОжидаем что оно перейдет на UP по таймауту.\n" +
    kDecisionSep;
const std::string kJump = "Передаем обнаруженному устройству команду CMD_JUMP_TO_APP.\n";
const std::string kNoImage = "Образ ПО не загружен, обновление невозможно!\n";

// What the loop does with each action: its words, its state and the send socket. Which action
// the facts lead to is the core's table (update_core_test).
class Acting : public ::testing::TestWithParam<ActCase> {};

TEST_P(Acting, OpensTheSendSocketOrLetsTheDeviceBe) {
    const auto& c = GetParam();
    test::TestServer t;
    Server& srv = *t.srv;
    // The test starts straight at the decided state. It sets dev_IP by hand because no broadcast
    // is read to fill it in.
    srv.loop.state = STATE_DECIDED;
    srv.loop.enable_update_up1 = c.enable;
    srv.image_loaded = c.image_loaded;
    srv.cfg.app_jump_regime = c.jump;
    std::strcpy(srv.loop.dlg.dev_IP, "192.168.1.20");
    act_on_decision(srv);
    EXPECT_EQ(t.con.text(), c.lines);
    EXPECT_EQ(srv.loop.state, c.state);
    const bool opened = c.state == STATE_UPDATING;
    if (opened) {
        EXPECT_EQ(srv.loop.dlg.dialogue.sequence().proc, c.proc);
    }
    // Opening the send socket takes one more handle from the fake network. When the board is let
    // be, the handle count stays where the TestServer left it.
    EXPECT_EQ(t.net.next_handle, opened ? 4 : 3);
    // When opened, the send address is the fake network's address for the board's IP. Otherwise it
    // stays 0.
    EXPECT_EQ(srv.loop.dlg.IP_addr_tx, opened ? t.net.address_of("192.168.1.20") : 0u);
    EXPECT_EQ(t.clock.slept_ms(), 0u) << "the opening pause is the dialogue's own first wait";
    if (opened) {  // due first, slept by the steps that follow
        // The sequence holds one pending pause of 100 ms rather than sleeping it at once.
        EXPECT_EQ(srv.loop.dlg.dialogue.sequence().pauses, 1u);
        EXPECT_EQ(srv.loop.dlg.dialogue.sequence().pause_ms, 100u);
    }
}

// With the image loaded, enable 1 updates starting with CMD_NOP, and enable 0 either ignores the
// board or sends only the jump, depending on jump. Without an image, enable 1 prints kNoImage and
// then goes the way enable 0 would.
INSTANTIATE_TEST_SUITE_P(
    Table, Acting,
    ::testing::Values(ActCase{"update", 1, true, 0, "", STATE_UPDATING, CMD_NOP},
                      ActCase{"ignore", 0, true, 0, kIgnore, STATE_WAIT_BROADCAST, 0},
                      ActCase{"jump_only", 0, true, 1, kJump, STATE_UPDATING, CMD_JUMP_TO_APP},
                      ActCase{"no_image_ignored", 1, false, 0, kNoImage + kIgnore,
                              STATE_WAIT_BROADCAST, 0},
                      ActCase{"no_image_jumps", 1, false, 1, kNoImage + kJump, STATE_UPDATING,
                              CMD_JUMP_TO_APP}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace qd
