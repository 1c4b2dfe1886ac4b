// The program a package runs, named by its path inside the extraction folder: the tool checks it
// when it packs, the launcher again before it starts the program.
#pragma once

// Whether `run_exe` names a file inside the extraction folder: not empty, no root, no drive, no
// ':' and no component made of two or more dots.
bool IsRunExeInsideFolder(const char16_t* run_exe);
