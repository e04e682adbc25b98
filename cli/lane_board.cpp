#include "cli/lane_board.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace pelmo::cli {

namespace {

constexpr int kBarWidth = 20;
constexpr int kNarrowBarWidth = 10;
// Room a status keeps before the bar narrows and the versions go.
constexpr int kStatusRoom = 24;
constexpr const char* kEllipsis = "\xe2\x80\xa6";

// The handler only sets this flag; asking the terminal for its size is left to the next Draw,
// outside signal context.
std::atomic<bool> g_bResized{false};
// Boards drawing in place share one SIGWINCH handler: the first installs it and the last puts
// g_oldWinch back.
std::atomic<int> g_nBoards{0};
struct sigaction g_oldWinch {};

void OnResize(int) {
    g_bResized = true;
}

// Pads but never cuts, so a longer text pushes the rest of the line to the right.
std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// UTF-8 characters of `text`, a stray byte counting as one.
int Columns(const std::string& text) {
    int n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the three bytes of
    // the ellipsis make one column.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

const char* ToneColour(LaneTone tone) {
    switch (tone) {
        case LaneTone::kDone:
            return "\x1b[32m";
        case LaneTone::kFailed:
            return "\x1b[31m";
        case LaneTone::kWaiting:
            return "\x1b[33m";
        case LaneTone::kPlain:
            break;
    }
    return nullptr;
}

}  // namespace

// Reads the leading number of the text, so "45%" at width 20 gives nine '#' and eleven '-'. Text
// without a number reads as 0, and the clamp keeps both string lengths from going negative.
std::string ProgressBar(const std::string& progressText, int width) {
    int percent = std::atoi(progressText.c_str());
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    int filled = percent * width / 100;
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(width - filled), '-') + "]";
}

// Cuts only where a new character starts, so no multi-byte character is split: "upgrade" at 5
// columns becomes "upgr" and the ellipsis. At 1 column only the ellipsis is left.
std::string CutText(const std::string& text, int columns) {
    if (columns <= 0) return std::string();
    if (Columns(text) <= columns) return text;
    // Keep columns - 1 characters whole, then the ellipsis.
    std::string out;
    int kept = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            if (kept == columns - 1) break;
            ++kept;
        }
        out += text[i];
    }
    return out + kEllipsis;
}

// The line for output without a terminal. Draw calls it twice: without elapsed time and result as
// the key to compare, and with them as the text to print.
std::string LaneLine(const PageRow& row, bool withElapsed) {
    std::string line = Pad(row[kColumnComPort], 6) + " " + Pad(row[kColumnCuRef], 14) + " " +
                       Pad(row[kColumnOriginalVer] + " -> " + row[kColumnAvailableVer], 24) + " " +
                       ProgressBar(row[kColumnProgress], kBarWidth) + " " +
                       Pad(row[kColumnProgress], 4) + " ";
    if (withElapsed) line += row[kColumnElapsed] + " ";
    // The speed and time left change with every sample: like the clock,
    // only where the line is redrawn in place.
    if (withElapsed && !row[kColumnResult].empty()) line += row[kColumnResult] + "  ";
    return line + row[kColumnStatus];
}

// Gives up detail in steps until the status has kStatusRoom columns: first half the bar, then the
// versions, then the reference. With a five-character elapsed time, no result and cells within
// their padding, the four heads take 81, 71, 46 and 31 columns. At 79 columns the third is used,
// leaving 33 for the status.
std::string FitLaneLine(const PageRow& row, int columns, LaneTone tone, bool colour) {
    const std::string port = Pad(row[kColumnComPort], 6) + " ";
    const std::string cuRef = Pad(row[kColumnCuRef], 14) + " ";
    const std::string versions =
        Pad(row[kColumnOriginalVer] + " -> " + row[kColumnAvailableVer], 24) + " ";
    auto tail = [&](int bar) {
        std::string text = ProgressBar(row[kColumnProgress], bar) + " " +
                           Pad(row[kColumnProgress], 4) + " " + row[kColumnElapsed] + " ";
        if (!row[kColumnResult].empty()) text += row[kColumnResult] + "  ";
        return text;
    };
    std::string head = port + cuRef + versions + tail(kBarWidth);
    if (Columns(head) + kStatusRoom > columns)
        head = port + cuRef + versions + tail(kNarrowBarWidth);
    if (Columns(head) + kStatusRoom > columns) head = port + cuRef + tail(kNarrowBarWidth);
    if (Columns(head) + kStatusRoom > columns) head = port + tail(kNarrowBarWidth);
    head = CutText(head, columns);
    const std::string status = CutText(row[kColumnStatus], columns - Columns(head));
    // Colour codes are added after cutting, as they take no columns and a cut through one would
    // garble the terminal.
    const char* start = colour ? ToneColour(tone) : nullptr;
    if (start == nullptr || status.empty()) return head + status;
    return head + start + status + "\x1b[0m";
}

int TerminalColumns(int fd) {
    winsize size{};
    // Fails when the descriptor is no terminal, and some terminals report 0 columns; 80 is then
    // assumed, which also keeps Draw from dividing by zero.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int TerminalLines(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0) return size.ws_row;
    return 0;
}

