// Internals of time_ that its tests reach; no other module includes this file.
#pragma once

#include <cstdint>

// Whole seconds of the coarse monotonic clock (CLOCK_MONOTONIC_COARSE), on which the reload check
// looks at the file at most once a second. Tests put a clock that they step in its place.
extern int64_t (*time_coarse_second)();

// Loads the correction file over the current record, as a reload does after it zeroed the
// record: counts the attempt, leaves the record unchanged when the file cannot be opened,
// takes missing bytes as 0 and a zone delta beyond one day as 0.
void time_load_correction();
// Lets the next corrected reading look at the file even within the current coarse second.
void time_open_check_gate();
