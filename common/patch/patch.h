#pragma once
// Hot-patch registration: the process registers with the platform's hot-patch service under the name
// "tolv" while it initialises. The patch hooks and buffers the platform finds by name are defined in
// patch_hooks.c and exported from the worker's dynamic symbol table.
#include <string_view>

namespace common::patch {

inline constexpr const char* kProcName = "tolv";
inline constexpr size_t kProcNameField = 32;

// Copies src and a terminating NUL into the 32-byte field; false (the field untouched) when src does
// not fit (32 bytes or more).
bool strCopy(char (&dst)[kProcNameField], std::string_view src);

// Package initialisation: TUMO_PAT_TalexPatchInit, then TUMO_PAT_ModuleInit with the record of
// "tolv"; failures are logged and the process runs on without hot patches.
void PatchInit();

}  // namespace common::patch
