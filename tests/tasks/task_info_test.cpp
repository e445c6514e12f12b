#include "tasks/task_info.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/json_text.h"

namespace pf {
namespace {

// Catches a wrong JSON form of a task: key order, null list, omitted error, zero time, access
// lists shown when empty or out of the operator's order.
TEST(TaskJson, ExactBytesOfANeverStartedTask) {
  TaskInfo t;
  t.ID = "task_1";
  t.Name = "n";
  t.ListenPort = "8080";
  t.TargetAddr = "127.0.0.1:80";
  t.Status = TaskStatus::Stopped;
  t.MaxConns = 10000;
  t.HealthStatus = "unknown";
  EXPECT_EQ(encodeJson(taskToJson(t)),
            R"({"id":"task_1","name":"n","listenPort":"8080","targetAddr":"127.0.0.1:80","targetAddrs":null,)"
            R"("status":"stopped","tcpConnections":0,"udpConnections":0,"bytesSent":0,"bytesRecv":0,)"
            R"("startTime":"0001-01-01T00:00:00Z","maxConns":10000,"rateLimit":0,"healthStatus":"unknown",)"
            R"("quotaBytes":0,"quotaResetDay":1,"quotaUsed":0,"maxConnsPerClient":0,"clientCapRefused":0,"accessRefused":0,"balance":"roundrobin","udpSessionRefused":0})");
  t.ErrorMessage = "UDP启动失败: x";
  t.TargetAddrs = {"a:1", "b:2"};
  std::string s = encodeJson(taskToJson(t));
  EXPECT_NE(s.find(R"("targetAddrs":["a:1","b:2"])"), std::string::npos);
  EXPECT_NE(s.find(R"("startTime":"0001-01-01T00:00:00Z","errorMessage":"UDP启动失败: x","maxConns")"),
            std::string::npos);
  // The expiry date only when set, between the reset day and the use.
  t.Limits = TaskLimits{.quotaBytes = 5, .quotaResetDay = 9, .expiresAt = "2027-01-31"};
  t.QuotaUsed = 7;
  EXPECT_TRUE(encodeJson(taskToJson(t))
                  .ends_with(R"("healthStatus":"unknown","quotaBytes":5,"quotaResetDay":9,"expiresAt":"2027-01-31",)"
                             R"("quotaUsed":7,"maxConnsPerClient":0,"clientCapRefused":0,"accessRefused":0,"balance":"roundrobin","udpSessionRefused":0})"));
  // The per-client cap and its refusals, then the access lists and theirs, after every earlier key.
  t.MaxConnsPerClient = 4;
  t.ClientCapRefused = 12;
  EXPECT_TRUE(encodeJson(taskToJson(t))
                  .ends_with(R"("quotaUsed":7,"maxConnsPerClient":4,"clientCapRefused":12,"accessRefused":0,"balance":"roundrobin","udpSessionRefused":0})"));
  t.Access = AccessLists{{"10.0.0.0/8", "192.0.2.7"}, {"::1"}};
  t.AccessRefused = 3;
  EXPECT_TRUE(encodeJson(taskToJson(t))
                  .ends_with(R"("quotaUsed":7,"maxConnsPerClient":4,"clientCapRefused":12,)"
                             R"("allowList":["10.0.0.0/8","192.0.2.7"],"denyList":["::1"],"accessRefused":3,"balance":"roundrobin","udpSessionRefused":0})"));
}

// Catches the list answer's text form drifting from the object form the events carry: a key
// missing, moved or escaped differently, a number or a list written another way.
TEST(TaskJson, TextFormHasTheObjectFormsBytes) {
  TaskInfo base;
  base.ID = "task_1767323045123456789_7";
  base.Name = "名<b>&\"x\"\n";
  base.ListenPort = "8080";
  base.TargetAddr = "127.0.0.1:80";
  base.MaxConns = 10000;
  struct Case {
    const char* what;
    std::function<void(TaskInfo&)> change;
  };
  const Case cases[] = {
      {"a never started task", [](TaskInfo&) {}},
      {"running, counters at their edges, started", [](TaskInfo& t) {
         t.Status = TaskStatus::Running;
         t.TCPConnections = 2147483647;
         t.UDPConnections = -1;
         t.BytesSent = 9223372036854775807;
         t.BytesRecv = -9223372036854775807 - 1;
         t.StartTime = SysTime{} + std::chrono::seconds(1767323045) + std::chrono::nanoseconds(120);
       }},
      {"several targets and an error", [](TaskInfo& t) {
         t.TargetAddrs = {"a:1", "b<2>:3"};
         t.ErrorMessage = "UDP启动失败: \u2028";
         t.Status = TaskStatus::Error;
       }},
      {"quota, expiry, per-client cap, access lists, PROXY choice, balance", [](TaskInfo& t) {
         t.Limits = TaskLimits{.quotaBytes = 5, .quotaResetDay = 9, .expiresAt = "2027-01-31"};
         t.QuotaUsed = 18446744073709551615u;
         t.RateLimit = 1000;
         t.MaxConnsPerClient = 4;
         t.ClientCapRefused = 12;
         t.Access = AccessLists{{"10.0.0.0/8", "::1"}, {"10.1.0.0/16"}};
         t.AccessRefused = 3;
         t.Proxy = ProxyMode::V2;
         t.Balancing = Balance::SourceHash;
         t.HealthStatus = "degraded";
       }},
      {"invalid UTF-8 in a name", [](TaskInfo& t) { t.Name = std::string("a\xff\xc0") + "b"; }},
  };
  for (const auto& c : cases) {
    TaskInfo t = base;
    c.change(t);
    std::string text = "[";
    appendTaskJson(text, t);
    EXPECT_EQ(text.substr(1), encodeJson(taskToJson(t))) << c.what;
  }
}

}  // namespace
}  // namespace pf
