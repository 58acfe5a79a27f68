// Passwords kept off the command line, where every user of the machine can
// read them in the process list: one line from standard input, or a prompt
// on the terminal that does not echo what is typed.
#pragma once
#include <optional>
#include <string>

namespace veskhost {

// One line of standard input, without its line end (LF or CR LF). Throws
// Usage, naming `option`, when standard input ends before any character.
std::string ReadStdinLine(const std::string& option);

// When standard input is a terminal: writes `prompt` to standard error and
// reads one line with echo off (restored on every exit path, a signal
// included). nullopt when standard input is not a terminal.
std::optional<std::string> PromptNoEcho(const std::string& prompt);

// Overwrites a string's characters before it goes.
void Wipe(std::string& secret);

}  // namespace veskhost
