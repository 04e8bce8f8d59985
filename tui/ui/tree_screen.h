// The tree screen: the hidden files as the directory tree of their former paths.
#pragma once

#include <memory>
#include <vector>

#include "tui/client/client.h"
#include "tui/ui/app.h"

namespace dorv::ui {

ScreenPtr NewTreeScreen(std::shared_ptr<const client::Client> client,
                        const std::vector<client::HiddenEntry>& entries);

}  // namespace dorv::ui
