/* jqr18t: converts an intermediate markup file into a Navy DIF document.
 *
 * A host writes its document to an intermediate file and converts it with one call.  A call
 * runs the whole conversion on the caller's thread, reports progress through a callback in
 * steps of 2 percent (51 calls in a completed run) and returns a result code.
 *
 * Two ways in, on the same converter:
 *   JQRT            one conversion at a time per loaded library, on one state the library
 *                   keeps for itself;
 *   jqrt_create     a conversion object of the caller's: any number of them convert at the
 *   jqrt_convert    same time on different threads, each in its own fixed memory (about
 *   jqrt_free       100 KiB, whatever the size of the documents).
 */
#ifndef JQR18T_H
#define JQR18T_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of JQRT. */
#define JQRT_OK 0                  /* converted */
#define JQRT_CANNOT_CREATE 1       /* the Navy DIF file cannot be created */
#define JQRT_READ_ERROR 2          /* reading the intermediate file failed */
#define JQRT_CANNOT_OPEN 3         /* the intermediate file cannot be opened */
#define JQRT_WRITE_ERROR 4         /* writing the Navy DIF file failed */
#define JQRT_MALFORMED_ESCAPE 5    /* an ESC not followed by GS */
#define JQRT_LIST_CANNOT_OPEN 6    /* the exception list cannot be opened */
#define JQRT_LIST_WRITE_ERROR 7    /* writing the exception list failed */
#define JQRT_OUT_OF_MEMORY 8       /* the library's heap cannot supply a buffer */
#define JQRT_CONVERTED_WARNINGS 12 /* converted, some input was dropped */
#define JQRT_ABORTED 13            /* cancelled, stopped or a hard error (such as a full disk);
                                      the Navy DIF file deleted */
#define JQRT_BUSY 14               /* called while a conversion is running; nothing was touched */
#define JQRT_BAD_REQUEST 15        /* jqrt_convert without an object or a request; nothing done */

/* The host's progress routine: gets 0, 2, ..., 100; returning -1 asks for cancellation, and
 * any other value is ignored. */
typedef int16_t (*JqrtProgress)(int16_t percent);

/* Converts the intermediate file into the Navy DIF file at output_path.
 * intermediate_path may be empty (the path of an earlier call, or "JQR99INT.TMP", is used);
 * version_text and extra_options may be empty.  All strings are NUL-terminated.  One call at a
 * time: a call made while another runs (from its callback or another thread) gets JQRT_BUSY. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
int16_t
JQRT(const char* intermediate_path, const char* output_path, const char* version_text,
     const char* extra_options, JqrtProgress progress);

/* ---- Conversion objects --------------------------------------------------------------- */

/* A conversion object: its own state, its own fixed heap and its own table of open files.
 * Create one per thread that converts (or per conversion that may run at the same time); it
 * converts any number of documents, one after another.  Every conversion starts as on a newly
 * created object, except that the paths and the version text that options set stay in force
 * for the later conversions of the same object, as they do for JQRT. */
typedef struct JqrtConversion JqrtConversion;

/* A progress routine with the caller's own pointer: gets `data` and 0, 2, ..., 100; returning
 * -1 asks for cancellation (any other value is ignored), exactly as for JQRT's callback. */
typedef int16_t (*JqrtProgressCallback)(void* data, int16_t percent);

/* Flags of a request. */
#define JQRT_KEEP_INTERMEDIATE 0x1u /* a completed run leaves the intermediate file in place */

/* One conversion.  Zero-initialise it and set what you need; NULL strings count as empty. */
typedef struct JqrtRequest {
  const char* intermediate_path; /* empty: the path of this object's previous conversion */
  const char* output_path;       /* the Navy DIF file to write */
  const char* version_text;      /* may be empty */
  const char* extra_options;     /* one option text, as JQRT takes it; may be empty */
  JqrtProgressCallback progress; /* may be NULL */
  void* progress_data;           /* handed to `progress` */
  unsigned flags;                /* JQRT_KEEP_INTERMEDIATE */
  /* The name the exception list gives the Navy DIF file; NULL or "": output_path.  For a host
   * that writes under a private name and renames the file into place afterwards. */
  const char* listed_output_path;
} JqrtRequest;

/* A new conversion object, or NULL when its memory cannot be had. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
JqrtConversion*
jqrt_create(void);

/* Converts as JQRT does, with the same bytes, result codes, progress calls and files left on
 * disk (a run that completes deletes the intermediate file unless JQRT_KEEP_INTERMEDIATE is
 * set).  JQRT_BUSY when this object is converting already (from the callback, or from another
 * thread); JQRT_BAD_REQUEST when `conversion` or `request` is NULL. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
int16_t
jqrt_convert(JqrtConversion* conversion, const JqrtRequest* request);

/* Asks the conversion running on `conversion` to end as cancelled, as if its callback had
 * returned -1; any thread may call it, at any time.  The run still goes to its end, then
 * deletes its Navy DIF file and returns 13.  A cancel made while the object is idle applies
 * to its next conversion, whatever becomes of it (one that fails early, with 1 or 3, uses it
 * up too); JQRT_BUSY and JQRT_BAD_REQUEST leave it pending.  NULL is ignored. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
void
jqrt_cancel(JqrtConversion* conversion);

/* Ends the conversion running on `conversion` at once; any thread may call it, at any time,
 * the progress callback included.  The run stops at its next read of the intermediate file
 * (it reads in blocks of at most 8 KiB, so within a fraction of a second, also while a writer
 * keeps appending to the file), or where it goes on without reading (writing a column block's
 * rows, waiting for an exception list another run holds) within a line or a block, and returns
 * JQRT_ABORTED (13) whatever result it was heading for: it deletes the Navy DIF file it created
 * and keeps the intermediate file, whatever the flags say, and its callback is not called
 * again.  Its temporary files are deleted, and an exception list keeps what the run
 * appended to it, as after any run that ends early.  A stop that comes once the run has
 * begun its last step (deleting the intermediate file and returning its result) does
 * nothing.  On an idle object it does nothing either: it never reaches a later conversion
 * (unlike jqrt_cancel).  NULL is ignored. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
void
jqrt_stop(JqrtConversion* conversion);

/* How far into the intermediate file the last conversion on `conversion` read: the bytes it
 * consumed (bytes the converter looked at ahead and gave back to the input do not count), the
 * file's size after a run that read it to its end.  After a run that returned
 * JQRT_MALFORMED_ESCAPE it is instead the offset of the ESC byte that GS did not follow,
 * counted from 0 as od and hexdump count.  While a conversion runs, the count as of its latest
 * progress report (any thread may ask); the reports go by the file's size at the start, so on
 * a file that grows while it is read the count stands still once they reach 98 percent, until
 * the run ends.  0 for NULL and before the object's first conversion. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
uint64_t
jqrt_input_offset(const JqrtConversion* conversion);

/* Releases the object and everything it holds, whatever its last result; NULL is ignored.
 * While a conversion runs on it (the call comes from its callback or another thread) it does
 * nothing at all: the run goes on, and the object is to be freed once jqrt_convert returned. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
void
jqrt_free(JqrtConversion* conversion);

#ifdef __cplusplus
}
#endif

#endif /* JQR18T_H */
