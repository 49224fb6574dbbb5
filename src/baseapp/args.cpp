#include "baseapp/args.h"

#include <vector>

namespace baseapp {
namespace {

// Pointers, not objects: they are constant-initialised, so no constructor can
// run after FillArgs and wipe what it stored.
const ArgsMap* g_args = nullptr;
const std::string* g_program = nullptr;

// Runs from .init_array: glibc hands the process arguments to these functions,
// so the map is complete before main and before any static object needs it.
void FillArgs(int argc, char** argv, char**) {
  if (argc < 1 || argv == nullptr) return;
  g_program = new std::string(argv[0] ? argv[0] : "");
  std::vector<const char*> rest;
  for (int i = 1; i < argc; ++i) rest.push_back(argv[i]);
  g_args = new ArgsMap(ParseArgs(rest));
}

[[gnu::section(".init_array"), gnu::used]] void (*g_fillArgs)(int, char**, char**) = FillArgs;

}  // namespace

ArgsMap ParseArgs(std::span<const char* const> args) {
  ArgsMap map;
  std::string key;
  std::string value;
  bool pending = false;
  for (const char* a : args) {
    if (a == nullptr || *a == '\0') continue;
    std::string_view arg = a;
    if (arg[0] == '-') {
      if (pending) map[key] = value;
      key = arg;
      value.clear();
      pending = true;
    } else if (pending) {
      if (!value.empty()) value += ' ';
      value += arg;
    }
  }
  if (pending) map[key] = value;
  return map;
}

const ArgsMap& Args() {
  static const ArgsMap kNone;
  return g_args ? *g_args : kNone;
}

bool IsArgsParam(std::string_view key) { return Args().find(key) != Args().end(); }

const std::string& ProgramName() {
  static const std::string kNone;
  return g_program ? *g_program : kNone;
}

}  // namespace baseapp
