// Start-up transcripts, from the command line to the start of the loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "protocol/constants.hpp"
#include "protocol/crc.hpp"
#include "server/server.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"

namespace qd {
namespace {

// Fifty-six dashes and a line end; start-up prints this line before and after each of its blocks
// in the transcripts below.
const std::string kStartupSep = std::string(56, '-') + "\n";

// The banner that each start-up past the argument check prints first. Its date and build stamp are
// the ones TestServer fixes in its clock and its BuildStamp, so the whole text can be matched
// exactly.
const std::string kBanner = kStartupSep +
                            "[05/03/2026 09:08:07]\n"
                            "Сервер обновлений VELMORAN QD \n"
                            "Версия ПО: 1.3A Сборка: Jan  2 2026 03:04:05 \n"
                            "Набор функций A - минимальный\n"
                            "Статус ПО: release\n" +
                            kStartupSep;

// The adapter block as it reads with the default FakeAdapters, whose query fails and has no
// records: the heading between two separators and no adapter lines.
const std::string kAdapters = kStartupSep + "Обнаружены ETH адаптеры:\n" + kStartupSep;

// A configuration with a key in every section. Its IdIniFile value gives the "ini read" line
// rather than the signature warning, which the tests that leave it out get. AutoProg=1 makes NA
// the allowed device address.
const std::string kFullIni =
    "[DEVICE]\nNA=10.20.30.40.50.60\n"
    "[DEBUG]\nDebugPrint=0\n"
    "[DIRECTIVE]\nAutoProg=1\nAutoJumpApp=0\nDelayWrite=10\nDelayFrames=100\n"
    "[FILE]\nBinContainer=7A0FC95A.upk\nCryptContainer=\nTypeContainer=0\n"
    "[PASS]\nPassBinContainer=12345678\n"
    "[ID_INI_FILE]\nIdIniFile=136719067\n";

class StartUp : public ::testing::Test {
protected:
    // Puts the program name first, as a real command line has it, so args holds only the
    // arguments. The result is an exit code when start-up ends the program, and nothing when it
    // reaches the loop.
    std::optional<int> start(std::initializer_list<const char*> args) {
        std::vector<const char*> argv{"qd-server"};
        argv.insert(argv.end(), args);
        return start_server(*t.srv, static_cast<int>(argv.size()), argv.data());
    }

    // The full path of a file in the working directory, as the system writes it.
    std::string in_dir(const std::filesystem::path& name) const {
        return (dir.path() / name).string();
    }

