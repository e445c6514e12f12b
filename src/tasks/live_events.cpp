/*
 * Passes events from producers to subscribers through two stages of bounded queues, with one
 * dispatcher thread in between. notifyEvent builds an immutable event, and the subscribers' queues
 * share that one object. Shutdown sets stopped_ before closing the queue, so a dispatcher woken by
 * the close finds the flag set and delivers nothing more.
 */
#include "tasks/live_events.h"

#include <optional>
#include <vector>

namespace pf {

LiveEvents::LiveEvents(bool enabled, std::function<SysTime()> clock)
    : enabled_(enabled), clock_(std::move(clock)) {
  if (enabled_) dispatcher_ = std::thread([this] { dispatchEvents(); });
}

LiveEvents::~LiveEvents() {
  stopDispatcher();
  // No thread was started when events are disabled, and joining one that is not joinable throws.
  if (dispatcher_.joinable()) dispatcher_.join();
}

void LiveEvents::notifyEvent(std::string type, const std::shared_ptr<ForwardTask>& task,
                             std::string message) {
  if (!enabled_) return;
  std::optional<TaskInfo> snapshot;
  // Copied now, since the task may change before the dispatcher gets to the event.
  if (task) snapshot = task->eventSnapshot();
  eventChannel_.tryPush(std::make_shared<const TaskEvent>(
      TaskEvent{std::move(type), clock_(), std::move(snapshot), std::move(message)}));
}

void LiveEvents::addSubscriber(const std::shared_ptr<SSEClient>& client) {
  std::lock_guard lock(subscribersMu_);
  subscribers_[client->id] = client;
}

void LiveEvents::removeSubscriber(const std::string& id) {
  std::lock_guard lock(subscribersMu_);
  subscribers_.erase(id);
}

std::size_t LiveEvents::subscriberCount() const {
  std::lock_guard lock(subscribersMu_);
  return subscribers_.size();
}

void LiveEvents::stopDispatcher() {
  stopped_.store(true);
  eventChannel_.close();
}

void LiveEvents::dispatchEvents() {
  std::vector<std::shared_ptr<SSEClient>> subscribers;
  while (!stopped_.load()) {
    auto event = eventChannel_.pop();
    if (!event || stopped_.load()) return;
    // Copy the subscriber list under the lock and offer outside it; a full queue drops for that one alone.
    {
      std::lock_guard lock(subscribersMu_);
      subscribers.clear();
      for (const auto& [id, client] : subscribers_) subscribers.push_back(client);
    }
    for (const auto& client : subscribers) client->channel.tryPush(*event);
    // Drops the references before the next wait, or a removed client could stay alive until
    // another event arrived.
    subscribers.clear();
  }
}

}  // namespace pf
