// The terminal runtime's names for the shared descriptor owner and EINTR helpers.
#pragma once

#include "common/unique_fd.h"

namespace dorv::term {

using common::ReadSome;
using common::UniqueFd;
using common::WriteAll;

}  // namespace dorv::term
