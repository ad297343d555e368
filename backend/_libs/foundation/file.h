// file_: paths beside the executable, parts of a path, whole-file and block I/O, the status of a
// path, directory creation, watched files, and whole directory trees (copy, removal, listing,
// comparison). Owns the static path buffers and the watched-file list below; every new text or
// array it returns belongs to the caller, who frees it with free() (path arrays with
// file_list_plain_free).
//
// Conventions shared by every function here:
// - A data length below 0 means the data is a text that runs to its NUL.
// - Writers refuse a path that holds two dots in a row anywhere (also 'a..b') with -1.
// - Files the module creates get mode 0600 and directories it makes on its own get 0750; the
//   process umask applies on top.
// - The functions that replace a whole file (file_replace, file_save, file_solid_write, copies
//   with overwrite) write the new content in full beside it before the old one goes; file_write
//   truncates in place.
// - Symbolic links met inside a tree are never followed: removal unlinks the link, copies
//   recreate the link itself, walks do not descend into it.
// - Status functions answer 0 for anything they cannot find out.
// Single-threaded: the static buffers and the watched-file list are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Process-wide state ----

enum { FILE_PATH_MAX = 4096 };

// The executable's directory, filled by the first successful file_here and kept for the process.
extern char file_here_exe_path[FILE_PATH_MAX];
// The result of the last file_here; overwritten by each call.
extern char file_here_path[FILE_PATH_MAX];

// One watched file of file_changed.
struct file_change {
    char *path;      // owned copy of the path given to file_changed
    int64_t size;    // size seen by the last file_changed of this path (0 at first)
    uint32_t mtime;  // modification time in seconds seen by the last call (0 at first)
};

// The watched files, grown one record at a time; NULL while the list is empty.
extern file_change *file_changes;
extern int32_t file_changes_count;

// Fault-injection hook for tests, null in production: called before each step of a whole
// replacement, a staged folder and its commit, an exchange, a folder sync, a hard link and a move
// of a tree ("temp", "mode", "mkdir", "write", "sync", "rename", "exchange", "sync folder",
// "link", "move") with the step's name, so that a test also counts the syncs through it; a
// non-zero result makes that step fail with it as the errno. A test may also end the process
// there, to leave what a crash at that step leaves.
extern int (*file_on_step)(const char *step);

// Running total of the last file_dirsize (reset at the start of each call).
extern int64_t file_dirsize_total;

// ---- Paths beside the executable ----

// The executable's directory + "/" + path (a leading "/" of path is joined all the same),
// normalised by file_realpath into file_here_path, which is returned. The result is the empty
// text when the path climbs above the root. NULL for a NULL path, when the executable's path
// cannot be read ("file_exefile readlink error" is printed; the next call tries again) or when the
// join would not fit in FILE_PATH_MAX bytes. The next call overwrites the result.
char *file_here(const char *path);
// A new copy of file_here(path), or NULL when file_here gives NULL. path must not be NULL.
char *file_exedir(const char *path);
// Textual normalisation, without touching the file system: empty and "." components vanish and
// ".." removes the last kept component; a leading "/" is kept. 'a/./b/../c/' gives "a/c", "/"
// gives "/", "." gives "". The result goes to out, which must hold strlen(path) + 1 bytes, or to
// new memory of that size when out is NULL. NULL for a NULL path or when a ".." finds nothing to
// remove (out then holds the empty text).
char *file_realpath(const char *path, char *out);
// Appends src at the terminator of dst and returns the position of the new terminator, so that
// appends can be chained. dst must have room.
char *faststrcat(char *dst, const char *src);
// The executable's full path into out (FILE_PATH_MAX bytes, cleared first); when it lies below
// the working directory it is given relative to it, beginning with "./". 0, or -1 after printing
// "file_exefile readlink error" or "file_exefile getcwd error" with perror.
int file_exefile(char *out);
// file_exefile cut at its last "/" (the executable's directory). 0, or -1 as file_exefile.
int file_exepath(char *out);
// Reads at most size bytes of "/proc/self/cmdline" (the arguments, each ended by a NUL) into buf
// and puts a NUL after them, so buf must hold size + 1 bytes. The count read; 0 when the file
// cannot be opened; -1 when reading fails.
int64_t file_get_cmdline(char *buf, int64_t size);
// Walks the NUL-separated arguments of cmdline within len bytes. With a name: the first argument
// that begins with the name and continues with "=" gives the text after "=", and an argument equal
// to the name gives the argument itself. Without one: argument number index (from 0). The result
// points into cmdline; NULL when nothing fits.
const char *file_get_arg_value(const char *cmdline, int64_t len, const char *name, int index);

