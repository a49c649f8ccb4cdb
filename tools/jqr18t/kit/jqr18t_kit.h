/* jqr18t_kit.h: what lies around a conversion, as the jqr18t program does it, for a host that
 * calls the library from another language (the Python package calls it through ctypes).
 *
 * The rules here are the program's own, so that every door says and does the same: where an
 * output goes and how it is put in place, the private folders a run works in (made, locked,
 * marked, and reclaimed once their owner is dead), the line for each result code, and the
 * window around a malformed escape.  libjqr18t_kit.so holds them, apart from the library's
 * conversion routines and ABI.
 *
 * Texts are written into the caller's buffer: a routine returns the length of the whole text
 * (without its NUL) and writes as much of it as fits, NUL-terminated; a caller whose buffer was
 * too small calls again with a larger one.  Paths are NUL-terminated bytes.  Every routine may
 * be called from any thread; one output or folder object is used by one thread at a time. */
#ifndef JQR18T_KIT_H
#define JQR18T_KIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define JQRK_API __attribute__((visibility("default")))
#else
#define JQRK_API
#endif

/* How an output reaches its path. */
#define JQRK_REPLACE 0   /* renamed over a regular file (or none): whole or not at all */
#define JQRK_OVERWRITE 1 /* copied over a file one may write in a folder one may not */
#define JQRK_STREAM 2    /* written straight to a device, a FIFO or a socket */

/* ---- Results ------------------------------------------------------------------------------ */

/* What the line of a result names and knows. */
typedef struct JqrkResultContext {
  const char* input;  /* the intermediate file as the user named it; "-": standard input */
  const char* output; /* the Navy DIF file as the user named it; "-": standard output */
  const char* list;   /* the exception list, or NULL */
  int error;          /* errno behind the failure, 0 when not known */
  int cancelled;      /* non-zero: the user cancelled the run */
  int delivery;       /* JQRK_REPLACE, JQRK_OVERWRITE or JQRK_STREAM */
  int escape_known;   /* non-zero: escape_offset is where the malformed escape's ESC stands */
  uint64_t escape_offset;
  const char* escape_window; /* the bytes around it (jqrk_escape_window), or NULL */
  int lost_folder;           /* the output or list was named relative to a vanished folder */
  int placed;                /* a failed write came after the output took its name */
} JqrkResultContext;

/* `name` as a message shows it: on one line, and told apart from any other name (control
 * characters, bytes that are not UTF-8 and the backslash written as escapes). */
JQRK_API size_t jqrk_message_name(const char* name, char* text, size_t size);

/* The line for `code` (without the program's name or a line end); empty for 0. */
JQRK_API size_t jqrk_describe_result(int code, const JqrkResultContext* context, char* text,
                                     size_t size);

/* The exit status a command gives for a run that ended with `code`. */
JQRK_API int jqrk_exit_status(int code);

/* The window around the ESC at `offset` in the file at `path`, one line of the readable
 * notation; empty when it cannot be read or holds no ESC there. */
JQRK_API size_t jqrk_escape_window(const char* path, uint64_t offset, char* text, size_t size);

/* Why a run that ended with a failure the filter names by its code alone failed: the errno of
 * opening the input at `path` (3), of creating the list at `path` (6), or ENOSPC when the file
 * system of `folder` is full (4, 13); 0 when nothing is known. */
JQRK_API int jqrk_diagnose_open(const char* path);
JQRK_API int jqrk_diagnose_create(const char* path);
JQRK_API int jqrk_diagnose_write(const char* folder);

/* ---- Names ------------------------------------------------------------------------------- */

/* The output a request without one converts to: `input` with the extension .dif. */
JQRK_API size_t jqrk_default_output(const char* input, char* text, size_t size);
/* The name under which the output appears in an exception list. */
JQRK_API size_t jqrk_listed_name(const char* output, char* text, size_t size);
/* The exception list an option text names ("/PE=PATH", or the default list of "/PE"): 1 with
 * the path written, 0 for an option text that names none. */
JQRK_API int jqrk_option_list(const char* option, char* text, size_t size, size_t* length);
/* Why a door refuses the option text `option` (one that names another file to convert than
 * the door's input, "/T=PATH" in any case), as a line; empty when the filter may have it. */
JQRK_API size_t jqrk_refused_option(const char* option, char* text, size_t size);
/* Why a door refuses to convert the file at `path` (the readable notation, by its .jqn name or
 * its first bytes, or a Navy DIF document), as a line naming it as `shown` (by its path when
 * `shown` is NULL or empty); empty when it may be an intermediate file. */
JQRK_API size_t jqrk_wrong_kind_of_input(const char* path, const char* shown, char* text,
                                         size_t size);
/* The same by the first bytes alone, for the private copy at `copy` of a document told of as
 * `shown` (standard input, bytes in memory). */
