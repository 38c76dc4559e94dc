#pragma once
// Error values of the configuration package. An error about a key or field reads as the error's
// text, then " : ", then the key (About).
#include <string_view>

#include "common/rt/error.h"

namespace ziv::core::config {

using Error = common::rt::Error;

const Error& ErrNonSupportItem();     // "non-support config item"
const Error& ErrNonExistentItem();    // "non-existent config item"
const Error& ErrWrongValue();         // "wrong config item value"
const Error& ErrNonSupportObject();   // "non-support config object"
const Error& ErrNonSettableField();   // "non-settable config object field"
const Error& ErrNonSupportField();    // "non-support config object field"

// "<text of base> : <key><extra>"
Error About(const Error& base, std::string_view key, std::string_view extra = {});

}  // namespace ziv::core::config
