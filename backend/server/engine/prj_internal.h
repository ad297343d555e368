// Shared by the projects module's own files: the id counters kept on the disk (prj_ids.cpp).
#pragma once

#include <cstdint>

// ---- Ids given once for the life of the installation ----
// The largest project id, and by project id the largest node (and gateway) id, ever given, found
// standing or named by the loaded variable table are kept in "ids.json" at the top of the data
// directory, beside "projects" and "users" and outside every object: no client method writes
// there, and no backup, export or restore carries it back over a newer counter. A counter is on
// the disk before an id under it is given, written some ids ahead so that a copy of thousands of
// nodes writes it a dozen times, not thousands; the orderly stop writes the exact counters, so
// that only a crash skips ids. A start counts from the larger of the file's counters and what the
// tree and the table show, so a data directory without the file (an older installation) starts
// where the ids standing then leave it, and never goes below. Single-threaded, as the module.

// Reads the file (prj_init, before anything is counted). A missing file is no fault; one that
// cannot be read is logged, and the counters then start from the tree alone.
void prj_ids_open();
// Writes the counters exactly where the file holds more (the ids written ahead and not given),
// then forgets them. Nothing before prj_ids_open. Failures are logged.
void prj_ids_close();

// The largest ids known given: the file's or this run's.
uint64_t prj_ids_projects();
uint64_t prj_ids_nodes(uint64_t project);
// An id found given (standing in the tree, named by the loaded table): known from now on, on the
// disk at the next prj_ids_keep.
void prj_ids_seen_project(uint64_t id);
void prj_ids_seen_node(uint64_t project, uint64_t id);
// Before an id is given: 0 once the file holds it (written and synced when it held less), else
// the write's errno (logged), and the id must not be given.
int prj_ids_give_project(uint64_t id);
int prj_ids_give_node(uint64_t project, uint64_t id);
// The file holds every id known given: written and synced where it held less. 0 or the errno of
// the write (logged).
int prj_ids_keep();
