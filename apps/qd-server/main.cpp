// qd-server: the firmware update server. One argument, the INI file; or an option naming what
// else to do with the files after it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_input.hpp"
#include "platform/ending.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "report/report_run.hpp"
#include "server/console/live_view.hpp"
#include "server/pass.hpp"
#include "server/server.hpp"

#include "server/check/check.hpp"

namespace {

constexpr qd::BuildStamp kBuild{__DATE__, __TIME__};

// The server's console: the live table under the lines when it is on.
qd::LiveView& live_view() {
    static qd::LiveView view(qd::system_console(), qd::system_terminal());
    return view;
}

// Ended from outside while it waits: the dialogues in progress are journalled, the journal
// lines lost are counted, and what the live view keeps is drawn and the terminal and the
// console's input set back, before the program ends.
void end_from_outside(void* server) {
    qd::end_of_run(*static_cast<qd::Server*>(server));
    live_view().finish();
    qd::system_console_input().restore();
}

// Ended at once while the server's thread is held (ending.hpp): the dialogues in progress are
// journalled where that is safe, and the console's modes set back; nothing is drawn.
void end_at_once(void* server) {
    qd::journal_interrupted_at_once(*static_cast<qd::Server*>(server));
    qd::system_terminal().stop();
    qd::system_console_input().restore();
}

[[noreturn]] void exit_process(int code) {
    live_view().finish();
    qd::system_console_input().restore();
    std::exit(code);
}

void say_usage(qd::Console& con) {
    qd::say_line(con, "qd-server - сервер обновления ПО устройств по Ethernet (UDP, порт 5008).");
    qd::say_line(con, "");
    qd::say_line(con, "Запуск:  qd-server <файл.ini>");
    qd::say_line(con, "         qd-server --check <файл.ini>");
    qd::say_line(con, "         qd-server --report <журнал.csv> [<журнал.csv> ...]");
    qd::say_line(con, "");
    qd::say_line(con, "Аргумент сервера - путь к INI-файлу конфигурации (абсолютный или");
    qd::say_line(con, "относительно рабочего каталога). Контейнер .upk и soft.bin ищутся в рабочем");
    qd::say_line(con, "каталоге. Пример конфигурации: examples/qd-server.ini.");
    qd::say_line(con, "");
    qd::say_line(con, "  -h, --help     эта справка");
    qd::say_line(con, "  --check <файл.ini>");
    qd::say_line(con, "                 проверка конфигурации и контейнера без запуска сервера:");
    qd::say_line(con, "                 ключи, контейнер, политика, журнал, адаптеры, порт 5008;");
    qd::say_line(con, "                 файлы не меняются. Код выхода: 0 - плата может быть");
    qd::say_line(con, "                 обновлена, 1 - нет (причины названы), 2 - файл не читается");
    qd::say_line(con, "  --version      версия программы");
    qd::say_line(con, "  --report       отчёт по журналам обновлений (CSV): итоги по результатам");
    qd::say_line(con, "                 и дням, платы для повторного обновления, повреждённые");
    qd::say_line(con, "                 строки. Код выхода: 0 - все платы готовы, 1 - есть");
    qd::say_line(con, "                 платы для повтора, 2 - файл не читается или не журнал");
    qd::say_line(con, "");
    qd::say_line(con, "Неизвестный параметр или параметр без файла: эта справка, код выхода 2.");
}

int run_help(qd::Console& con, const std::vector<std::string>&) {
    say_usage(con);
    return 0;
}

int run_version(qd::Console& con, const std::vector<std::string>&) {
    qd::say_version(con, kBuild);
    return 0;
}

int run_check_form(qd::Console& con, const std::vector<std::string>& files) {
    return qd::run_check({con, qd::system_net(), qd::system_adapters(), kBuild}, files[0].c_str());
}

// The forms of the command line beside the server's own (one argument, the INI file): an
// option in first place, then the files it takes.
struct Form {
    const char* option;
    const char* alias;  // or nullptr
    size_t least_files;
    size_t most_files;
    int (*run)(qd::Console& con, const std::vector<std::string>& files);
};

constexpr size_t kAnyNumber = static_cast<size_t>(-1);

constexpr Form kForms[] = {
    {"--help", "-h", 0, 0, run_help},
    {"--version", nullptr, 0, 0, run_version},
    {"--check", nullptr, 1, 1, run_check_form},
    {"--report", nullptr, 1, kAnyNumber, qd::run_report},
};

// Exit status of a command line that names no form as it should.
constexpr int kMistyped = 2;

const Form* form_named(const char* arg) {
    for (const Form& form : kForms) {
        if (std::strcmp(arg, form.option) == 0) return &form;
        if (form.alias != nullptr && std::strcmp(arg, form.alias) == 0) return &form;
    }
    return nullptr;
}

bool looks_like_option(const char* arg) { return std::strncmp(arg, "--", 2) == 0; }

// What is wrong with the files given to `form`: a file missing, or an option in its place;
// empty when nothing is.
std::string files_fault(const Form& form, const std::vector<std::string>& files) {
    if (files.size() < form.least_files) return std::string("не указан файл после ") + form.option;
    for (const std::string& f : files) {
        if (looks_like_option(f.c_str())) return "ожидается файл, а не " + f;
    }
    return {};
}

int say_mistyped(qd::Console& con, const std::string& fault) {
    qd::say_line(con, "Ошибка в командной строке: " + fault);
    qd::say_line(con, "");
    say_usage(con);
    return kMistyped;
}

// The exit status of the form that argv names, or of its mistake; nothing when argv is the
// server's own: one INI file, or another count of arguments (an option with more files than it
// takes among them), which the server answers with its Close block. A mistyped command line
// reads no INI file and binds no port.
std::optional<int> run_form(qd::Console& con, int argc, char** argv) {
    const Form* form = argc >= 2 ? form_named(argv[1]) : nullptr;
    for (int i = form != nullptr ? 2 : 1; i < argc; ++i) {
        if (looks_like_option(argv[i]) && form_named(argv[i]) == nullptr) {
            return say_mistyped(con, std::string("неизвестный параметр ") + argv[i]);
        }
    }
    if (form == nullptr) return std::nullopt;
    const std::vector<std::string> args = qd::utf8_arguments(argc, argv);
    const std::vector<std::string> files(args.begin() + 2, args.end());
    if (const std::string fault = files_fault(*form, files); !fault.empty()) {
        return say_mistyped(con, fault);
    }
    if (files.size() > form->most_files) return std::nullopt;
    return form->run(con, files);
}

}  // namespace

int main(int argc, char** argv) {
    qd::Console& con = qd::system_console();
    qd::Clock& clock = qd::system_clock();
    if (const auto code = run_form(con, argc, argv)) return *code;
    const qd::Seams seams{live_view(), clock, qd::system_net(), qd::system_adapters(), exit_process};
    auto server = std::make_unique<qd::Server>(seams, kBuild);
    server->live = &live_view();
    qd::end_at_waits(end_from_outside, server.get(), end_at_once);
    // A click in the console window must not hold the server's writes (and every board with
    // them) while it runs.
    qd::system_console_input().hold();
    if (auto code = qd::start_server(*server, argc, argv)) {
        qd::system_console_input().restore();
        return *code;
    }
    for (;;) qd::pass(*server);
}
