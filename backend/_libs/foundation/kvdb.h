// kvdb_: a small persistent map from text keys to byte values, held whole in memory and
// mirrored in one file. Reads never touch the disk; writes change the in-memory image and are
// written back, only the changed records, by kvdb_sync. With the write-ahead log on, a sync is
// atomic: after a kill at any instant the next open finds the state before the sync or the state
// after it, never a mixture. Owns the image, the index and the files of every open handle.
// Single-threaded; one process per store file, without file locking.
#pragma once

#include <cstdint>

#include "vec.h"

// ---- Result codes (registered by kvdb_init_errors) ----

constexpr int KVDB_ERROR_OPEN_PARAMS = 3600;    // kvdb_open without a name
constexpr int KVDB_ERROR_OPEN_DB_FILE = 3601;   // the store file cannot be opened or created
constexpr int KVDB_ERROR_OPEN_WAL_FILE = 3602;  // the log cannot be opened; no registered name
constexpr int KVDB_ERROR_READ_DB_FILE = 3603;   // reading the store file at open fails
constexpr int KVDB_ERROR_BAD_RECORD = 3604;     // a damaged record; see kvdb_open
constexpr int KVDB_ERROR_DB_NOT_READY = 3605;   // the store is not loaded
constexpr int KVDB_ERROR_WRITE_WAL_FILE = 3606;
constexpr int KVDB_ERROR_FSYNC_WAL_FILE = 3607;
constexpr int KVDB_ERROR_WAL_FILESIZE = 3608;     // replay: the log ends before its commit entry
constexpr int KVDB_ERROR_READ_WAL_FILE = 3609;    // replay: unreadable log, or an entry below 32
constexpr int KVDB_ERROR_WAL_RECORD_SIZE = 3610;  // replay: an entry runs past the end of the log
constexpr int KVDB_ERROR_WAL_RECORD_CRC = 3611;   // replay: an entry's checksum differs
constexpr int KVDB_ERROR_WRITE_DB_FILE = 3612;
constexpr int KVDB_ERROR_FSYNC_DB_FILE = 3613;
constexpr int KVDB_ERROR_WRITE_TEMP_FILE = 3614;
constexpr int KVDB_ERROR_RENAME_TEMP_FILE = 3615;
constexpr int KVDB_ERROR_OPEN_TEMP_FILE = 3616;

// ---- Files ----
//
// Store file, all integers big-endian: records back to back from offset 0 to the data end.
//   0  4  L: record length, a multiple of 4; L = 12 + K + key length + 1
//   4  4  K: size of the value area
//   8  4  V: value length + 1; 0 marks a dead record
//  12  K  the value (V - 1 bytes), then bytes of no meaning (zero when written new)
// 12+K    the key text and its NUL, which is the record's last byte
// A new record has L = key length + value length + 13 raised to a multiple of 4. A record is
// valid when V <= K + 1, 12 + K < L and its last byte is 0; an invalid one counts as dead. A zero
// length word ends the data. Of several live records of one key the last one counts.
//
// Write-ahead log: entries back to back from offset 0, each
//   0  8  E: entry length, 32 + data length
//   8  8  O: store-file offset of the data's first byte
//  16  4  CRC-32 of the data
//  20 12  zero
//  32     data: whole consecutive records, to be placed at O
// and last a commit entry: E = 32, O = all ones, and the CRC-32 of the 32-byte headers of all
// entries before it, taken in order as one run of bytes. The data is covered through the
// headers, each of which holds its data's CRC. A log is applied only when it ends with its
// commit entry and every entry matches its CRC; anything less is discarded.
//
// Side files: "temp" (exists only during kvdb_vacuum), "wal" and "bad" (a damaged store as it
// was found). For a name ending in ".kvdb" the extension replaces "kvdb"; otherwise "." and the
// extension are appended to the whole name. Files get mode 0600.

struct kvdb_index;

// The handle. The caller owns its memory and zeroes it before the first kvdb_open; every field
// is private to the module (read them only for diagnostics).
struct kvdb {
    char *path;       // the store file's name as given to kvdb_open
    char *temp_path;  // side files, see above
    char *bad_path;
    int32_t fd;         // store file
    kvdb_index *index;  // key -> offset of its live record in the image
    uint8_t *image;     // the store file's content and room to append
    uint64_t capacity;  // bytes of image: the file size at open, later whole memory pages
    uint64_t data_end;  // end of the last record: the logical size of the store
    vec dirty;          // uint64_t offsets of records changed since the last good sync
    char *wal_path;
    int32_t wal_fd;
    int32_t wal_mode;  // exactly 1 switches the log on
    uint8_t ready;     // loaded and usable
    uint8_t closing;   // set by kvdb_close, cleared by kvdb_open
};

// Registers the names of the codes 3600, 3601 and 3603 to 3616 in the error registry.
void kvdb_init_errors();

