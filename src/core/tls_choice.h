#pragma once
// What the record says about TLS, in the terms of the network layer.

#include "core/command_record.h"
#include "net/tls.h"

namespace brimlet {

inline TlsSettings tls_settings_of(const CommandRecord& record) {
  TlsSettings s;
  s.ca_file = record.ca_file.str();
  s.verify = record.tls_no_verify == 0;
  s.cert_file = record.cert_file.str();
  s.key_file = record.key_file.str();
  s.key_passphrase = record.key_passphrase.str();
  return s;
}

inline bool uses_tls(const CommandRecord& record) {
  return record.tls_mode == kTlsYes || record.tls_mode == kTlsImplicit;
}

}  // namespace brimlet
