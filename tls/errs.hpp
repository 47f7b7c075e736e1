// The TLS layer's error values; their texts reach the logs unchanged.
#pragma once

#include "errors/error.hpp"

namespace tarvex {

inline const errors::Error ErrNoValidCert{"no valid leaf certificate was provided"};
inline const errors::Error ErrNoCert{
    "no leaf certificate(s) and/or matching private key(s) found/provided"};
inline const errors::Error ErrUnknownConfType{"unknown TLS configuration format"};

}  // namespace tarvex
