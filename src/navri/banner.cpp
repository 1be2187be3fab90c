#include "navri/banner.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "locale/locale.h"
#include "navri/build_info.h"
#include "navri/help.h"

namespace navri {

namespace {

constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kCyan = "\033[1;36m";
constexpr std::string_view kReset = "\033[0m";
constexpr size_t kInner = 38;  // columns inside the frame

// Left-aligned in n characters (not bytes), so Cyrillic labels line up.
std::string Pad(std::string_view s, size_t n) {
  std::string out(s);
  for (size_t w = text::RuneCount(s); w < n; ++w) out += ' ';
  return out;
}

void Rule(std::string& w, std::string_view left, std::string_view right) {
  w += "  ";
  w += kDim;
  w += left;
  for (size_t i = 0; i < kInner; ++i) w += "─";
  w += right;
  w += kReset;
  w += '\n';
}

std::string Styled(std::string_view style, std::string_view s) {
  std::string out(style);
  out += s;
  out += kReset;
  return out;
}

}  // namespace

size_t VisibleWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\033') {
      ++i;
      while (i < s.size()) {
        char c = s[i++];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
      }
      continue;
    }
    i += static_cast<size_t>(text::DecodeRune(s, i).size);
    ++width;
  }
  return width;
}

void BoxLine(std::string& w, std::string_view s) {
  size_t width = VisibleWidth(s);
  size_t pad = width < kInner - 2 ? kInner - 2 - width : 0;
  w += "  ";
  w += Styled(kDim, "│");
  w += ' ';
  w += s;
  w.append(pad, ' ');
  w += ' ';
  w += Styled(kDim, "│");
  w += '\n';
}

// An empty line, the top of the frame, title and subtitle.
void TitleLines(std::string& w) {
  const auto& m = locale::Current();
  w += '\n';
  Rule(w, "╭", "╮");
  BoxLine(w, Styled(kCyan, m.Title));
  BoxLine(w, Styled(kDim, m.Subtitle));
}

void PrintHeader(std::string& w) {
  TitleLines(w);
  Rule(w, "╰", "╯");
}

std::string BannerText() {
  const auto& m = locale::Current();
  std::string w;
  TitleLines(w);
  Rule(w, "├", "┤");
  BoxLine(w, Pad(m.Version, 9) + Styled(kBold, build::kVersion));
  BoxLine(w, Pad(m.Commit, 9) + Styled(kDim, build::kCommit) + "   " + Pad(m.Branch, 7) + Styled(kDim, build::kBranch));
  BoxLine(w, Pad(m.Built, 9) + Styled(kDim, build::kTime));
  Rule(w, "╰", "╯");
  w += '\n';
  return w;
}

void PrintBanner() {
  std::string text = BannerText();
  if (!UseColour(STDOUT_FILENO)) text = WithoutStyles(text);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RenderBanner(std::string_view model_display_name, const std::vector<std::string>& mcp_servers,
                         const std::vector<std::string>& instruction_files) {
  const auto& m = locale::Current();
  std::string w;
  PrintHeader(w);
  w += "  " + Styled(kDim, Pad(m.BannerModel, 10)) + std::string(model_display_name) + "\n";
  for (const auto& path : instruction_files) w += "  " + Styled(kDim, "agents    " + path) + "\n";
  for (const auto& name : mcp_servers) {
    w += "  " + Styled(kDim, "mcp       " + name + " " + std::string(m.NotConnected)) + "\n";
  }
  if (!mcp_servers.empty()) w += "\n  " + Styled(kDim, m.ConnectHint) + "\n";
  w += "  " + Styled(kDim, m.ExitHint) + "\n";
  w += "  " + Styled(kDim, m.LangHint) + "\n";
  w += "\n  ";
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "─";
  w += Styled(kDim, rule);
  return w;
}

}  // namespace navri
