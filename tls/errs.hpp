// The TLS layer's error values; their texts reach the logs unchanged.
#pragma once

#include "errors/error.hpp"

namespace tarvex {

inline const errors::Error ErrNoValidCert{"no valid leaf certificate was provided"};
inline const errors::Error ErrNoCert{
    "no leaf certificate(s) and/or matching private key(s) found/provided"};
inline const errors::Error ErrUnknownConfType{"unknown TLS configuration format"};

// Refusals of the revocation check, with CRLs configured.
inline const errors::Error ErrCertRevoked{"a certificate of the client's chain is revoked"};
inline const errors::Error ErrCrlExpired{"the CRL of a CA of the client's chain has expired"};
inline const errors::Error ErrNoCrl{"no CRL for a CA of the client's chain"};

}  // namespace tarvex
