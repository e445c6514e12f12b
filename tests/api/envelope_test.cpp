/*
 * Calls the API's building blocks directly on requests made in memory, with no server or socket.
 * The first test turns envelopes into replies and compares whole bodies byte for byte; the next
 * two decide whether a request gets a decoded record or a ready refusal; the last sends targets
 * through the router. The tests are tables of inputs and outcomes, and a refused body or method
 * must come with its exact reply, not just a failure flag.
 */
#include "api/envelope.h"

#include <gtest/gtest.h>

#include "api/request_body.h"
#include "api/router.h"

namespace pf {
namespace {

// Catches wrong bytes on the wire: key order, escapes, the final line feed, status or content type.
TEST(Envelope, ExactBytes) {
  struct Case {
    Response response;
    const char* bytes;
  };
  nlohmann::json map;
  // Set in the opposite of the expected order: a plain nlohmann::json object sorts its keys, so
  // localIP must come out first.
  map["webPort"] = "9999";
  map["localIP"] = "";
  // Leaving out the payload drops the "data" key, while an explicit nullptr writes "data":null.
  // The last case ends in the UTF-8 bytes of U+2028, which must be escaped although the Chinese
  // text stays raw.
  const Case cases[] = {
      {failResponse("方法不允许"), "{\"success\":false,\"message\":\"方法不允许\"}\n"},
      {okResponse(), "{\"success\":true,\"message\":\"\"}\n"},
      {okResponse("", nlohmann::ordered_json::array()), "{\"success\":true,\"message\":\"\",\"data\":[]}\n"},
      {okResponse("", nullptr), "{\"success\":true,\"message\":\"\",\"data\":null}\n"},
      {okResponse("", mapPayload(map)),
       "{\"success\":true,\"message\":\"\",\"data\":{\"localIP\":\"\",\"webPort\":\"9999\"}}\n"},
      {failResponse("<b> & \xE2\x80\xA8"), "{\"success\":false,\"message\":\"\\u003cb\\u003e \\u0026 \\u2028\"}\n"},
  };
  for (const auto& c : cases) {
    HttpReply reply = respondJSON(c.response);
    EXPECT_EQ(reply.response.body(), c.bytes);
    // Failures are answered with 200 too; only "success" tells them apart.
    EXPECT_EQ(reply.response.result(), http::status::ok);
    EXPECT_EQ(reply.response[http::field::content_type], "application/json");
    EXPECT_FALSE(reply.stream);
  }
}

const RecordSchema& idSchema() {
  static const RecordSchema schema{{{"id", FieldKind::String}}};
  return schema;
}

HttpRequest makeRequest(http::verb verb, std::string body) {
  HttpRequest req{verb, "/api/task/stop", 11};
  req.body() = std::move(body);
  return req;
}

// Catches bodies refused that should be read (case, trailing text, null) and bodies read that should be refused.
TEST(RequestBody, DecodingTable) {
  struct Case {
    const char* body;
    bool accepted;
    const char* id;
  };
  // Reading ends at the first complete value, so text after it is ignored, yet an unclosed object
  // is refused. A null or missing id reads as empty text, but a number is not converted.
  const Case cases[] = {
      {R"({"id":"task_1"})", true, "task_1"},
      {R"({"ID":"task_2"})", true, "task_2"},
      {R"({"Id":"task_3","other":5})", true, "task_3"},
      {R"({"id":"task_4"} trailing garbage {)", true, "task_4"},
      {"null", true, ""},
      {"{}", true, ""},
      {R"({"id":null})", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"id":5})", false, ""},
      {R"({"id":["a"]})", false, ""},
      {R"({"id":"x")", false, ""},
      {R"(["id"])", false, ""},
      {R"("task_1")", false, ""},
      {"\xEF\xBB\xBF{\"id\":\"a\"}", false, ""},
  };
  for (const auto& c : cases) {
    auto req = makeRequest(http::verb::post, c.body);
    RequestContext ctx{req};
    auto decoded = decodeRequestBody(ctx, idSchema());
    EXPECT_EQ(decoded.record.has_value(), c.accepted) << c.body;
    if (c.accepted) {
      EXPECT_EQ(recordText(*decoded.record, "id"), c.id) << c.body;
    } else {
      ASSERT_TRUE(decoded.refusal) << c.body;
      EXPECT_EQ(decoded.refusal->response.body(), "{\"success\":false,\"message\":\"参数错误\"}\n");
    }
  }
  // A body cut off at the size limit is refused without being decoded.
  auto req = makeRequest(http::verb::post, R"({"id":"a"})");
  // The body is well formed, so only the flag can cause the refusal.
  RequestContext tooLarge{req, true};
  EXPECT_FALSE(decodeRequestBody(tooLarge, idSchema()).record);
}

// Catches a method check that ignores letter case or lets other methods through.
TEST(RequestBody, OnlyExactPostPasses) {
  struct Case {
    const char* method;
    bool allowed;
  };
  for (const Case& c : {Case{"POST", true}, Case{"post", false}, Case{"GET", false}, Case{"PUT", false}}) {
    HttpRequest req;
    // Set as text because the verb enum has no lower-case "post".
    req.method_string(c.method);
    RequestContext ctx{req};
    std::optional<HttpReply> refusal;
    EXPECT_EQ(requirePost(ctx, refusal), c.allowed) << c.method;
    EXPECT_EQ(refusal.has_value(), !c.allowed);
    if (refusal) {
      EXPECT_EQ(refusal->response.body(), "{\"success\":false,\"message\":\"方法不允许\"}\n");
    }
  }
}

// Catches prefix matching, query strings breaking the match, and unmatched paths not reaching "/".
TEST(Router, ExactPathsAndCatchAll) {
  Router router;
  // Each handler answers with its own name, so the body shows which one ran.
  auto named = [](std::string name) {
    return [name](const RequestContext&) {
      HttpReply r;
      r.response.body() = name;
      return r;
    };
  };
  router.handle("/", named("root"));
  router.handle("/api/tasks", named("tasks"));
  router.handle("/api/task/add", named("add"));
  struct Case {
    const char* target;
    const char* handler;
  };
  // A trailing slash, a shorter path or other letter case is a different path and lands at "/";
  // only the query is cut off before matching.
  const Case cases[] = {
      {"/api/tasks", "tasks"},        {"/api/tasks?x=1", "tasks"}, {"/api/tasks/", "root"},
      {"/api/task/add", "add"},       {"/api/task", "root"},       {"/API/TASKS", "root"},
      {"/nothing/here", "root"},      {"/", "root"},               {"/api/events", "root"},
  };
  for (const auto& c : cases) {
    HttpRequest req{http::verb::get, c.target, 11};
    RequestContext ctx{req};
    EXPECT_EQ(router.route(ctx).response.body(), c.handler) << c.target;
  }
}

}  // namespace
}  // namespace pf
