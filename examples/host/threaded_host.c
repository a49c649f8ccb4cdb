/* A threaded host in C: several threads convert documents at the same time, each through a
 * conversion object of its own; then a cancel made before a conversion ends it.
 *
 *   threaded_host DIRECTORY
 *
 * Writes DIRECTORY/doc-T-N.int for each thread T and document N, converts each to
 * DIRECTORY/doc-T-N.dif keeping the input, and checks what came back: every document
 * converted with 51 progress reports and the same bytes, and the cancelled one ended with 13.
 * Exits 0 when all held, 1 otherwise. */
#include <jqr18t.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

enum { kThreads = 4, kDocumentsPerThread = 10, kPathRoom = 4096 };

/* "Hello", a hard line end token (ESC GS "HNL" RS), "world"; with the version text "1" the
 * output begins as kExpected. */
static const char kHead[] =
    "Hello\x1b\x1dHNL\x1e"
    "world";
static const char kExpected[] =
    "\x1b[1$KHello\x1b[1$J\x1b"
    "Eworld";

struct Job {
  const char* directory;
  int thread;
  JqrtConversion* conversion;
  int reports;  /* progress reports of the current conversion, counted through `data` */
  int failures; /* documents that did not convert as expected */
};

static int write_file(const char* path, const char* bytes, size_t count) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 0;
  const int ok = fwrite(bytes, 1, count, f) == count;
  return fclose(f) == 0 && ok;
}

static int starts_with_file(const char* path, const char* prefix) {
  char bytes[64] = {0};
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  const size_t n = fread(bytes, 1, sizeof bytes - 1, f);
  fclose(f);
  return n >= strlen(prefix) && memcmp(bytes, prefix, strlen(prefix)) == 0;
}

/* The callback gets the job it was given with the request: no global state is needed. */
static int16_t count_report(void* data, int16_t percent) {
  (void)percent;
  ++((struct Job*)data)->reports;
  return 0;
}

static void* convert_documents(void* argument) {
  struct Job* job = argument;
  for (int n = 0; n < kDocumentsPerThread; ++n) {
    char input[kPathRoom], output[kPathRoom];
    snprintf(input, sizeof input, "%s/doc-%d-%d.int", job->directory, job->thread, n);
    snprintf(output, sizeof output, "%s/doc-%d-%d.dif", job->directory, job->thread, n);
    if (!write_file(input, kHead, sizeof kHead - 1)) {
      ++job->failures;
      continue;
    }
    JqrtRequest request = {0};
    request.intermediate_path = input;
    request.output_path = output;
    request.progress = count_report;
    request.progress_data = job;
    request.version_text = "1";
    request.flags = JQRT_KEEP_INTERMEDIATE;
    job->reports = 0;
    const int16_t result = jqrt_convert(job->conversion, &request);
    struct stat info;
    const int kept = stat(input, &info) == 0;
    if (result != JQRT_OK || job->reports != 51 || !kept || !starts_with_file(output, kExpected)) {
      fprintf(stderr, "%s: result %d, %d reports, input %s\n", input, result, job->reports,
              kept ? "kept" : "gone");
      ++job->failures;
    }
  }
  return NULL;
}

/* A cancel made while the object is idle applies to its next conversion: the run ends with
 * 13 and leaves no output. */
static int cancelled_run(const char* directory) {
  char input[kPathRoom], output[kPathRoom];
  snprintf(input, sizeof input, "%s/cancelled.int", directory);
  snprintf(output, sizeof output, "%s/cancelled.dif", directory);
  if (!write_file(input, kHead, sizeof kHead - 1)) return 0;
  JqrtConversion* conversion = jqrt_create();
  if (conversion == NULL) return 0;
  jqrt_cancel(conversion);
  JqrtRequest request = {0};
  request.intermediate_path = input;
  request.output_path = output;
  const int16_t result = jqrt_convert(conversion, &request);
  jqrt_free(conversion);
  struct stat info;
  return result == JQRT_ABORTED && stat(output, &info) != 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: threaded_host DIRECTORY\n");
    return 1;
  }
  mkdir(argv[1], 0777);
  struct Job jobs[kThreads];
  pthread_t threads[kThreads];
  int started = 0;
  for (int t = 0; t < kThreads; ++t) {
    jobs[t] = (struct Job){.directory = argv[1], .thread = t, .conversion = jqrt_create()};
    if (jobs[t].conversion == NULL) break;
    if (pthread_create(&threads[t], NULL, convert_documents, &jobs[t]) != 0) {
      jqrt_free(jobs[t].conversion);
      break;
    }
    ++started;
  }
  int failures = started == kThreads ? 0 : 1;
  for (int t = 0; t < started; ++t) {
    pthread_join(threads[t], NULL);
    jqrt_free(jobs[t].conversion);
    failures += jobs[t].failures;
  }
  const int cancelled = cancelled_run(argv[1]);
  printf("threaded: %d threads, %d documents, %d failed; cancelled run %s\n", started,
         started * kDocumentsPerThread, failures, cancelled ? "ended with 13" : "did not end");
  return failures == 0 && cancelled ? 0 : 1;
}
