// What the two confirmation screens share: how they answer and how their question is laid out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tui/text/style.h"
#include "tui/ui/confirm_screen.h"
#include "tui/ui/fit_box.h"

namespace dorv::ui {

// Pops with a confirmAnswer for the question asked, or with a bare boolean when none was named.
Cmd answer(const std::optional<Asking>& asking, bool yes);

// The question as box parts (its first line kept longest, the explanation cut first), then `after`.
std::vector<BoxPart> questionParts(const std::string& question, std::vector<BoxPart> after,
                                   const text::Style* style = nullptr);

}  // namespace dorv::ui
