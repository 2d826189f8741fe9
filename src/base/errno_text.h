// The C library's description of an error number, as it words it.
#pragma once

#include <string>

namespace cofrix {

std::string errnoDescription(int errnum);

}  // namespace cofrix