// ---- Parts of a path (all look at the whole path text) ----

// The text after the last "/", or the whole path without one. path must not be NULL.
const char *file_name(const char *path);
// The text after the last "." of the whole path ('dir.d/file' gives 'd/file'); a shared empty
// text when there is no "." or the last "." is the path's first character. NULL for NULL.
const char *file_ext(const char *path);
// Cuts path in place at its last "." and returns it; NULL for NULL.
char *file_title(char *path);
// A new copy of path cut at its last "."; NULL for NULL.
char *file_title_copy(const char *path);
// Cuts path in place at its last "/" and returns it; without "/" the path is emptied and the
// result is NULL. NULL for NULL.
char *file_parent(char *path);
// A new copy of the part before the last "/"; NULL without "/" or for NULL.
char *file_parent_copy(const char *path);
char *file_dir(const char *path);
// A new text dir + "/" + path ("/" left out when path begins with one). NULL when dir or path is
// NULL, path contains "..", or the join would not fit in FILE_PATH_MAX bytes.
char *file_subpath(const char *dir, const char *path);
// The same in a static FILE_PATH_MAX buffer that the next call overwrites.
const char *file_sub(const char *dir, const char *path);
// 1 when file_subpath(dir, path) names an existing entry, else 0.
int file_exists_in_dir(const char *dir, const char *path);

// ---- Whole files and blocks ----

