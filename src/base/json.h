// Pieces of JSON text written exactly as the platform's standard JSON writer
// writes them, so that hosts comparing texts byte for byte see the same output.
#ifndef FENRA_BASE_JSON_H_
#define FENRA_BASE_JSON_H_

#include <string>
#include <string_view>

namespace fenra::base {

// Appends s as a quoted JSON string: \" \\ \n \r \t \b \f, other control
// characters as \u00XX, '<' '>' '&' as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and each invalid UTF-8 byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a float in the shortest form that reads back as the same number:
// plain decimal when 1e-6 <= |d| < 1e21 (or d is zero), otherwise exponent
// form ("1e+21", "1.5e-7"). Returns false, appending nothing, for NaN and
// infinities, which JSON cannot hold.
bool AppendJsonFloat(std::string& out, double d);
// The same for a 32-bit float: the shortest form that reads back as that float.
bool AppendJsonFloat32(std::string& out, float f);

}  // namespace fenra::base

#endif  // FENRA_BASE_JSON_H_
