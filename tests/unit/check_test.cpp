// `qd-server --check`: configurations tried without serving, each with its exit status and the
// line that names why, the folder left as it was; the whole text of a good configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/ini.hpp"
#include "protocol/constants.hpp"
#include "server/check/check.hpp"
#include "server/check/judge.hpp"
#include "support/fakes.hpp"
#include "support/recording_console.hpp"
#include "support/temp_dir.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// The check prints this line of 56 dashes between its sections; the policy test uses it to find
// where the policy's words end.
const std::string kCheckSep = std::string(56, '-') + "\n";

// The example container from the examples folder; the good case expects its CRC-32 to match its
// file name.
std::vector<uint8_t> example_container() {
    return test::read_file(fs::path(QD_EXAMPLES_DIR) / "D718226B.upk");
}

// A configuration: its [DIRECTIVE] lines, its [FILE] lines, and more sections after them.
std::string ini_text(const std::string& directive,
                     const std::string& file = "BinContainer=D718226B.upk\n",
                     const std::string& more = "") {
    // The [PASS] and [ID_INI_FILE] sections are always written, so only a configuration written by
    // hand misses the password and the signature; `file` names the example container unless a case
    // gives other [FILE] lines.
    return "[DIRECTIVE]\n" + directive + "[FILE]\n" + file +
           "[PASS]\nPassBinContainer=1A2B3C4D\n[ID_INI_FILE]\nIdIniFile=136719067\n" + more;
}

// Each test runs in its own temporary working folder, with a recording console and fake network
// and adapters that the cases set before calling check.
class Check : public ::testing::Test {
protected:
    // The console is cleared first so its text holds only this run; run_check gets the console,
    // the fakes and the build date and time strings, and returns the exit status.
    int check(const char* arg) {
        con.clear();
        return run_check({con, net, adapters, {"Jan  2 2026", "03:04:05"}}, arg);
    }

    // The full path of a name in the test folder, as the check prints the configuration it read.
    std::string in_dir(const fs::path& name) const { return (dir.path() / name).string(); }

    test::TempWorkDir dir;
    RecordingConsole con;
    test::FakeNet net;
    test::FakeAdapters adapters;
};

