// The backend through the object door: a proxy of the service's shared
// stream object, so streams outlive the run.
#pragma once

#include <memory>

#include "ctl/Backend.h"

namespace ctl {

std::unique_ptr<Backend> MakeDoorBackend();

}  // namespace ctl
