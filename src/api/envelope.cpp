#include "api/envelope.h"

#include "common/json_text.h"

namespace pf {

std::string encodeEnvelope(const Response& r) {
  nlohmann::ordered_json j;
  j["success"] = r.Success;
  j["message"] = r.Message;
  if (r.Data) j["data"] = *r.Data;
  std::string text = encodeJson(j);
  text.push_back('\n');
  return text;
}

HttpReply respondJSON(const Response& response) {
  HttpReply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, "application/json");
  reply.response.body() = encodeEnvelope(response);
  return reply;
}

nlohmann::ordered_json mapPayload(const nlohmann::json& map) {
  // nlohmann::json keeps object keys in a std::map, so conversion yields them in byte order.
  return nlohmann::ordered_json(map);
}

Response okResponse(std::string message) { return Response{true, std::move(message), std::nullopt}; }

Response okResponse(std::string message, nlohmann::ordered_json data) {
  return Response{true, std::move(message), std::move(data)};
}

Response failResponse(std::string message) { return Response{false, std::move(message), std::nullopt}; }

}  // namespace pf