// Each configuration's exit status and the line that says why; soft.bin beside it stays
// soft.bin, and nothing in the folder changes, whatever the check finds.
TEST_F(Check, EachConfigurationItsStatusAndReasonAndTheFolderUnchanged) {
    // The example must be exactly one image long, since the bad containers below are made from it.
    const std::vector<uint8_t> good = example_container();
    ASSERT_EQ(good.size(), IMAGE_SIZE);
    // Flipping one bit at byte 4000 keeps the size at one image but breaks the CRC-32; `longer` is
    // one byte over the image and `cut` is 65536 bytes, under the 122880 the check requires.
    std::vector<uint8_t> damaged = good;
    damaged[4000] ^= 0x10;
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    const std::vector<uint8_t> cut(good.begin(), good.begin() + 65536);
    struct Case {
        const char* what;
        std::string ini;                 // empty: check.ini is not there
        const char* container;           // written with `bytes`; nullptr: none
        std::vector<uint8_t> bytes;
        const char* extra;               // a folder made beside, or a file (ending in .csv)
        bool port_held;
        int status;
        std::vector<std::string> lines;  // whole lines of the text
    };
    // The two summary lines: `none` ends with a colon because each reason follows on its own line
    // starting with "- ".
    const std::string updated = "Итог: с этой конфигурацией плата может быть обновлена";
    const std::string none = "Итог: с этой конфигурацией ни одна плата не будет обновлена:";
    // Status 0 means some board can be updated, 1 that none will be, 2 that the configuration
    // cannot be read at all (missing or a folder). A held port and every journal case still give 0
    // with a line of their own; AutoProg=258 is expected to be listed as AutoProg=2 and to pass.
    const Case cases[] = {
        {"a good configuration", ini_text("AutoProg=2\n"), "D718226B.upk", good, nullptr, false,
         0, {"Образ проверен: CRC32 совпадает с именем файла", updated}},
        {"no such file", "", nullptr, {}, nullptr, false, 2,
         {"Файл конфигурации не найден, проверка невозможна"}},
        {"a folder", "", nullptr, {}, "check.ini", false, 2,
         {"Файл конфигурации - это папка, проверка невозможна"}},
        {"no container named", ini_text("AutoProg=2\n", ""), nullptr, {}, nullptr, false, 1,
         {"Контейнер не задан ([FILE] BinContainer пуст)", none,
          "- контейнер не задан ([FILE] BinContainer пуст)"}},
        {"the container not there", ini_text("AutoProg=2\n"), nullptr, {}, nullptr, false, 1,
         {"Cannot open .upk file (D718226B.upk)", none, "- контейнер D718226B.upk не найден"}},
        {"a cut container", ini_text("AutoProg=2\n"), "D718226B.upk", cut, nullptr, false, 1,
         {"Размер файла меньше 122880 byte, файл не загружен",
          "- контейнер D718226B.upk отклонен: меньше 122880 byte"}},
        {"a container too long", ini_text("AutoProg=2\n"), "D718226B.upk", longer, nullptr,
         false, 1, {"- контейнер D718226B.upk отклонен: больше 122880 byte"}},
        {"a damaged container", ini_text("AutoProg=2\n"), "D718226B.upk", damaged, nullptr,
         false, 1,
         {"CRC32 образа не совпадает с именем файла, файл не загружен",
          "- контейнер D718226B.upk отклонен: CRC32 образа не совпадает с именем файла"}},
        {"a name of another form", ini_text("AutoProg=2\n", "BinContainer=line2.upk\n"),
         "line2.upk", good, nullptr, false, 0,
         {"Имя файла не является CRC32 образа, образ не проверен",
          updated + " (образ не проверен)"}},
        {"TypeContainer not 0", ini_text("AutoProg=2\n", "BinContainer=D718226B.upk\nTypeContainer=1\n"),
         "D718226B.upk", good, nullptr, false, 1,
         {none, "- TypeContainer=1: не 0, ни одна плата не обновляется"}},
        {"AutoProg=0", ini_text("AutoProg=0\n"), "D718226B.upk", good, nullptr, false, 1,
         {none, "- AutoProg=0: обновление запрещено"}},
        {"AutoProg=4", ini_text("AutoProg=4\n"), "D718226B.upk", good, nullptr, false, 1,
         {none, "- AutoProg=4: не 0..3, ни одна плата не обновляется"}},
        {"AutoProg=258 is 2", ini_text("AutoProg=258\n"), "D718226B.upk", good, nullptr, false,
         0, {"[DIRECTIVE] AutoProg=2", updated}},
        {"AutoProg=3", ini_text("AutoProg=3\n"), "D718226B.upk", good, nullptr, false, 0,
         {updated}},
        {"AutoProg=1 and a valid entry", ini_text("AutoProg=1\n", "BinContainer=D718226B.upk\n",
                                                  "[DEVICE]\nNA=1.2.3.4.5.6\nNB=1.2.3\n"),
         "D718226B.upk", good, nullptr, false, 0,
         {"Запись списка NB=1.2.3: не шесть чисел, с AutoProg=1 станет 0.0.0.0.0.0", updated}},
        {"AutoProg=1 and no valid entry",
         ini_text("AutoProg=1\n", "BinContainer=D718226B.upk\n",
                  "[DEVICE]\nNA=0.128.225.1.2\nND=serial\n"),
         "D718226B.upk", good, nullptr, false, 1,
         {"Запись списка NA=0.128.225.1.2: не шесть чисел, с AutoProg=1 станет 0.0.0.0.0.0",
          "Запись списка ND=serial: не шесть чисел, с AutoProg=1 станет 0.0.0.0.0.0", none,
          "- AutoProg=1, но в списке NA..ND нет ни одной записи из шести чисел"}},
        {"no container and AutoProg=0", ini_text("AutoProg=0\n"), nullptr, {}, nullptr, false, 1,
         {none, "- контейнер D718226B.upk не найден", "- AutoProg=0: обновление запрещено"}},
        {"port 5008 held", ini_text("AutoProg=2\n"), "D718226B.upk", good, nullptr, true, 0,
         {"Порт UDP 5008 занят другой программой или недоступен (ошибка 98): возможно, сервер "
          "уже запущен",
          updated}},
        {"a journal in a folder not there",
         ini_text("AutoProg=2\n", "BinContainer=D718226B.upk\n", "[LOG]\nJournal=logs/j.csv\n"),
         "D718226B.upk", good, nullptr, false, 0,
         {"Журнал обновлений logs/j.csv: не откроется: папки нет", updated}},
        {"a journal that is a folder",
         ini_text("AutoProg=2\n", "BinContainer=D718226B.upk\n", "[LOG]\nJournal=logs\n"),
         "D718226B.upk", good, "logs", false, 0,
         {"Журнал обновлений logs: не откроется: это папка"}},
        {"a journal there already",
         ini_text("AutoProg=2\n", "BinContainer=D718226B.upk\n", "[LOG]\nJournal=j.csv\n"),
         "D718226B.upk", good, "j.csv", false, 0,
         {"Журнал обновлений j.csv: файл есть, строки будут дописаны"}},
        {"a journal to be made",
         ini_text("AutoProg=2\n", "BinContainer=D718226B.upk\n", "[LOG]\nJournal=new.csv\n"),
         "D718226B.upk", good, nullptr, false, 0,
         {"Журнал обновлений new.csv: файла нет, будет создан при старте сервера"}},
        {"the signature and password missing", "[DIRECTIVE]\nAutoProg=2\n[FILE]\nBinContainer=D718226B.upk\n",
         "D718226B.upk", good, nullptr, false, 0,
         {"Сигнатура INI файла не совпала, возможно файл поврежден",
          "Пароль образа пуст ([PASS] PassBinContainer пуст или 0): плата с паролем образа его "
          "не примет",
          updated}},
    };
    // Each case starts in an empty "case" folder, entered so that the relative names in the
    // configuration resolve there.
    for (const Case& c : cases) {
        fs::remove_all(dir.path() / "case");
        fs::create_directory(dir.path() / "case");
        fs::current_path(dir.path() / "case");
        // A soft.bin of three bytes is written every time; the snapshot below shows the check
        // never converts or removes it.
        test::write_file("soft.bin", {1, 2, 3});
        if (!c.ini.empty()) test::write_text("check.ini", c.ini);
        if (c.container != nullptr) test::write_file(c.container, c.bytes);
        // An extra name ending in .csv becomes a journal file with a header line; any other
        // becomes a folder, which is how "check.ini" is made a folder and how the journal can name
        // a folder.
        if (c.extra != nullptr && fs::path(c.extra).extension() == ".csv") {
            test::write_text(c.extra, "time,serial\n");
        } else if (c.extra != nullptr) {
            fs::create_directory(c.extra);
        }
        // Makes the fake's bind fail, standing for port 5008 held by another program.
        net.fail_bind = c.port_held;
        // Taken after every file of the case is written, so any file the check creates, changes or
        // removes shows as a difference.
        const test::FolderSnapshot before = test::folder_snapshot(".");
        EXPECT_EQ(check("check.ini"), c.status) << c.what << "\n" << con.text();
        EXPECT_EQ(test::folder_snapshot("."), before) << c.what;
        // Each expected line must be a whole line: the text gets a leading newline and the line is
        // wrapped in newlines, so a line that is only the start or end of another does not match,
        // and the last printed line must end with a newline.
        for (const std::string& line : c.lines) {
            EXPECT_NE(("\n" + con.text()).find("\n" + line + "\n"), std::string::npos)
                << c.what << ": " << line << "\n" << con.text();
        }
        // Back in the test folder, so the next case's remove_all deletes the old case folder
        // rather than the folder it stands in.
        fs::current_path(dir.path());
    }
}

