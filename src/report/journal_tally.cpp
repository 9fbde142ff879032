// The journals' figures, line by line: each line checked, counted by result and day, and kept
// as its board's last line when no line of that board is later.
#include "report/journal_tally.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>

#include "journal/journal_format.hpp"

namespace qd {
namespace {

// The results the report puts first, in this order; the other words follow alphabetically.
constexpr std::array<std::string_view, 3> kFirst = {"updated", "jumped", "ignored"};

// Splits JOURNAL_HEADER at each comma, with no quoting. The vector starts with one empty name, so
// "a,b" gives {"a","b"} and a trailing comma gives an empty last name.
std::vector<std::string> header_names() {
    std::vector<std::string> names(1);
    for (const char* p = JOURNAL_HEADER; *p != '\0'; ++p) {
        if (*p == ',') {
            names.emplace_back();
        } else {
            names.back() += *p;
        }
    }
    return names;
}

// The list is built once, on the first call. Both columns_ and the header check in take compare
// against this same list.
const std::vector<std::string>& header_columns() {
    static const std::vector<std::string> names = header_names();
    return names;
}

// Gives 0, 1 or 2 for the words in kFirst and 3 for any other word. The other words therefore tie
// on rank and are ordered by the word itself.
size_t word_rank(std::string_view word) {
    return static_cast<size_t>(std::find(kFirst.begin(), kFirst.end(), word) - kFirst.begin());
}

// A 64-bit hash of a record's fields, each hashed on its own so that no two ways of cutting the
// same bytes into fields share one.
size_t record_hash(const std::vector<std::string>& fields) {
    // Each field's hash is mixed into h with shifts and a constant. Both the fields' order and
    // their boundaries change the result: {"ab","c"} and {"a","bc"} mix different field hashes.
    uint64_t h = 0x9E3779B97F4A7C15u;
    for (const std::string& f : fields) {
        const uint64_t field = std::hash<std::string_view>{}(f);
        h ^= field + 0x9E3779B97F4A7C15u + (h << 6) + (h >> 2);
    }
    return static_cast<size_t>(h);
}

// Serial numbers in the order a person counts: runs of digits by their value.
bool natural_less(std::string_view a, std::string_view b) {
    // Runs of digits are compared by value and everything else byte by byte. Example: "B9" vs
    // "B10": the 'B's match, then "9" is shorter than "10", so "B9" comes first.
    size_t i = 0;
    size_t j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i;
            size_t je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            std::string_view na = a.substr(i, ie - i);
            std::string_view nb = b.substr(j, je - j);
            // find_first_not_of gives npos for a run of zeros only, and the min clamps it to the
            // run's size. So "000" strips to empty and equals "0" stripped.
            na.remove_prefix(std::min(na.find_first_not_of('0'), na.size()));
            nb.remove_prefix(std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When everything compared so far is equal, the string with fewer characters left comes first.
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // This is the tie-break for equal values written differently: "007" against "7" ends here, and
    // '0' < '7' puts "007" first.
    return a < b;
}

}  // namespace

JournalTally::JournalTally() : columns_(header_columns().size()) {}

// Each file resets the header check and gets a fresh splitter whose records go to take. The
// splitter holds this, which the deleted copy operations keep valid.
void JournalTally::begin_file(std::string name) {
    files_.push_back(JournalFileInfo{std::move(name), FileState::read, {}, 0, 0, 0});
    header_seen_ = false;
    splitter_ = std::make_unique<CsvSplitter>(columns_, [this](const CsvRecord& r) { take(r); });
}

// False before any file, after end_file or file_failed (both reset the splitter), and once the
// file's state leaves read. The null check comes first, so files_.back() is never reached on an
// empty list.
bool JournalTally::wants_more() const {
    return splitter_ != nullptr && files_.back().state == FileState::read;
}

void JournalTally::feed(std::string_view bytes) {
    if (wants_more()) splitter_->feed(bytes);
}

// finish delivers a last record that has no line end. If no record came at all, not even a header,
// the file had no bytes and is marked empty.
void JournalTally::end_file() {
    if (wants_more()) splitter_->finish();
    if (!header_seen_ && files_.back().state == FileState::read)
        files_.back().state = FileState::empty;
    splitter_.reset();
}

// Must follow begin_file, because it changes files_.back(). Lines counted before the failure stay
// counted, and dropping the splitter makes later feed calls do nothing.
void JournalTally::file_failed(FileState state, std::string reason) {
    files_.back().state = state;
    files_.back().reason = std::move(reason);
    splitter_.reset();
}

// Records that arrive after the file is found not to be a journal are dropped here.
void JournalTally::take(const CsvRecord& rec) {
    JournalFileInfo& f = files_.back();
    if (f.state != FileState::read) return;
    if (header_seen_) {
        take_line(rec);
        return;
    }
    // The header, also when the file ends right after it without its line end.
    header_seen_ = true;
    // A cut header is accepted so that a file holding only the header without a line end still
    // reads as a journal. The fields must match the header's names exactly and in order.
    const bool header = (rec.fault == CsvFault::none || rec.fault == CsvFault::cut) &&
                        rec.fields == header_columns();
    if (!header) f.state = FileState::not_journal;
}

// Every damaged line is counted; only the first kDamagedKept are kept with their place. The file
// index is the current file's, files_.size() - 1.
void JournalTally::note_damage(const CsvRecord& rec, Damage damage, std::string text) {
    ++damaged_count_;
    ++files_.back().damaged;
    if (damaged_.size() >= kDamagedKept) return;
    damaged_.push_back(DamagedLine{files_.size() - 1, rec.first_line, rec.last_line, damage,
                                   rec.fields.size(), std::move(text)});
}

// CSV faults are checked first, then the field count, which must hold before any field is indexed
// by column. Damaged lines return before the repeat check, so they are never hashed.
void JournalTally::take_line(const CsvRecord& rec) {
    switch (rec.fault) {
        case CsvFault::cut: return note_damage(rec, Damage::cut);
        case CsvFault::bad_quotes: return note_damage(rec, Damage::bad_quotes);
        case CsvFault::open_quote: return note_damage(rec, Damage::open_quote);
        case CsvFault::too_long: return note_damage(rec, Damage::too_long);
        case CsvFault::none: break;
    }
    if (rec.fields.size() != columns_) return note_damage(rec, Damage::field_count);
    const std::string& time = rec.fields[column_index(JournalColumn::time)];
    const std::string& serial = rec.fields[column_index(JournalColumn::serial)];
    const std::string& result = rec.fields[column_index(JournalColumn::result)];
    int64_t instant = 0;
    if (!parse_journal_time(time, instant)) {
        return note_damage(rec, Damage::bad_time, time.substr(0, 40));
    }
    if (serial.empty()) return note_damage(rec, Damage::no_serial);
    if (result.empty()) return note_damage(rec, Damage::no_result);
    // A line written once and found again (a journal copied, or given twice) counts once.
    if (!seen_.insert(record_hash(rec.fields)).second) {
        ++repeated_;
        ++files_.back().repeated;
        return;
    }
    count_line(rec, instant);
}

// The day is the first 10 bytes of time; since parse_journal_time accepted it, these are assumed
// to be the YYYY-MM-DD date.
void JournalTally::count_line(const CsvRecord& rec, int64_t instant) {
    const std::string& time = rec.fields[column_index(JournalColumn::time)];
    const std::string& result = rec.fields[column_index(JournalColumn::result)];
    ++lines_;
    ++files_.back().lines;
    const uint32_t id = word_id(result);
    ++totals_[id];
    std::vector<uint64_t>& day = by_day_[time.substr(0, 10)];
    // word_id may just have added a word, so the day's vector grows to cover every id. Days filled
    // earlier keep shorter vectors, and ordered walks only counts.size().
    day.resize(words_.size());
    ++day[id];

    auto [it, fresh] = boards_.try_emplace(rec.fields[column_index(JournalColumn::serial)]);
    Board& b = it->second;
    // Files come in the order given and lines in theirs: at the same instant the later wins.
    if (fresh || instant >= b.instant) {
        b.instant = instant;
        b.file = static_cast<uint32_t>(files_.size() - 1);
        b.line = rec.first_line;
        b.result = id;
        b.decision = word_id(rec.fields[column_index(JournalColumn::decision)]);
        b.state = board_state(words_[b.decision], result);
        // Zero-filling first clears any longer earlier time, because boards_in reads time.data()
        // as a terminated string.
        b.time.fill('\0');
        std::memcpy(b.time.data(), time.data(), time.size());
    }
    // Every updated line of the board counts, not only its last line; updated_again reads this
    // count.
    if (result == kFirst[0]) ++b.updated;
}

// A word met for the first time takes the next id, and totals_ grows with words_ so that
// totals_[id] always exists.
uint32_t JournalTally::word_id(const std::string& word) {
    const auto [it, fresh] = word_ids_.try_emplace(word, static_cast<uint32_t>(words_.size()));
    if (fresh) {
        words_.push_back(word);
        totals_.push_back(0);
    }
    return it->second;
}

// Results with a zero count are left out. Example: {updated 5, failed 1, jumped 3} comes out as
// updated, jumped, failed.
std::vector<ResultCount> JournalTally::ordered(const std::vector<uint64_t>& counts) const {
    std::vector<ResultCount> out;
    for (size_t id = 0; id < counts.size(); ++id) {
        if (counts[id] > 0) out.emplace_back(words_[id], counts[id]);
    }
    std::sort(out.begin(), out.end(), [](const ResultCount& a, const ResultCount& b) {
        return std::make_tuple(word_rank(a.first), a.first) <
               std::make_tuple(word_rank(b.first), b.first);
    });
    return out;
}

std::vector<ResultCount> JournalTally::results() const { return ordered(totals_); }

// by_day_ is a std::map, so days come out in key order, which for YYYY-MM-DD keys is by date. Each
// day's lines figure is the sum of its counts.
std::vector<DayTotals> JournalTally::days() const {
    std::vector<DayTotals> out;
    for (const auto& [day, counts] : by_day_) {
        DayTotals t{day, 0, ordered(counts)};
        for (const uint64_t n : counts) t.lines += n;
        out.push_back(std::move(t));
    }
    return out;
}

// Pointers avoid copying the serials and boards while sorting; nothing changes boards_ in this
// const method. The sort is by time, then file, then line.
std::vector<BoardLine> JournalTally::boards_in(BoardState state) const {
    std::vector<std::pair<const std::string*, const Board*>> found;
    for (const auto& [serial, b] : boards_) {
        if (b.state == state) found.emplace_back(&serial, &b);
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
        return std::make_tuple(x.second->instant, x.second->file, x.second->line) <
               std::make_tuple(y.second->instant, y.second->file, y.second->line);
    });
    std::vector<BoardLine> out;
    for (const auto& [serial, b] : found) {
        out.push_back(BoardLine{*serial, b->time.data(), words_[b->decision], words_[b->result],
                                b->file, b->line});
    }
    return out;
}

size_t JournalTally::count_boards(BoardState state) const {
    return static_cast<size_t>(std::count_if(boards_.begin(), boards_.end(), [state](const auto& e) {
        return e.second.state == state;
    }));
}

// Lists only boards with more than one updated line, sorted with natural_less so that "B9" comes
// before "B10".
std::vector<UpdatedAgain> JournalTally::updated_again() const {
    std::vector<UpdatedAgain> out;
    for (const auto& [serial, b] : boards_) {
        if (b.updated > 1) out.push_back(UpdatedAgain{serial, b.updated});
    }
    std::sort(out.begin(), out.end(), [](const UpdatedAgain& a, const UpdatedAgain& b) {
        return natural_less(a.serial, b.serial);
    });
    return out;
}

// Any file not read as a journal gives 2, whatever the boards say; only when every file was read
// does a board to redo give 1.
int JournalTally::exit_status() const {
    for (const JournalFileInfo& f : files_) {
        if (f.state != FileState::read) return 2;
    }
    return count_boards(BoardState::redo) > 0 ? 1 : 0;
}

}  // namespace qd
