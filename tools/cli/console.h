// The terminal as pelmora-cli uses it: UTF-8 text with "\n" line ends on every
// system, so output can be compared byte for byte across systems.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::cli {

// Call once at start, before anything is written.
void PrepareConsole();

// The program's arguments as UTF-8, argv[0] first. On Windows argv holds them
// in the ANSI code page, which loses every character outside it (a province
// name, a path), so they are taken from the wide command line instead.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Whether standard input, or standard error, is an interactive terminal (on
// Windows a console: the NUL device is a character device too, but no terminal).
bool InputIsTerminal();
bool ErrorIsTerminal();

// Columns a terminal gives a UTF-8 text: two for each wide (East Asian)
// character, one for every other. Used to line up tables of Chinese names.
std::size_t TerminalColumns(std::string_view utf8);
// `utf8` followed by blanks up to `columns` terminal columns.
std::string PadToColumns(std::string_view utf8, std::size_t columns);

// The local time of `t`, thread-safe; false when it cannot be expressed.
bool LocalTimeOf(std::time_t t, std::tm& out);

}  // namespace pelmora::cli