// What the policy comes to for each kind of board, in the decision's own terms.
TEST_F(Check, ThePolicyForEachKindOfBoard) {
    // The lower-case copy is for the case that names d718226b.upk: the image loads, but no board
    // counts as already having its software, because the name is not upper-case.
    test::write_file("D718226B.upk", example_container());
    test::write_file("d718226b.upk", example_container());
    struct Case {
        std::string ini;
        std::string words;  // the lines after the policy's heading
    };
    // The start of the line for a board that already runs the container's software, shared by the
    // cases that print it.
    const std::string same = "Плата, на которой уже ПО контейнера (CRC32 D718226B): ";
    // AutoProg=0 with AutoJumpApp=7 expects a line saying 7 acts as 0; TypeContainer=2 collapses
    // the policy into one line for any board.
    const Case cases[] = {
        {ini_text("AutoProg=2\nAutoJumpApp=1\n"),
         "Плата с другим ПО: обновляется\n" + same +
             "не обновляется, переводится в приложение (CMD_JUMP_TO_APP)\n"},
        {ini_text("AutoProg=3\n"),
         "Плата с другим ПО: обновляется\n" + same +
             "обновляется повторно (Внимание! Выполняйте только однократно!)\n"},
        {ini_text("AutoProg=0\nAutoJumpApp=7\n"),
         "Плата с другим ПО: не обновляется, игнорируется\n" + same +
             "не обновляется, игнорируется\nAutoJumpApp=7 действует как 0: необновляемые платы "
             "игнорируются\n"},
        {ini_text("AutoProg=1\n", "BinContainer=D718226B.upk\n",
                  "[DEVICE]\nNA=1.2.3.4.5.6\nNB=1.2.3.4.5.7\nNC=1.2.3.4.5.8\nND=1.2.3.4.5.9\n"),
         "Плата с другим ПО, сер. номер в списке: обновляется\n"
         "Плата с другим ПО, сер. номер не в списке: не обновляется, игнорируется\n" +
             same + "не обновляется, игнорируется\n"},
        {ini_text("AutoProg=2\n", "BinContainer=absent.upk\n"),
         "Плата с другим ПО: подлежит обновлению, но образ не загружен: не обновляется, "
         "игнорируется\nНи одна плата не считается уже имеющей ПО контейнера: имя absent.upk не "
         "вида CRC32.upk (заглавные, без ведущих нулей)\n"},
        {ini_text("AutoProg=2\n", "BinContainer=d718226b.upk\n"),
         "Плата с другим ПО: обновляется\nНи одна плата не считается уже имеющей ПО контейнера: "
         "имя d718226b.upk не вида CRC32.upk (заглавные, без ведущих нулей)\n"},
        {ini_text("AutoProg=2\nAutoJumpApp=1\n", "BinContainer=D718226B.upk\nTypeContainer=2\n"),
         "Любая плата: не обновляется, переводится в приложение (CMD_JUMP_TO_APP)\n"},
    };
    // Each case rewrites p.ini and runs the check; the exit status is not looked at here.
    for (const Case& c : cases) {
        test::write_text("p.ini", c.ini);
        check("p.ini");
        const std::string& text = con.text();
        // The heading's own line carries the policy's parameters, so the words compared start
        // after its newline and run up to the next separator line.
        const size_t heading = text.find("Политика обновления (");
        ASSERT_NE(heading, std::string::npos) << text;
        const size_t from = text.find('\n', heading) + 1;
        EXPECT_EQ(text.substr(from, text.find(kCheckSep, from) - from), c.words) << c.ini;
    }
}