// The whole file in new memory of its size + 1, with a NUL after the data; *len is set to 0 first
// and then to the size. NULL when the file cannot be opened or read, or is empty.
char *file_read(const char *path, int64_t *len);
// file_read as a text; NULL for a NULL path, a missing, unreadable or empty file.
char *file_read_text(const char *path);
// Creates or truncates the file (mode 0600 when created) and writes the data. The count written;
// -1 when path or data is NULL or the path contains "..", -2 when the file cannot be opened.
int64_t file_write(const char *path, const void *data, int64_t len);
// Creates an empty file (mode 0600) unless the path exists. 0 when made or already there; -1 for
// a NULL path, one that contains "..", or when creation fails.
int file_create(const char *path);
// Replaces the file with the data. When it does not exist yet its missing parent directories are
// made (mode 0750). The data goes to a temporary file beside the target that is synced and renamed
// over it only once every byte is written, so the old content stays when anything fails. Unlike
// file_replace, the result is always a new file of mode 0600, and a symbolic link at the path is
// itself replaced. The length;
// -1 when path or data is NULL or the path contains ".." (checked before anything is touched);
// -2 when the new content could not be written in full (the old file is kept).
int64_t file_save(const char *path, const void *data, int64_t len);
// Replaces the file at path whole with the data, so that readers and a crash see the old content
// or the new one, never a mix: the data goes to a new hidden file in the same folder, which is
// synced and renamed over the file, and the folder is synced after the rename (a failure of that
// last sync is not reported). A new file gets mode 0600; an existing one keeps its permission
// bits. A symbolic link at the path stays: the file at the end of its chain of links is the one
// replaced, or made when the link dangles. Missing parent directories are not made, and a path
// with ".." is accepted. 0, or the errno value of the step that failed (EINVAL for a NULL path or
// data); the file at the path is then as it was, and the temporary file is removed.
int file_replace(const char *path, const void *data, int64_t len);
// file_replace without its syncs, for documents that may be lost with the last moments before a
// crash of the machine: the data goes to a new hidden file beside the file and is renamed over
// it, so that readers and a killed process see the old content or the new one, never a mix, but
// nothing waits for the disk. Until the system has written both back, a crash of the machine may
// leave the old content or, on some file systems, an empty file; a caller that needs the name on
// the disk syncs the folder (file_sync_dir). Otherwise as file_replace.
int file_replace_unsynced(const char *path, const void *data, int64_t len);
// file_replace for a file that holds secrets: the new file has mode 0600 whatever the old one
// had. It is made so and renamed into place, so that no moment shows the content with wider bits
// (no chmod follows the write). Otherwise as file_replace.
int file_replace_private(const char *path, const void *data, int64_t len);
// Waits until the names made, renamed or removed in the directory are on the disk (fsync of the
// directory; what the files hold is theirs to sync), so that one call covers every change of
// names in it since its last sync. Runs file_on_step("sync folder") first. 0, or the errno of the
// open or the sync (EINVAL for a NULL path).
int file_sync_dir(const char *path);
// The name of every replacement temporary this library makes beside its target (file_replace,
// file_replace_unsynced, file_save, copies with overwrite, file_stage_dir_in): this prefix and
// six letters or digits. Hidden so that walks skip it; a crash may leave one behind, which
// file_stage_temps moves into a staging area.
#define FILE_TEMP_PREFIX ".replace~"
// 1 when the last name of an entry is of that form (FILE_TEMP_PREFIX and exactly six letters or
// digits), else 0 (also for NULL).
int file_is_temp_name(const char *name);
// A new folder (mode 0750) under a temporary name inside the folder dir (a staging area of the
// caller's on the file system of the path the tree is meant for, so that the commit stays one
// rename), holding the given empty sub-folders (a null-terminated list, or NULL), where a caller
// builds a tree that file_commit_dir puts at its path whole. A new text of its path, or NULL with
// errno (nothing is left then).
char *file_stage_dir_in(const char *dir, const char *const *folders);
// Moves the file or tree at path, in one rename, into the first folder of areas (a
// null-terminated list) that lies on its file system, under a new temporary name there: the
// name at path is free at once, and what it held can be removed later by whoever owns the
// area. Runs file_on_step("stage") before each rename; a failure there is taken as the rename's
// errno. A new text of the path it went to, or NULL with errno (EXDEV when no area lies on its
// file system, EINVAL for a NULL argument); nothing moved then.
char *file_stage_into(const char *path, const char *const *areas);
// Syncs the staged folder and renames it to path, which must not exist (EEXIST, also for an empty
// folder), then syncs the folder above. So a crash leaves no tree at path or the whole one. 0, or
// the errno of the failed step; the staged tree is removed then.
int file_commit_dir(const char *staged, const char *path);
// Puts each of two paths of one file system in the other's place in one step, so that a crash
// leaves both as they were or both exchanged; when one of them names nothing, the other is
// renamed to it (nothing is replaced then). The folders above are synced after. 0, or the errno of
// the failed step (ENOENT when neither exists; EINVAL from a file system that cannot exchange),
// nothing changed then.
int file_exchange(const char *a, const char *b);
// Appends the data, creating the file (mode 0600). The count written; -1 for a NULL path or
// data, -2 when the file cannot be opened.
int64_t file_append(const char *path, const void *data, int64_t len);
// Replace-by-rename with a backup: writes path + ".tmp" synchronously, moves the old file to
// path + ".old", moves the temporary file to path and removes the backup. The length on success,
// leaving neither ".tmp" nor ".old" behind. Failures leave the target as it was and remove the
// temporary file:
//   -1 path or data is NULL; -2 an old temporary file cannot be removed; -4 the temporary file
//   cannot be created; -3 it cannot be fully written; -5 the old file cannot be moved aside;
//   -6 the new file cannot be moved in (the backup is moved back).
// Between moving the old file aside and moving the new one in, a crash leaves the old content
// under path + ".old".
int64_t file_solid_write(const char *path, const void *data, int64_t len);
// Opens the file for writing without truncating it (created with mode 0600 when missing) and
// writes len bytes at offset. The count written, or -1 when it cannot be opened.
int64_t file_write_block(const char *path, int64_t offset, const void *data, uint32_t len);
// Reads up to len bytes at offset into buf. The count read, or -1 when it cannot be opened.
int64_t file_read_block(const char *path, int64_t offset, void *buf, uint32_t len);
// Inserts the data at offset of the open file fd (opened for reading and writing), moving the
// rest of the file up in blocks of at most 1 MiB. At or beyond the end the data is simply written
// there (a gap reads as zeros). The count of the final write, or -1 when moving fails.
int64_t file_insert_fd(int fd, int64_t offset, const void *data, int64_t len);
// Removes count bytes at offset, moving the rest of the file down in blocks of block_size bytes.
// 0 when done, also when offset + count lies beyond the end (the file is then left as it was);
// -1 when the file cannot be opened, an argument is negative or block_size is not positive, or a
// move or the final truncation fails.
int file_trunc(const char *path, int64_t offset, int64_t count, int64_t block_size);

