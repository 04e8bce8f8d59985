// The daemon's names for the shared descriptor owner and EINTR helpers.
#pragma once

#include "common/unique_fd.h"

namespace ravir {

using common::ErrnoText;
using common::RetryEintr;
using common::UniqueFd;

}  // namespace ravir
