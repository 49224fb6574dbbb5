// The command line as a map from option words ("-h") to the text that followed
// them. Filled once before main runs; read-only afterwards.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace baseapp {

using ArgsMap = std::map<std::string, std::string, std::less<>>;

/// Builds the map from the arguments after the program name: a word starting
/// with '-' is a key; other words join its value with single blanks; words
/// before the first key and empty words are ignored; a repeated key keeps the
/// later value.
ArgsMap ParseArgs(std::span<const char* const> args);

/// The process's map.
const ArgsMap& Args();
/// True when the process was given the option `key` (its value is not looked at).
bool IsArgsParam(std::string_view key);
/// The first process argument, as given.
const std::string& ProgramName();

}  // namespace baseapp
