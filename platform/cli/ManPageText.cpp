/*
 * Turns a manual page into usage and help text in one pass over its lines. Each line has its
 * escapes decoded and is then handled as a request or as running text by Renderer, which collects
 * words, fills them into lines and files the result under the current section. Two control
 * characters stand in for blanks and quotes that must not split anything, and visible() turns them
 * back once the layout is done. ManPageText::render() then picks the wanted sections, and the
 * first line refused ends the whole rendering.
 */
#include "platform/cli/ManPageText.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

constexpr char kUnpaddable = '\x1f';  // "\ " and "\~": a space that neither breaks a line nor ends an argument
constexpr char kQuote = '\x1e';       // "\(dq": a quote that does not delimit an argument
constexpr size_t kWidth = 79;
constexpr size_t kMargin = 2;
constexpr size_t kTagIndent = 6;

struct Glyph {
  std::string_view name;
  std::string_view text;
};
// The double quotes map to the kQuote marker, not to a real quote, so that splitArguments() does
// not take them for delimiters.
constexpr Glyph kGlyphs[] = {{"em", "--"}, {"en", "-"}, {"aq", "'"}, {"dq", "\x1e"},
                             {"bu", "*"},  {"lq", "\x1e"}, {"rq", "\x1e"}};

// Replaces the escapes of `in`; false with a reason at the first one outside the subset.
bool decodeEscapes(std::string_view in, std::string* out, std::string* why) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    // Steps onto the character after the backslash, which selects the escape.
    if (++i >= in.size()) {
      *why = "a line ends in a backslash";
      return false;
    }
    switch (in[i]) {
      case '-':
        out->push_back('-');
        break;
      case 'e':
        out->push_back('\\');
        break;
      case '&':
      case '%':
      case '|':
      case '^':
        // These have no width in plain text, so they leave nothing behind.
        break;
      case ' ':
      case '~':
        out->push_back(kUnpaddable);
        break;
      case '"':
        return true;  // a comment to the end of the line
      case 'f':
        if (i + 1 >= in.size() || std::string_view("BIRP").find(in[i + 1]) == std::string_view::npos) {
          *why = "a font escape other than \\fB, \\fI, \\fR or \\fP";
          return false;
        }
        // Skips the font letter: plain text shows no fonts, so "\fBname\fR" becomes "name".
        ++i;
        break;
      case '(': {
        // At the end of a line this view may be shorter than two characters; it then matches no
        // glyph and the line is refused.
        const std::string_view name = in.substr(i + 1, 2);
        const auto glyph = std::find_if(std::begin(kGlyphs), std::end(kGlyphs), [&](const Glyph& g) { return g.name == name; });
        if (glyph == std::end(kGlyphs)) {
          *why = "the unknown glyph \\(" + std::string(name);
          return false;
        }
        out->append(glyph->text);
        // Passes the two letters of the name; the loop's own step passes the parenthesis.
        i += 2;
        break;
      }
      default:
        *why = std::string("the unknown escape \\") + in[i];
        return false;
    }
  }
  return true;
}

// The arguments of a request: words separated by blanks, or "quoted" ("" inside is a quote).
std::vector<std::string> splitArguments(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string argument;
    // The text "a ""b"" c" d gives two arguments, a "b" c and d. A quoted argument without its
    // closing quote runs to the end of the text.
    if (text[i] == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          argument.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          argument.push_back('"');
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') argument.push_back(text[i++]);
    }
    // An empty pair of quotes still counts as an argument, so "" adds an empty string.
    out.push_back(std::move(argument));
  }
  return out;
}

// The words of running text: quotes there are text.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Blanks at the end of the text leave an empty range here, which is not a word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Runs of blanks shrink to one, while kUnpaddable markers stay because splitWords() does not split
// at them.
std::string joinWords(std::string_view text) {
  std::string line;
  for (const std::string& word : splitWords(text)) line += (line.empty() ? "" : " ") + word;
  return line;
}