// The example configuration beside its container and a soft.bin, with two adapters: every line.
TEST_F(Check, TheWholeTextOfTheExampleConfiguration) {
    // The example configuration with its container and a soft.bin; the text below lists every key
    // with the value the server would take, marking defaults.
    fs::copy_file(fs::path(QD_EXAMPLES_DIR) / "qd-server.ini", "qd-server.ini");
    test::write_file("D718226B.upk", example_container());
    test::write_file("soft.bin", {1, 2, 3});
    AdapterRecord eth;
    std::snprintf(eth.name, sizeof eth.name, "eth0");
    std::snprintf(eth.description, sizeof eth.description, "Intel(R) Ethernet");
    const uint8_t mac[6] = {0x02, 0x51, 0x44, 0x00, 0x00, 0x01};
    std::copy(mac, mac + 6, eth.mac);
    eth.add_network(0xC6120001, 0xFFFFFF00);  // 198.18.0.1/24
    eth.add_network(0x0A010203, 0xFF000000);  // 10.1.2.3/8
    AdapterRecord wifi;
    std::snprintf(wifi.name, sizeof wifi.name, "wlan0");
    std::snprintf(wifi.description, sizeof wifi.description, "Wireless");
    adapters.result = AdapterQuery::ok;
    adapters.records = {eth, wifi};

    // With AutoProg=1 and NA holding a serial number, the example passes with status 0.
    EXPECT_EQ(check("qd-server.ini"), 0);
    EXPECT_EQ(con.text(),
              kCheckSep + "Проверка конфигурации: сервер не запускается, файлы не меняются\n" +
                  "Версия ПО: 1.3A Сборка: Jan  2 2026 03:04:05 \n" + kCheckSep +
                  "Конфигурация: " + in_dir("qd-server.ini") + " \n" +
                  "Файл ini прочитан!\n" + kCheckSep +
                  "Ключи INI (значение, как его примет сервер):\n"
                  "[DEVICE] NA=0.128.225.1.2.255\n"
                  "[DEVICE] NB= (по умолчанию)\n"
                  "[DEVICE] NC= (по умолчанию)\n"
                  "[DEVICE] ND= (по умолчанию)\n"
                  "[DEBUG] DebugPrint=0 (по умолчанию)\n"
                  "[DIRECTIVE] AutoProg=1\n"
                  "[DIRECTIVE] AutoJumpApp=0 (по умолчанию)\n"
                  "[DIRECTIVE] DelayWrite=10 (по умолчанию)\n"
                  "[DIRECTIVE] DelayFrames=100 (по умолчанию)\n"
                  "[FILE] BinContainer=D718226B.upk\n"
                  "[FILE] CryptContainer= (по умолчанию)\n"
                  "[FILE] TypeContainer=0 (по умолчанию)\n"
                  "[PASS] PassBinContainer=1A2B3C4D\n"
                  "[ID_INI_FILE] IdIniFile=136719067\n"
                  "[DIRECTIVE] ReplyPaced=0 (по умолчанию)\n"
                  "[DIRECTIVE] VerifyFlash=1 (по умолчанию)\n"
                  "[DIRECTIVE] StallTimeout=60 (по умолчанию)\n"
                  "[LOG] Journal= (по умолчанию)\n"
                  "[DIRECTIVE] Parallel=0 (по умолчанию)\n"
                  "[DIRECTIVE] LiveView=1 (по умолчанию)\n" +
                  kCheckSep + "Контейнер:\n" +
                  "Открываем .upk файл (D718226B.upk) размер файла: 122880 byte\n"
                  "Прочитано в память: 122880 byte\n"
                  "Проверка CRC32 (0x4c11DB7): D718226B \n"
                  "Образ проверен: CRC32 совпадает с именем файла\n" +
                  kCheckSep +
                  "Политика обновления (TypeContainer=0, AutoProg=1, AutoJumpApp=0):\n" +
                  "Плата с другим ПО, сер. номер в списке: обновляется\n"
                  "Плата с другим ПО, сер. номер не в списке: не обновляется, игнорируется\n"
                  "Плата, на которой уже ПО контейнера (CRC32 D718226B): не обновляется, "
                  "игнорируется\n"
                  "Пустые и неверные записи списка равны 0.0.0.0.0.0: плата с таким сер. номером "
                  "считается в списке\n" +
                  kCheckSep + "Журнал обновлений не ведется ([LOG] Journal пуст)\n" +
                  "Адаптеры ПК:\n"
                  "eth0; Intel(R) Ethernet\n"
                  "MAC: 02:51:44:00:00:01; IPv4: 198.18.0.1/255.255.255.0, 10.1.2.3/255.0.0.0\n"
                  "wlan0; Wireless\n"
                  "MAC: 00:00:00:00:00:00; IPv4: нет\n"
                  "Порт UDP 5008 свободен\n" +
                  kCheckSep + "Итог: с этой конфигурацией плата может быть обновлена\n");
    // Port 5008 bound on the socket opened for it, that socket closed, the library stopped.
    ASSERT_EQ(net.binds.size(), 1u);
    // Exactly one bind, on UPDATE_PORT; only that socket closed, the network library cleaned up
    // once, and nothing sent to any board.
    EXPECT_EQ(net.binds[0].second, UPDATE_PORT);
    EXPECT_EQ(net.closed, std::vector<int>{net.binds[0].first});
    EXPECT_EQ(net.cleanups, 1);
    EXPECT_TRUE(net.sent.empty());
}

