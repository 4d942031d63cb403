// Routing and the response envelope.
#include "alpaca/api/service.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace ccdalpaca {
namespace {

// Picks a handler from the request's path and turns its result into an HTTP response. Api and
// Management both parse the parameters, fill a Reply and pass it to Json, which adds the
// transaction IDs; a successful image goes through ImageBytes instead when the client accepts that
// type. Setup works with HTML and form posts and needs no IDs. Transport faults end as plain-text
// 400s, while camera errors travel as 200s with an error number. The transaction counter is the
// only state that changes here, and it is atomic.
constexpr std::string_view kApiPrefix = "/api/v1/camera/0/";
constexpr std::string_view kSetupCamera = "/setup/v1/camera/0/setup";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kImageBytesType = "application/imagebytes";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// ImageBytes metadata version 1: eleven int32 fields before the data.
constexpr int32_t kImageBytesHeaderSize = 44;
// The header names two element types: int32 is what the client should build its image from, uint16
// is how the pixels travel, at half the size.
constexpr int32_t kElementInt32 = 2;
constexpr int32_t kElementUInt16 = 8;

HttpResponse Text(unsigned status, const std::string& message) { return {status, kTextType, message + "\n"}; }

// Writes the low byte first whatever the host's byte order: 258 becomes the bytes 2, 1, 0, 0. The
// string must already reach offset + 4, since nothing is appended.
void PutInt32(std::string& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The seed is a parameter so that one hash can start where another ended. Reading the text as
// unsigned char keeps bytes above 127 from being sign-extended into the high bits.
uint64_t Fnv1a(const std::string& text, uint64_t seed) {
  uint64_t hash = seed;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string UniqueIdFor(const std::string& modulePath) {
  std::error_code error;
  // Makes different spellings of one path, such as a relative one or one through a link, give the
  // same ID. If the file system cannot answer, the path is only tidied as text.
  std::filesystem::path path = std::filesystem::weakly_canonical(modulePath, error);
  if (error) path = std::filesystem::path(modulePath).lexically_normal();
  const std::string key = std::string(kServerName) + "|camera|0|" + path.generic_string();
  const uint64_t high = Fnv1a(key, 0xcbf29ce484222325ULL);
  // Starting from high makes the second half differ from the first although the text is the same.
  const uint64_t low = Fnv1a(key, high);
  // A name-based UUID in form: version 8 (custom), RFC 4122 variant.
  char text[40];
  // The groups have 8, 4, 4, 4 and 12 digits, 36 characters in all. The literal 8 is the version
  // digit, and 0x8000 over 14 bits makes the fourth group start with 8, 9, a or b. The bits those
  // marks displace are dropped.
  std::snprintf(text, sizeof text, "%08x-%04x-8%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFF),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

// Each increment is atomic and returns its own result, so requests handled at the same time get
// different IDs.
uint32_t Service::NextServerTransactionId() {
  // From 1, and past 4294967295 back to 1: 0 means "no ID".
  uint32_t id = ++serverTransactionId_;
  while (id == 0) id = ++serverTransactionId_;
  return id;
}

HttpResponse Service::Handle(const HttpRequest& request) {
  const std::string& path = request.path;
  // The device number is part of the prefix, so a path for camera 1 falls through to the
  // unknown-path 400. What follows the prefix is the member name, taken as written.
  if (path.compare(0, kApiPrefix.size(), kApiPrefix) == 0) return Api(request, path.substr(kApiPrefix.size()));
  if (path.rfind("/management/", 0) == 0) return Management(request);
  if (path == "/setup" || path.rfind("/setup/", 0) == 0) return Setup(request);
  if (path == "/" && request.method == "GET") return {200, kHtmlType, SetupOverviewPage(camera_, info_)};
  return Text(400, "Unknown path " + path);
}

HttpResponse Service::Api(const HttpRequest& request, const std::string& member) {
  const bool put = request.method == "PUT";
  if (!put && request.method != "GET") return Text(400, request.method + " is not an Alpaca verb");
  const Member* found = FindCameraMember(member, put);
  if (found == nullptr) {
    if (IsCameraMember(member)) return Text(400, "Member " + member + " does not take " + request.method);
    return Text(400, "Unknown camera member '" + member + "'");
  }
  // Two levels of catch: InvalidValue becomes a 200 with kInvalidValue in the envelope, while
  // BadRequest passes the inner catch and ends as a plain 400 with no transaction IDs.
  try {
    // GET keys match in any case; PUT form keys only as written.
    const Parameters params(ParseForm(put ? request.body : request.query), put);
    // The member parses its parameters first: a malformed request is a 400
    // whether the camera is connected or not, and an unusable number refused.
    Reply reply;
    try {
      reply = found->handle(Call{camera_, params, info_});
    } catch (const InvalidValue& e) {
      reply.error = kInvalidValue;
      reply.message = e.what();
    }
    // An error the handler already gave is kept, so a value out of range or a member not
    // implemented outranks the missing connection.
    if (found->needsConnection && reply.error == 0 && !camera_.connected()) {
      reply.error = kNotConnected;
      reply.message = "the camera is not connected";
      reply.image.reset();
    }
    // Errors go out as JSON even to a client that asked for ImageBytes.
    if (reply.image && reply.error == 0 && request.accept.find(kImageBytesType) != std::string::npos) {
      return ImageBytes(reply.image, params.clientTransactionId());
    }
    return Json(reply, params.clientTransactionId());
  } catch (const BadRequest& e) {
    return Text(400, e.what());
  }
}

HttpResponse Service::Json(const Reply& reply, uint32_t clientTransactionId) {
  const uint32_t serverId = NextServerTransactionId();
  if (reply.image && reply.error == 0) {
    // Type and Rank first, the pixels last, and the pixels' text made once.
    HttpResponse response{200, kJsonType,
                          "{\"Type\":2,\"Rank\":2,\"ClientTransactionID\":" + std::to_string(clientTransactionId) +
                              ",\"ServerTransactionID\":" + std::to_string(serverId) +
                              ",\"ErrorNumber\":0,\"ErrorMessage\":\"\",\"Value\":"};
    // The pixel text is handed over as a separate piece between the head and the tail, so it is
    // not copied into the body. keep holds the frame until the response is gone, even if the
    // camera drops it.
    response.shared = reply.image->JsonValue();
    response.keep = reply.image;
    response.tail = "}";
    return response;
  }
  nlohmann::ordered_json out;
  out["ClientTransactionID"] = clientTransactionId;
  out["ServerTransactionID"] = serverId;
  out["ErrorNumber"] = reply.error;
  out["ErrorMessage"] = reply.error != 0 && reply.message.empty() ? "error" : reply.message;
  // A GET that set no value sends 0, not null.
  if (reply.hasValue) out["Value"] = reply.value.is_null() ? nlohmann::ordered_json(0) : reply.value;
  // By default dump throws on text that is not valid UTF-8, which a module's name or message could
  // contain; replace substitutes the bad bytes.
  return {200, kJsonType, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

HttpResponse Service::ImageBytes(const std::shared_ptr<const Frame>& image, uint32_t clientTransactionId) {
  const Frame& frame = *image;
  std::string body(static_cast<size_t>(kImageBytesHeaderSize), '\0');
  const uint32_t fields[] = {1,  // metadata version
                             0,  // error number
                             clientTransactionId,
                             NextServerTransactionId(),
                             static_cast<uint32_t>(kImageBytesHeaderSize),
                             static_cast<uint32_t>(kElementInt32),
                             static_cast<uint32_t>(kElementUInt16),
                             2,  // rank
                             static_cast<uint32_t>(frame.width()),
                             static_cast<uint32_t>(frame.height()),
                             0};
  // Eleven fields of 4 bytes fill the 44-byte header exactly. The last one, the third dimension,
  // is 0 because the rank is 2.
  for (size_t i = 0; i < std::size(fields); ++i) PutInt32(body, i * 4, fields[i]);
  HttpResponse response{200, kImageBytesType, std::move(body)};
  response.shared = frame.ImageBytesData();
  response.keep = image;
  return response;
}

HttpResponse Service::Management(const HttpRequest& request) {
  if (request.method != "GET") return Text(400, "The management API takes GET only");
  try {
    const Parameters params(ParseForm(request.query), false);
    Reply reply;
    reply.hasValue = true;
    if (request.path == "/management/apiversions") {
      reply.value = nlohmann::ordered_json::array({1});
    } else if (request.path == "/management/v1/description") {
      reply.value = {{"ServerName", kServerName},
                     {"Manufacturer", "The ccdsim project"},
                     {"ManufacturerVersion", info_.version},
                     {"Location", info_.location}};
    } else if (request.path == "/management/v1/configureddevices") {
      const std::string name = camera_.cameraName();
      reply.value = nlohmann::ordered_json::array({{{"DeviceName", name.empty() ? "ccdsim camera" : name},
                                                    {"DeviceType", "Camera"},
                                                    {"DeviceNumber", 0},
                                                    {"UniqueID", info_.uniqueId}}});
    } else {
      return Text(400, "Unknown management path " + request.path);
    }
    return Json(reply, params.clientTransactionId());
  } catch (const BadRequest& e) {
    return Text(400, e.what());
  }
}

HttpResponse Service::Setup(const HttpRequest& request) {
  if (request.path == "/setup" && request.method == "GET") return {200, kHtmlType, SetupOverviewPage(camera_, info_)};
  if (request.path != kSetupCamera) return {403, kHtmlType, "<!DOCTYPE html><title>No such page</title>\n"};
  if (request.method == "GET") return {200, kHtmlType, CameraSetupPage(camera_, "")};
  if (request.method != "POST") return {403, kHtmlType, "<!DOCTYPE html><title>GET or POST</title>\n"};
  std::string notice;
  try {
    // The form's field names are the options' names.
    for (const auto& [name, label] : ParseForm(request.body)) {
      // Fields are applied one by one: a refused choice adds its message to the notice, and the
      // others still take effect. A form that cannot be parsed changes nothing, as ParseForm runs
      // before the first choice.
      const Outcome outcome = camera_.ChooseOption(name, label);
      notice += outcome.ok() ? name + ": " + label + ". " : outcome.message + ". ";
    }
  } catch (const BadRequest& e) {
    notice = e.what();
  }
  if (!notice.empty()) notice += "Choices apply at the next connect.";
  return {200, kHtmlType, CameraSetupPage(camera_, notice)};
}

}  // namespace ccdalpaca
