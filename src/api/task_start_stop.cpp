/*
 * Turns start and stop requests into calls on the manager's runs: both handlers decode the task
 * id, pass back the decoder's refusal if there is one, and otherwise shape the outcome's message
 * through answerOutcome.
 */
#include "api/task_start_stop.h"

#include "api/envelope.h"
#include "api/request_body.h"

namespace pf {

HttpReply answerOutcome(const TaskOutcome& outcome) {
  return respondJSON(outcome.success ? okResponse(outcome.message) : failResponse(outcome.message));
}

HttpReply handleStartTask(ApiContext& api, const RequestContext& ctx) {
  auto request = decodeTaskIdRequest(ctx);
  if (request.refusal) return std::move(*request.refusal);
  return answerOutcome(api.manager.runs().startTask(request.id));
}

HttpReply handleStopTask(ApiContext& api, const RequestContext& ctx) {
  auto request = decodeTaskIdRequest(ctx);
  if (request.refusal) return std::move(*request.refusal);
  return answerOutcome(api.manager.runs().stopTask(request.id));
}

}  // namespace pf
