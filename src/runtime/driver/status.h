// The result of an operation that gives back nothing but success or failure.
//
// Success is an engaged value; failure carries the error's text exactly as the system reports it
// (its own message texts, a library's or the operating system's), ready to log or pass on. Shared
// by the driver contract and the transports so that a transport need not see the contract.
#pragma once

#include <expected>
#include <string>

namespace driver {

// Success, or the error's text.
using Status = std::expected<void, std::string>;

}  // namespace driver