BoardRows ChooseBoardRows(const std::set<int>& served, const std::vector<LaneTone>& tones,
                          int lines) {
    BoardRows rows;
    if (lines <= 0 || static_cast<int>(served.size()) <= lines) {
        rows.shown.assign(served.begin(), served.end());
        return rows;
    }
    auto toneOf = [&](int row) {
        return static_cast<size_t>(row) < tones.size() ? tones[row] : LaneTone::kPlain;
    };
    auto ended = [&](int row) {
        return toneOf(row) == LaneTone::kDone || toneOf(row) == LaneTone::kFailed;
    };
    const int room = lines - 1;  // the count's line
    std::set<int> shown;
    for (bool endedOnes : {false, true}) {
        for (int row : served) {
            if (static_cast<int>(shown.size()) >= room) break;
            if (ended(row) == endedOnes) shown.insert(row);
        }
    }
    rows.shown.assign(shown.begin(), shown.end());
    for (int row : served) {
        if (shown.count(row) != 0) continue;
        if (toneOf(row) == LaneTone::kDone) {
            ++rows.hiddenDone;
        } else if (toneOf(row) == LaneTone::kFailed) {
            ++rows.hiddenFailed;
        } else {
            ++rows.hiddenUnderWay;
        }
    }
    return rows;
}

std::string HiddenLanesLine(const BoardRows& rows) {
    const int hidden = rows.hiddenDone + rows.hiddenFailed + rows.hiddenUnderWay;
    if (hidden == 0) return std::string();
    std::string text = std::string(kEllipsis) + " and " + std::to_string(hidden) + " more " +
                       (hidden == 1 ? "lane" : "lanes") + ":";
    const std::pair<int, const char*> parts[] = {{rows.hiddenDone, "done"},
                                                 {rows.hiddenFailed, "failed"},
                                                 {rows.hiddenUnderWay, "under way"}};
    const char* separator = " ";
    for (const auto& [count, what] : parts) {
        if (count == 0) continue;
        text += separator + std::to_string(count) + " " + what;
        separator = ", ";
    }
    return text;
}

bool ColourAllowed() {
    const char* noColour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set.
    return noColour == nullptr || noColour[0] == '\0';
}

LaneBoard::LaneBoard(FILE* out, bool inPlace)
    : m_out(out), m_bInPlace(inPlace), m_bColour(inPlace && ColourAllowed()) {
    if (!m_bInPlace) return;
    m_nColumns = TerminalColumns(::fileno(m_out));
    m_nLines = TerminalLines(::fileno(m_out));
    if (g_nBoards++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnResize;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, &g_oldWinch);
    }
}

LaneBoard::~LaneBoard() {
    if (m_bInPlace && --g_nBoards == 0) ::sigaction(SIGWINCH, &g_oldWinch, nullptr);
}

void LaneBoard::SetCellText(int row, int column, const std::string& text) {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0 || column >= kColumnCount) {
        return;
    }
    m_rows[row][column] = text;
}

const PageRow* LaneBoard::Row(int row) const {
    if (row < 0 || row >= static_cast<int>(m_rows.size())) return nullptr;
    return &m_rows[row];
}

// Tones grow on demand and apart from the rows, so Draw treats a row beyond their end as plain.
void LaneBoard::SetTone(int row, LaneTone tone) {
    if (row < 0) return;
    if (static_cast<size_t>(row) >= m_tones.size()) m_tones.resize(static_cast<size_t>(row) + 1);
    m_tones[row] = tone;
}

void LaneBoard::Draw(bool restart) {
    if (m_bInPlace) {
        std::string frame;
        if (g_bResized.exchange(false)) {
            m_nColumns = TerminalColumns(::fileno(m_out));
            m_nLines = TerminalLines(::fileno(m_out));
        }
        // The last frame's lines, as many terminal lines as they take at
        // the width now: a narrower window has wrapped them.
        int up = 0;
        for (int width : m_drawnWidths) up += width > 0 ? (width - 1) / m_nColumns + 1 : 1;
        if (!restart && up > 0) frame += "\x1b[" + std::to_string(up) + "A\r\x1b[J";
        m_drawnWidths.clear();
        // One column spare: a line that fills the last column would wrap on
        // some terminals.
        const int columns = m_nColumns > 1 ? m_nColumns - 1 : 1;
        // A frame taller than the terminal could not be drawn over: its top
        // would have scrolled away. One line stays spare below it.
        const int footer = m_footer.empty() ? 0 : 1;
        const int room = m_nLines > 0 ? std::max(1, m_nLines - 1 - footer) : 0;
        const BoardRows rows = ChooseBoardRows(m_served, m_tones, room);
        for (int row : rows.shown) {
            if (const PageRow* cells = Row(row)) {
                const LaneTone tone =
                    static_cast<size_t>(row) < m_tones.size() ? m_tones[row] : LaneTone::kPlain;
                frame += "\r\x1b[2K" + FitLaneLine(*cells, columns, tone, m_bColour) + "\n";
                m_drawnWidths.push_back(Columns(FitLaneLine(*cells, columns, tone, false)));
            }
        }
        if (const std::string hidden = HiddenLanesLine(rows); !hidden.empty()) {
            const std::string line = CutText(hidden, columns);
            frame += "\r\x1b[2K" + line + "\n";
            m_drawnWidths.push_back(Columns(line));
        }
        if (!m_footer.empty()) {
            const std::string footer = CutText(m_footer, columns);
            frame += "\r\x1b[2K" + footer + "\n";
            m_drawnWidths.push_back(Columns(footer));
        }
        std::fputs(frame.c_str(), m_out);
        std::fflush(m_out);
        return;
    }
    // Without a terminal a line is printed when anything but the clock
    // changed, so a log of the run stays short.
    if (m_lastPlain.size() < m_rows.size()) m_lastPlain.resize(m_rows.size());
    for (int row : m_served) {
        const PageRow* cells = Row(row);
        if (cells == nullptr) continue;
        std::string key = LaneLine(*cells, false);
        if (key == m_lastPlain[row]) continue;
        m_lastPlain[row] = key;
        std::fprintf(m_out, "%s\n", LaneLine(*cells, true).c_str());
    }
    std::fflush(m_out);
}

}  // namespace pelmo::cli