// ---- Status of a path ----

// 1 when the path exists (files and directories, through links); 0 for NULL.
int file_exists(const char *path);
// 1 when the path can be opened as a directory.
int file_direxists(const char *path);
// file_exists or file_direxists.
int file_pathexists(const char *path);
// 1 when stat reports a directory (file_isdir) or a regular file (file_isfile); 0 when stat fails
// or the path is null.
int file_isdir(const char *path);
int file_isfile(const char *path);
// 4 for a directory, 8 for anything else that stat accepts, 0 for NULL or failure.
int file_type(const char *path);
// The mode bits (type and permissions) that stat reports.
uint32_t file_mode(const char *path);
// Modification time and status-change time (not a creation time), in seconds.
uint32_t file_modified(const char *path);
uint32_t file_created(const char *path);
// Sets the modification time, keeping the access time. 0, or -1 when the path cannot be changed.
int file_set_modified(const char *path, uint32_t seconds);
// Size in bytes.
uint64_t file_size(const char *path);
// Size of an open file.
int64_t file_fdsize(int fd);
int64_t file_size_fd(int fd);
// Bytes free on the path's file system, the blocks reserved for the superuser included.
uint64_t file_freespace(const char *path);

// ---- Directories and names ----

// Makes the directory and every missing parent. mode 0 means 0777 less the umask. The directory
// itself gets mode; parents made on the way get mode plus owner write and search, so that the
// walk can go on below them. "." and "/" and an existing directory succeed. 0, or -1 with errno.
int file_mkpath(const char *path, uint32_t mode);
// file_mkpath of the part before the last "/" of a file path; -1 when it has no "/".
int file_mkfilepath(const char *path, uint32_t mode);
// file_mkpath of dir + "/" + path; -1 when that does not fit in FILE_PATH_MAX bytes.
int file_mksubpath(const char *dir, const char *path, uint32_t mode);
// rename: 0 or -1.
int file_move(const char *from, const char *to);

// ---- Watched files ----

// Empties the list without freeing records (for the start of the process).
void file_change_init();
// Frees every record's path and the array, and leaves the list empty.
void file_change_free();
// 1 when the file's size or modification time differs from what the last call for this path saw
// (so 1 on the first call for an existing file); 0 otherwise and for NULL.
int file_changed(const char *path);

// ---- Directory trees ----
// "Hidden" means a name that begins with "." (which includes "." and "..").

// Enumeration callback: entry name and full path (directory + "/" + name); 0 goes on, any other
// value stops the walk and becomes its result.
typedef int32_t (*file_enum_cb)(const char *name, const char *path);

// Entry type filters (the directory-entry type codes).
enum { FILE_TYPE_ALL = 0, FILE_TYPE_DIR = 4, FILE_TYPE_FILE = 8 };

// Order codes of file_enum_sort_ex; any other code keeps the directory's own order.
enum {
    FILE_SORT_NAME_ASC = 0,
    FILE_SORT_NAME_DSC = 1,
    FILE_SORT_MOD_ASC = 2,
    FILE_SORT_MOD_DSC = 3,
    FILE_SORT_SIZE_ASC = 4,
    FILE_SORT_SIZE_DSC = 5,
};

