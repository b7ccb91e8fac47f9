// Non-volatile storage of the unit: one namespace at a time, a folder "/home/<namespace>" holding one file per key.
//
// Every file is written whole or not at all: the bytes go to a temporary file beside it (mode 0600), which is
// flushed to the disk and then renamed over the old file, so a crash at any moment leaves either the old or the
// new content. The temporary file is one the write makes ("<key>.tmp"; "<key>.XXXXXX.tmp" while a link or a folder
// stands at that name): nothing is written through a link, and nothing the unit did not make is written into. The
// namespace folder is created with mode 0700 (and set to it when it exists). A failed call logs what failed (unless the
// calling thread asked for quiet) and leaves the reason for its caller (port::nvs_last_error). Callable from any thread
// but the audio and model threads; writes are serialised among themselves.
#pragma once

#include <cstddef>

typedef int nvs_handle_t;
typedef int esp_err_t;

#define NVS_READONLY 0
#define NVS_READWRITE 1

// Does nothing; 0.
esp_err_t nvs_flash_init();
// Makes "/home/<name>" the current namespace, creating the folder when missing. 0 when the folder exists now,
// 1 otherwise. The mode is ignored and the handle is not written.
esp_err_t nvs_open(const char* name, int mode, nvs_handle_t* handle);
// What a read gives when the file is missing, or was read and refused (larger than the buffer, an empty or
// unterminated text, a folder where the file belongs): the caller may write a value in its place.
#define NVS_READ_REFUSED (-1)
// What a read gives when the file could not be read (it would not open for another reason than its absence, or a
// read failed): it may hold a value, so the caller leaves it alone and tries again later (port::nvs_last_error).
#define NVS_READ_FAILED (-2)

// Reads the key's file into the buffer (at most *length bytes, the rest of the buffer zeroed). 0 ok; 1 when no
// namespace is open or the buffer is null; NVS_READ_REFUSED or NVS_READ_FAILED (above).
esp_err_t nvs_get_blob(nvs_handle_t handle, const char* key, void* buffer, size_t* length);
// Reads a NUL-terminated text file (at most *length bytes including the NUL); on success *length = bytes read.
// 0 ok; 1 when no namespace is open, buffer or length is null, or *length is 0; NVS_READ_REFUSED or
// NVS_READ_FAILED otherwise.
esp_err_t nvs_get_str(nvs_handle_t handle, const char* key, char* buffer, size_t* length);
// Writes the bytes as the key's file. 0 ok; 1 when no namespace is open, data is null or length is negative;
// -1 on a file error.
esp_err_t nvs_set_blob(nvs_handle_t handle, const char* key, const void* data, long length);
// Writes the text and its NUL as the key's file. 0 ok; 1 when no namespace is open or text is null; -1 on error.
esp_err_t nvs_set_str(nvs_handle_t handle, const char* key, const char* text);

namespace port {
// The folder of the open namespace on this machine's file system ("" when none is open).
const char* nvs_folder();
// Removes what writes cut short (a power cut between a write's temporary file and its rename) left in the open
// namespace's folder: the regular files named "<key>.tmp" of a key that `is_key` accepts and whose file is stored
// there, and "<key>.XXXXXX.tmp" of such a key while "<key>.tmp" is a link or a folder (the only case a write uses
// that name); nothing else (the key's own file is whole: the old content or the new). Call it at a start, before any
// write. How many were removed.
int nvs_remove_cut_writes(bool (*is_key)(const char* key));
// Tests: forgets the open namespace, as a fresh process would have none.
void nvs_forget_namespace();
// Number of files written completely since the process started (tests count writes with it).
long nvs_write_count();
// Why the calling thread's last failed write or failed read failed ("rename: Is a directory", "written: No space
// left on device", "read: Input/output error"): valid until the thread's next storage call.
const char* nvs_last_error();
// Bytes the calling thread's last successful nvs_get_blob read from the file (it may be fewer than the buffer).
long nvs_last_read_size();
// While on, the calling thread's writes, and its reads that fail (NVS_READ_FAILED), log nothing of their own
// failures: the caller reports them (with the reason from nvs_last_error) in its own words. A refused file is
// logged all the same.
void nvs_quiet_writes(bool quiet);
// Tests: a storage layer that fails on demand. Before each write the function is asked about the key; a non-zero
// answer (an errno value, e.g. ENOSPC) fails that write as the disk would, leaving the old file as it was. Null
// (the default) lets every write through.
void nvs_set_write_fault(int (*fault)(const char* key));
// Tests: the same for reads. At one step of each read (nvs_set_read_fault_step; by default the read of the bytes of
// an existing file) the function is asked about the key; a non-zero answer (an errno value, e.g. EIO) fails that
// step as the disk would, the file left as it is.
void nvs_set_read_fault(int (*fault)(const char* key));
// The steps of a read at which the read fault acts: Open, the file's open fails with the answer as its errno (ENOENT
// stands for a missing file); Measure, its fstat fails; Read, the first read of its bytes fails; ShortRead, the file
// ends early (half its bytes come, then the end; any non-zero answer).
enum class ReadStep { Open, Measure, Read, ShortRead };
// Tests: where the read fault acts from now on (ReadStep::Read until set).
void nvs_set_read_fault_step(ReadStep step);
// Bytes the disk of the open namespace has free for a new file (statvfs: what an unprivileged process may take),
// or -1 when that is not known (no namespace open, the query failed).
long long nvs_free_bytes();
// Tests: a function that answers nvs_free_bytes in place of the disk (a full disk without filling one). Null (the
// default): the disk answers.
void nvs_set_free_bytes_source(long long (*source)());
// Tests: a function run after the temporary file is complete and flushed, just before it is renamed over the old
// file (a test makes it end the process to stand for a power cut at that moment).
void nvs_set_before_rename_hook(void (*hook)(const char* temp_path));
// Tests: the call that makes a temporary file's data durable before its rename, in place of fsync (it is given the
// file's descriptor and answers as fsync does), so that a test sees each write sync what it renames. Null (the
// default): fsync.
void nvs_set_sync(int (*sync)(int fd));
}  // namespace port
