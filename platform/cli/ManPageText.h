#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Plain text of a manual page written in the part of the man macros this tree's pages use, for
// the --help texts made from them at build time. Anything outside that part is refused, so a
// page never says more than its text shows:
//   requests  .TH .SH .PP .P .LP .TP .IP (without a tag) .RS .RE .br .nf .fi .EX .EE, the
//             comment .\", the font requests .B .I (with arguments) and .BR .RB .BI .IB .IR .RI
//   escapes   \- \e \& \% \| \^ "\ " \~ \fB \fI \fR \fP \(em \(en \(aq \(dq \(bu \(lq \(rq \"
// Text is filled to 79 columns. NAME gives its line as it stands, SYNOPSIS gives "usage: " and
// its lines (one per .br), and every other chosen section a heading ("EXIT STATUS" becomes
// "Exit status:") above its paragraphs, indented by 2; a .TP tag stands at that indent and its
// paragraph 6 further in, beginning on the tag's line when the tag leaves room for it.
struct ManPageText {
  std::string synopsis;  // "usage: ..." and the further synopsis lines, each ending in "\n"
  std::string help;      // the sections asked for, in the order of the page

  // Renders `page`, showing `sections` (their .SH names) in the help text. Failure: none, with
  // "line N: why" in `error`; also when a section asked for or the SYNOPSIS is missing.
  static std::optional<ManPageText> render(std::string_view page, const std::vector<std::string>& sections,
                                           std::string* error);
};

}  // namespace platform
