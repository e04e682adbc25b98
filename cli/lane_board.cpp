#include "cli/lane_board.h"

#include <cstdlib>

namespace pelmo::cli {

namespace {

constexpr int kBarWidth = 20;

std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string ProgressBar(const std::string& progressText, int width) {
    int percent = std::atoi(progressText.c_str());
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    int filled = percent * width / 100;
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(width - filled), '-') + "]";
}

std::string LaneLine(const PageRow& row, bool withElapsed) {
    std::string line = Pad(row[kColumnComPort], 6) + " " + Pad(row[kColumnCuRef], 14) + " " +
                       Pad(row[kColumnOriginalVer] + " -> " + row[kColumnAvailableVer], 24) + " " +
                       ProgressBar(row[kColumnProgress], kBarWidth) + " " +
                       Pad(row[kColumnProgress], 4) + " ";
    if (withElapsed) line += row[kColumnElapsed] + " ";
    return line + row[kColumnStatus];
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

void LaneBoard::Draw(bool restart) {
    if (m_bInPlace) {
        std::string frame;
        if (!restart && m_nLinesDrawn > 0) frame += "\x1b[" + std::to_string(m_nLinesDrawn) + "A";
        int lines = 0;
        for (int row : m_served) {
            if (const PageRow* cells = Row(row)) {
                frame += "\r\x1b[2K" + LaneLine(*cells, true) + "\n";
                ++lines;
            }
        }
        m_nLinesDrawn = lines;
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
