// The library's error values for the transfer; their texts reach the logs unchanged. The TLS
// layer's own values are in tls/errs.hpp.
#pragma once

#include "errors/error.hpp"

namespace tarvex {

inline const errors::Error ErrIncompleteData{
    "the amount of data written/received did not match expected size"};

}  // namespace tarvex
