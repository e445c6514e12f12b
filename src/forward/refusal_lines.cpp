#include "forward/refusal_lines.h"

#include <boost/asio/steady_timer.hpp>

namespace pf {

void logRefusal(TaskRuntime& rt, RefusalSummary& summary, std::shared_ptr<const void> keep, std::string client,
                const RefusalText& text) {
  auto noted = summary.note(std::move(client), RefusalSummary::Clock::now());
  if (noted.now) rt.log(text(*noted.now));
  if (!noted.flushAfter) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(rt.workers().at(0), *noted.flushAfter);
  timer->async_wait([timer, &summary, keep = std::move(keep), run = rt.shared_from_this(),
                     text](const boost::system::error_code&) {
    if (auto line = summary.flush(RefusalSummary::Clock::now())) run->log(text(*line));
  });
}

}  // namespace pf