// qsort comparators over two pointers to path texts: byte order, file_modified, file_size.
int file_sort_cb_cstring_cmp_asc(const void *a, const void *b);
int file_sort_cb_cstring_cmp_dsc(const void *a, const void *b);
int file_sort_cb_mod_cmp_asc(const void *a, const void *b);
int file_sort_cb_mod_cmp_dsc(const void *a, const void *b);
int file_sort_cb_size_cmp_asc(const void *a, const void *b);
int file_sort_cb_size_cmp_dsc(const void *a, const void *b);

// Copies one file's bytes (sendfile) to a new target with mode 0600. An existing target is a
// failure (errno EEXIST) without overwrite; with it, the copy goes to a temporary name beside the
// target and replaces it only when complete. 0, or -1 with errno (EINVAL for a source that is not
// a regular file).
int file_copy_file(const char *src, const char *dst, int overwrite);
// Copies a tree: makes dst (mode 0750; an existing directory is accepted, anything else in its
// place gives ENOTDIR, and so does a link where a sub-directory of the copy would go) and copies
// every entry, hidden ones included: directories by this function, regular files by
// file_copy_file, symbolic links as links with the same target text; other kinds (devices, pipes,
// sockets) are skipped. It finishes what it can and returns 0, or the errno of the first failure
// met.
int file_copy_dir(const char *src, const char *dst, int overwrite);
// file_copy_dir when src is a directory, else file_copy_file.
int file_copy_path(const char *src, const char *dst, int overwrite);
// file_copy_path of src to dir + "/" + the last name of src.
int file_copy_to_dir(const char *src, const char *dir, int overwrite);
// file_copy_to_dir without overwriting, regular files given a second name (a hard link) instead
// of a copy of their bytes; a copy where the file system refuses the link (EXDEV, EPERM, EACCES,
// EMLINK). Runs file_on_step("link") before each link; a failure there is taken as the link's own
// errno. Such a tree keeps the content of the moment only while whoever writes the source
// replaces its files whole (file_replace and its kin), never writes one in place. 0, or the errno
// of the first failure met. One go of the snapshot in steps below.
int file_snapshot_to_dir(const char *src, const char *dir);

// The same snapshot taken in steps, so that a large tree never holds the caller for long: each
// step links a number of entries, and the caller decides by its own clock whether to go on.
// Between steps the source may change:
// an entry gone by the time the walk reaches it (an object deleted or moved away) is left out, a
// document replaced whole is linked as it is then; other failures are kept, the first one in
// error, and the walk goes on as file_snapshot_to_dir does.
struct file_snapshot_walk;
struct file_snapshot {
    // Read by callers.
    int error;  // the errno of the first failure met, 0 while none
    // What the target holds so far: the folders made and the files (and links) placed, and the
    // bytes of the files, as a listing of the target would count them.
    uint64_t entries;
    uint64_t bytes;
    // Private: the folders still to link, null when none.
    file_snapshot_walk *walk;
};
// Adds src to the snapshot s (zeroed before the first call; more sources may be added) as
// file_snapshot_to_dir would place it in dir: a file is linked at once, a folder left to the
// steps. 0, or the errno of a src that cannot be linked (ENOENT for none), also kept in error;
// EINVAL for a null argument.
int file_snapshot_begin(file_snapshot *s, const char *src, const char *dir);
// Lists or links up to entries entries of s, at least one (UINT32_MAX: all of them). 1 when
// nothing is left to link (s then holds nothing to free), else 0.
int file_snapshot_step(file_snapshot *s, uint32_t entries);
// Frees what is left of the walk (what it linked stays on the disk); error is kept.
void file_snapshot_free(file_snapshot *s);
// Puts the file or tree at src at dst, which must name nothing or an empty folder: one rename on
// one file system, so that a crash leaves it at one place or the other; across file systems
// (EXDEV) a copy (file_copy_path without overwriting), src then staying for the caller to remove.
// Runs file_on_step("move") first; a failure there is taken as the rename's errno. 0, or the
// errno of the rename or of the copy.
int file_move_path(const char *src, const char *dst);
// The first free numbered name beside path: trailing digits of the title give the start number,
// which counts up until "dir/<title><n>.<ext>" (or without ".<ext>") names nothing. So
// 'dir/report7.txt' gives 'dir/report8.txt' when that is free and 'dir/notes' 'dir/notes1'. A new
// text; NULL for NULL.
char *file_next_name(const char *path);
// Copies path (file or tree, no overwriting) to file_next_name(path) and returns that new name;
// NULL when the copy fails.
char *file_clone(const char *path);

