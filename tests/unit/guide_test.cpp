// The technician's guide (docs/guide.md, the README of the Windows zip) held to the program: every
// console text it quotes is the program's own, and it speaks of nothing a technician cannot do
// on the line's PC.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string guide_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Blanks and line ends as one blank: a quote wraps in the guide as a text does in the code.
std::string one_blank(const std::string& text) {
    return std::regex_replace(text, std::regex(R"((\s|\\n|\\r)+)"), " ");
}

// The program's texts: its sources, blanks as one.
std::string program_texts() {
    std::string all;
    for (const char* dir : {"src", "apps"}) {
        for (const auto& e : fs::recursive_directory_iterator(fs::path(QD_SOURCE_DIR) / dir)) {
            const std::string ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".hpp") continue;
            // A text written as literals one after the other is one text.
            all += std::regex_replace(one_blank(guide_read(e.path())), std::regex("\" \""), "");
        }
    }
    return all;
}

// Whether the UTF-8 text has a Cyrillic letter: a text of the console, not a key or a word of
// the journal.
bool cyrillic(const std::string& s) {
    return s.find("\xD0") != std::string::npos || s.find("\xD1") != std::string::npos;
}

// The console texts the guide quotes: Cyrillic text in double quotes.
std::vector<std::string> quoted_console_texts(const std::string& guide) {
    std::vector<std::string> out;
    const std::string text = one_blank(guide);
    const std::regex quoted("\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted);
         it != std::sregex_iterator(); ++it) {
        if (cyrillic((*it)[1].str())) out.push_back((*it)[1].str());
    }
    return out;
}

// The pieces of a quote between what the guide leaves open ("<ip>", "*text*", "N" or "K", "…", a
// number) and between the parts of a line that the program puts together (", "), without the
// punctuation at their ends.
std::vector<std::string> fixed_pieces(const std::string& quote) {
    std::vector<std::string> out;
    const std::regex open(R"(<[^>]*>|\*[^*]*\*|…|\d+|, |(^| )[NK](?=[ ,:;)]|$))");
    std::sregex_token_iterator it(quote.begin(), quote.end(), open, -1);
    for (; it != std::sregex_token_iterator(); ++it) {
        const std::string piece = std::regex_replace(it->str(), std::regex(R"(^[ :;,.()]+|[ :;,.()]+$)"), "");
        if (piece.size() >= 4) out.push_back(piece);
    }
    return out;
}

TEST(Guide, EveryConsoleTextItQuotesIsTheProgramsOwn) {
    const std::string guide = guide_read(QD_GUIDE);
    ASSERT_FALSE(guide.empty()) << QD_GUIDE;
    const std::string program = program_texts();
    const std::vector<std::string> quotes = quoted_console_texts(guide);
    EXPECT_GT(quotes.size(), 40u) << "the guide quotes the console";
    for (const std::string& quote : quotes) {
        for (const std::string& piece : fixed_pieces(quote)) {
            EXPECT_NE(program.find(piece), std::string::npos)
                << "\"" << piece << "\" of the quote \"" << quote << "\"";
        }
    }
}

TEST(Guide, SpeaksOfTheLinesPcOnly) {
    const std::string guide = guide_read(QD_GUIDE);
    for (const char* word : {"./dev", "ip netns", "cmake", "Linux", "namespace", "scripts/",
                             "apt-get"}) {
        EXPECT_EQ(guide.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace qd
