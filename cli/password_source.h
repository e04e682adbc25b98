// Where the login password comes from: the environment variable
// PELMO_PASSWORD, else the controlling terminal with echo off. Never the
// command line, so it shows in no process list.
#pragma once

#include <string>

namespace pelmo::cli {

constexpr const char* kPasswordVariable = "PELMO_PASSWORD";

// Takes PELMO_PASSWORD out of the environment (so that no program started
// later inherits it), else asks on /dev/tty. False with `error` when there
// is neither; an empty password is refused too.
bool ReadPassword(std::string* password, std::string* error);

// Overwrites the text's bytes before it is released.
void WipeText(std::string* text);

}  // namespace pelmo::cli
