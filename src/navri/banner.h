#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace navri {

// Frames and screens are built into a string (the writer) and written out in
// one piece. Texts come from the current interface-language table.

// The visible width of a text: its characters, not counting SGR sequences
// (ESC up to and including the next ASCII letter).
size_t VisibleWidth(std::string_view text);

// One framed line: the text padded to the frame's inner width. A wider text
// pushes the right edge out.
void BoxLine(std::string& w, std::string_view text);

// The small frame with title and subtitle, after an empty line.
void PrintHeader(std::string& w);

// The full banner with build information, as PrintBanner writes it.
std::string BannerText();
// Writes BannerText to standard output, plain unless that is a terminal
// without NO_COLOR; the parser's version printer.
void PrintBanner();

// The start banner of the interactive interface, without a final line break.
// mcp_servers are the configured servers, none connected yet; instruction_files
// the project's AGENTS.md files read into the system text. It ends with how to
// choose the other language.
std::string RenderBanner(std::string_view model_display_name, const std::vector<std::string>& mcp_servers,
                         const std::vector<std::string>& instruction_files = {});

}  // namespace navri