// Adapters that cannot be listed, or none with an IPv4 address, are said.
TEST_F(Check, AdaptersThatCannotServeAreSaid) {
    // One configuration serves every case; only the fake adapters change.
    test::write_text("a.ini", ini_text("AutoProg=2\n"));
    struct Case {
        AdapterQuery result;
        bool listed;
        const char* line;
    };
    const Case cases[] = {
        {AdapterQuery::failed, false, "Адаптеры ПК не найдены или их список не получен\n"},
        {AdapterQuery::out_of_memory, false, "Нет памяти для списка адаптеров ПК\n"},
        {AdapterQuery::ok, true,
         "MAC: 00:00:00:00:00:00; IPv4: нет\n"
         "Ни у одного адаптера нет адреса IPv4: команды платам не дойдут\n"},
    };
    for (const Case& c : cases) {
        adapters.result = c.result;
        // The listed case gives one record as default-made, with no hardware address and no IPv4,
        // so the check must say that no adapter has an IPv4 address; the other two give no records
        // and expect their own line under the heading.
        adapters.records = c.listed ? std::vector<AdapterRecord>(1) : std::vector<AdapterRecord>{};
        check("a.ini");
        EXPECT_NE(con.text().find("Адаптеры ПК:\n"), std::string::npos);
        EXPECT_NE(con.text().find(c.line), std::string::npos) << con.text();
    }
}

