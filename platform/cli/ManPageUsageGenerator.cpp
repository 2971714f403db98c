// hvx_man_page_usage PAGE OUTPUT FUNCTION SECTION...: the build step that turns a manual page
// into the C++ source of a program's usage texts (platform::ProgramUsage), so that --help and
// the page say the same. FUNCTION is the qualified name of the function the source defines
// (e.g. hvx::entry::halvixdUsage); the program's name is the page's file name without its
// section. Exit status 0 when OUTPUT was written, 1 when the page cannot be rendered (the
// reason on stderr, as "PAGE:line N: why"), 2 for a wrong command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/ManPageText.h"

namespace {

// A C++ string literal of `text`, one source line per line of text.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n\"\n    \"";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: hvx_man_page_usage PAGE OUTPUT FUNCTION [SECTION ...]\n", stderr);
    return 2;
  }
  const std::filesystem::path page = argv[1];
  const std::string function = argv[3];
  const std::vector<std::string> sections(argv + 4, argv + argc);
  const size_t colons = function.rfind("::");
  if (colons == std::string::npos || colons == 0) {
    std::fprintf(stderr, "hvx_man_page_usage: %s is not a qualified name\n", function.c_str());
    return 2;
  }

  std::ifstream in(page, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", page.c_str());
    return 1;
  }
  const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  const std::optional<platform::ManPageText> text = platform::ManPageText::render(contents, sections, &error);
  if (!text) {
    std::fprintf(stderr, "%s:%s\n", page.c_str(), error.c_str());
    return 1;
  }

  std::ostringstream source;
  source << "// Made at build time from " << page.filename().string() << " by hvx_man_page_usage: edit the page.\n"
         << "#include \"platform/cli/ProgramUsage.h\"\n\n"
         << "namespace " << function.substr(0, colons) << " {\n\n"
         << "const platform::ProgramUsage& " << function.substr(colons + 2) << "() {\n"
         << "  static const platform::ProgramUsage usage{\n"
         << "    " << literal(page.stem().string()) << ",\n"
         << "    " << literal(text->synopsis) << ",\n"
         << "    " << literal(text->help) << "};\n"
         << "  return usage;\n"
         << "}\n\n"
         << "}  // namespace " << function.substr(0, colons) << "\n";
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << source.str();
  if (!out.flush()) {
    std::fprintf(stderr, "hvx_man_page_usage: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
