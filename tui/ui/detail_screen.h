// The detail screen: one hidden file in full, and the actions on it.
#pragma once

#include <memory>

#include "tui/client/client.h"
#include "tui/ui/app.h"

namespace dorv::ui {

ScreenPtr NewDetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry);

}  // namespace dorv::ui
