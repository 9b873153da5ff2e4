// The terminal as pelmora-cli uses it: UTF-8 text with "\n" line ends on every
// system, so output can be compared byte for byte across systems.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::cli {

// Call once at start, before anything is written. On Windows, standard output
// and error that are a console get their text through WriteConsoleW (UTF-8
// bytes otherwise, whatever the console's code page) and standard input that is
// a console is read with ReadConsoleW, so Chinese answers arrive as UTF-8;
// escape sequences are turned on where the console takes them.
void PrepareConsole();

// printf to standard output or error through the streams PrepareConsole set
// up, so every line takes the same way to the console.
// (The formats are the C library's own: on mingw-w64 its standard one, not msvcrt's.)
#if defined(__MINGW32__)
#define PELMORA_PRINTF_LIKE __attribute__((format(gnu_printf, 1, 2)))
#else
#define PELMORA_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#endif
void Print(const char* format, ...) PELMORA_PRINTF_LIKE;
void PrintError(const char* format, ...) PELMORA_PRINTF_LIKE;
#undef PELMORA_PRINTF_LIKE

// A line redrawn in place on standard error: "\r", the line, then the rest of
// the previous one cleared, by an escape sequence where the terminal takes
// them, by blanks where not. `lastColumns` carries the previous line's width.
std::string RewrittenLine(std::string_view line, std::size_t& lastColumns);

// True when standard error takes the terminal's escape sequences (on Windows:
// a console whose virtual terminal processing could be turned on).
bool ErrorTakesEscapes();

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