std::string headingOf(const std::string& section) {
  std::string heading = section;
  for (size_t i = 1; i < heading.size(); ++i) {
    if (heading[i] >= 'A' && heading[i] <= 'Z') heading[i] = static_cast<char>(heading[i] - 'A' + 'a');
  }
  return heading + ":";
}

// Must run after splitting and filling, since it makes the markers look like ordinary blanks and
// quotes. Each marker is one byte, as is its replacement, so the line widths already measured
// still hold.
std::string visible(std::string text) {
  for (char& c : text) {
    if (c == kUnpaddable) c = ' ';
    if (c == kQuote) c = '"';
  }
  return text;
}

// Walks the page line by line, writing each section's text.
class Renderer {
 public:
  // False with a reason when the line is outside the subset.
  bool line(std::string_view raw, std::string* why) {
    if (raw.empty()) {
      *why = "an empty line (use .PP)";
      return false;
    }
    if (raw[0] == ' ' || raw[0] == '\t') {
      *why = "a line starting with a blank";
      return false;
    }
    if (raw[0] != '.' && raw[0] != '\'') return text(raw, why);
    std::string decoded;
    // Escapes are decoded before the arguments are split, so the quote and blank markers are in
    // place when splitArguments() looks for delimiters.
    if (!decodeEscapes(raw.substr(1), &decoded, why)) return false;
    std::vector<std::string> arguments = splitArguments(decoded);
    if (arguments.empty()) return true;  // a comment line, or a lone dot
    const std::string request = arguments.front();
    arguments.erase(arguments.begin());
    return this->request(request, arguments, why);
  }

  // The sections in the order of the page, with their texts.
  std::vector<std::pair<std::string, std::string>> finish() {
    // The last section has no .SH after it to close it, so it is closed here. This also stores a
    // synopsis line still being gathered, so synopsisLines() is complete only after this call. The
    // sections are moved out, which makes this a call to make once.
    closeSection();
    return std::move(sections_);
  }
  const std::vector<std::string>& synopsisLines() const { return synopsisLines_; }

 private:
  enum class Block { none, paragraph, tagged, indented };

  bool text(std::string_view raw, std::string* why) {
    std::string decoded;
    if (!decodeEscapes(raw, &decoded, why)) return false;
    return words(decoded, why);
  }

  bool request(const std::string& name, const std::vector<std::string>& arguments, std::string* why) {
    if (name == "TH") return true;
    if (name == "SH") {
      if (arguments.empty()) {
        *why = ".SH without a name";
        return false;
      }
      // Must come before section_ changes, because the finished text is filed under the old name.
      closeSection();
      std::string section;
      for (const std::string& a : arguments) section += (section.empty() ? "" : " ") + a;
      section_ = visible(section);
      inSection_ = true;
      // Lets text directly after .SH start a paragraph without a .PP.
      pending_ = Block::paragraph;
      return true;
    }
    if (!inSection_) {
      *why = "." + name + " before the first .SH";
      return false;
    }
    if (name == "PP" || name == "P" || name == "LP") return startBlock(Block::paragraph, why);
    if (name == "TP") {
      if (!startBlock(Block::tagged, why)) return false;
      tagNext_ = true;
      return true;
    }
    if (name == "IP") {
      if (!arguments.empty()) {
        *why = ".IP with a tag (use .TP)";
        return false;
      }
      return startBlock(Block::indented, why);
    }
    if (name == "RS" || name == "RE") {
      // Words gathered so far belong to the old indent and are written before it changes.
      flush();
      if (name == "RE" && depth_ == 0) {
        *why = ".RE without .RS";
        return false;
      }
      // One .RS moves the margin from 2 to 8 columns and a second to 14; each .RE takes one step
      // back.
      depth_ += name == "RS" ? 1 : -1;
      indent_ = margin();
      return true;
    }
    if (name == "br") {
      if (isSynopsis()) {
        breakSynopsisLine();
      } else {
        flush();
      }
      return true;
    }
    if (name == "nf" || name == "EX" || name == "fi" || name == "EE") {
      // Filled words are written out before the mode changes, so they do not end up after the
      // unfilled lines.
      flush();
      noFill_ = name == "nf" || name == "EX";
      return true;
    }
    if (name == "B" || name == "I") {
      if (arguments.empty()) {
        *why = "." + name + " without arguments";
        return false;
      }
      std::string joined;
      for (const std::string& a : arguments) joined += (joined.empty() ? "" : " ") + a;
      return words(joined, why);
    }
    if (name == "BR" || name == "RB" || name == "BI" || name == "IB" || name == "IR" || name == "RI") {
      std::string joined;
      for (const std::string& a : arguments) {
        // The arguments are joined without a blank between them, so .BR ls (1) gives "ls(1)".
        for (char c : a) joined.push_back(c == ' ' ? kUnpaddable : c);  // a quoted blank does not break
      }
      return words(joined, why);
    }
    *why = "the request ." + name + " is not supported";
    return false;
  }

