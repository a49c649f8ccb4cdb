/* A host application in C: writes a small intermediate document, has the filter convert it
 * and prints what came back.
 *
 *   example_host DIRECTORY
 *
 * The document is written to DIRECTORY/JQR99INT.TMP and converted to DIRECTORY/OUT.DIF.
 * Exits with the filter's result code, or 1 when the run did not behave as a host expects. */
#include <jqr18t.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int progress_calls = 0;
static int last_percent = -1;

/* The filter reports 0, 2, ..., 100; returning -1 would cancel the run. */
static int16_t on_progress(int16_t percent) {
  ++progress_calls;
  last_percent = percent;
  return 0;
}

static int write_file(const char* path, const char* bytes, size_t count) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 0;
  const int ok = fwrite(bytes, 1, count, f) == count;
  return fclose(f) == 0 && ok;
}

static void print_readably(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return;
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (c == 0x1b) {
      fputs("ESC ", stdout);
    } else if (c >= 0x20 && c < 0x7f) {
      putchar(c);
    } else {
      printf("<%02X>", c);
    }
  }
  putchar('\n');
  fclose(f);
}

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) > 60) {
    fprintf(stderr, "usage: example_host DIRECTORY (of at most 60 characters)\n");
    return 1;
  }
  char intermediate[80], output[80];
  snprintf(intermediate, sizeof intermediate, "%s/JQR99INT.TMP", argv[1]);
  snprintf(output, sizeof output, "%s/OUT.DIF", argv[1]);
  mkdir(argv[1], 0777);

  /* "Hello", a hard line end token (ESC GS "HNL" RS), "world". */
  static const char document[] =
      "Hello\x1b\x1dHNL\x1e"
      "world";
  if (!write_file(intermediate, document, sizeof document - 1)) {
    perror(intermediate);
    return 1;
  }

  const int16_t result = JQRT(intermediate, output, "1", "", on_progress);
  printf("result %d, %d progress calls, last %d %%\n", result, progress_calls, last_percent);
  if (result != JQRT_OK) return result;
  print_readably(output);

  struct stat info;
  const int intermediate_gone = stat(intermediate, &info) != 0;
  if (progress_calls != 51 || last_percent != 100 || !intermediate_gone) {
    fprintf(stderr, "the run did not behave as documented\n");
    return 1;
  }
  return 0;
}