JQRK_API size_t jqrk_wrong_kind_of_copy(const char* copy, const char* shown, char* text,
                                        size_t size);
/* Non-zero when `a` and `b` are one file (an output that is its own input). */
JQRK_API int jqrk_same_file(const char* a, const char* b);

/* ---- Private folders ---------------------------------------------------------------------- */

/* Where private folders go that belong in no output's folder: TMPDIR made absolute, whatever
 * its length, or /tmp.  0 (and errno) when TMPDIR is relative and the current folder is gone. */
JQRK_API size_t jqrk_temporary_root(char* text, size_t size);

/* Removes the private folders in `folder` that a run made and whose owner is dead; how many. */
JQRK_API int jqrk_reclaim(const char* folder);

/* The line that tells of `removed` folders reclaimed in `folder`. */
JQRK_API size_t jqrk_reclaim_notice(const char* folder, int removed, char* text, size_t size);

/* Who hears of folders reclaimed on the way (making a folder or an output reclaims first); the
 * default writes "jqr18t: " and the notice to standard error.  NULL: nobody. */
typedef void (*JqrkReclaimListener)(const char* folder, int removed);
JQRK_API void jqrk_set_reclaim_listener(JqrkReclaimListener listener);

typedef struct JqrkFolder JqrkFolder;

#define JQRK_NO_RECLAIM 0x1u /* the folder it is made in was reclaimed already */

/* A new private folder in `parent` (absolute), or in the temporary root when `parent` is NULL;
 * NULL on failure with `*error` the errno. */
JQRK_API JqrkFolder* jqrk_folder_make(const char* parent, unsigned flags, int* error);
JQRK_API const char* jqrk_folder_path(const JqrkFolder* folder);
/* Removes the folder with everything in it, and frees the object. */
JQRK_API void jqrk_folder_remove(JqrkFolder* folder);

/* ---- Outputs ------------------------------------------------------------------------------ */

typedef struct JqrkOutput JqrkOutput;

/* One output on its way to `path`; nothing is opened yet.  NULL when out of memory. */
JQRK_API JqrkOutput* jqrk_output_new(const char* path);

/* How it reaches its path, and the folder its private folder will be made in (the temporary
 * root for a stream or an overwrite); empty when the path cannot be written at all. */
JQRK_API int jqrk_output_delivery(const JqrkOutput* output);
JQRK_API size_t jqrk_output_folder_parent(const JqrkOutput* output, char* text, size_t size);

#define JQRK_STAGED 0x2u /* a private file even for a stream, whose bytes go out at commit */

/* Readies the output: a private file in a private folder of its own (for a stream without
 * JQRK_STAGED, the stream itself, opened as the shell's `>` opens it), after reclaiming what
 * dead runs left where the folder is made unless JQRK_NO_RECLAIM is given.  0, or the result code
 * 1 (cannot create) or 13 (a signal ended a wait, for a FIFO's reader say: the host acts on
 * it and may try again); jqrk_output_message() then has the line. */
JQRK_API int jqrk_output_open(JqrkOutput* output, unsigned flags);

/* The descriptor to write the bytes to, the private folder and the private file ("" for
 * none), valid until the output is committed or freed. */
JQRK_API int jqrk_output_fd(const JqrkOutput* output);
JQRK_API const char* jqrk_output_folder(const JqrkOutput* output);
JQRK_API const char* jqrk_output_private_path(const JqrkOutput* output);

/* Puts the written bytes in place (renamed, copied to the stream or over the file), reaching
 * the disk first unless `sync` is 0.  0, or 4 (cannot write) or 13 as above. */
JQRK_API int jqrk_output_commit(JqrkOutput* output, int sync);

/* The errno behind the last failure of open or commit, and its line for the output named as
 * `shown`. */
JQRK_API int jqrk_output_error(const JqrkOutput* output);
JQRK_API size_t jqrk_output_message(const JqrkOutput* output, const char* shown, char* text,
                                    size_t size);

/* Drops whatever was not committed and frees the object. */
JQRK_API void jqrk_output_free(JqrkOutput* output);

/* For a host that writes many outputs under private names beside their targets and renames
 * them itself, a group at a time: readies the open file `fd` to be renamed over `target` as
 * every output replaces a file (it takes the permissions and owner of the file it replaces, or
 * those of a new file) and, when `sync` is non-zero, waits for it to reach the disk.  0, or the
 * errno of what failed (EISDIR for a target that is a directory). */
JQRK_API int jqrk_ready_to_replace(int fd, const char* target, int sync);

/* ---- Signals ------------------------------------------------------------------------------ */

/* For a host that handles its own signals: a signal that interrupts a wait (a FIFO without a
 * reader, a slow pipe) ends it at once with result 13, so that the host can act on it. */
JQRK_API void jqrk_leave_signals_to_host(void);

#ifdef __cplusplus
}
#endif

#endif /* JQR18T_KIT_H */
