// The terminal runtime's names for the shared descriptor owner, EINTR helpers and errno texts.
#pragma once

#include "common/unique_fd.h"

namespace dorv::term {

using common::ErrnoText;
using common::ReadSome;
using common::UniqueFd;
using common::WriteAll;

}  // namespace dorv::term
