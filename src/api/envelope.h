#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/http_types.h"

namespace pf {

// The envelope of every API answer. `Data` absent leaves the key out.
struct Response {
  bool Success = false;
  std::string Message;
  std::optional<nlohmann::ordered_json> Data;
};

// The answer as sent: status 200, "application/json", the envelope and one line feed.
HttpReply respondJSON(const Response& response);
// The envelope's bytes alone.
std::string encodeEnvelope(const Response& response);
// As respondJSON for a success whose data is already JSON text (`dataText`), for answers too
// large to build as an object first.
HttpReply respondJSONWithDataText(std::string message, std::string_view dataText);

// A map payload: its keys come out in byte order whatever order they were set in.
nlohmann::ordered_json mapPayload(const nlohmann::json& map);

Response okResponse(std::string message = {});
Response okResponse(std::string message, nlohmann::ordered_json data);
Response failResponse(std::string message);

inline constexpr const char* kMsgMethodNotAllowed = "方法不允许";
inline constexpr const char* kMsgBadParams = "参数错误";

}  // namespace pf
