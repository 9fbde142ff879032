// Start-up: the banner, the configuration, the image, the allowlist, the network and the journal.
#include <cstdio>
#include <cstdlib>

#include "container/container.hpp"
#include "container/converter.hpp"
#include "platform/files.hpp"
#include "protocol/crc.hpp"
#include "protocol/serial.hpp"
#include "server/console/event_lines.hpp"
#include "server/journal/journal.hpp"
#include "server/net/adapters.hpp"
#include "server/net/exchange.hpp"
#include "server/pass.hpp"
#include "server/server.hpp"

namespace qd {
namespace {

// Printed when the command line does not carry exactly one argument, the configuration file's
// path.
void say_no_argument(Console& con) {
    say_separator(con);
    say(con, "Start QD - ");
    say_line(con, "no set config file as argument");
    say_line(con, "Close!");
    say_separator(con);
}

// The banner opens with the current time, then the title and the version line from the build
// stamp.
void say_banner(Server& srv) {
    say_separator(srv.con);
    p_time(srv.con, srv.clock);
    say_line(srv.con, "\nСервер обновлений VELMORAN QD ");
    say_version(srv.con, srv.build);
    say_line(srv.con, "Набор функций A - минимальный");
    say_line(srv.con, "Статус ПО: release");
    say_separator(srv.con);
}

// The image is used only when it was read whole and its name does not say another CRC-32.
void load_image(Server& srv) {
    const char* name = srv.cfg.s_BinContainer;
    const LoadResult loaded = read_container(srv.con, name, srv.img_bf);
    note_image(srv, loaded == LoadResult::loaded);
    say_image_crc(srv.con, srv.image_crc);
    const ImageVerdict verdict = image_verdict(name, loaded, srv.image_crc);
    say_name_verdict(srv.con, verdict);
    // note_image set image_loaded from the read alone; the name's verdict overrides it here, so
    // journal_writer hands over the CRC only for an image that is both whole and usable.
    srv.image_loaded = image_usable(verdict);
}

void build_allowlist(Server& srv) {
    Settings& cfg = srv.cfg;
    say_separator(srv.con);
    say_line(srv.con, "Обновление ПО только для устройств с сер.N:");
    // The four allowlist entries are all parsed before any is printed; each entry's text fills its
    // own MAC slot.
    for (int n = 0; n < 4; ++n) parse_serial(cfg.entry_text(n), cfg.entry_mac(n));
    for (int n = 0; n < 4; ++n) say(srv.con, "%s \n", serial_text(cfg.entry_mac(n)).c_str());
}

void open_network(Server& srv) {
    say_separator(srv.con);
    open_soc_rx(srv.exchange);
    say_line(srv.con, "Обнаружены ETH адаптеры:");
    getMAC(srv.con, srv.adapters);
    say_separator(srv.con);
}

}  // namespace

// A typo in the shortcut's argument would otherwise only show as a wrong signature.
bool config_readable(const char* path) {
    std::FILE* f = open_file(path, "rb");
    if (f == nullptr) return false;
    static_cast<void>(std::fgetc(f));  // a folder opens, but does not read
    // A folder fails the read and sets the error flag, while an empty file only reaches end of
    // file, so it still counts as readable.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

void say_signature(Console& con, uint32_t id_ini_file) {
    if (id_ini_file == INI_SIGNATURE) {
        say_line(con, "\nФайл ini прочитан!");
    } else {
        say_line(con, "\nСигнатура INI файла не совпала, возможно файл поврежден");
    }
    say_separator(con);
}

void say_image_crc(Console& con, uint32_t crc) {
    say(con, "Проверка CRC32 (0x4c11DB7): %X \n", crc);
}

void note_image(Server& srv, bool loaded) {
    srv.image_loaded = loaded;
    // The CRC covers all IMAGE_SIZE bytes, whether or not the read succeeded, so it is taken even
    // from a buffer that was never filled.
    srv.image_crc = fullcalk_crc32(srv.img_bf, IMAGE_SIZE, CRC32_POLY);
}

JournalWriter journal_writer(Server& srv) {
    // The CRC's address is passed only while image_loaded holds; otherwise the writer gets a null
    // pointer.
    return JournalWriter{srv.journal, srv.con, srv.clock, srv.cfg.s_BinContainer,
                         srv.image_loaded ? &srv.image_crc : nullptr};
}

void say_version(Console& con, BuildStamp build) {
    say(con, "Версия ПО: 1.3A Сборка: %s %s \n", build.date, build.time);
}

void fatal_exit(Server& srv, int code) {
    end_of_run(srv);  // the dialogues the end cuts short keep their lines
    srv.exit_process(code);
    // exit_process is a seam that could return; abort keeps the [[noreturn]] promise.
    std::abort();
}

std::optional<int> start_server(Server& srv, int argc, const char* const* argv) {
    // The network layer starts before anything else; every early end below returns exit code 0.
    if (const int err = srv.net.startup(); err != 0) {
        say(srv.con, "WSAStartup (Winsock 2 (Ws2_32.dll)) failed with error: %d\n", err);
        return 0;
    }
    if (argc != 2) {
        say_no_argument(srv.con);
        // The cleanup matches the startup that succeeded above.
        srv.net.cleanup();
        return 0;
    }
    say_banner(srv);
    full_path(argv[1], srv.path, sizeof srv.path);
    say(srv.con, "Конфигурация: %s ", srv.path);
    if (!config_readable(srv.path)) {
        // Ended by the signature line's line feed.
        say(srv.con, "\nФайл конфигурации не найден или не читается, приняты значения по умолчанию");
    }
    // The settings are read even when the file is unreadable, and must come before the image and
    // the journal, whose names they supply.
    read_settings(srv.path, srv.cfg);
    say_signature(srv.con, srv.cfg.id_ini_file);
    load_image(srv);
    // The allowlist is built and shown only when autoprog_regime is 1.
    if (srv.cfg.autoprog_regime == 1) build_allowlist(srv);
    open_network(srv);
    run_file_converter(srv.con, srv.clock);
    journal_open(srv.journal, srv.con, srv.cfg.s_Journal);
    say_line(srv.con, "Старт сервера обновлений... ");
    // No exit code: the caller goes on to its main loop.
    return std::nullopt;
}

}  // namespace qd
