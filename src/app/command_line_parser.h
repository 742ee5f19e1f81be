// The command line of tarnquill: declares, parses and checks the options and stores them in the
// process's command-line values (core/command_line.h), the cluster-client flag and the shared
// base path. Parsed with Boost.Program_options in its default style (long options with "--" and
// their value after a blank or "=", short options with "-", unambiguous abbreviations).
//
// Failures: a rejected command line (an unknown option, a bad value, an argument that is no
// option's) writes its reason on standard error (an empty line, the text, an empty line, then the
// program name and " --help for usage information") and answers false; the help and the version
// go to standard output and also answer false. Nothing is stored then.
#pragma once

// Parses argv; true when the run may go on. Otherwise the run ends with exit_code: 0 after the
// version, kExitCommandLine (1) after the help or a rejected line.
bool ParseCommandLine(int argc, char** argv, int& exit_code);
// Whether argv asks for the version and not the help, looked at before the command line is
// parsed: the version is then the only line written. Nothing is checked or written.
bool RequestsVersion(int argc, char** argv);
// Whether argv asks for the explain mode ("--mode x"), looked at before the command line is
// parsed: that mode keeps standard output for its answers from the first log line on. Nothing
// is checked or written; a command line that does not parse asks for no mode.
bool RequestsExplainMode(int argc, char** argv);
