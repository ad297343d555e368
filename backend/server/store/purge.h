// purge_: trees and files that leave the disk off the loop thread: a deleted folder, the tree a
// restore replaced, the staged tree of a failed copy or import, a job's folders and archives. Each
// leaves its place at once, in one rename into a staging area on its own file system
// (file_stage_into), and this module's thread removes it there, so that no unlink or rmdir of a
// removal runs in a turn of the loop: on a disk that discards freed blocks one of them can take
// seconds. Owns the staging areas' content, the list of what is left to remove, and the thread.
// The thread is handed only paths inside the areas and meets the loop through two queues under
// one mutex; its reports are taken by the periodic pass. What cannot be removed whole waits and
// is tried again later, without holding the others back.
#pragma once

#include <cstdint>

// A tree that still holds what could not be removed is tried again after purge_retry_ms of the
// monotonic clock (1000), each further time after twice the last wait, at most purge_retry_max_ms
// (3600000). Its first failure is logged; the retries are not.
extern uint32_t purge_retry_ms;
extern uint32_t purge_retry_max_ms;

// Takes the staging areas (absolute folders, a null-terminated list, the preferred first; each
// made when missing: one on each file system that removals reach), starts the thread and hands
// it everything the areas hold already, which a run that was stopped or cut short left behind.
// A purge_init while one runs ends that one first (purge_free). 0, or the errno of a thread that
// could not start: removals are then done at once.
int purge_init(const char *const *areas);
// Removes the file or tree at path. One inside an area is handed to the thread as it is; anything
// else first leaves its path in one rename into the first area on its file system, so that its
// name is free at once. What no area takes (none on its file system, or none set) is removed at
// once. An area itself, and a folder that holds one, are left alone.
void purge_path(const char *path);
// Takes the thread's reports: a tree gone is forgotten; one that could not be removed whole is
// logged (the first time) and waits before it is handed to the thread again. Then hands the
// thread the trees whose wait is up. The number of trees being removed now (those waiting for a
// retry not counted); the periodic pass calls it.
int purge_routine();
// The number of trees left, those waiting for a retry too.
int purge_count();
// How many rounds over the tree at path (its path in an area, where purge_path put it) have
// failed so far (0 for one not known), and in *wait_ms, when given, the wait before its next.
uint32_t purge_failures(const char *path, uint32_t *wait_ms);
// Ends the thread (a removal under way stops after the call it is in) and forgets the trees left:
// they stay in the areas for the next start. An exit() runs it too, whatever module calls exit.
void purge_free();
