// purge_: folders that leave the disk a slice at a time over the periodic passes, so that a tree
// of thousands of files never holds the loop: the folder a deletion moved aside, the tree a
// restore replaced, a job's temporary folder. Owns the list of folders still to remove; the paths
// are the callers' (absolute, or relative to the working folder). A folder that cannot be removed
// whole waits and is tried again later, without holding the others back.
#pragma once

#include <cstdint>

// A slice stops after purge_slice_entries removed entries (256), one entry at least removed,
// or when the monotonic clock reaches the time it was given.
extern uint32_t purge_slice_entries;
// The time of a periodic pass's slice (purge_routine), in ms of the monotonic clock (20).
extern uint32_t purge_slice_ms;
// A folder that still holds what could not be removed is tried again after purge_retry_ms of the
// monotonic clock (1000), each further time after twice the last wait, at most purge_retry_max_ms
// (3600000). Its first failure is logged; the retries are not.
extern uint32_t purge_retry_ms;
extern uint32_t purge_retry_max_ms;

// Removes a file at once; a folder's first slice now, until the monotonic clock reaches until
// (UINT64_MAX: a slice bounded by its count alone, so that a small tree is gone with it), and
// what is left of it over the passes, under a hidden temporary name beside it (file_stage_dir:
// its name is free at once, and a start after a crash removes it) unless it has one already.
void purge_path(const char *path, uint64_t until);
// Removes entries of the waiting folders, the oldest first and a folder waiting for its retry
// passed over, until a slice is spent. The number of folders left to work on now (those waiting
// for a retry not counted).
int purge_step(uint64_t until);
// purge_step for purge_slice_ms from now; the periodic pass calls it.
int purge_routine();
// The number of folders left, those waiting for a retry too.
int purge_count();
// Forgets the folders left: they lie under hidden names that the next start removes.
void purge_free();