    // Declared before t. Members are built in declaration order and destroyed in reverse, so the
    // server lives wholly within the working folder's lifetime.
    test::TempWorkDir dir;
    test::TestServer t;
    // References into t. server refers to the pointer, not to the server, so it follows each
    // replacement that renew makes.
    RecordingConsole& con = t.con;
    std::unique_ptr<Server>& server = t.srv;
};

// Start-up wants exactly one argument. No arguments and two arguments both end with code 0 and
// only the close block, before any banner.
TEST_F(StartUp, WrongArgumentCountEndsWithTheCloseBlock) {
    const std::string block =
        kStartupSep + "Start QD - no set config file as argument\nClose!\n" + kStartupSep;
    EXPECT_EQ(start({}), 0);
    EXPECT_EQ(con.text(), block);
    // The console keeps all its text, so it is cleared between the two starts.
    con.clear();
    EXPECT_EQ(start({"a.ini", "b.ini"}), 0);
    EXPECT_EQ(con.text(), block);
}

// A socket library that fails to start is reported with its code and nothing more. Its cleanup is
// not called, since it never started.
TEST_F(StartUp, SocketLibraryFailureEndsAtOnce) {
    t.net.startup_error = 10091;
    EXPECT_EQ(start({"qd.ini"}), 0);
    EXPECT_EQ(con.text(), "WSAStartup (Winsock 2 (Ws2_32.dll)) failed with error: 10091\n");
    EXPECT_EQ(t.net.cleanups, 0);
}

// Once the library has started, the early end on a wrong argument count still cleans it up exactly
// once and binds no socket.
TEST_F(StartUp, WrongArgumentCountStopsTheSocketLibrary) {
    EXPECT_EQ(start({}), 0);
    EXPECT_EQ(t.net.cleanups, 1);
    EXPECT_TRUE(t.net.binds.empty());
}

// With no file, every key takes its default. The container name is empty (the empty parentheses),
// so no image loads, and delay_steps is 100.
TEST_F(StartUp, MissingIniFileTakesEveryDefault) {
    // A missing configuration does not stop start-up; it goes on to the loop.
    EXPECT_EQ(start({"absent.ini"}), std::nullopt);
    EXPECT_EQ(con.text(), kBanner + "Конфигурация: " + in_dir("absent.ini") + " \n" +
                              "Файл конфигурации не найден или не читается, приняты значения по "
                              "умолчанию\n"
                              "Сигнатура INI файла не совпала, возможно файл поврежден\n" +
                              kStartupSep +
                              "Cannot open .upk file ()\n"
                              "Проверка CRC32 (0x4c11DB7): 5F288CC9 \n" +
                              kAdapters + "Старт сервера обновлений... \n");
    EXPECT_FALSE(server->image_loaded);
    EXPECT_EQ(server->cfg.delay_steps, 100);
}

// A configuration that is there but cannot be read is said as one that is missing; an empty
// one is read (every key takes its default, as the signature line says).
TEST_F(StartUp, UnreadableIniIsSaidBeforeTheSignature) {
    // A directory with the configuration's name exists, but it cannot be read as a file.
    std::filesystem::create_directory("folder.ini");
    test::write_text("empty.ini", "");
    const std::string unreadable =
        "Файл конфигурации не найден или не читается, приняты значения по умолчанию\n";
    for (const char* name : {"folder.ini", "empty.ini"}) {
        con.clear();
        // A fresh server for each name, so nothing from the previous start carries over.
        t.renew();
        EXPECT_EQ(start({name}), std::nullopt);
        // Only the folder gets the unreadable line. For the empty file, the signature line follows
        // its path directly.
        const bool said = std::string(name) == "folder.ini";
        EXPECT_NE(con.text().find("Конфигурация: " + in_dir(name) + " \n" +
                                  (said ? unreadable : "") +
                                  "Сигнатура INI файла не совпала, возможно файл поврежден\n"),
                  std::string::npos)
            << name << "\n" << con.text();
    }
}

// The image alternates two bytes and starts with "abc". Its CRC, as the transcript shows, equals
// the name it is stored under, so no mismatch line appears.
TEST_F(StartUp, FullIniWithAllowlistAndContainer) {
    test::write_text("qd.ini", kFullIni);
    std::vector<uint8_t> image(IMAGE_SIZE);
    for (size_t p = 0; p < IMAGE_SIZE; ++p) image[p] = p % 2 ? 0xE3 : 0x39;
    image[0] = 'a', image[1] = 'b', image[2] = 'c';
    test::write_file("7A0FC95A.upk", image);

    EXPECT_EQ(start({"qd.ini"}), std::nullopt);
    // Only AutoProg=1 prints the allowlist. NA fills the first of four address slots, and the
    // other three print as zeros.
    EXPECT_EQ(con.text(), kBanner + "Конфигурация: " + in_dir("qd.ini") + " \n" +
                              "Файл ini прочитан!\n" + kStartupSep +
                              "Открываем .upk файл (7A0FC95A.upk) размер файла: 122880 byte\n"
                              "Прочитано в память: 122880 byte\n"
                              "Проверка CRC32 (0x4c11DB7): 7A0FC95A \n" +
                              kStartupSep +
                              "Обновление ПО только для устройств с сер.N:\n"
                              "10.20.30.40.50.60 \n0.0.0.0.0.0 \n0.0.0.0.0.0 \n0.0.0.0.0.0 \n" +
                              kAdapters + "Старт сервера обновлений... \n");
    EXPECT_TRUE(server->image_loaded);
    // The image must sit in img_bf byte for byte, not merely be counted as read.
    EXPECT_EQ(std::vector<uint8_t>(server->img_bf, server->img_bf + IMAGE_SIZE), image);
    const uint8_t expected_mac[6] = {10, 20, 30, 40, 50, 60};
    EXPECT_EQ(0, std::memcmp(server->cfg.rmac0, expected_mac, 6));
    // PassBinContainer is taken as hexadecimal: 12345678 in the file becomes 0x12345678.
    EXPECT_EQ(server->cfg.bin_pass, 0x12345678u);
}

// An image reaches a board only when its container is whole and its name, where it is a CRC-32,
// is the image's: a cut copy, a damaged byte or a wrong label leaves no image loaded (the
// decision then flashes no board); a name of another form loads the image, said unchecked.
TEST_F(StartUp, TheContainerIsHeldAgainstItsSizeAndName) {
    const std::vector<uint8_t> good = test::read_file(std::filesystem::path(QD_EXAMPLES_DIR) /
                                                      "D718226B.upk");
    // The example container is exactly IMAGE_SIZE bytes and is named after its own CRC-32.
    ASSERT_EQ(good.size(), IMAGE_SIZE);
    std::vector<uint8_t> damaged = good;
    // Flipping one bit keeps the size right but changes the CRC, so only the name check can reject
    // this copy.
    damaged[70000] ^= 0x01;
    // The damaged copy's CRC line is computed here rather than written out, so the test does not
    // fix its value.
    const uint32_t damaged_crc = fullcalk_crc32(damaged.data(), IMAGE_SIZE, CRC32_POLY);
    auto cut = [&](long n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    char crc_line[64];
    std::snprintf(crc_line, sizeof crc_line, "Проверка CRC32 (0x4c11DB7): %X \n", damaged_crc);
    const std::string zero_crc = "Проверка CRC32 (0x4c11DB7): 5F288CC9 \n";
    const std::string good_crc = "Проверка CRC32 (0x4c11DB7): D718226B \n";
    const std::string shorter = "Размер файла меньше 122880 byte, файл не загружен\n";
    const std::string read = "Прочитано в память: 122880 byte\n";
    const std::string differs = "CRC32 образа не совпадает с именем файла, файл не загружен\n";
    struct Case {
        const char* what;
        const char* name;
        std::vector<uint8_t> bytes;
        std::string lines;  // after the opening line's "размер файла: "
        bool loaded;
    };
    // A file shorter than IMAGE_SIZE is not read, so its CRC line is the same as with no file at
    // all. A full file whose CRC differs from its hex name is reported after the CRC line. A
    // lower-case label still matches, and a name that is no CRC loads with a warning.
    const Case cases[] = {
        {"a cut copy", "D718226B.upk", cut(65536), "65536 byte\n" + shorter + zero_crc, false},
        {"an empty file", "D718226B.upk", {}, "0 byte\n" + shorter + zero_crc, false},
        {"one byte short", "D718226B.upk", cut(long{IMAGE_SIZE} - 1),
         "122879 byte\n" + shorter + zero_crc, false},
        {"a damaged byte", "D718226B.upk", damaged,
         "122880 byte\n" + read + crc_line + differs, false},
        {"a wrong label", "1419D4D7.upk", good, "122880 byte\n" + read + good_crc + differs, false},
        {"a label in lower case", "d718226b.UPK", good, "122880 byte\n" + read + good_crc, true},
        {"a name of another form", "line2-fw.upk", good,
         "122880 byte\n" + read + good_crc +
             "Имя файла не является CRC32 образа, образ не проверен\n",
         true},
    };
    for (const Case& c : cases) {
        con.clear();
        t.renew();
        // A fresh fw folder for each case, so its one container is the only file there.
        std::filesystem::remove_all("fw");
        std::filesystem::create_directory("fw");
        test::write_file(std::filesystem::path("fw") / c.name, c.bytes);
        const std::string name = std::string("fw/") + c.name;
        // IdIniFile is included so the transcript shows the "ini read" line rather than the
        // signature warning.
        test::write_text("qd.ini", "[FILE]\nBinContainer=" + name +
                                       "\n[ID_INI_FILE]\nIdIniFile=136719067\n");
        EXPECT_EQ(start({"qd.ini"}), std::nullopt);
        EXPECT_EQ(con.text(), kBanner + "Конфигурация: " + in_dir("qd.ini") + " \n" +
                                  "Файл ini прочитан!\n" + kStartupSep + "Открываем .upk файл (" +
                                  name + ") размер файла: " + c.lines + kAdapters +
                                  "Старт сервера обновлений... \n")
            << c.what;
        EXPECT_EQ(server->image_loaded, c.loaded) << c.what;
    }
}

// The "sub/.." step and the doubled slash collapse: the path printed is the full path of
// cfg/qd.ini in the working folder.
TEST_F(StartUp, RelativePathIsPrintedInFullNormalisedForm) {
    std::filesystem::create_directories("cfg/sub");
    test::write_text("cfg/qd.ini", "[ID_INI_FILE]\nIdIniFile=136719067\n");
    EXPECT_EQ(start({"cfg/sub/.././/qd.ini"}), std::nullopt);
    EXPECT_NE(con.text().find("Конфигурация: " + in_dir(std::filesystem::path("cfg") / "qd.ini") +
                                    " \nФайл ini прочитан!\n"),
              std::string::npos);
}

// AutoProg=2 sets no allowlist: nothing about serial numbers is printed, and NA is not stored in
// rmac0.
TEST_F(StartUp, AllowlistOnlyForAutoProgOne) {
    test::write_text("qd.ini", "[DEVICE]\nNA=1.2.3.4.5.6\n[DIRECTIVE]\nAutoProg=2\n");
    start({"qd.ini"});
    EXPECT_EQ(con.text().find("сер.N"), std::string::npos);
    EXPECT_EQ(server->cfg.rmac0[0], 0);
}

// A soft.bin in the folder is converted after the adapter block. Even a zero-byte file yields a
// container named 1419D4D7.upk.
TEST_F(StartUp, ConvertsSoftBinAfterTheAdapters) {
    test::write_file("soft.bin", {});
    start({"absent.ini"});
    const std::string tail = kAdapters + "Open file soft.bin , size: 0; read: 0;\n";
    EXPECT_NE(con.text().find(tail), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists("1419D4D7.upk"));
}

// Of start-up's own lines, only the receive socket's depends on the level (the levels
// themselves: settings_test).
TEST_F(StartUp, ReceiveSocketLineOnlyAtTheVerboseLevels) {
    // Each file lacks IdIniFile and BinContainer, so the signature warning and the
    // unopened-container lines appear. The unreadable line does not, since the file exists.
    for (const char* level : {"1", "2", "3"}) {
        con.clear();
        t.renew();
        test::write_text("d.ini", std::string("[DEBUG]\nDebugPrint=") + level + "\n");
        start({"d.ini"});
        // DebugPrint 1 and 2 add the receive-socket line before the adapter heading; 3 leaves it
        // out.
        EXPECT_EQ(con.text(), kBanner + "Конфигурация: " + in_dir("d.ini") + " \n" +
                                  "Сигнатура INI файла не совпала, возможно файл поврежден\n" +
                                  kStartupSep + "Cannot open .upk file ()\n"
                                  "Проверка CRC32 (0x4c11DB7): 5F288CC9 \n" + kStartupSep +
                                  (level[0] == '3' ? "" : "Create soc rx ()\n") +
                                  "Обнаружены ETH адаптеры:\n" + kStartupSep +
                                  "Старт сервера обновлений... \n")
            << level;
    }
}

}  // namespace
}  // namespace qd
