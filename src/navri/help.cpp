#include "navri/help.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "base/text.h"
#include "navri/banner.h"

namespace navri {

namespace {

class HelpPrinter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    if (app->get_parent() != nullptr) return "";
    return HelpText(*app);
  }
};

}  // namespace

std::vector<std::string> OptionLines(const CLI::App& app) {
  CLI::Formatter f;
  std::vector<std::string> lines;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_group().empty() || !opt->nonpositional()) continue;
    std::string line = f.make_option_name(opt, false) + f.make_option_opts(opt);
    if (!opt->get_description().empty()) line += "\t" + f.make_option_desc(opt);
    lines.push_back(text::ReplaceAll(text::TrimSpace(line), "\t", "  "));
  }
  return lines;
}

std::string HelpText(const CLI::App& app) {
  std::string w;
  PrintHelp(w, app.get_name(), OptionLines(app));
  return w;
}

void InstallPrinters(CLI::App& app) {
  app.formatter(std::make_shared<HelpPrinter>());
  app.set_help_flag("-h,--help", "show help");
  app.set_version_flag(
      "-v,--version",
      [] {
        PrintBanner();
        return std::string();
      },
      "print the version");
}

}  // namespace navri
