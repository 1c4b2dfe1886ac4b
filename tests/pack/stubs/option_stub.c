/* A stand-in for the launcher: prints the option resources it finds the way the launcher looks
   them up, whether it was loaded at its preferred base, and whether the stub's other resources
   survived. Built for x86 and x64 by the pack tests. */
#include <stdio.h>
#include <windows.h>

/* Absolute pointers in initialised data: wrong unless the relocations were applied. */
static const wchar_t* const kOptions[] = {L"run_exe", L"use_stderr", L"verify_media",
                                          L"require_administrator", L"extra"};
static const char* const kLabels[] = {"RUN_EXE", "USE_STDERR", "VERIFY_MEDIA",
                                      "REQUIRE_ADMINISTRATOR", "EXTRA"};

static BOOL CALLBACK CountLanguage(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language,
                                   LONG_PTR count) {
  (void)module, (void)type, (void)name, (void)language;
  ++*(int*)count;
  return TRUE;
}

static void PrintOption(HMODULE module, int i) {
  HRSRC found = FindResourceW(module, kOptions[i], L"option");
  if (found == NULL) {
    printf("%s -\n", kLabels[i]);
    return;
  }
  const wchar_t* text = (const wchar_t*)LockResource(LoadResource(module, found));
  DWORD size = SizeofResource(module, found);
  int units = 0;
  while ((DWORD)units < size / 2 && text[units] != 0) ++units;
  char utf8[1024];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, units, utf8, sizeof utf8 - 1, NULL, NULL);
  utf8[n] = 0;
  int languages = 0;
  EnumResourceLanguagesW(module, L"OPTION", kOptions[i], CountLanguage, (LONG_PTR)&languages);
  printf("%s=%s size=%lu languages=%d\n", kLabels[i], utf8, (unsigned long)size, languages);
}

static void PrintResources(HMODULE module) {
  for (int i = 0; i < (int)(sizeof kOptions / sizeof kOptions[0]); ++i) PrintOption(module, i);
  HRSRC usertext = FindResourceW(module, L"usertext", L"lzmafile");
  printf("USERTEXT size=%lu\n", usertext ? (unsigned long)SizeofResource(module, usertext) : 0ul);
  printf("manifest=%d version=%d\n",
         FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) != NULL,
         FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)) != NULL);
}

/* With an argument, also loads that file as a module: a copy of this program marked as a library
   without an entry point, so that the loader maps it at another base and must apply its
   relocations. Its pointer table then shows whether they were applied, and its resources are read
   through the relocated image. */
int main(int argc, char** argv) {
  PrintResources(NULL);
  if (argc < 2) return 0;
  HMODULE self = GetModuleHandleW(NULL);
  HMODULE copy = LoadLibraryExA(argv[1], NULL, 0);
  if (copy == NULL) {
    printf("copy not loaded: %lu\n", GetLastError());
    return 1;
  }
  const ptrdiff_t delta = (const char*)copy - (const char*)self;
  const wchar_t* const* table = (const wchar_t* const*)((const char*)kOptions + delta);
  printf("copy rebased=%d relocated=%d\n", delta != 0,
         (const char*)table[0] == (const char*)kOptions[0] + delta);
  PrintResources(copy);
  return 0;
}