  bool startBlock(Block block, std::string* why) {
    // Still set when the previous .TP has had no text line to serve as its tag.
    if (tagNext_) {
      *why = "a .TP without its tag";
      return false;
    }
    if (isSynopsis()) {
      if (block == Block::tagged) {
        *why = ".TP in the SYNOPSIS";
        return false;
      }
      // In the synopsis a paragraph request just ends the current usage line, as .br does.
      breakSynopsisLine();
      return true;
    }
    flush();
    // The block is only noted here and begins with its first text, so a request followed by no
    // text leaves no blank line.
    pending_ = block;
    return true;
  }

  bool words(const std::string& text, std::string* why) {
    if (!inSection_) {
      *why = "text before the first .SH";
      return false;
    }
    if (isSynopsis()) {
      // Source lines are joined into one usage line until a break request or the end of the
      // section.
      for (std::string& word : splitWords(text)) synopsisLine_ += (synopsisLine_.empty() ? "" : " ") + word;
      return true;
    }
    if (pending_ != Block::none) begin();
    if (tagNext_) {
      // A tag short enough leaves room for its paragraph to start on its line.
      const std::string tag = std::string(margin(), ' ') + joinWords(text);
      // At depth 0 the margin is 2 and the indent 8. The tag "-h" makes 4 columns, and with a gap
      // of 2 it fits; "--help" makes 8, needs 10 and so gets a line of its own.
      if (tag.size() + 2 <= indent_) {
        lead_ = tag;
      } else {
        text_ += tag + "\n";
      }
      tagNext_ = false;
      return true;
    }
    if (noFill_) {
      // A waiting tag gets its own line here, and the text keeps its inner blanks since it is not
      // split into words.
      writeLead();
      text_ += std::string(indent_, ' ') + text + "\n";
      return true;
    }
    for (std::string& word : splitWords(text)) words_.push_back(std::move(word));
    return true;
  }

  // Starts the pending block: a blank line before a paragraph, and before the first tag after
  // a paragraph; the tags of one list follow each other.
  void begin() {
    const bool isName = section_ == "NAME";
    if (!text_.empty() && (pending_ != Block::tagged || last_ != Block::tagged)) text_ += "\n";
    indent_ = isName ? 0 : (pending_ == Block::paragraph ? margin() : margin() + kTagIndent);
    last_ = pending_;
    pending_ = Block::none;
  }

  void writeLead() {
    // Writes a short tag alone when no filled words follow to share its line.
    if (!lead_.empty()) text_ += lead_ + "\n";
    lead_.clear();
  }

  void flush() {
    if (words_.empty()) {
      writeLead();
      return;
    }
    // Pads the tag to the paragraph's indent: "  -h" gets 4 blanks to reach column 8. The
    // subtraction cannot go below zero, because words() keeps a tag only when it is at least 2
    // shorter than indent_, and a waiting tag is written before the indent changes.
    std::string line = lead_ + std::string(indent_ - lead_.size(), ' ');
    lead_.clear();
    bool first = true;
    for (const std::string& word : words_) {
      // The 1 is the blank before the word. A word too long for any line is not broken: it stands
      // alone on a line that exceeds kWidth.
      if (!first && line.size() + 1 + word.size() > kWidth) {
        text_ += line + "\n";
        line.assign(indent_, ' ');
        first = true;
      }
      line += (first ? "" : " ") + word;
      first = false;
    }
    text_ += line + "\n";
    words_.clear();
  }

