#include "api/envelope.h"

#include "common/json_text.h"

namespace pf {

namespace {

HttpReply jsonReply(std::string body) {
  HttpReply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, "application/json");
  reply.response.body() = std::move(body);
  return reply;
}

}  // namespace

std::string encodeEnvelope(const Response& r) {
  nlohmann::ordered_json j;
  j["success"] = r.Success;
  j["message"] = r.Message;
  if (r.Data) j["data"] = *r.Data;
  std::string text = encodeJson(j);
  text.push_back('\n');
  return text;
}

HttpReply respondJSON(const Response& response) { return jsonReply(encodeEnvelope(response)); }

HttpReply respondJSONWithDataText(std::string message, std::string_view dataText) {
  // The envelope without data, its closing brace then taken off to let the data in.
  std::string text = encodeEnvelope(okResponse(std::move(message)));
  text.resize(text.size() - 2);
  text.reserve(text.size() + dataText.size() + 10);
  text += ",\"data\":";
  text += dataText;
  text += "}\n";
  return jsonReply(std::move(text));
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
