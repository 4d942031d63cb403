// `ccdhost describe`: the module's names, about text and option tables, as
// text or JSON, in the order the module lists them.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "host/commands/cli_support.h"
#include "host/commands/commands.h"

namespace ccdhost {
namespace {

// Loads a module and prints what it says about itself, without ever calling ConnectCamera. The
// subcommand's callback passes the parsed arguments to RunDescribe, which takes the description
// from LoadCamera and sends it either to OptionsJson for one JSON document or to PrintOptions for
// indented text. Both walk the option tables in their stored order.
struct DescribeArgs {
  std::string module;
  bool json = false;
};

nlohmann::ordered_json OptionsJson(const std::vector<OptionInfo>& options) {
  // Made an array explicitly, so a module without options yields [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const OptionInfo& option : options) {
    nlohmann::ordered_json choices = nlohmann::ordered_json::array();
    // The ordered JSON type keeps keys as inserted, so label stays ahead of value.
    for (const ChoiceInfo& choice : option.choices) choices.push_back({{"label", choice.label}, {"value", choice.value}});
    list.push_back({{"name", option.name}, {"choices", std::move(choices)}});
  }
  return list;
}

void PrintOptions(const char* title, const std::vector<OptionInfo>& options) {
  std::printf("%s:\n", title);
  if (options.empty()) std::printf("  (none)\n");
  for (const OptionInfo& option : options) {
    std::printf("  %s\n", option.name.c_str());
    for (const ChoiceInfo& choice : option.choices) std::printf("    %-16s %d\n", choice.label.c_str(), choice.value);
  }
}

void RunDescribe(const DescribeArgs& args) {
  const ModuleCamera loaded = LoadCamera(args.module);
  const DescriptionInfo& d = loaded.description;
  if (args.json) {
    const nlohmann::ordered_json out = {{"module", loaded.module->path()},
                                        {"cameraName", d.cameraName},
                                        {"modelName", d.modelName},
                                        {"aboutText", d.aboutText},
                                        {"connectOptions", OptionsJson(d.connectOptions)},
                                        {"runOptions", OptionsJson(d.runOptions)}};
    // Invalid UTF-8 from a module is shown replaced, not refused.
    std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    // Returning here keeps the text form out of the output, which stays a single parseable
    // document.
    return;
  }
  std::printf("Module:  %s\nCamera:  %s\nModel:   %s\nAbout:\n", loaded.module->path().c_str(), d.cameraName.c_str(),
              d.modelName.c_str());
  std::istringstream about(d.aboutText);
  // Splitting by line indents every line of a multi-line text; a last line without a newline is
  // still printed.
  for (std::string line; std::getline(about, line);) std::printf("  %s\n", line.c_str());
  PrintOptions("Connect options (label, value)", d.connectOptions);
  PrintOptions("Run options (label, value)", d.runOptions);
}

}  // namespace

void AddDescribeCommand(CLI::App& app) {
  // CLI11 fills these fields during parsing, after this function has returned. The callback's copy
  // of the pointer keeps them alive until then.
  auto args = std::make_shared<DescribeArgs>();
  CLI::App* command = app.add_subcommand("describe", "Show the module's camera name, about text and option tables");
  AddModuleOption(*command, args->module);
  command->add_flag("--json", args->json, "print the description as JSON");
  command->callback([args] { RunDescribe(*args); });
}

}  // namespace ccdhost