// Every key left out is at its default; every key given another value is not. The values are
// made from the key table, as the check lists it.
TEST(CheckKeys, DefaultsAsTheKeyTableGivesThem) {
    // Reading a configuration that is not there must leave every key of the table at its default.
    test::TempWorkDir dir;
    Settings absent;
    read_settings("absent.ini", absent);
    std::map<std::string, std::string> sections;
    for (const IniKey& k : INI_KEYS) {
        EXPECT_TRUE(ini_at_default(k, absent)) << k.key;
        // The other value depends on the key's rule: "1" for IsOne and the two debug rules, "0"
        // for NotZero, "7" for the rest, each chosen to differ from that rule's default.
        const char* other = "7";
        if (k.rule == IniRule::IsOne || k.rule == IniRule::DebugVerbose ||
            k.rule == IniRule::DebugTrace) {
            other = "1";
        } else if (k.rule == IniRule::NotZero) {
            other = "0";
        }
        // Keys are gathered per section in a map, so each section is written once, in the map's
        // sorted order, whatever order the table has.
        sections[k.section] += std::string(k.key) + "=" + other + "\n";
    }
    std::string text;
    for (const auto& [section, keys] : sections) text += "[" + section + "]\n" + keys;
    test::write_text("other.ini", text);
    Settings set;
    read_settings("other.ini", set);
    // After reading the other values every key must be off its default; a failure shows the value
    // as the check would list it.
    for (const IniKey& k : INI_KEYS) {
        EXPECT_FALSE(ini_at_default(k, set)) << k.key << "=" << ini_value_text(k, set);
    }
}

}  // namespace
}  // namespace qd
