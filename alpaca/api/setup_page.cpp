// The setup pages a browser opens: the server's overview, and the camera's
// form with one choice list per module option.
#include <string>

#include "alpaca/api/service.h"

namespace ccdalpaca {
namespace {

// Builds the two setup pages as strings from the camera's current state. Head opens each page, and
// the page functions append to it and close it. Text from the camera, the module path or a notice
// passes through Escape first, because it lands in markup or in quoted attributes. The ampersand
// needs its own case, or a literal &lt; in a name would show as a less-than sign.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kStyle =
    "<style>body{font-family:sans-serif;margin:2em;max-width:40em}"
    "label{display:inline-block;width:10em}fieldset{margin-bottom:1em}"
    "p.notice{background:#eef;padding:.5em}p.error{background:#fee;padding:.5em}</style>";

// Leaves the body element open; each caller must close body and html itself.
std::string Head(const std::string& title) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Escape(title) + "</title>" +
         kStyle + "</head><body><h1>" + Escape(title) + "</h1>";
}

}  // namespace

std::string SetupOverviewPage(const CameraDevice& camera, const ServerInfo& info) {
  std::string page = Head(std::string(kServerName) + " " + info.version);
  page += "<p>An Alpaca server for one camera module.</p><ul>";
  page += "<li>Camera 0: " + Escape(camera.cameraName().empty() ? "(module not loaded)" : camera.cameraName()) +
          ", <a href=\"/setup/v1/camera/0/setup\">setup</a></li>";
  page += "<li>Module: " + Escape(camera.modulePath()) + "</li>";
  page += "<li>UniqueID: " + Escape(info.uniqueId) + "</li></ul></body></html>\n";
  return page;
}

std::string CameraSetupPage(const CameraDevice& camera, const std::string& notice) {
  std::string page = Head("Camera 0: " + (camera.cameraName().empty() ? std::string("ccdsim") : camera.cameraName()));
  page += "<p>Module <code>" + Escape(camera.modulePath()) + "</code>" +
          (camera.connected() ? ", connected." : ", not connected.") + "</p>";
  if (!notice.empty()) page += "<p class=\"notice\" id=\"notice\">" + Escape(notice) + "</p>";
  const std::string error = camera.loadError();
  // Without a loaded module there are no options to list, and ChooseOption would refuse any
  // choice, so the page ends before the form.
  if (!error.empty()) {
    page += "<p class=\"error\" id=\"error\">" + Escape(error) + "</p></body></html>\n";
    return page;
  }
  page += "<form method=\"post\" action=\"/setup/v1/camera/0/setup\">";
  // Two passes over the options group them by kind: connect options first, then run options. A
  // fieldset appears even when its group is empty.
  for (bool run : {false, true}) {
    page += std::string("<fieldset><legend>") + (run ? "Run options" : "Connect options") + "</legend>";
    for (const OptionState& option : camera.Options()) {
      if (option.run != run) continue;
      page += "<p><label for=\"" + Escape(option.name) + "\">" + Escape(option.name) + "</label><select id=\"" +
              Escape(option.name) + "\" name=\"" + Escape(option.name) + "\">";
      for (size_t i = 0; i < option.labels.size(); ++i) {
        // The option element has no value attribute, so the browser posts its text. That is the
        // label, which is what ChooseOption compares against.
        page += "<option" + std::string(i == option.chosen ? " selected" : "") + ">" + Escape(option.labels[i]) +
                "</option>";
      }
      page += "</select></p>";
    }
    page += "</fieldset>";
  }
  page += "<p><button type=\"submit\">Save</button> The choices apply at the next connect.</p></form>";
  page += "</body></html>\n";
  return page;
}

}  // namespace ccdalpaca
