/*
 * Renders a finished table as plain text for the listing. Cells are formatted and escaped first,
 * because column widths are measured on the final text. A factoid table then becomes simple label
 * and value lines; any other table gets a layout for each column, is split into panels that fit
 * the line, and is printed panel by panel with all its rows. Widths count UTF-8 characters rather
 * than bytes throughout. escapeControls() also serves the log, which must write control bytes in
 * the same form.
 */
#include "host/output/listing.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <vector>

namespace qrv::host {

namespace {

constexpr int kGap = 2;          // blanks between columns
constexpr int kMinWrapWidth = 10;  // a label up to this long never wraps

// Display columns of a UTF-8 text: one per character, not per byte.
int displayWidth(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Layout {
  std::vector<std::string> header;  // label lines, top to bottom
  // At least as wide as the widest cell and the widest header line.
  int width = 0;
  // Set for numeric columns; renderListing() takes its opposite to mean a text column, which may
  // name the rows.
  bool right = false;
};

std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Greedy word wrap into lines of at most width characters (a longer word keeps its own line).
std::vector<std::string> wrap(const std::vector<std::string>& words, int width) {
  std::vector<std::string> lines;
  std::string line;
  for (const auto& w : words) {
    // The 1 is the blank that would join the word to the line.
    if (!line.empty() && displayWidth(line) + 1 + displayWidth(w) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += line.empty() ? w : " " + w;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The label may be as wide as the data, its longest word or the minimum, whichever is largest.
// Over cells 4 wide, "Number of Observations" has 22 characters and a limit of 12, so it wraps
// into "Number of" and "Observations", and the column becomes 12 wide.
Layout layoutColumn(const TableColumn& col, const std::vector<std::string>& cells) {
  Layout l;
  l.right = col.kind != ValueKind::kCharacter && col.kind != ValueKind::kMixed;
  // Starting at 1 keeps a column of empty cells visible as a column.
  int dataWidth = 1;
  for (const auto& c : cells) dataWidth = std::max(dataWidth, displayWidth(c));
  // Escaping comes before measuring, since an escape is longer than the byte it stands for.
  const std::string label = escapeControls(col.label.empty() ? col.name : col.label);
  auto words = splitWords(label);
  int longestWord = 0;
  for (const auto& w : words) longestWord = std::max(longestWord, displayWidth(w));
  int wrapWidth = std::max({dataWidth, longestWord, kMinWrapWidth});
  l.header = displayWidth(label) <= wrapWidth ? std::vector<std::string>{label} : wrap(words, wrapWidth);
  l.width = dataWidth;
  for (const auto& h : l.header) l.width = std::max(l.width, displayWidth(h));
  return l;
}

std::string pad(const std::string& s, int width, bool right) {
  // Text wider than the column is not cut; it just gets no padding.
  int fill = std::max(0, width - displayWidth(s));
  return right ? std::string(static_cast<std::size_t>(fill), ' ') + s : s + std::string(static_cast<std::size_t>(fill), ' ');
}

void trimRight(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// Columns of one panel: indexes into the printed columns.
std::vector<std::vector<int>> panels(const std::vector<Layout>& layouts, const std::vector<bool>& isText,
                                     int lineSize) {
  int n = static_cast<int>(layouts.size());
  // The leading text columns name the row: repeat them in every panel while they take at most
  // half the line.
  int nId = 0, idWidth = 0;
  // With a line of 80 the limit is 40: text columns 10 and 25 wide use 12 and then 39, so both are
  // repeated, and a third one is not.
  while (nId < n && isText[nId] && idWidth + layouts[nId].width + kGap <= lineSize / 2) {
    idWidth += layouts[nId].width + kGap;
    ++nId;
  }
  // A first text column wider than that is still repeated, alone: a panel without it has rows
  // that nothing names.
  if (nId == 0 && n > 1 && isText[0]) nId = 1;
  std::vector<std::vector<int>> out;
  std::vector<int> current;
  int used = 0;
  auto startPanel = [&] {
    current.clear();
    used = 0;
    for (int i = 0; i < nId; ++i) {
      current.push_back(i);
      used += layouts[i].width + (i ? kGap : 0);
    }
  };
  startPanel();
  for (int i = nId; i < n; ++i) {
    int need = layouts[i].width + (current.empty() ? 0 : kGap);
    // A panel breaks only after it holds a column of its own. A column too wide for any line
    // therefore still gets a panel, and none consists of repeated columns alone.
    if (static_cast<int>(current.size()) > nId && used + need > lineSize) {
      out.push_back(current);
      startPanel();
      // Computed anew because the panel has changed: without repeated columns, its first column
      // needs no gap.
      need = layouts[i].width + (current.empty() ? 0 : kGap);
    }
    current.push_back(i);
    used += need;
  }
  // The second condition covers a table made only of repeated columns or of none, so the result
  // has at least one panel and the caller may use front().
  if (static_cast<int>(current.size()) > nId || out.empty()) out.push_back(current);
  return out;
}

// Each row must have two printed columns, label and value; further ones are not shown.
std::string renderFactoid(const FinishedTable& table, const std::vector<std::vector<std::string>>& text) {
  std::size_t labelWidth = 0;
  for (const auto& r : text) labelWidth = std::max(labelWidth, static_cast<std::size_t>(displayWidth(r[0])));
  std::string out;
  for (const auto& r : text) {
    std::string line = pad(r[0], static_cast<int>(labelWidth), false) + std::string(kGap, ' ') + r[1];
    trimRight(line);
    out += line + "\n";
  }
  return out;
}

std::string centered(const std::string& title, int width) {
  // An odd blank falls to the right, and a title wider than the table starts at the margin.
  int indent = std::max(0, (width - displayWidth(title)) / 2);
  return std::string(static_cast<std::size_t>(indent), ' ') + title;
}

}  // namespace

std::string escapeControls(const std::string& text, bool keepNewlines) {
  // Bytes from 0x80 up are not controls, so UTF-8 text passes through. The parameter is unsigned,
  // as such bytes could otherwise be negative and test as below 0x20.
  const auto control = [keepNewlines](unsigned char c) { return (c < 0x20 && !(keepNewlines && c == '\n')) || c == 0x7F; };
  if (std::none_of(text.begin(), text.end(), control)) return text;
  std::string out;
  for (unsigned char c : text) {
    if (!control(c)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", c);
        out += code;
      }
    }
  }
  return out;
}

std::string renderListing(const FinishedTable& table, int lineSize) {
  if (lineSize < 20) lineSize = 20;
  std::vector<int> shown;
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (table.columns[c].printed) shown.push_back(static_cast<int>(c));

  // From here on cells are indexed by their position among the printed columns, as are layouts and
  // isText; shown leads back to the table's own column.
  std::vector<std::vector<std::string>> text(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r)
    for (int c : shown)
      text[r].push_back(escapeControls(
          formatCell(table.rows[r][static_cast<std::size_t>(c)], table.columns[static_cast<std::size_t>(c)].format)));
  const std::string title = escapeControls(table.title);

  std::string out = "\n";
  if (table.factoid) {
    int width = 0;
    for (const auto& r : text) width = std::max(width, displayWidth(r[0]) + kGap + displayWidth(r[1]));
    out += centered(title, width) + "\n\n" + renderFactoid(table, text);
    return out;
  }

  std::vector<Layout> layouts;
  std::vector<bool> isText;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    std::vector<std::string> cells;
    for (const auto& r : text) cells.push_back(r[i]);
    const auto& col = table.columns[static_cast<std::size_t>(shown[i])];
    layouts.push_back(layoutColumn(col, cells));
    isText.push_back(!layouts.back().right);
  }

  auto parts = panels(layouts, isText, lineSize);
  int firstWidth = 0;
  for (int i : parts.front()) firstWidth += layouts[static_cast<std::size_t>(i)].width + kGap;
  // The sum above counts one gap too many. The title is centered over the first panel and printed
  // once; the lower bound of 0 covers a table without printed columns.
  out += centered(title, std::max(0, firstWidth - kGap)) + "\n";

  for (const auto& part : parts) {
    out += "\n";
    std::size_t headerLines = 0;
    for (int i : part) headerLines = std::max(headerLines, layouts[static_cast<std::size_t>(i)].header.size());
    // In a header of 3 lines, a label of 1 line has offset 2 and leaves the first two lines blank.
    for (std::size_t h = 0; h < headerLines; ++h) {
      std::string line;
      for (std::size_t k = 0; k < part.size(); ++k) {
        const auto& l = layouts[static_cast<std::size_t>(part[k])];
        // Labels sit on the last header lines, so every label ends on the same line.
        std::size_t offset = headerLines - l.header.size();
        std::string piece = h >= offset ? l.header[h - offset] : "";
        line += (k ? std::string(kGap, ' ') : "") + pad(piece, l.width, l.right);
      }
      trimRight(line);
      out += line + "\n";
    }
    // Every panel prints all rows again, which is why the leading text columns are repeated to
    // name them.
    for (const auto& r : text) {
      std::string line;
      for (std::size_t k = 0; k < part.size(); ++k) {
        const auto& l = layouts[static_cast<std::size_t>(part[k])];
        line += (k ? std::string(kGap, ' ') : "") + pad(r[static_cast<std::size_t>(part[k])], l.width, l.right);
      }
      trimRight(line);
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace qrv::host
