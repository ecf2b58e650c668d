// Preloaded by ctest.sh: libraries are never unloaded, so a leak inside a library that a program
// loaded at run time (the GL driver) still names that library when the leak check runs at exit,
// and lsan.supp can match it.
int dlclose(void* handle) {
  (void)handle;
  return 0;
}
