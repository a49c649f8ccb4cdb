/* jqr18t: converts an intermediate markup file into a Navy DIF document.
 *
 * A host writes its document to an intermediate file and calls JQRT once per conversion.
 * The call runs the whole conversion on the caller's thread, reports progress through the
 * callback in steps of 2 percent (51 calls in a completed run) and returns a result code.
 * One conversion at a time per loaded library. */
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
#define JQRT_ABORTED 13            /* cancelled, or a hard error; the Navy DIF file is deleted */
#define JQRT_BUSY 14               /* called while a conversion is running; nothing was touched */

/* The host's progress routine: gets 0, 2, ..., 100; returning -1 asks for cancellation. */
typedef int16_t (*JqrtProgress)(int16_t percent);

/* Converts the intermediate file into the Navy DIF file at output_path.
 * intermediate_path may be empty (the path of an earlier call, or "JQR99INT.TMP", is used);
 * version_text and extra_options may be empty.  All strings are NUL-terminated. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
int16_t
JQRT(const char* intermediate_path, const char* output_path, const char* version_text,
     const char* extra_options, JqrtProgress progress);

#ifdef __cplusplus
}
#endif

#endif /* JQR18T_H */