// Registers the error names, then opens the store file (created when missing) and, with
// wal_mode 1, its log; finishes a sync that was interrupted after its log was complete; deletes a
// leftover temporary file; loads the file and indexes it. A file it creates is flushed into its
// folder before use, so that it survives a power loss. The handle must be zeroed or closed.
// Returns 0, or:
//   KVDB_ERROR_OPEN_PARAMS  null name; nothing else is touched
//   KVDB_ERROR_OPEN_DB_FILE, KVDB_ERROR_OPEN_WAL_FILE, KVDB_ERROR_READ_DB_FILE, ENOMEM: not ready
//   KVDB_ERROR_READ_WAL_FILE, KVDB_ERROR_WRITE_DB_FILE, KVDB_ERROR_FSYNC_DB_FILE: the log could
//       not be read, or a complete log not applied; it is kept for the next open, not ready
//   KVDB_ERROR_BAD_RECORD   a record runs past the end of the file or has a broken length: the
//       file as found is copied to the bad file, the store file is cut before that record, and
//       the store is ready when both succeeded
// A log that is incomplete or damaged is discarded: the store file was not touched by it.
// Records that fail the validity test are dead in memory; a zero length word cuts the file there.
// With any result, kvdb_close releases what the handle holds.
int kvdb_open(kvdb *db, const char *name, int32_t wal_mode);

// 1 when the store is loaded and usable, else 0.
uint8_t kvdb_ready(const kvdb *db);

// The value of key: a pointer to its bytes inside the image and, in *length (may be null), its
// length. Null with *length = 0 when the store is not ready, the key is null or absent.
// The pointer is valid until the next kvdb_set that grows the image, kvdb_vacuum or kvdb_close.
uint8_t *kvdb_get(kvdb *db, const char *key, uint32_t *length);

// 1 when key is stored, 0 otherwise or for a null key.
int kvdb_exists(const kvdb *db, const char *key);

// Makes key's value length bytes long and returns a pointer to them (valid as for kvdb_get).
// With a value and a length of 0 or less, the length is the value's text length + 1 (its NUL is
// stored). With a null value, length (>= 0) bytes are reserved for the caller to fill: a new
// record's bytes are zero, a record reused in place keeps its old bytes. The record is reused when
// the value fits its value area, otherwise it is marked dead and a new one is appended.
// Returns null, changing nothing, when the store is not ready, the key is null, a null value
// comes with a negative length, the record would exceed 4 GiB or memory runs out.
uint8_t *kvdb_set(kvdb *db, const char *key, const void *value, int64_t length);

// Removes key: its record is marked dead for the next sync. 0 also for an absent or null key;
// KVDB_ERROR_DB_NOT_READY; ENOMEM, changing nothing.
int kvdb_delete(kvdb *db, const char *key);

// Number of stored keys; 0 when not ready.
uint64_t kvdb_count(const kvdb *db);

// Walks the stored keys in file order. Start with *cursor = 0; each call returns the next key
// (a pointer into the image, valid as for kvdb_get) and moves *cursor past it, or null at the end.
// The current key, or any other, may be deleted during the walk; a key set during the walk may
// come again later in it. kvdb_vacuum ends a walk.
const char *kvdb_next(const kvdb *db, uint64_t *cursor);

// Writes the records changed since the last good sync to the store file. With the log on, first
// finishes an interrupted sync (a complete leftover log), then writes all changed records to the
// log with its commit entry, flushes it, writes them to the store file, flushes that and empties
// the log. Without the log, appended records are written before the dead marks of their old
// copies and nothing is flushed. A store file that was deleted is written anew, whole, and
// flushed; with the log on, the log is emptied and flushed first, as a leftover log would undo
// the new file at the next open. A new file that could not be written whole is removed again.
// Returns 0 (the list of changes is emptied), KVDB_ERROR_DB_NOT_READY, -1 when a deleted store
// file cannot be created, ENOMEM, KVDB_ERROR_OPEN_WAL_FILE, KVDB_ERROR_WRITE_WAL_FILE,
// KVDB_ERROR_FSYNC_WAL_FILE, KVDB_ERROR_WRITE_DB_FILE or KVDB_ERROR_FSYNC_DB_FILE; after a failure
// the list is kept, so the next sync writes the changes again. Blocks for the disk writes.
int kvdb_sync(kvdb *db);

// Final kvdb_sync, then releases everything the handle owns; it must be opened again before
// further use. Returns the sync's result, or KVDB_ERROR_DB_NOT_READY for a handle that was never
// opened (or is closed already). An empty log file is deleted.
int kvdb_close(kvdb *db);

// Rewrites the store without dead records and dead space: after a successful sync that left the
// log empty, a compact copy goes to the temporary file, is flushed and renamed over the store, the
// folder is flushed and the store is opened again. Returns 0 when nothing was gained or the
// compaction succeeded; KVDB_ERROR_DB_NOT_READY; the sync's code (nothing compacted);
// KVDB_ERROR_OPEN_TEMP_FILE or KVDB_ERROR_WRITE_TEMP_FILE (store unchanged and still open);
// KVDB_ERROR_RENAME_TEMP_FILE (store reopened as it is on disk); or the code of a failed reopen,
// which leaves the store not ready. Invalidates every pointer into the image.
int kvdb_vacuum(kvdb *db);
