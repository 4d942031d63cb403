// The Alpaca service: routes a request to the management API, the setup
// pages or a camera member, applies the transport rules (paths, verbs, keys,
// transaction IDs, 400 against 200 with an Alpaca error), and writes JSON or
// ImageBytes.
#ifndef CCDSIM_ALPACA_API_SERVICE_H
#define CCDSIM_ALPACA_API_SERVICE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "alpaca/device/camera_device.h"
#include "alpaca/net/http_server.h"
#include "alpaca/protocol/request.h"

namespace ccdalpaca {

inline constexpr const char* kServerName = "ccdsim-alpaca";

struct ServerInfo {
  std::string version;   // "3.0.0"
  std::string location;  // where the server runs, for the management description
  std::string uniqueId;
};

// What a member answers: an Alpaca error or success, the Value for GETs, or a frame.
struct Reply {
  int32_t error = 0;
  std::string message;
  bool hasValue = false;
  nlohmann::ordered_json value;
  std::shared_ptr<const Frame> image;
};

// A camera member's view of its request.
struct Call {
  CameraDevice& camera;
  const Parameters& params;
  const ServerInfo& info;
};

// The camera members by lower-case name; null when there is no such member.
struct Member {
  bool put;           // PUT, else GET
  bool needsConnection;
  Reply (*handle)(const Call&);
};
const Member* FindCameraMember(const std::string& name, bool put);
bool IsCameraMember(const std::string& name);

// The setup pages: HTML with one choice list per module option.
std::string SetupOverviewPage(const CameraDevice& camera, const ServerInfo& info);
std::string CameraSetupPage(const CameraDevice& camera, const std::string& notice);

// The UniqueID of the camera served from `modulePath`: the same for the same
// path, so it needs no state kept between runs.
std::string UniqueIdFor(const std::string& modulePath);

class Service {
 public:
  Service(CameraDevice& camera, ServerInfo info) : camera_(camera), info_(std::move(info)) {}
  HttpResponse Handle(const HttpRequest& request);

 private:
  HttpResponse Api(const HttpRequest& request, const std::string& member);
  HttpResponse Management(const HttpRequest& request);
  HttpResponse Setup(const HttpRequest& request);
  HttpResponse Json(const Reply& reply, uint32_t clientTransactionId);
  HttpResponse ImageBytes(const std::shared_ptr<const Frame>& frame, uint32_t clientTransactionId);
  uint32_t NextServerTransactionId();

  CameraDevice& camera_;
  const ServerInfo info_;
  std::atomic<uint32_t> serverTransactionId_{0};
};

}  // namespace ccdalpaca

#endif
