// The backend through the local SOAP service, found by its port block.
#pragma once

#include <memory>

#include "ctl/Backend.h"

namespace ctl {

std::unique_ptr<Backend> MakeSoapBackend();

}  // namespace ctl
