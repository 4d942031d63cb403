// Reading an expectations file, and naming choices by label.
#include "host/check/expectations.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ccdcheck {
namespace {

using nlohmann::json;

// A misspelt key would otherwise drop what it pins without a word.
const json& OnlyKeys(const json& object, std::initializer_list<std::string_view> keys, const std::string& where) {
  // The message carries the offending value itself, since `where` names a section and not a
  // position in the file.
  if (!object.is_object()) throw std::runtime_error(where + " must be an object, got " + object.dump());
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      throw std::runtime_error("unknown key \"" + key + "\"" + (where.empty() ? "" : " in " + where));
    }
  }
  // Handing the same reference back lets a caller check a section and bind it in one expression.
  // It points into the caller's document, so it is good only while that document lives.
  return object;
}

// Reads a list of declared options in file order. Both keys of an option and both keys of a choice
// are required, because at() throws on a missing one.
std::vector<ccdhost::OptionInfo> Options(const json& list, const std::string& where) {
  std::vector<ccdhost::OptionInfo> options;
  for (const json& o : list) {
    OnlyKeys(o, {"name", "choices"}, where);
    ccdhost::OptionInfo option{o.at("name").get<std::string>(), {}};
    for (const json& c : o.at("choices")) {
      OnlyKeys(c, {"label", "value"}, where + " choices");
      option.choices.push_back({c.at("label").get<std::string>(), c.at("value").get<int32_t>()});
    }
    options.push_back(std::move(option));
  }
  return options;
}

// An absent "connect" gives an empty list, so callers need no test of their own. nlohmann's
// default object type is sorted, so the pairs come in order of option name, not in file order.
LabelChoices Labels(const json& parent) {
  LabelChoices labels;
  if (!parent.contains("connect")) return labels;
  for (const auto& [option, label] : parent.at("connect").items()) labels.emplace_back(option, label.get<std::string>());
  return labels;
}

// Whole numbers are accepted too, since get<double> converts them: [3, 4.5] gives 3.0 and 4.5.
std::pair<double, double> Pair(const json& a) {
  if (!a.is_array() || a.size() != 2) throw std::runtime_error("expected a pair [x, y], got " + a.dump());
  return {a[0].get<double>(), a[1].get<double>()};
}

// Turns the document into Expectations section by section. An absent section leaves its optional
// empty, while inside a section that is present a key is required unless it is tested with
// contains() first.
Expectations Parse(const json& j) {
  // Tested ahead of OnlyKeys so that a document which is, say, a bare array gets a message about
  // the top level.
  if (!j.is_object()) throw std::runtime_error("the top level must be an object");
  OnlyKeys(j, {"description", "sensor", "pixelSize", "connect", "noise", "guideMove", "waitDelay", "frame",
               "perThreadRandom"},
           "");
  Expectations e;
  if (j.contains("description")) {
    const json& d = OnlyKeys(j.at("description"),
                             {"cameraName", "modelName", "aboutText", "connectOptions", "runOptions"}, "description");
    ExpectedDescription description;
    // Each field stays nullopt when left out, which keeps "not pinned" apart from "pinned to an
    // empty text or list".
    if (d.contains("cameraName")) description.cameraName = d.at("cameraName").get<std::string>();
    if (d.contains("modelName")) description.modelName = d.at("modelName").get<std::string>();
    if (d.contains("aboutText")) description.aboutText = d.at("aboutText").get<std::string>();
    if (d.contains("connectOptions")) description.connectOptions = Options(d.at("connectOptions"), "connectOptions");
    if (d.contains("runOptions")) description.runOptions = Options(d.at("runOptions"), "runOptions");
    e.description = std::move(description);
  }
  if (j.contains("sensor")) {
    const json& size = OnlyKeys(j.at("sensor"), {"width", "height"}, "sensor");
    e.sensor = Sensor{size.at("width").get<int32_t>(), size.at("height").get<int32_t>()};
  }
  if (j.contains("pixelSize")) {
    const json& size = OnlyKeys(j.at("pixelSize"), {"width", "height"}, "pixelSize");
    e.pixelSize = PixelSize{size.at("width").get<double>(), size.at("height").get<double>()};
  }
  e.connect = Labels(j);
  if (j.contains("noise")) {
    const json& n = OnlyKeys(j.at("noise"), {"option", "off", "on", "minStdDevRise", "connect"}, "noise");
    // The initialisers are positional and must follow the field order of NoiseProbe. `off` and
    // `on` are both strings, so swapping them would still compile.
    e.noise = NoiseProbe{n.at("option").get<std::string>(), n.at("off").get<std::string>(),
                         n.at("on").get<std::string>(), n.at("minStdDevRise").get<double>(), Labels(n)};
  }
  if (j.contains("guideMove")) {
    const json& g =
        OnlyKeys(j.at("guideMove"), {"amount", "pixelsPerUnit", "tolerancePx", "brightestStar", "connect"}, "guideMove");
    const json& amount = g.at("amount");
    // Checked here instead of through Pair because the amount is read as int32_t, while Pair
    // yields doubles.
    if (!amount.is_array() || amount.size() != 2) throw std::runtime_error("guideMove.amount must be [x, y]");
    const auto [ppuX, ppuY] = Pair(g.at("pixelsPerUnit"));
    // Positional again: the nullopt holds the place of brightestStar, which is filled in
    // afterwards if the file gives one.
    GuideProbe probe{amount[0].get<int32_t>(), amount[1].get<int32_t>(), ppuX, ppuY,
                     g.at("tolerancePx").get<double>(), std::nullopt, Labels(g)};
    if (g.contains("brightestStar")) probe.brightestStar = Pair(g.at("brightestStar"));
    e.guideMove = std::move(probe);
  }
  if (j.contains("waitDelay")) {
    // This section takes no "connect" of its own, and OnlyKeys refuses one as an unknown key.
    const json& w = OnlyKeys(j.at("waitDelay"), {"option", "on", "minSeconds"}, "waitDelay");
    e.waitDelay = DelayProbe{w.at("option").get<std::string>(), w.at("on").get<std::string>(),
                             w.at("minSeconds").get<double>()};
  }
  if (j.contains("frame")) {
    const json& f = OnlyKeys(j.at("frame"), {"exposure", "crc32", "connect"}, "frame");
    const json& x = OnlyKeys(f.at("exposure"), {"duration", "x", "y", "width", "height", "light"}, "frame.exposure");
    FrameProbe frame;
    // The file has no keys for binning, so those fields keep the defaults of Exposure.
    frame.exposure = Exposure{.duration = x.at("duration").get<uint32_t>(),
                              .x = x.at("x").get<int32_t>(),
                              .y = x.at("y").get<int32_t>(),
                              .width = x.at("width").get<int32_t>(),
                              .height = x.at("height").get<int32_t>(),
                              .light = x.at("light").get<int16_t>()};
    // The checksum is text because JSON has no hexadecimal numbers. `used` receives how many
    // characters stoul consumed: "1234567g" stops at 7 of 8 and is refused, and "abc" is consumed
    // whole but fails on its length.
    const std::string crc = f.at("crc32").get<std::string>();
    size_t used = 0;
    frame.crc32 = static_cast<uint32_t>(std::stoul(crc, &used, 16));
    if (used != crc.size() || crc.size() != 8) throw std::runtime_error("frame.crc32 must be 8 hex digits");
    frame.connect = Labels(f);
    e.frame = std::move(frame);
  }
  if (j.contains("perThreadRandom")) e.perThreadRandom = j.at("perThreadRandom").get<bool>();
  return e;
}

