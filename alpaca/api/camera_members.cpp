// ICameraV4's members, each a row: its verb, whether it needs a connection,
// and what it does with the camera. Parameters are parsed before any state is
// looked at, so a malformed request is a 400 whatever the camera is doing.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "alpaca/api/service.h"

namespace ccdalpaca {
namespace {

using json = nlohmann::ordered_json;

// Turns a camera member's name and verb into a Reply. Service::Api finds a row through
// FindCameraMember and calls its handler with a Call, which carries the camera, the parsed
// parameters and the server's info. Handlers keep no state: they parse, call the CameraDevice and
// wrap its Outcome with Done or Value. Bad parameters leave as exceptions, which Service::Api
// turns into replies. It also applies needsConnection, but only after the handler has returned, so
// a handler can run while the camera is disconnected.
constexpr int32_t kInterfaceVersion = 4;
constexpr int32_t kMaxAdu = 65535;
constexpr int32_t kMaxBin = 1;
constexpr int32_t kSensorMonochrome = 0;
constexpr size_t kMaxDescription = 64;
constexpr const char* kReadoutModes[] = {"Simulated", "Immediate"};
constexpr const char* kOptionsAction = "ModuleOptions";
constexpr const char* kSetOptionAction = "SetModuleOption";

Reply Done(const Outcome& o) {
  Reply r;
  r.error = o.error;
  r.message = o.message;
  return r;
}

// The value goes out beside a failed outcome too, so a GET that fails still carries a Value of the
// member's type. Callers must pass a usable default for that case.
template <typename T>
Reply Value(const Outcome& o, T value) {
  Reply r = Done(o);
  r.hasValue = true;
  r.value = std::move(value);
  return r;
}

template <typename T>
Reply Value(T value) {
  return Value(Outcome::Ok(), std::move(value));
}

// A GET keeps a Value of the right type, given by empty, beside the error; a PUT has none. The
// Reply is returned, not thrown, so it goes out as a 200 with the error number inside.
Reply NotImplemented(const char* member, bool put, json empty) {
  Reply r;
  r.error = kNotImplemented;
  r.message = std::string(member) + " is not implemented by this camera";
  r.hasValue = !put;
  r.value = std::move(empty);
  return r;
}

std::string Versioned() { return CCDSIM_VERSION_TEXT; }

std::string CameraLabel(const CameraDevice& camera) {
  const std::string name = camera.cameraName();
  return name.empty() ? "ccdsim camera" : name;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads b for the whole length of a. Only A to Z
// are folded; other bytes must match exactly.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// --- common members ---

Reply Action(const Call& c) {
  const std::string action = c.params.Required("Action");
  // alpyca leaves Parameters out when there are none.
  const std::string parameters = c.params.Find("Parameters").value_or("");
  if (SameIgnoringCase(action, kOptionsAction)) {
    // Chosen is sent as a label, not an index. An option with no choices reports an empty text,
    // since labels[chosen] would read past the end.
    json options = json::array();
    for (const OptionState& option : c.camera.Options()) {
      options.push_back({{"Name", option.name},
                         {"Kind", option.run ? "run" : "connect"},
                         {"Choices", option.labels},
                         {"Chosen", option.labels.empty() ? "" : option.labels[option.chosen]}});
    }
    // The list is dumped to text first, so Value is one JSON string that holds JSON and the client
    // parses it a second time.
    return Value(options.dump());
  }
  if (SameIgnoringCase(action, kSetOptionAction)) {
    // Only the first equals sign splits the text, so a choice may contain one: A=B=C sets option A
    // to the choice B=C.
    const size_t eq = parameters.find('=');
    if (eq == std::string::npos) {
      return Value(Outcome{kInvalidValue, "Parameters must be NAME=CHOICE, not '" + parameters + "'"}, "");
    }
    // ChooseOption checks both halves and only records the choice; ConnectOnControl reads it at
    // the next connect. A failure keeps its message and gives an empty Value.
    const Outcome outcome = c.camera.ChooseOption(parameters.substr(0, eq), parameters.substr(eq + 1));
    return Value(outcome, outcome.ok() ? parameters + " applies at the next connect" : "");
  }
  return Value(Outcome{kActionNotImplemented, "no action '" + action + "'; SupportedActions lists them"}, "");
}

Reply SupportedActions(const Call&) { return Value(json::array({kOptionsAction, kSetOptionAction})); }

// With false, Connect returns once the module's description is loaded, and the client polls
// Connecting for the rest. A load failure is still reported in this reply.
Reply Connect(const Call& c) { return Done(c.camera.Connect(false)); }
Reply Disconnect(const Call& c) {
  c.camera.Disconnect(false);
  return Done(Outcome::Ok());
}
Reply Connecting(const Call& c) { return Value(c.camera.connecting()); }
Reply GetConnected(const Call& c) { return Value(c.camera.connected()); }
Reply PutConnected(const Call& c) {
  // Synchronous: the next GET sees the change.
  if (ParseBool("Connected", c.params.Required("Connected"))) return Done(c.camera.Connect(true));
  c.camera.Disconnect(true);
  return Done(Outcome::Ok());
}

Reply Description(const Call& c) {
  std::string text = CameraLabel(c.camera) + " camera module through " + kServerName;
  if (text.size() > kMaxDescription) text.resize(kMaxDescription);
  return Value(text);
}
Reply DriverInfo(const Call& c) {
  return Value(std::string(kServerName) + " " + c.info.version + ": an Alpaca camera over " + c.camera.modulePath());
}
Reply DriverVersion(const Call&) { return Value(Versioned()); }
Reply InterfaceVersion(const Call&) { return Value(kInterfaceVersion); }
Reply Name(const Call& c) { return Value(CameraLabel(c.camera)); }

// The values come from one Status call, so they describe the same moment. Status makes its own
// connection check: a disconnected camera gives an error with an empty array, although the row
// asks for no connection.
Reply DeviceState(const Call& c) {
  CameraStatus s;
  const Outcome o = c.camera.Status(s);
  if (!o.ok()) return Value(o, json::array());
  // Flooring to milliseconds and then to days never rounds up: 23:59:59.9996 becomes 23:59:59.999
  // and does not spill into the next day.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> time{now - day};
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return Value(json::array({{{"Name", "CameraState"}, {"Value", static_cast<int32_t>(s.state)}},
                            {{"Name", "ImageReady"}, {"Value", s.imageReady}},
                            {{"Name", "IsPulseGuiding"}, {"Value", s.pulseGuiding}},
                            {{"Name", "PercentCompleted"}, {"Value", s.percent}},
                            {{"Name", "TimeStamp"}, {"Value", stamp}}}));
}

// --- camera members ---

Reply GetBin(const Call&) { return Value(1); }
// Nothing is stored, since 1 is the only bin accepted and GetBin returns it as a constant. The
// value is judged before the connection, so a bin of 2 gives kInvalidValue even while
// disconnected.
Reply PutBin(const Call& c, const char* key) {
  const int32_t bin = ParseInt(key, c.params.Required(key));
  if (bin != 1) return Done({kInvalidValue, std::string(key) + " " + std::to_string(bin) + ": this camera bins 1 only"});
  return Done(Outcome::Ok());
}

// pick runs only when the status was filled in. On an error empty goes out instead, so its type
// should match what pick returns: 0 for a number, false for a flag.
Reply Status(const Call& c, json (*pick)(const CameraStatus&), json empty) {
  CameraStatus s;
  const Outcome o = c.camera.Status(s);
  return Value(o, o.ok() ? pick(s) : std::move(empty));
}

Reply Sensor(const Call& c, json (*pick)(const SensorGeometry&)) {
  SensorGeometry g;
  const Outcome o = c.camera.Geometry(g);
  return Value(o, o.ok() ? pick(g) : json(0));
}

// The pointer to member selects which of the four subframe numbers is sent. GetSubframe fills f
// before it checks the connection, so the field is readable on an error too.
Reply GetSub(const Call& c, int32_t Subframe::*field) {
  Subframe f;
  const Outcome o = c.camera.GetSubframe(f);
  return Value(o, f.*field);
}

Reply LastDuration(const Call& c) {
  double seconds = 0;
  std::string start;
  const Outcome o = c.camera.LastExposure(seconds, start);
  return Value(o, seconds);
}

Reply LastStart(const Call& c) {
  double seconds = 0;
  std::string start;
  const Outcome o = c.camera.LastExposure(seconds, start);
  return Value(o, start);
}

Reply Image(const Call& c) {
  std::shared_ptr<const Frame> frame;
  const Outcome o = c.camera.Image(frame);
  if (!o.ok()) return Value(o, json::array());
  Reply r;
  // Only the frame is set and hasValue stays false: Service::Api picks ImageBytes or JSON, and
  // both read the pixels from the frame. Sharing it keeps it alive if a new exposure starts
  // meanwhile.
  r.image = std::move(frame);
  return r;
}

Reply GetReadoutMode(const Call& c) {
  int32_t mode = 0;
  const Outcome o = c.camera.GetReadoutMode(mode);
  return Value(o, mode);
}

Reply PutReadoutMode(const Call& c) {
  const int32_t mode = ParseInt("ReadoutMode", c.params.Required("ReadoutMode"));
  // SetReadoutMode checks the connection before the range, so a bad mode on a disconnected camera
  // gives kNotConnected, not kInvalidValue.
  return Done(c.camera.SetReadoutMode(mode));
}

Reply SensorName(const Call& c) { return Value(c.camera.modelName()); }

Reply StartExposure(const Call& c) {
  const double seconds = ParseDouble("Duration", c.params.Required("Duration"));
  // Both parameters are parsed before the camera is asked, so a bad Light cannot leave an exposure
  // running.
  const bool light = ParseBool("Light", c.params.Required("Light"));
  return Done(c.camera.StartExposure(seconds, light));
}

Reply PulseGuide(const Call& c) {
  const int32_t direction = ParseInt("Direction", c.params.Required("Direction"));
  const int32_t ms = ParseInt("Duration", c.params.Required("Duration"));
  // Checked before the cast, because the switch in CameraDevice::PulseGuide has no default case:
  // an unlisted direction would move nothing and still mark an axis as guiding.
  if (direction < 0 || direction > 3) {
    return Done({kInvalidValue, "Direction " + std::to_string(direction) + " is not 0 (N), 1 (S), 2 (E) or 3 (W)"});
  }
  return Done(c.camera.PulseGuide(static_cast<GuideDirection>(direction), ms));
}

// A write the camera does not implement still needs its parameter, well formed.
template <typename Parse>
Reply RefuseWrite(const Call& c, const char* member, const char* key, Parse parse) {
  // The parsed value is dropped; the call is made for the exception it raises on a bad parameter,
  // which then takes the place of the not-implemented error.
  parse(key, c.params.Required(key));
  return NotImplemented(member, true, nullptr);
}

struct Row {
  const char* name;
  Member member;
};

// NAME is pasted into the lambda as a literal, so nothing is captured and the lambda converts to
// the plain function pointer in Member. needsConnection is false because the error is the same in
// any state.
#define GET_NI(NAME, EMPTY) \
  {NAME, {false, false, [](const Call&) { return NotImplemented(NAME, false, EMPTY); }}}
// PARSE is a parser function, or an empty lambda where any text will do. A comma in a macro
// argument must sit inside parentheses, as in that lambda's parameter list, or the preprocessor
// splits the argument there.
#define PUT_NI(NAME, KEY, PARSE) \
  {NAME, {true, false, [](const Call& c) { return RefuseWrite(c, NAME, KEY, PARSE); }}}
// Even a fixed value asks for a connection: the handler succeeds, and Service::Api then sets
// kNotConnected when the camera is disconnected.
#define GET_CONST(NAME, VALUE) \
  {NAME, {false, true, [](const Call&) { return Value(VALUE); }}}

// A member that takes both verbs has two rows, told apart by put. Names must be lower case because
// the lookup compares them exactly, and the first row with the right name and verb wins.
const Row kRows[] = {
    // Common members: all of them answer while disconnected.
    {"action", {true, false, &Action}},
    PUT_NI("commandblind", "Command", [](std::string_view, const std::string&) {}),
    PUT_NI("commandbool", "Command", [](std::string_view, const std::string&) {}),
    PUT_NI("commandstring", "Command", [](std::string_view, const std::string&) {}),
    {"connect", {true, false, &Connect}},
    {"connected", {false, false, &GetConnected}},
    {"connected", {true, false, &PutConnected}},
    {"connecting", {false, false, &Connecting}},
    {"description", {false, false, &Description}},
    {"devicestate", {false, false, &DeviceState}},
    {"disconnect", {true, false, &Disconnect}},
    {"driverinfo", {false, false, &DriverInfo}},
    {"driverversion", {false, false, &DriverVersion}},
    {"interfaceversion", {false, false, &InterfaceVersion}},
    {"name", {false, false, &Name}},
    {"supportedactions", {false, false, &SupportedActions}},

    // The camera.
    {"abortexposure", {true, true, [](const Call& c) { return Done(c.camera.AbortExposure()); }}},
    GET_NI("bayeroffsetx", 0),
    GET_NI("bayeroffsety", 0),
    {"binx", {false, true, &GetBin}},
    {"binx", {true, true, [](const Call& c) { return PutBin(c, "BinX"); }}},
    {"biny", {false, true, &GetBin}},
    {"biny", {true, true, [](const Call& c) { return PutBin(c, "BinY"); }}},
    {"camerastate",
     {false, true,
      [](const Call& c) { return Status(c, [](const CameraStatus& s) { return json(static_cast<int32_t>(s.state)); }, 0); }}},
    {"cameraxsize", {false, true, [](const Call& c) { return Sensor(c, [](const SensorGeometry& g) { return json(g.width); }); }}},
    {"cameraysize", {false, true, [](const Call& c) { return Sensor(c, [](const SensorGeometry& g) { return json(g.height); }); }}},
    GET_CONST("canabortexposure", true),
    GET_CONST("canasymmetricbin", false),
    GET_CONST("canfastreadout", false),
    GET_CONST("cangetcoolerpower", false),
    GET_CONST("canpulseguide", true),
    GET_CONST("cansetccdtemperature", false),
    // The interface ends an exposure only by discarding it.
    GET_CONST("canstopexposure", false),
    GET_NI("ccdtemperature", 0.0),
    GET_NI("cooleron", false),
    PUT_NI("cooleron", "CoolerOn", &ParseBool),
    GET_NI("coolerpower", 0.0),
    GET_NI("electronsperadu", 0.0),
    GET_CONST("exposuremax", kMaxExposureS),
    GET_CONST("exposuremin", kExposureTickS),
    GET_CONST("exposureresolution", kExposureTickS),
    GET_NI("fastreadout", false),
    PUT_NI("fastreadout", "FastReadout", &ParseBool),
    GET_NI("fullwellcapacity", 0.0),
    GET_NI("gain", 0),
    PUT_NI("gain", "Gain", &ParseInt),
    GET_NI("gainmax", 0),
    GET_NI("gainmin", 0),
    GET_NI("gains", json::array()),
    // Dark frames close it.
    GET_CONST("hasshutter", true),
    GET_NI("heatsinktemperature", 0.0),
    {"imagearray", {false, true, &Image}},
    {"imagearrayvariant", {false, true, &Image}},
    {"imageready", {false, true, [](const Call& c) { return Status(c, [](const CameraStatus& s) { return json(s.imageReady); }, false); }}},
    {"ispulseguiding",
     {false, true, [](const Call& c) { return Status(c, [](const CameraStatus& s) { return json(s.pulseGuiding); }, false); }}},
    {"lastexposureduration", {false, true, &LastDuration}},
    {"lastexposurestarttime", {false, true, &LastStart}},
    GET_CONST("maxadu", kMaxAdu),
    GET_CONST("maxbinx", kMaxBin),
    GET_CONST("maxbiny", kMaxBin),
    {"numx", {false, true, [](const Call& c) { return GetSub(c, &Subframe::numX); }}},
    {"numx", {true, true, [](const Call& c) { return Done(c.camera.SetNumX(ParseInt("NumX", c.params.Required("NumX")))); }}},
    {"numy", {false, true, [](const Call& c) { return GetSub(c, &Subframe::numY); }}},
    {"numy", {true, true, [](const Call& c) { return Done(c.camera.SetNumY(ParseInt("NumY", c.params.Required("NumY")))); }}},
    GET_NI("offset", 0),
    PUT_NI("offset", "Offset", &ParseInt),
    GET_NI("offsetmax", 0),
    GET_NI("offsetmin", 0),
    GET_NI("offsets", json::array()),
    {"percentcompleted", {false, true, [](const Call& c) { return Status(c, [](const CameraStatus& s) { return json(s.percent); }, 0); }}},
    {"pixelsizex", {false, true, [](const Call& c) { return Sensor(c, [](const SensorGeometry& g) { return json(g.pixelWidth); }); }}},
    {"pixelsizey", {false, true, [](const Call& c) { return Sensor(c, [](const SensorGeometry& g) { return json(g.pixelHeight); }); }}},
    {"pulseguide", {true, true, &PulseGuide}},
    {"readoutmode", {false, true, &GetReadoutMode}},
    {"readoutmode", {true, true, &PutReadoutMode}},
    GET_CONST("readoutmodes", json::array({kReadoutModes[0], kReadoutModes[1]})),
    {"sensorname", {false, true, &SensorName}},
    GET_CONST("sensortype", kSensorMonochrome),
    GET_NI("setccdtemperature", 0.0),
    PUT_NI("setccdtemperature", "SetCCDTemperature", &ParseDouble),
    {"startexposure", {true, true, &StartExposure}},
    {"startx", {false, true, [](const Call& c) { return GetSub(c, &Subframe::startX); }}},
    {"startx", {true, true, [](const Call& c) { return Done(c.camera.SetStartX(ParseInt("StartX", c.params.Required("StartX")))); }}},
    {"starty", {false, true, [](const Call& c) { return GetSub(c, &Subframe::startY); }}},
    {"starty", {true, true, [](const Call& c) { return Done(c.camera.SetStartY(ParseInt("StartY", c.params.Required("StartY")))); }}},
    {"stopexposure", {true, false, [](const Call&) { return NotImplemented("StopExposure", true, nullptr); }}},
    GET_NI("subexposureduration", 0.0),
    PUT_NI("subexposureduration", "SubExposureDuration", &ParseDouble),
};

#undef GET_NI
#undef PUT_NI
#undef GET_CONST

}  // namespace

// The match is case-sensitive, so BinX in a path finds nothing. The pointer refers to the static
// table and stays valid; null means no row has this name with this verb.
const Member* FindCameraMember(const std::string& name, bool put) {
  for (const Row& row : kRows) {
    if (row.member.put == put && name == row.name) return &row.member;
  }
  return nullptr;
}

// Ignores the verb. Service::Api asks this after FindCameraMember fails, to tell a wrong verb,
// such as PUT on camerastate, from an unknown name.
bool IsCameraMember(const std::string& name) {
  return std::any_of(std::begin(kRows), std::end(kRows), [&name](const Row& row) { return name == row.name; });
}

}  // namespace ccdalpaca
