// The shared record validator. A record hands it one entry per field: the field's path, its
// name, its value and its rules ("required,file", "omitempty,uri", "oneof=A B", "number,min=1",
// "duration", "size,minsize=1GiB"). Every field is checked; each field's rules run left to right
// and the first that fails is reported.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace tarvex {

struct ValidationField {
  std::string key;   // the field's path, such as Args.CommonArgs.TlsConfig
  std::string name;  // its last element, such as TlsConfig or CACerts[1]
  // The value; std::nullopt for an absent optional field (or an absent list).
  std::optional<std::string> value;
  std::string rules;
  // True for optional fields and lists: "required" then asks for presence and "omitempty"
  // skips only an absent value, so a present empty text still meets the later rules.
  bool nullable = false;
};

class Validator {
 public:
  // One line per failing field, "Key: '%s' Error:Field validation for '%s' failed on the '%s'
  // tag", joined by line breaks.
  errors::Status Struct(const std::vector<ValidationField>& fields) const;
};

// The library's one validator, shared by every record that is validated.
const Validator& Validate();

// The single rules, exposed for their own tests.
bool IsFile(const std::string& path);
bool IsDirPath(const std::string& path);
bool IsUri(const std::string& text);

}  // namespace tarvex