  void breakSynopsisLine() {
    if (!synopsisLine_.empty()) synopsisLines_.push_back(visible(synopsisLine_));
    synopsisLine_.clear();
  }

  void closeSection() {
    // Before the first .SH there is nothing to file.
    if (!inSection_) return;
    if (isSynopsis()) {
      breakSynopsisLine();
    } else {
      flush();
    }
    // SYNOPSIS is filed with empty text, since its lines are kept in synopsisLines_; the entry
    // still records its name and its place on the page.
    sections_.emplace_back(section_, visible(text_));
    text_.clear();
    // An .RS or .nf left open ends with its section and does not affect the next one.
    depth_ = 0;
    noFill_ = false;
    tagNext_ = false;
    last_ = Block::none;
  }

  bool isSynopsis() const { return section_ == "SYNOPSIS"; }
  size_t margin() const { return section_ == "NAME" ? 0 : kMargin + kTagIndent * depth_; }

  bool inSection_ = false;
  std::string section_;
  std::string text_;  // the current section's text so far
  // Words waiting for flush() to fill them into lines.
  std::vector<std::string> words_;
  std::string lead_;  // a short tag, which the next line of its paragraph starts with
  // Column at which the current block's lines start; begin() and the .RS and .RE requests set it.
  size_t indent_ = kMargin;
  int depth_ = 0;
  // Set by .TP: the next text line is the tag, not part of the paragraph.
  bool tagNext_ = false;
  bool noFill_ = false;
  // Block requested but not yet begun; none while text continues the current block.
  Block pending_ = Block::none;
  // Kind of the block begun last, which decides whether a blank line separates the next one.
  Block last_ = Block::none;
  std::string synopsisLine_;
  std::vector<std::string> synopsisLines_;
  std::vector<std::pair<std::string, std::string>> sections_;
};

}  // namespace

std::optional<ManPageText> ManPageText::render(std::string_view page, const std::vector<std::string>& sections,
                                               std::string* error) {
  Renderer renderer;
  size_t number = 0;
  for (size_t start = 0; start < page.size();) {
    size_t end = page.find('\n', start);
    if (end == std::string_view::npos) end = page.size();
    ++number;
    std::string why;
    if (!renderer.line(page.substr(start, end - start), &why)) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    }
    // Steps over the newline. A newline at the very end of the page leaves start at page.size(),
    // so it does not count as an empty line, which would be refused.
    start = end + 1;
  }
  const std::vector<std::pair<std::string, std::string>> rendered = renderer.finish();

  ManPageText out;
  const std::vector<std::string>& lines = renderer.synopsisLines();
  if (lines.empty()) {
    if (error) *error = "no SYNOPSIS";
    return std::nullopt;
  }
  // Further lines get 7 blanks, the width of "usage: ", so that they align under the first.
  for (size_t i = 0; i < lines.size(); ++i) out.synopsis += (i == 0 ? "usage: " : "       ") + lines[i] + "\n";

  for (const std::string& wanted : sections) {
    const bool present = std::any_of(rendered.begin(), rendered.end(), [&](const auto& s) { return s.first == wanted; });
    if (!present) {
      if (error) *error = "no section " + wanted;
      return std::nullopt;
    }
  }
  // Walks the page's sections, so the order of the names in `sections` has no effect on the
  // output.
  for (const auto& [name, text] : rendered) {
    if (std::find(sections.begin(), sections.end(), name) == sections.end()) continue;
    if (!out.help.empty()) out.help += "\n";
    if (name == "SYNOPSIS") {
      out.help += out.synopsis;
    } else if (name == "NAME") {
      out.help += text;
    } else {
      out.help += headingOf(name) + "\n" + text;
    }
  }
  return out;
}

}  // namespace platform
