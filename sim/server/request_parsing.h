// What the simulated server reads from a request before it touches a file
// or a password: the Basic credentials, the path below a served folder and
// the login request's body.
#pragma once

#include <string>

namespace pelmo::sim {

// The name and password of an "Authorization: Basic <base64>" header value
// ("Basic" in any case). False for another scheme, bad base64 (or more than
// 4096 characters of it) and credentials without ":".
bool ParseBasicAuth(const std::string& header, std::string* name, std::string* password);

// A path below a served folder: segments separated by single "/", none
// empty, "." or "..", and no NUL.
bool IsSafeRelativePath(const std::string& rel);

// The user and password of a login request {"user": ..., "password": ...}.
// False when the body is not a JSON object with both as strings.
bool ParseLoginRequest(const std::string& body, std::string* user, std::string* password);

}  // namespace pelmo::sim
