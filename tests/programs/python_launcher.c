/* The Python interpreter as a program of this build: with the build's sanitizer linked in, the
 * library's routines that Python calls through ctypes are checked as the tests' own are. */
extern int Py_BytesMain(int argc, char **argv);

int main(int argc, char **argv) {
  return Py_BytesMain(argc, argv);
}