// The position of `name` among the declared options and the value of `label` among its choices.
std::pair<int, int32_t> Find(Probe& probe, const std::vector<ccdhost::OptionInfo>& options, const char* kind,
                             const std::string& name, const std::string& label) {
  // The index found here is the position that Set takes, so `options` must be in the module's
  // declared order. The first option with the name decides; a later one of the same name is not
  // looked at.
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i].name != name) continue;
    for (const ccdhost::ChoiceInfo& c : options[i].choices) {
      if (c.label == label) return {static_cast<int>(i), c.value};
    }
    probe.Fail(Str("the expectations name the choice \"", label, "\" of ", kind, " option \"", name,
                   "\", which the module does not declare"));
  }
  // Neither failure path has a return after it, so this function depends on Probe::Fail not
  // returning.
  probe.Fail(Str("the expectations name the ", kind, " option \"", name, "\", which the module does not declare"));
}

}  // namespace

Expectations LoadExpectations(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  try {
    Expectations expect = Parse(json::parse(in, nullptr, true, true));
    expect.path = path;
    return expect;
  } catch (const std::exception& error) {
    // Syntax errors, missing keys, wrong types and the messages of Parse all pass through here and
    // gain the path. The unreadable file is reported outside the try, so its path is not added
    // twice.
    throw std::runtime_error(path + ": " + error.what());
  }
}

ConnectValues ResolveConnect(Probe& probe, Camera& camera, const LabelChoices& fileWide, const LabelChoices& own) {
  const auto record = DescriptionOf(camera);
  // Starting from the first choices means that an option neither list names still has a value the
  // module declares.
  ConnectValues values = TablesOf(*record).FirstConnectChoices();
  const ccdhost::DescriptionInfo info = ccdhost::ToDescriptionInfo(*record);
  // The order gives the precedence, as a later Set replaces an earlier one: if the file picks
  // "Low" for an option and the probe picks "High", the result holds "High".
  for (const LabelChoices* labels : {&fileWide, &own}) {
    for (const auto& [option, label] : *labels) {
      const auto [index, value] = Find(probe, info.connectOptions, "connect", option, label);
      values.Set(index, value);
    }
  }
  return values;
}

RunValues ResolveRun(Probe& probe, Camera& camera, const std::string& option, const std::string& label) {
  const auto record = DescriptionOf(camera);
  RunValues values = TablesOf(*record).FirstRunChoices();
  // The temporary description lives until the end of this statement, and Find returns plain
  // integers, so nothing refers to it afterwards.
  const auto [index, value] = Find(probe, ccdhost::ToDescriptionInfo(*record).runOptions, "run", option, label);
  values.Set(index, value);
  return values;
}

}  // namespace ccdcheck
