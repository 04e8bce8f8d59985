// The table screen: every hidden file in a table, rescanned on a timer, filtered on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tui/client/client.h"
#include "tui/ui/app.h"

namespace dorv::ui {

ScreenPtr NewTableScreen(std::shared_ptr<const client::Client> client, int64_t minSize,
                         int64_t onlyPID, std::chrono::nanoseconds interval);

}  // namespace dorv::ui