// remove(): one file or empty directory. 0, or -1 with errno.
int file_remove_file(const char *path);
// Finds every replacement temporary (file_is_temp_name) below dir, the staged folders with
// their content, walking the whole tree (hidden folders too) without following links, and moves
// each into the first of areas (a null-terminated list, or NULL for none) that takes it
// (file_stage_into), so that its removal can wait; one that no area takes is removed at once. The
// areas themselves, when below dir, are not walked. The count moved or removed.
int file_stage_temps(const char *dir, const char *const *areas);
// Removes everything inside the directory, depth first; the directory stays. Links inside are
// unlinked, never followed. 0, or -1 at the first failure (the walk stops there).
int file_remove_dir_content(const char *dir);
// file_remove_dir_content, then the directory itself. -1 for a path that is not a directory
// (also a link to one).
int file_remove_dir(const char *dir);
// file_remove_dir for a directory, file_remove_file for anything else (a link is unlinked).
int file_remove(const char *path);
// Counts the visible content of dir (each non-directory 1, each sub-directory what this function
// gives for it, hidden entries nothing) and removes dir, hidden content included, when the count
// is 0. The count; 0 for a directory that cannot be opened.
int file_remove_empty_dirs(const char *dir);
// The same for every sub-directory, never removing dir itself.
int file_remove_empty_subdirs(const char *dir);

// Calls cb for each entry that is not hidden and passes the type filter, in directory order.
// The result of the callback that stopped the walk, else 0 (also when dir cannot be opened).
int32_t file_enum_ex(const char *dir, int type, file_enum_cb cb);
int32_t file_enum(const char *dir, file_enum_cb cb);
int32_t file_enum_dir(const char *dir, file_enum_cb cb);
int32_t file_enum_file(const char *dir, file_enum_cb cb);
// The same entries, collected first and sorted by an order code.
int32_t file_enum_sort_ex(const char *dir, int type, int order, file_enum_cb cb);
int32_t file_enum_sort(const char *dir, int order, file_enum_cb cb);
int32_t file_enum_dir_sort(const char *dir, int order, file_enum_cb cb);
int32_t file_enum_file_sort(const char *dir, int order, file_enum_cb cb);
// Depth first: each entry that is not hidden and passes the filter goes to cb, and a directory
// among them is then walked with the same filter. So the file filter visits only dir's own files.
int32_t file_enum_recursively(const char *dir, int type, file_enum_cb cb);

// New paths of every directory and regular file below dir, each directory before its content
// (hidden files are listed, hidden directories neither listed nor walked, links neither). Free
// with file_list_plain_free. NULL with *count 0 when there are none.
char **file_list_plain(const char *dir, int *count);
char **file_list_plain_dirs(const char *dir, int *count);
char **file_list_plain_files(const char *dir, int *count);
void file_list_plain_free(char **list, int count);
// Reserved: builds nothing and returns NULL.
char *file_list_json_tree(const char *dir);

// Sum of the sizes of all regular files below dir, links not followed; -1 when the walk fails.
// Uses file_dirsize_total, so it must not be re-entered.
int64_t file_dirsize(const char *dir);
// 1 when dir holds nothing but "." and "..", also when it cannot be opened; else 0.
int file_dirempty(const char *dir);
// Number of entries other than "." and ".." (hidden ones included); 0 when it cannot be opened.
int file_dir_count(const char *dir);

// 0 for equal bytes or when neither file opens; -1 when only a is missing, 1 when only b is; the
// longer file is the greater; else the order of the first differing byte (unsigned).
int32_t file_compare_files(const char *a, const char *b);
// 0 when both trees hold the same names with equal contents (links equal when their target texts
// are), or neither opens as a directory; non-zero at the first difference.
int32_t file_compare_dirs(const char *a, const char *b);
